// Inode allocation and release: directory placement on summaries built in
// memory, then on copies of makefs images the inode placement, the rotor
// searches, UFS2's lazy inode-block initialisation and the inode-block
// cache, generation numbers, fs_contigdirs, inode release with its rotor,
// refused releases, a corrupted map, a dup allocation and failing writes.
// Every image that was written ends with the checker.
#include <map>
#include <string>
#include <vector>

#include "alloc_test_util.h"

namespace {

using namespace alloc_test;

// Single group: fs_inopb 64, fs_ipg 1024, cg_initediblk 128 after makefs.
constexpr const char *UFS2_LAZY = "-s 8m -o version=2,bsize=16384,fsize=2048,density=8192";
// Differs from UFS2_LAZY in byte order alone, as LazyInit asserts the same inode counts for both.
// Tests also search the string for "-B be" to learn the byte order, so that spelling matters.
constexpr const char *UFS2_LAZY_BE = "-s 8m -B be -o version=2,bsize=16384,fsize=2048,density=8192";
// Two groups of 848 inodes.
constexpr const char *UFS2_GROUPS = "-s 16m -o version=2,bsize=4096,fsize=512,density=16384";
constexpr const char *UFS1_SMALL = "-s 8m -o version=1,bsize=8192,fsize=1024";

// makefs writes every byte of the image; copies are made sparse so that the
// tests stay light on the disk.
std::string sparse_copy(const std::string &src) {
    // Needs a new path at each call, since image() passes an earlier result back in as the source.
    // A failed copy is reported but the path is still returned.
    std::string dst = fixture::scratch_dir("ialloc") + "/image";
    EXPECT_EQ(fixture::run("cp --sparse=always '" + src + "' '" + dst + "'"), 0);
    return dst;
}
// Returns a private copy of a small image with files "a" and "b", made with the given makefs
// arguments. The first call for a set of arguments builds the image and keeps a sparse master;
// later calls copy that master, so no test sees what another one wrote.
std::string image(const char *args) {
    static std::map<std::string, std::string> made;
    auto it = made.find(args);
    if (it == made.end()) {
        std::string img = fixture::make_image(
            [](const std::string &d) {
                fixture::write_pattern_file(d + "/a", 10, 1);
                fixture::write_pattern_file(d + "/b", 5000, 2);
            },
            args);
        it = made.emplace(args, sparse_copy(img)).first;
    }
    return sparse_copy(it->second);
}

// Gives an inode from the allocators back and drops its holder without
// writing or deleting anything.
void give_back(uufsd_t *ufs, ufs_vnode *v, int mode) {
    // The mode must have the type the inode was allocated with, because it decides whether the
    // directory count goes down as well.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(ufs_free_inode(ufs, v, v->ino, mode), 0);
    // Set in memory only, so that the put below does not take the inode for an unlinked file and
    // try to delete it after it has just been freed.
    v->inode.i_nlink = 1;
    EXPECT_EQ(vnode_put(v, 0), 0);
}

// Reads the generation straight from the file, past the inode-block cache. With 64 inodes to a
// block, UFS2 inode 130 is slot 130 % 64 = 2 of its block, and its generation lies 2 * 256 + 80 =
// 592 bytes into that block. UFS1 inodes take 128 bytes and hold it at 108.
int32_t gen_on_disk(const std::string &img, const fs *f, bool be, ino_t ino) {
    int64_t off = ino_to_fsba(f, ino) * f->fs_fsize;
    bool ufs1 = f->fs_magic == FS_UFS1_MAGIC;
    off += (int64_t)(ino % (uint64_t)f->fs_inopb) * (ufs1 ? 128 : 256) + (ufs1 ? 108 : 80);
    std::vector<uint8_t> b = file_bytes(img, off, 4);
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return (int32_t)(be ? bswap32(v) : v);
}

// ---------------------------------------------------------------------------
// Directory placement from the summaries alone.

struct PrefRow {
    // One placement question. The groups' counters are summed into the filesystem totals, and
    // extra_nifree is added to the free-inode total alone, which lifts the average without giving
    // a group more inodes.
    const char *what;
    std::vector<csum> groups;           // ndir, nbfree, nifree, nffree
    std::vector<uint8_t> recent;        // fs_contigdirs
    int avgfilesize, avgfpdir;
    int64_t extra_nifree;               // added to the totals only
    ino_t parent;
    int want_group;
};

TEST(Dirpref, ChoosesTheGroup) {
    const csum ok{1, 400, 60, 0};
    // Parent 2 * 64 + 5 lies in group 2, where the search starts. In the backstop row the free
    // inodes are 60 + 60 + 50 + 60 = 230, an average of 57, so group 2 falls short and group 3 is
    // taken. The extra 1000 in the next row lifts the average to 310, which no group reaches.
    // Parent 1000 would be in group 15 of two.
    const std::vector<PrefRow> rows = {
        {"all alike: the parent's group", {ok, ok, ok, ok}, {0, 0, 0, 0}, 16384, 64, 0, 2 * 64 + 5, 2},
        {"too many directories", {ok, ok, {30, 400, 60, 0}, ok}, {0, 0, 0, 0}, 16384, 64, 0, 2 * 64 + 5, 3},
        {"too few free inodes", {ok, ok, {1, 400, 10, 0}, ok}, {0, 0, 0, 0}, 16384, 64, 0, 2 * 64 + 5, 3},
        {"too few free blocks", {ok, ok, {1, 50, 60, 0}, ok}, {0, 0, 0, 0}, 16384, 64, 0, 2 * 64 + 5, 3},
        {"recent directories: the search wraps", {ok, ok, ok, ok}, {0, 0, 1, 1}, 16384, 64, 0, 2 * 64 + 5, 0},
        {"backstop: the first with average free inodes",
         {ok, ok, {1, 400, 50, 0}, ok}, {1, 1, 1, 1}, 16384, 64, 0, 2 * 64 + 5, 3},
        {"nothing qualifies: the parent's group", {ok, ok, ok, ok}, {1, 1, 1, 1}, 16384, 64, 1000, 1 * 64, 1},
        {"no averages, no directories: one recent directory is the limit",
         {{0, 400, 60, 0}, {0, 400, 60, 0}}, {1, 0}, 0, 0, 0, 5, 1},
        {"no averages, no directories: none placed yet", {{0, 400, 60, 0}, {0, 400, 60, 0}}, {0, 0}, 0, 0, 0, 5, 0},
        {"a parent outside the groups counts as group 0", {ok, ok}, {0, 0}, 16384, 64, 0, 1000, 0},
    };
    for (const PrefRow &r : rows) {
        // A superblock built in memory, zero but for the fields set here. A group has 4096
        // fragments of 1024 bytes, or 512 blocks, of which the usual row leaves 400 free. With 64
        // inodes in a group and 64 files expected in a directory, one recent directory uses up a
        // group's allowance.
        fs f{};
        f.fs_ncg = (int32_t)r.groups.size();
        f.fs_ipg = 64;
        f.fs_fsize = 1024;
        f.fs_bsize = 8192;
        f.fs_fpg = 4096;
        f.fs_avgfilesize = r.avgfilesize;
        f.fs_avgfpdir = r.avgfpdir;
        // The superblock holds plain pointers to these arrays, so they are local copies of the
        // constant row that live until the call is done.
        std::vector<csum> csp = r.groups;
        std::vector<uint8_t> recent = r.recent;
        f.fs_csp = csp.data();
        f.fs_contigdirs = recent.data();
        for (const csum &c : csp) {
            f.fs_cstotal.cs_ndir += c.cs_ndir;
            f.fs_cstotal.cs_nbfree += c.cs_nbfree;
            f.fs_cstotal.cs_nifree += c.cs_nifree;
        }
        f.fs_cstotal.cs_nifree += r.extra_nifree;
        struct inode pip {};
        pip.i_fs = &f;
        pip.i_number = r.parent;
        // The answer is an inode number, the first of the chosen group: group 3 gives 3 * 64 =
        // 192.
        EXPECT_EQ(ufs_dirpref(&pip), (ino_t)r.want_group * 64) << r.what;
    }
}

// ---------------------------------------------------------------------------
// Placement and the rotor searches on images.

TEST(InodeAlloc, NoFreeInodeAnywhere) {
    std::string img = image(UFS2_LAZY);
    fixture::Mount m(img, false);
    Owner parent(m.ufs(), ROOTINO);
    const int64_t saved = m.sb()->fs_cstotal.cs_nifree;
    // Only the filesystem total is set to zero; the group still has free inodes, so the refusal
    // must come from the total.
    m.sb()->fs_cstotal.cs_nifree = 0;
    // A pointer value that is not null, so that the check below proves the failed call cleared it.
    // DupAllocation does the same.
    ufs_vnode *v = reinterpret_cast<ufs_vnode *>(1);
    EXPECT_EQ(ufs_valloc(&parent.v, S_IFREG | 0644, &v), -ENOSPC);
    EXPECT_EQ(v, nullptr);
    // The true total goes back before the mount ends. The check after it shows that the failed
    // call did not mark the superblock as modified.
    m.sb()->fs_cstotal.cs_nifree = saved;
    EXPECT_EQ(m.sb()->fs_fmod, 0);
}

// A directory goes to the group placement prefers, at that group's first
// inode; a file goes to its parent's group, at the first wholly free map
// byte from the rotor (map 0x01 0x00 ... gives inode 8, not 1).
TEST(InodeAlloc, DirectoryElsewhereFileWithItsParent) {
    std::string img = image(UFS2_GROUPS);
    {
        // The mount has a block of its own so that it has ended before the checker reads the image
        // file. The tests that follow are built the same way.
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        ASSERT_EQ(f->fs_ncg, 2);
        const ino_t ipg = (ino_t)f->fs_ipg;
        // 255 is the highest value the byte can hold, so placement passes over group 0, where the
        // parent lies, and has to choose group 1.
        m.sb()->fs_contigdirs[0] = 255;  // group 0 had many directories lately
        Counts g1_before = counts(m.ufs(), 1);
        const int32_t irotor_before = Group(m.ufs(), 1).cgp->cg_irotor;

        Owner root(m.ufs(), ROOTINO);
        ufs_vnode *dir = nullptr, *file = nullptr;
        ASSERT_EQ(ufs_valloc(&root.v, S_IFDIR | 0755, &dir), 0);
        EXPECT_EQ(dir->ino, ipg);
        EXPECT_EQ(Group(m.ufs(), 1).cgp->cg_irotor, irotor_before) << "a preferred inode does not move the rotor";
        EXPECT_EQ(m.sb()->fs_contigdirs[0], 255);
        EXPECT_EQ(m.sb()->fs_contigdirs[1], 1) << "counted in the group the directory went to";

        // The parent is now the new directory, whose own number is taken, so the file cannot have
        // the preferred inode and the rotor search has to run.
        ASSERT_EQ(ufs_valloc(dir, S_IFREG | 0644, &file), 0);
        EXPECT_EQ(file->ino, ipg + 8);
        EXPECT_EQ(m.sb()->fs_contigdirs[1], 0) << "a file in the group counts it down";
        EXPECT_EQ(Group(m.ufs(), 1).cgp->cg_irotor, 8);
        // The four numbers are the changes in directories, free blocks, free inodes and free
        // fragments: one directory more and two free inodes fewer.
        expect_delta(g1_before, counts(m.ufs(), 1), 1, 0, -2, 0, "a directory and a file");
        expect_levels_agree(m.ufs(), "after allocating");

        // Fresh inodes: no size, no blocks, no block pointers.
        for (ufs_vnode *v : {dir, file}) {
            EXPECT_EQ(v->inode.i_size, 0u);
            EXPECT_EQ(v->inode.i_blocks, 0u);
            EXPECT_EQ(v->inode.i_din2.di_db[0], 0);
        }
        // The order matters for the last check. Giving back the file at index 8 leaves the rotor
        // at 8, and the directory at index 0 then brings it down to 0.
        give_back(m.ufs(), file, S_IFREG);
        give_back(m.ufs(), dir, S_IFDIR);
        expect_delta(g1_before, counts(m.ufs(), 1), 0, 0, 0, 0, "given back");
        EXPECT_EQ(Group(m.ufs(), 1).cgp->cg_irotor, 0) << "a release lowers the rotor";
    }
    expect_fsck_clean(img);
}

TEST(InodeAlloc, SearchRestartsAtByteZero) {
    std::string img = image(UFS1_SMALL);
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        const int32_t ipg = f->fs_ipg;
        Owner root(m.ufs(), ROOTINO);
        // Take the group's last inode, then put the rotor on the last map
        // byte, where no byte is wholly free any more.
        ufs2_daddr_t last = ufs_inode_alloc(root.ip(), 0, ipg - 1, S_IFREG);
        ASSERT_EQ(last, ipg - 1);
        int64_t lowest = -1;
        {
            Group g(m.ufs(), 0);
            // The rotor counts inodes, not bytes; ipg - 8 is the first inode of the last map byte,
            // which now has its top bit set.
            g.cgp->cg_irotor = ipg - 8;
            ASSERT_EQ(ufs_cg_store(m.ufs(), 0, g.buf()), 0);
            // Finds the expected answer independently of the allocator, by walking the map up to
            // the first clear bit.
            for (int64_t i = 0; i < ipg && lowest < 0; i++)
                if (!bit(g.inosused(), i))
                    lowest = i;
            // A nonzero remainder means the byte is partly used. The result then shows that the
            // restarted search accepts a single free bit and does not hold out for an empty byte.
            // It also means inode 0 is in use, so the preference 0 passed below cannot be granted.
            ASSERT_GT(lowest % 8, 0) << "fixture: the lowest free inode shares its byte with used ones";
        }
        ufs2_daddr_t got = ufs_inode_alloc(root.ip(), 0, 0, S_IFREG);
        EXPECT_EQ(got, lowest);
        EXPECT_EQ(Group(m.ufs(), 0).cgp->cg_irotor, lowest);
        // ufs_inode_alloc returns a bare number and no vnode, so there is no holder to pass or to
        // put.
        EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, (ino_t)got, S_IFREG), 0);
        EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, (ino_t)last, S_IFREG), 0);
        expect_levels_agree(m.ufs(), "given back");
    }
    expect_fsck_clean(img);
}

// A group whose counters promise free inodes that its map does not have
// cannot serve; the search goes on in the next group.
TEST(InodeAlloc, CorruptedMapSendsTheSearchOn) {
    std::string img = image(UFS2_GROUPS);
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        const int32_t ipg = f->fs_ipg;
        // A copy of the intact group block, kept so that the map can be put back before the
        // checker runs.
        std::vector<uint64_t> original = Group(m.ufs(), 0).store;
        {
            Group g(m.ufs(), 0);
            // Marks all 848 inodes of the group used, 106 bytes of map, and leaves the counters as
            // they were, so that they now disagree.
            std::memset(g.inosused(), 0xff, (size_t)(ipg + 7) / 8);
            ASSERT_EQ(ufs_cg_store(m.ufs(), 0, g.buf()), 0);
        }
        Owner root(m.ufs(), ROOTINO);
        // Debug output is switched on just for this call, so that the message reaches the captured
        // standard output.
        m.data()->debug = 1;
        testing::internal::CaptureStdout();
        // Asked directly, the group returns 0, which stands for no inode. The ufs_valloc call
        // below goes through the same failure and must carry on in group 1.
        EXPECT_EQ(ufs_inode_alloc(root.ip(), 0, 0, S_IFREG), 0);
        std::string out = testing::internal::GetCapturedStdout();
        m.data()->debug = 0;
        EXPECT_NE(out.find("ufs_nodealloccg: map corrupted"), std::string::npos) << out;
        EXPECT_NE(out.find("cg = 0, irotor = "), std::string::npos) << out;

        Counts g0 = counts(m.ufs(), 0), g1 = counts(m.ufs(), 1);
        ufs_vnode *v = nullptr;
        ASSERT_EQ(ufs_valloc(&root.v, S_IFREG | 0644, &v), 0);
        EXPECT_EQ(v->ino / (ino_t)ipg, 1u);
        expect_delta(g1, counts(m.ufs(), 1), 0, 0, -1, 0, "the next group");
        Counts g0_after = counts(m.ufs(), 0);
        // Both the group's own counter and its entry in the summary array are compared, since the
        // failed search may change neither.
        EXPECT_EQ(g0_after.cg.cs_nifree, g0.cg.cs_nifree);
        EXPECT_EQ(g0_after.csp.cs_nifree, g0.csp.cs_nifree);
        give_back(m.ufs(), v, S_IFREG);
        // Put the real map back.
        ASSERT_EQ(ufs_cg_store(m.ufs(), 0, reinterpret_cast<char *>(original.data())), 0);
    }
    expect_fsck_clean(img);
}

// The inode the map calls free is in use on disk: it is not handed out and
// the map is left as it was.
TEST(InodeAlloc, DupAllocation) {
    std::string img = image(UFS2_LAZY);
    {
        fixture::Mount m(img, false);
        {
            Group g(m.ufs(), 0);
            // Inode 2 is the root directory and stays in use on disk. The counters are left alone,
            // so that the map bit is the only thing out of step.
            clr_bit(g.inosused(), ROOTINO);
            ASSERT_EQ(ufs_cg_store(m.ufs(), 0, g.buf()), 0);
        }
        Counts before = counts(m.ufs(), 0);
        Owner parent(m.ufs(), ROOTINO);  // its number is the file's preference
        ufs_vnode *v = reinterpret_cast<ufs_vnode *>(1);
        m.data()->debug = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ufs_valloc(&parent.v, S_IFREG | 0644, &v), -EIO);
        std::string out = testing::internal::GetCapturedStdout();
        m.data()->debug = 0;
        EXPECT_EQ(v, nullptr);
        EXPECT_NE(out.find("ufs_valloc: dup alloc"), std::string::npos) << out;
        EXPECT_NE(out.find("inum = 2 [ufs_valloc"), std::string::npos) << out;
        Group g(m.ufs(), 0);
        EXPECT_FALSE(bit(g.inosused(), ROOTINO)) << "given back";
        expect_delta(before, counts(m.ufs(), 0), 0, 0, 0, 0, "dup allocation");
        // The parent is still alive here and is not counted in the table, so zero means the failed
        // allocation dropped the holder it had made.
        EXPECT_EQ(vnode_table_holders(), 0);
        // The clear bit was the planted fault, not a result. It is set again so that the image is
        // consistent for the checker.
        set_bit(g.inosused(), ROOTINO);
        ASSERT_EQ(ufs_cg_store(m.ufs(), 0, g.buf()), 0);
    }
    expect_fsck_clean(img);
}

// ---------------------------------------------------------------------------
// UFS2 lazy initialisation: the inode taken decides whether the next inode
// block is prepared. The blocks past cg_initediblk hold stale bytes here, and
// one of them sits in the inode-block cache before the allocation.

struct LazyRow {
    // take is the inode asked for, and inited_after is the cg_initediblk expected once it has been
    // allocated.
    int32_t take;
    int32_t inited_after;
};

class LazyInit : public testing::TestWithParam<const char *> {};

TEST_P(LazyInit, Boundaries) {
    const bool be = std::string(GetParam()).find("-B be") != std::string::npos;
    // The group starts with 128 inodes initialised, in blocks of 64. Taking 64 leaves that alone,
    // as 64 + 64 does not pass 128; 65 + 64 = 129 does, so the block of 128 to 191 is prepared,
    // and 127 needs no more than that. Inode 300 lies in the block of 256 to 319, so three blocks
    // are prepared, up to 320.
    const LazyRow rows[] = {{64, 128}, {65, 192}, {127, 192}, {300, 320}};
    for (const LazyRow &r : rows) {
        SCOPED_TRACE("take " + std::to_string(r.take));
        std::string img = image(GetParam());
        int64_t iblock_bytes = 0, base = 0;
        {
            // A read-only mount, used just to learn the layout. It ends before the file is
            // patched, so that no cached block hides the new bytes.
            fixture::Mount m(img, true);
            const fs *f = m.sb();
            ASSERT_EQ(f->fs_inopb, 64);
            ASSERT_EQ(Group(m.ufs(), 0).cgp->cg_initediblk, 128);
            iblock_bytes = f->fs_bsize;
            base = ino_to_fsba(f, 128) * f->fs_fsize;
        }
        // Four inode blocks, numbers 128 to 383. That covers the three blocks the largest row
        // prepares and one more that must stay untouched.
        std::vector<uint8_t> stale((size_t)iblock_bytes * 4, 0xa5);
        patch_file(img, base, stale.data(), stale.size());
        {
            fixture::Mount m(img, false);
            const fs *f = m.sb();
            void *dino = nullptr;
            // Brings the stale block into the cache on purpose. The value 0xa5a5 reads the same in
            // both byte orders, so the next check holds for the big-endian image too.
            ASSERT_EQ(getino(m.ufs(), &dino, 128, nullptr), 0);
            ASSERT_EQ(static_cast<ufs2_dinode *>(dino)->di_mode, 0xa5a5) << "stale block cached";

            Owner root(m.ufs(), ROOTINO);
            Counts before = counts(m.ufs(), 0);
            ASSERT_EQ(ufs_inode_alloc(root.ip(), 0, r.take, S_IFREG), r.take);
            EXPECT_EQ(Group(m.ufs(), 0).cgp->cg_initediblk, r.inited_after);
            // One free inode fewer, however many inode blocks were prepared on the way.
            expect_delta(before, counts(m.ufs(), 0), 0, 0, -1, 0, "one inode");

            // The cache shows the fresh block, not the stale one.
            if (r.inited_after > 128) {
                // The inode is fetched again because the allocation rewrote its block. A cache
                // that was not brought up to date would still give 0xa5a5.
                ASSERT_EQ(getino(m.ufs(), &dino, 128, nullptr), 0);
                EXPECT_EQ(static_cast<ufs2_dinode *>(dino)->di_mode, 0);
            }
            // On disk: fresh blocks are zero but for generations 1..2^30;
            // the rest still holds the stale bytes.
            std::vector<uint8_t> now = file_bytes(img, base, stale.size());
            for (int32_t ino = 128; ino < 128 + 4 * 64; ino++) {
                const uint8_t *p = now.data() + (size_t)(ino - 128) * 256;
                if (ino < r.inited_after) {
                    uint8_t zero[256] = {};
                    std::vector<uint8_t> rest(p, p + 256);
                    // Bytes 80 to 83 hold the generation, which is random. They are blanked here
                    // so that the other 252 bytes can be compared with zero, and the generation is
                    // checked for its range below.
                    std::fill(rest.begin() + 80, rest.begin() + 84, 0);
                    EXPECT_EQ(std::memcmp(rest.data(), zero, 256), 0) << "inode " << ino;
                    int32_t gen = gen_on_disk(img, f, be, (ino_t)ino);
                    EXPECT_TRUE(gen >= 1 && gen <= (1 << 30)) << "inode " << ino << " gen " << gen;
                } else {
                    EXPECT_EQ(p[0], 0xa5) << "inode " << ino << " was not to be touched";
                }
            }
            EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, (ino_t)r.take, S_IFREG), 0);
        }
        // Stale bytes are still on disk past cg_initediblk at this point, and the checker is
        // expected to ignore them.
        expect_fsck_clean(img);
    }
}

// The name is chosen by position, so the little-endian format has to stay first in the list.
INSTANTIATE_TEST_SUITE_P(ByteOrders, LazyInit, testing::Values(UFS2_LAZY, UFS2_LAZY_BE),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return std::string(i.index == 0 ? "little" : "big");
                         });

TEST(InodeAlloc, Ufs1WritesNoInodeBlock) {
    std::string img = image(UFS1_SMALL);
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        // Start of group 0's inode table. The comparison covers its whole length, fs_ipg inodes of
        // 128 bytes.
        const int64_t table = ino_to_fsba(f, 0) * f->fs_fsize;
        const size_t len = (size_t)f->fs_ipg * 128;
        std::vector<uint8_t> before = file_bytes(img, table, len);
        Owner root(m.ufs(), ROOTINO);
        std::vector<ufs2_daddr_t> got;
        // Two requests with preference 0, one for the middle and one for the last inode. The high
        // ones are where a group prepared lazily would have had to write blocks.
        for (int32_t pref : {0, 0, 40, f->fs_ipg - 1}) {
            got.push_back(ufs_inode_alloc(root.ip(), 0, pref, S_IFREG));
            ASSERT_GT(got.back(), 0);
        }
        // Compared before the releases, and read from the file, so a write made by the allocations
        // would show.
        EXPECT_EQ(file_bytes(img, table, len), before);
        for (ufs2_daddr_t ino : got)
            EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, (ino_t)ino, S_IFREG), 0);
    }
    expect_fsck_clean(img);
}

// ---------------------------------------------------------------------------
// Generations and fs_contigdirs through ufs_valloc.

struct GenRow {
    // One generation case: the value planted in the free inode and the one the next allocation
    // should give. A positive old value goes up by one, 7 to 8; the rows with 0 and -1 expect a
    // new random value.
    const char *format;
    int32_t old_gen;
    int32_t want;  // 0: a fresh value in 1..2^30
};

TEST(InodeAlloc, Generations) {
    const GenRow rows[] = {
        {UFS2_LAZY, 7, 8}, {UFS2_LAZY, 0, 0}, {UFS2_LAZY, -1, 0}, {UFS2_LAZY_BE, 7, 8}, {UFS1_SMALL, 41, 42},
        {UFS1_SMALL, 0, 0},
    };
    for (const GenRow &r : rows) {
        SCOPED_TRACE(std::string(r.format) + " gen " + std::to_string(r.old_gen));
        const bool be = std::string(r.format).find("-B be") != std::string::npos;
        std::string img = image(r.format);
        ino_t n = 0;
        int64_t slot = 0, gen_off = 0, db_off = 0;
        {
            // Learn which inode the allocation takes, and give it back.
            fixture::Mount m(img, false);
            Owner root(m.ufs(), ROOTINO);
            ufs_vnode *v = nullptr;
            ASSERT_EQ(ufs_valloc(&root.v, S_IFREG | 0644, &v), 0);
            n = v->ino;
            give_back(m.ufs(), v, S_IFREG);
            const fs *f = m.sb();
            bool ufs1 = f->fs_magic == FS_UFS1_MAGIC;
            // Byte offset of the inode in the file: its block, then its slot of 128 bytes in UFS1
            // or 256 in UFS2. The generation and the first direct pointer are at fixed places
            // inside the slot.
            slot = ino_to_fsba(f, n) * f->fs_fsize + (int64_t)(n % (uint64_t)f->fs_inopb) * (ufs1 ? 128 : 256);
            gen_off = slot + (ufs1 ? 108 : 80);
            db_off = slot + (ufs1 ? 40 : 112);
        }
        uint32_t raw = (uint32_t)r.old_gen;
        if (be)
            raw = bswap32(raw);
        patch_file(img, gen_off, &raw, 4);
        // A block pointer left behind in the free inode must not reach the
        // new file.
        const uint32_t stale = 0x1234;
        // Not swapped for the big-endian image, since any nonzero pointer serves the purpose.
        patch_file(img, db_off, &stale, 4);
        {
            fixture::Mount m(img, false);
            Owner root(m.ufs(), ROOTINO);
            ufs_vnode *v = nullptr;
            ASSERT_EQ(ufs_valloc(&root.v, S_IFREG | 0644, &v), 0);
            // The patches were made to one particular inode. If this second mount chose another,
            // the checks below would say nothing about them.
            ASSERT_EQ(v->ino, n);
            if (r.want)
                EXPECT_EQ(v->inode.i_gen, r.want);
            else
                EXPECT_TRUE(v->inode.i_gen >= 1 && v->inode.i_gen <= (1 << 30)) << v->inode.i_gen;
            EXPECT_EQ(v->inode.i_din2.di_db[0], 0);
            give_back(m.ufs(), v, S_IFREG);
        }
        // The inode was never written; take the planted pointer out again.
        const uint32_t zero = 0;
        // Done after the mount has ended and before the checker runs. The planted generation stays
        // in the free inode and must not trouble the checker.
        patch_file(img, db_off, &zero, 4);
        expect_fsck_clean(img);
    }
}

TEST(InodeAlloc, ContigdirsStaysWithinItsBounds) {
    // The counter is one byte wide: counting up from 255 or down from 0 would wrap, so those rows
    // must leave it as it is. From 3 a directory gives 4 and a file gives 2.
    struct Row {
        uint8_t start;
        int mode;
        uint8_t want;
    } rows[] = {{255, S_IFDIR, 255}, {0, S_IFREG, 0}, {3, S_IFDIR, 4}, {3, S_IFREG, 2}};
    std::string img = image(UFS2_LAZY);
    {
        fixture::Mount m(img, false);
        Owner root(m.ufs(), ROOTINO);
        for (const Row &r : rows) {
            // Set anew for each row, as the previous allocation may have changed it. The image has
            // a single group, so the directories cannot go elsewhere.
            m.sb()->fs_contigdirs[0] = r.start;
            ufs_vnode *v = nullptr;
            ASSERT_EQ(ufs_valloc(&root.v, r.mode | 0755, &v), 0);
            EXPECT_EQ(m.sb()->fs_contigdirs[0], r.want) << (int)r.start << " mode " << std::oct << r.mode;
            give_back(m.ufs(), v, r.mode);
        }
        expect_levels_agree(m.ufs(), "given back");
    }
    expect_fsck_clean(img);
}

// ---------------------------------------------------------------------------
// Inode release.

TEST(InodeFree, RotorAndCounters) {
    // Releasing inode 5 below a rotor of 40 brings the rotor down to 5; releasing 50 or 60 above
    // it leaves it at 40.
    struct Row {
        int32_t rel, rotor, want_rotor, mode;
    } rows[] = {{5, 40, 5, S_IFREG}, {50, 40, 40, S_IFREG}, {60, 40, 40, S_IFDIR}};
    std::string img = image(UFS2_LAZY);
    {
        fixture::Mount m(img, false);
        Owner root(m.ufs(), ROOTINO);
        for (const Row &r : rows) {
            ASSERT_EQ(ufs_inode_alloc(root.ip(), 0, r.rel, r.mode), r.rel);
            {
                Group g(m.ufs(), 0);
                // Set after the allocation, which may move the rotor itself.
                g.cgp->cg_irotor = r.rotor;
                ASSERT_EQ(ufs_cg_store(m.ufs(), 0, g.buf()), 0);
            }
            Counts before = counts(m.ufs(), 0);
            // A different time for each row, so that the group's time stamps can be traced to this
            // release and not to an earlier one.
            m.ufs()->now = 1600000000 + r.rel;  // the handle's clock
            EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, (ino_t)r.rel, r.mode), 0);
            Group g(m.ufs(), 0);
            EXPECT_EQ(g.cgp->cg_time, 1600000000 + r.rel);
            EXPECT_EQ(g.cgp->cg_old_time, 1600000000 + r.rel);
            EXPECT_EQ(g.cgp->cg_irotor, r.want_rotor) << "inode " << r.rel;
            EXPECT_FALSE(bit(g.inosused(), r.rel));
            expect_delta(before, counts(m.ufs(), 0), r.mode == S_IFDIR ? -1 : 0, 0, 1, 0,
                         "release of " + std::to_string(r.rel));
        }
        expect_levels_agree(m.ufs(), "after the releases");
    }
    expect_fsck_clean(img);
}

TEST(InodeFree, RefusedReleases) {
    std::string img = image(UFS2_LAZY);
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        // With numbers running from 0, this is the first one past the last group.
        const ino_t all = (ino_t)f->fs_ipg * (ino_t)f->fs_ncg;
        Owner root(m.ufs(), ROOTINO);
        // Takes inode 9 and frees it again, so that it is a valid number known to be free.
        // Releasing it once more is the last row below.
        ASSERT_EQ(ufs_inode_alloc(root.ip(), 0, 9, S_IFREG), 9);
        EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, 9, S_IFREG), 0);
        struct Row {
            ino_t ino;
            const char *message;
        } rows[] = {
            {all, "Corrupted inode numbers in filesystem [ufs_free_inode"},
            {all + 1000, "Corrupted inode numbers in filesystem [ufs_free_inode"},
            {0, "Corrupted inode numbers in filesystem [ufs_free_inode"},
            {9, "ufs_free_inode: freeing free inode"},
        };
        for (const Row &r : rows) {
            // The whole group block is compared afterwards, so a refused release may not even move
            // the rotor or the time.
            std::vector<uint64_t> cg_before = Group(m.ufs(), 0).store;
            Counts before = counts(m.ufs(), 0);
            m.data()->debug = 1;
            testing::internal::CaptureStdout();
            EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, r.ino, S_IFREG), -EIO) << r.ino;
            std::string out = testing::internal::GetCapturedStdout();
            m.data()->debug = 0;
            EXPECT_NE(out.find(r.message), std::string::npos) << r.ino << ": " << out;
            EXPECT_EQ(Group(m.ufs(), 0).store, cg_before) << r.ino;
            expect_delta(before, counts(m.ufs(), 0), 0, 0, 0, 0, "refused release");
        }
    }
    expect_fsck_clean(img);
    // A read-only mount frees nothing and writes nothing.
    std::vector<uint8_t> before = file_bytes(img, 0, 8 << 20);
    {
        fixture::Mount m(img, true);
        // Refused with -EROFS, unlike the -EIO above. The comparison at the end covers the full 8
        // MiB of the image.
        EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, 4, S_IFREG), -EROFS);
        Owner root(m.ufs(), ROOTINO);
        ufs_vnode *v = nullptr;
        EXPECT_EQ(ufs_valloc(&root.v, S_IFREG | 0644, &v), -EROFS);
    }
    EXPECT_EQ(file_bytes(img, 0, 8 << 20), before);
}

// A group block (or a fresh inode block) that cannot be written: no inode
// is handed out or freed that the disk does not record, and the counters
// stay as the disk has them.
TEST(InodeAlloc, FailedWritesHandOutNothing) {
    std::string img = image(UFS2_LAZY);
    {
        fixture::Mount m(img, false);
        Owner root(m.ufs(), ROOTINO);
        // Taken while writes still work, to have an inode whose release can fail below.
        ASSERT_EQ(ufs_inode_alloc(root.ip(), 0, 20, S_IFREG), 20);
        Counts before = counts(m.ufs(), 0);
        std::vector<uint64_t> cg_before = Group(m.ufs(), 0).store;
        {
            // Writes fail for as long as this object lives, so the inner block marks exactly the
            // calls that are affected.
            FailingWrites fail(m.ufs(), img);
            EXPECT_EQ(ufs_inode_alloc(root.ip(), 0, 30, S_IFDIR), 0) << "group block not written";
            // 100 + 64 = 164 passes the 128 initialised inodes, so this request needs a new inode
            // block, whereas 30 gets by with the group block alone.
            EXPECT_EQ(ufs_inode_alloc(root.ip(), 0, 100, S_IFREG), 0) << "fresh inode block not written";
            ufs_vnode *v = nullptr;
            EXPECT_EQ(ufs_valloc(&root.v, S_IFDIR | 0755, &v), -EIO);  // the device failed, not the space
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, 20, S_IFREG), -EIO);
            expect_delta(before, counts(m.ufs(), 0), 0, 0, 0, 0, "failed writes");
        }
        // Read again once writes work, to show that the failed calls left the group block as it
        // was.
        EXPECT_EQ(Group(m.ufs(), 0).store, cg_before);
        // Succeeds only because the failed release left inode 20 allocated; had its bit been
        // cleared, this would be refused as freeing a free inode.
        EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, 20, S_IFREG), 0);
    }
    expect_fsck_clean(img);
}

}  // namespace

namespace {

// Files and directories allocated and given back on images the BSDs made:
// the levels agree throughout and every inode map ends as it began.
class BsdImageInodes : public testing::TestWithParam<const char *> {};

TEST_P(BsdImageInodes, AllocateAndGiveBack) {
    std::string img = fixture::shared_image(GetParam());
    if (img.empty())
        GTEST_SKIP() << GetParam() << " is not available";
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        // Keeps the inode maps and not whole group blocks, because rotors and times may rightly
        // differ after the releases.
        std::vector<std::vector<uint8_t>> maps;
        for (int c = 0; c < f->fs_ncg; c++) {
            Group g(m.ufs(), c);
            ASSERT_EQ(g.rc, 0);
            maps.emplace_back(g.inosused(), g.inosused() + (f->fs_ipg + 7) / 8);
        }
        // A copy by value, while f points at the live superblock whose totals change below.
        const csum_total before = f->fs_cstotal;
        Owner root(m.ufs(), ROOTINO);
        std::vector<std::pair<ufs_vnode *, int>> got;
        for (int i = 0; i < 6; i++) {
            // Odd rounds make directories, so the six inodes include three, which is the change in
            // cs_ndir expected below.
            int mode = i % 2 ? S_IFDIR : S_IFREG;
            ufs_vnode *v = nullptr;
            ASSERT_EQ(ufs_valloc(&root.v, mode | 0755, &v), 0) << i;
            // ufs_valloc uses the mode to choose a place and leaves the inode's own mode at zero
            // for its caller to fill in.
            EXPECT_EQ(v->inode.i_mode, 0);
            got.push_back({v, mode});
        }
        EXPECT_EQ(f->fs_cstotal.cs_nifree, before.cs_nifree - 6);
        EXPECT_EQ(f->fs_cstotal.cs_ndir, before.cs_ndir + 3);
        expect_levels_agree(m.ufs(), "after allocating");
        for (auto &[v, mode] : got)
            give_back(m.ufs(), v, mode);
        expect_levels_agree(m.ufs(), "given back");
        for (int c = 0; c < f->fs_ncg; c++) {
            Group g(m.ufs(), c);
            // The range is built again from a group read after the releases, fs_ipg bits rounded
            // up to whole bytes, and compared with the map saved for the same group.
            EXPECT_EQ(std::vector<uint8_t>(g.inosused(), g.inosused() + (f->fs_ipg + 7) / 8), maps[(size_t)c])
                << "group " << c;
        }
    }
    expect_fsck_clean(img);
}

INSTANTIATE_TEST_SUITE_P(Shared, BsdImageInodes,
                         testing::ValuesIn(fixture::REAL_IMAGES), fixture::real_image_test_name);

}  // namespace
