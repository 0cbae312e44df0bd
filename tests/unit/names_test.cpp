// Path names: the path checks, path resolution over UFS1 and UFS2 in both
// byte orders, large directories, the byte order of blocks a walk writes,
// and damaged directories (which end their walk with -EIO and nothing else).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using fixture::read_bytes;
using fixture::write_bytes;
using fixture::expect_fsck_clean;

// 255 bytes is the longest name a record can hold, because its length field is a single byte.
// Tests append one more 'n' to get the shortest name that is too long: do_check answers
// -ENAMETOOLONG for it, while ufs_namei just fails to find it and answers -ENOENT.
const std::string NAME255(255, 'n');
// Chosen so that /big covers at least logical blocks 0, 1 and 2. A ten-character name needs 8
// header bytes, the name and a NUL, rounded up to 20 bytes, so 2000 of them take about 40000
// bytes.
constexpr int BIG_ENTRIES = 2000;

// The index is padded to four digits, so every name made from 0 to 1999 has the same record size.
// big_name(BIG_ENTRIES) gives "entry-2000", the first name that populate does not create, which
// Namei uses as its missing entry.
std::string big_name(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "entry-%04d", i);
    return b;
}

// The sizes of /z (1 byte) and the 255-byte name (255 bytes) differ on purpose: Namei tells from
// i_size that a lookup reached the right file. Changing names or sizes here changes what several
// tests expect.
void populate(const std::string &d) {
    std::filesystem::create_directories(d + "/a/c");
    fixture::write_pattern_file(d + "/a/b", 100, 1);
    fixture::write_pattern_file(d + "/z", 1, 2);
    fixture::write_pattern_file(d + "/" + NAME255, 255, 3);
    std::filesystem::create_directory(d + "/big");
    for (int i = 0; i < BIG_ENTRIES; i++)
        std::ofstream(d + "/big/" + big_name(i)) << i;
    // Two directories with the same three names. Tests damage or rewrite one of them and use the
    // rest of the tree as the control. With "." and ".." each holds five records, the number the
    // tests assert before they index into the parsed list.
    for (const char *dir : {"/d1", "/d2"}) {
        std::filesystem::create_directory(d + dir);
        for (const char *n : {"x", "y", "w"})
            fixture::write_pattern_file(d + dir + "/" + n, 10, 4);
    }
}

using fixture::Format;
// The be flag must agree with "-B be" in the arguments, since parse_block and put16 swap bytes
// according to it and not according to the image. ReadOnlyWalkRefusesToWrite takes entry 1 by
// index, so the order matters too.
const Format FORMATS[] = {
    {.name = "ufs1", .makefs_args = "-o version=1"},
    {.name = "ufs2", .makefs_args = "-o version=2"},
    {.name = "ufs2-be", .makefs_args = "-o version=2 -B be", .be = true},
};

std::string image(const Format &f) {
    return fixture::make_image(populate, std::string("-s 8m ") + f.makefs_args);
}

// Resolve from the root; the status and the inode number.
std::pair<int, ino_t> namei(uufsd_t *u, const char *path) {
    // A marker value, so that a caller can tell an inode number stored by ufs_namei from an output
    // left alone. The "/missing/b" case in Namei expects exactly this number back.
    ino_t ino = 12345;
    int r = ufs_namei(u, ROOTINO, ROOTINO, path, &ino);
    return {r, ino};
}

// One directory record as it lies on disk.
struct Rec {
    size_t off;  // in the block
    uint32_t ino;
    uint16_t reclen;
    uint8_t namlen;
    std::string name;
};

// Decodes records without the driver, so that the tests have an independent view of the disk. The
// header is a 4-byte inode number, a 2-byte record length, a type byte at offset 6 and the name
// length at offset 7; the name starts at offset 8. The name is copied without a range check, so
// the block must be an undamaged one.
std::vector<Rec> parse_block(const std::vector<unsigned char> &b, bool be) {
    std::vector<Rec> recs;
    for (size_t off = 0; off + 8 <= b.size();) {
        uint32_t ino;
        uint16_t reclen;
        std::memcpy(&ino, &b[off], 4);
        std::memcpy(&reclen, &b[off + 4], 2);
        if (be) {
            ino = bswap32(ino);
            reclen = bswap16(reclen);
        }
        uint8_t namlen = b[off + 7];
        recs.push_back({off, ino, reclen, namlen, std::string((const char *)&b[off + 8], namlen)});
        // A zero length would leave off where it is and loop for ever. The record itself has
        // already been stored when the loop stops.
        if (reclen == 0)
            break;
        off += reclen;
    }
    return recs;
}

// Where a directory's logical block lies in the image, and how many bytes
// of it hold records.
struct DirBlock {
    uint64_t offset;
    size_t len;
};
// Mounts the image just for this lookup and unmounts it on return, so callers can read or patch
// the raw bytes and mount again afterwards. lbn indexes the direct block pointers, so it must be a
// direct block that lies inside the directory.
DirBlock dir_block(const std::string &img, const char *dir, int lbn) {
    fixture::Mount m(img);
    ino_t ino = namei(m.ufs(), dir).second;
    ufs_vnode *v = vnode_get(m.ufs(), ino);
    EXPECT_NE(v, nullptr);
    const uint64_t bs = (uint64_t)m.sb()->fs_bsize;
    // Block pointers count fragments, hence the factor fs_fsize. The length is cut at the end of
    // the directory: with 8192-byte blocks, a directory of 512 bytes gives 512 for block 0, not
    // 8192. An lbn past the end would make the unsigned subtraction wrap.
    DirBlock r{(uint64_t)v->inode.i_din2.di_db[lbn] * (uint64_t)m.sb()->fs_fsize,
               (size_t)std::min<uint64_t>(bs, v->inode.i_size - (uint64_t)lbn * bs)};
    EXPECT_EQ(vnode_put(v, 0), 0);
    return r;
}

// The checks log through the request context; outside a mount a test
// supplies one (libfuse's own exists only inside its loop).
struct QuietContext {
    // The context is given the address of this member, so the destructor clears the context before
    // the member goes away.
    ufs_data data{};
    QuietContext() { set_test_context(&data, 0, 0); }
    ~QuietContext() { set_test_context(nullptr, 0, 0); }
};

// The limit applies to the 255 bytes after the last slash and not to the whole path. A path
// without any slash, the empty one included, is -ENOENT, while "/" with its empty last component
// passes.
TEST(Names, DoCheck) {
    QuietContext ctx;
    struct Case {
        std::string path;
        int expect;
    } cases[] = {
        {"/" + NAME255, 0},
        {"/" + NAME255 + "n", -ENAMETOOLONG},
        {"/" + NAME255 + "n/x", 0},  // only the last component is measured
        {"/d/" + NAME255, 0},
        {"noslash", -ENOENT},
        {"", -ENOENT},
        {"/", 0},
        {"/x", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(do_check(c.path.c_str()), c.expect) << c.path.size() << " bytes: " << c.path.substr(0, 20);
}

// The split is made at the last slash, which belongs to neither half: "/a/b/c" gives "/a/b" and
// "c", "/a/" gives "/a" and an empty base, and "/x" gives an empty directory and not "/".
TEST(Names, DoCheckSplit) {
    QuietContext ctx;
    struct Case {
        std::string path;
        int expect;
        const char *dir;
        const char *base;
    } cases[] = {
        {"/x", 0, "", "x"},
        {"/a/b/c", 0, "/a/b", "c"},
        {"/a/", 0, "/a", ""},
        {"/", 0, "", ""},
        {"noslash", -ENOENT, nullptr, nullptr},
        {"/a/" + NAME255 + "n", -ENAMETOOLONG, nullptr, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 20));
        // The outputs start at a literal, so that a failing call can be seen to leave both alone.
        // The failing cases skip free_split for the same reason: there is nothing allocated to
        // free then.
        char *dir = (char *)"untouched";
        char *base = (char *)"untouched";
        ASSERT_EQ(do_check_split(c.path.c_str(), &dir, &base), c.expect);
        if (c.expect != 0) {
            EXPECT_STREQ(dir, "untouched");
            EXPECT_STREQ(base, "untouched");
            continue;
        }
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(base, c.base);
        free_split(dir, base);
    }
    std::string n255 = "/a/" + NAME255;
    char *dir, *base;
    ASSERT_EQ(do_check_split(n255.c_str(), &dir, &base), 0);
    EXPECT_EQ(std::string(base), NAME255);
    free_split(dir, base);
}

TEST(Names, Namei) {
    for (const Format &f : FORMATS) {
        SCOPED_TRACE(f.name);
        std::string img = image(f);
        ASSERT_FALSE(img.empty());
        fixture::Mount m(img);
        uufsd_t *u = m.ufs();
        // Resolves a path that must exist and returns its inode number. The failure is not fatal,
        // because ASSERT macros cannot be used in a function that returns a value.
        auto ok = [&](const std::string &p) {
            auto [r, ino] = namei(u, p.c_str());
            EXPECT_EQ(r, 0) << p;
            EXPECT_GE(ino, ROOTINO) << p;
            return ino;
        };
        const ino_t a = ok("/a"), b = ok("/a/b"), c = ok("/a/c");
        EXPECT_NE(a, b);
        EXPECT_NE(a, c);
        struct Case {
            std::string path;
            int status;
            ino_t ino;  // for status 0
        } cases[] = {
            {"/", 0, ROOTINO},
            {"", 0, ROOTINO},
            {"/.", 0, ROOTINO},
            {"/..", 0, ROOTINO},
            {"/a/", 0, a},
            {"/a/.", 0, a},
            {"/a/..", 0, ROOTINO},
            {"/a/c/..", 0, a},
            {"/a/c/../b", 0, b},
            {"a/b", 0, b},     // relative: from the start directory
            {"/a/b/", 0, b},   // no check that a component is a directory
            {"/a//b", -ENOENT, 0},
            {"//a", -ENOENT, 0},
            {"/A", -ENOENT, 0}, // case matters
            {"/missing", -ENOENT, 0},
            {"/missing/b", -ENOENT, 12345},  // a failing inner component leaves ino alone
            {"/a/b/x", -ENOTDIR, 0},        // a file's data is not searched for records
            {"/" + NAME255 + "n", -ENOENT, 0},
        };
        for (auto &cs : cases) {
            auto [r, ino] = namei(u, cs.path.c_str());
            EXPECT_EQ(r, cs.status) << cs.path;
            // After other failures the content of ino is not part of the test, so the 0 in those
            // table rows is a filler. Just the successes and the row with the marker 12345 have
            // their number compared.
            if (cs.status == 0 || cs.ino == 12345) {
                EXPECT_EQ(ino, cs.ino) << cs.path;
            }
        }
        // Names of 1 and 255 bytes, and the ends of a directory of many blocks.
        for (std::string p : {std::string("/z"), "/" + NAME255}) {
            ufs_vnode *v = vnode_get(u, ok(p));
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->inode.i_size, p.size() == 2 ? 1u : 255u) << p.substr(0, 10);
            EXPECT_EQ(vnode_put(v, 0), 0);
        }
        ufs_vnode *big = vnode_get(u, ok("/big"));
        EXPECT_GT(big->inode.i_size, (uint64_t)m.sb()->fs_bsize);  // spans several blocks
        EXPECT_EQ(vnode_put(big, 0), 0);
        std::vector<ino_t> seen;
        // First, second, middle and last entry, 0, 1, 1000 and 1999, so that hits lie in different
        // blocks. The inner loop compares each number with those found before it, which would
        // expose a lookup that returns the same record for different names.
        for (int i : {0, 1, BIG_ENTRIES / 2, BIG_ENTRIES - 1}) {
            ino_t ino = ok("/big/" + big_name(i));
            for (ino_t s : seen)
                EXPECT_NE(s, ino);
            seen.push_back(ino);
        }
        EXPECT_EQ(namei(u, ("/big/" + big_name(BIG_ENTRIES)).c_str()).first, -ENOENT);
        // Every vnode_get above must be matched by a vnode_put, and ufs_namei must drop whatever
        // it took itself. A leftover holder would show here.
        EXPECT_EQ(vnode_table_holders(), 0);
    }
}

// Records in host order while the callback runs; the block written after a
// change holds every record in the filesystem's byte order again.
TEST(Names, WalkWritesRecordsInDiskOrder) {
    for (const Format &f : FORMATS) {
        SCOPED_TRACE(f.name);
        std::string img = image(f);
        ASSERT_FALSE(img.empty());
        // The place and the original bytes of the block are taken before the writable mount
        // exists. They are the reference for both the values seen by the callback and the bytes
        // written later.
        DirBlock blk = dir_block(img, "/d2", 0);
        auto before = read_bytes(img, blk.offset, blk.len);
        auto recs = parse_block(before, f.be);
        ASSERT_EQ(recs.size(), 5u);  // . .. x y w
        {
            fixture::Mount m(img, false);
            ino_t d2 = namei(m.ufs(), "/d2").second;
            struct Seen {
                std::vector<std::pair<uint32_t, uint16_t>> recs;
                uint8_t type_set;
            } seen{{}, 0};
            // Change the type byte of "y", then put it back.
            auto flip = [](direct *d, int, char *, void *p) -> int {
                // The callback sees the record in host order, so the numbers stored here can be
                // compared directly with those parse_block decoded. Flipping one bit with XOR lets
                // the same callback undo its change on the second walk.
                auto *s = static_cast<Seen *>(p);
                s->recs.push_back({d->d_ino, d->d_reclen});
                if (d->d_namlen == 1 && d->d_name[0] == 'y') {
                    d->d_type ^= 0x40;
                    return DIRWALK_CHANGED;
                }
                return 0;
            };
            ASSERT_EQ(ufs_dir_iterate(m.ufs(), d2, flip, &seen), 0);
            ASSERT_EQ(seen.recs.size(), recs.size());
            for (size_t i = 0; i < recs.size(); i++) {
                EXPECT_EQ(seen.recs[i].first, recs[i].ino) << i;
                EXPECT_EQ(seen.recs[i].second, recs[i].reclen) << i;
            }
            // Exactly one byte may differ, the type byte at offset 6 of "y". On the big-endian
            // image a block written back with records still in host order would differ in its
            // inode numbers and lengths as well.
            auto expect = before;
            for (auto &r : recs)
                if (r.name == "y")
                    expect[r.off + 6] ^= 0x40;
            EXPECT_EQ(read_bytes(img, blk.offset, blk.len), expect);
            ASSERT_EQ(ufs_dir_iterate(m.ufs(), d2, flip, &seen), 0);
            EXPECT_EQ(read_bytes(img, blk.offset, blk.len), before);
            EXPECT_EQ(vnode_table_holders(), 0);
        }
        // Runs after the inner scope has closed the mount, so the checker sees the image as the
        // unmount left it.
        expect_fsck_clean(img);
    }
}

TEST(Names, ReadOnlyWalkRefusesToWrite) {
    std::string img = image(FORMATS[1]);
    ASSERT_FALSE(img.empty());
    DirBlock blk = dir_block(img, "/d2", 0);
    auto before = read_bytes(img, blk.offset, blk.len);
    fixture::Mount m(img);
    // Marks the first record as changed and stops at once, so a single write attempt decides the
    // result. The walk must report -EROFS even though the callback did ask for a normal stop, and
    // the bytes on disk must stay as they were.
    auto change = [](direct *d, int, char *, void *) -> int {
        d->d_type ^= 0x40;
        return DIRWALK_CHANGED | DIRWALK_STOP;
    };
    EXPECT_EQ(ufs_dir_iterate(m.ufs(), namei(m.ufs(), "/d2").second, change, nullptr), -EROFS);
    EXPECT_EQ(read_bytes(img, blk.offset, blk.len), before);
    EXPECT_EQ(vnode_table_holders(), 0);
}

// A damaged record ends the walk of its directory with -EIO (the lookups of
// names before it still succeed); other directories are unaffected.
TEST(Names, DamagedDirectoryRecords) {
    struct Damage {
        const char *what;
        // Change the third record (the first name after . and ..) or the
        // last record.
        std::function<void(std::vector<unsigned char> &, const std::vector<Rec> &, bool)> apply;
    };
    auto put16 = [](std::vector<unsigned char> &b, size_t at, uint16_t v, bool be) {
        if (be)
            v = bswap16(v);
        std::memcpy(&b[at], &v, 2);
    };
    // Records of one-letter names take 12 bytes, so 13, 4 and a name length of 200 each break one
    // rule: alignment, the 8-byte header and the fit of the name. The last record reaches the end
    // of its 512-byte chunk, so adding 4 to its length makes it cross over.
    const Damage damages[] = {
        {"record length 0", [&](auto &b, auto &r, bool be) { put16(b, r[2].off + 4, 0, be); }},
        {"record length not a multiple of 4", [&](auto &b, auto &r, bool be) { put16(b, r[2].off + 4, 13, be); }},
        {"record length below a header", [&](auto &b, auto &r, bool be) { put16(b, r[2].off + 4, 4, be); }},
        {"record crossing its chunk",
         [&](auto &b, auto &r, bool be) { put16(b, r.back().off + 4, (uint16_t)(r.back().reclen + 4), be); }},
        {"name longer than its record", [&](auto &b, auto &r, bool) { b[r[2].off + 7] = 200; }},
    };
    for (const Format &f : FORMATS) {
        SCOPED_TRACE(f.name);
        // The image is built once for each format and copied for each kind of damage, so one
        // damage cannot hide or cause the next. The block is likewise patched in a fresh copy of
        // the original bytes.
        std::string pristine = image(f);
        ASSERT_FALSE(pristine.empty());
        DirBlock blk = dir_block(pristine, "/d1", 0);
        auto block = read_bytes(pristine, blk.offset, blk.len);
        auto recs = parse_block(block, f.be);
        ASSERT_EQ(recs.size(), 5u);
        ASSERT_EQ(recs[0].name, ".");
        ASSERT_EQ(recs[1].name, "..");
        for (const Damage &d : damages) {
            SCOPED_TRACE(d.what);
            std::string img = fixture::copy_file(pristine);
            auto bad = block;
            d.apply(bad, recs, f.be);
            write_bytes(img, blk.offset, bad.data(), bad.size());
            fixture::Mount m(img);
            uufsd_t *u = m.ufs();
            EXPECT_EQ(namei(u, "/d1/.").first, 0);  // found before the damage
            const std::string last = "/d1/" + recs.back().name;
            EXPECT_EQ(namei(u, last.c_str()).first, -EIO);
            // The name does not exist, yet the answer is -EIO and not -ENOENT: the walk could not
            // reach the end, so absence was never established.
            EXPECT_EQ(namei(u, "/d1/nothing").first, -EIO);
            ino_t ino;
            ufs_vnode *v = nullptr;
            // do_readvnode turns the lookup's -EIO into -ENOENT and hands out no vnode, so there
            // is nothing to put back. op_getattr answers the same way further down.
            EXPECT_EQ(do_readvnode(u, last.c_str(), &ino, &v), -ENOENT);
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(namei(u, "/d2/w").first, 0);
            EXPECT_EQ(namei(u, "/a/b").first, 0);
            int count = 0;
            auto counter = [](direct *, int, char *, void *p) -> int {
                ++*static_cast<int *>(p);
                return 0;
            };
            EXPECT_EQ(ufs_dir_iterate(u, namei(u, "/d1").second, counter, &count), -EIO);
            // Damage in the third record allows at most two calls and damage in the last one at
            // most four. The bound covers both, and a fifth call would mean that the broken record
            // reached the callback.
            EXPECT_LE(count, 4);
            // A listing of the directory fails; the mount serves the rest.
            auto ignore = [](void *, const char *, const struct stat *, off_t) { return 0; };
            EXPECT_EQ(op_readdir("/d1", nullptr, ignore, 0, nullptr), -EIO);
            struct stat st;
            EXPECT_EQ(op_getattr("/d2/w", &st), 0);
            EXPECT_EQ(op_getattr(last.c_str(), &st), -ENOENT);
            EXPECT_EQ(vnode_table_holders(), 0);
        }
    }
}

// A directory block that maps to a hole holds no records: it is skipped,
// and the blocks after it are still searched.
TEST(Names, DirectoryBlockHole) {
    for (const Format &f : FORMATS) {
        SCOPED_TRACE(f.name);
        std::string img = image(f);
        ASSERT_FALSE(img.empty());
        // Names held by logical blocks 0, 1 and 2 of /big.
        std::vector<std::string> in_block[3];
        for (int lbn = 0; lbn < 3; lbn++) {
            DirBlock blk = dir_block(img, "/big", lbn);
            // Keeps live file entries alone: inode 0 marks an unused record, and the prefix test
            // drops "." and "..". The lists must not be empty, since their first and last names
            // are looked up later.
            for (auto &r : parse_block(read_bytes(img, blk.offset, blk.len), f.be))
                if (r.ino != 0 && r.name.rfind("entry-", 0) == 0)
                    in_block[lbn].push_back(r.name);
            ASSERT_FALSE(in_block[lbn].empty());
        }
        ino_t big;
        uint64_t db1_at;
        {
            fixture::Mount m(img);
            big = namei(m.ufs(), "/big").second;
            uufsd_t *u = m.ufs();
            const size_t slot = u->d_ufs == 1 ? sizeof(ufs1_dinode) : sizeof(ufs2_dinode);
            // Locates the second direct pointer, di_db[1], which is 4 bytes into the array on UFS1
            // and 8 bytes on UFS2.
            const size_t db_off = u->d_ufs == 1 ? offsetof(ufs1_dinode, di_db) + 4 : offsetof(ufs2_dinode, di_db) + 8;
            // Byte address of the inode's block, then the slot within it, then the field. With 64
            // inodes per block, inode 130 is slot 2, which on UFS1 adds 2 * 128 = 256 bytes. The
            // pointer is overwritten with zero, which reads the same in both byte orders.
            db1_at = (uint64_t)ino_to_fsba(m.sb(), big) * (uint64_t)m.sb()->fs_fsize +
                     (big % (uint64_t)m.sb()->fs_inopb) * slot + db_off;
            const uint64_t zero = 0;
            write_bytes(img, db1_at, &zero, u->d_ufs == 1 ? 4 : 8);
        }
        // A new mount, because the one above may still hold the inode as it was before its pointer
        // was cleared.
        fixture::Mount m(img);
        uufsd_t *u = m.ufs();
        EXPECT_EQ(namei(u, ("/big/" + in_block[0].back()).c_str()).first, 0);
        EXPECT_EQ(namei(u, ("/big/" + in_block[1].front()).c_str()).first, -ENOENT);
        EXPECT_EQ(namei(u, ("/big/" + in_block[2].front()).c_str()).first, 0);
        // Sector 0 read as records would end the walk with -EIO.
        int count = 0;
        auto counter = [](direct *, int, char *, void *p) -> int {
            ++*static_cast<int *>(p);
            return 0;
        };
        EXPECT_EQ(ufs_dir_iterate(u, big, counter, &count), 0);
        // All entries plus "." and "..", less those of the hole. If block 1 held 400 names, the
        // walk would report 2002 - 400 = 1602 records.
        EXPECT_EQ(count, BIG_ENTRIES + 2 - (int)in_block[1].size());
        EXPECT_EQ(vnode_table_holders(), 0);
    }
}

// Directories and fast symbolic links on images made by the BSDs' own
// tools: the big-endian root lists exactly its three live records (a
// removed entry in a record's slack is no record), UFS1 link targets lie
// in the inode.
TEST(Names, RealBsdImages) {
    int found = 0;
    auto names_of = [](uufsd_t *u, ino_t dir) {
        std::vector<std::string> names;
        auto collect = [](direct *d, int, char *, void *p) -> int {
            // A record with inode 0 is unused space and is left out. The name is built from
            // d_namlen and not from a terminating NUL, and the order on disk is kept, since the
            // caller compares whole vectors.
            if (d->d_ino != 0)
                static_cast<std::vector<std::string> *>(p)->emplace_back(d->d_name, d->d_namlen);
            return 0;
        };
        EXPECT_EQ(ufs_dir_iterate(u, dir, collect, &names), 0);
        return names;
    };
    if (std::string img = fixture::shared_image("freebsd-ufs2-be.img.gz"); !img.empty()) {
        found++;
        fixture::Mount m(img);
        EXPECT_EQ(names_of(m.ufs(), ROOTINO), (std::vector<std::string>{".", "..", "etalon.txt"}));
        EXPECT_EQ(namei(m.ufs(), "/etalon.txt"), std::make_pair(0, (ino_t)4));
        EXPECT_EQ(namei(m.ufs(), "/.snap").first, -ENOENT);
    }
    if (std::string img = fixture::shared_image("freebsd-ufs2-ckhash.img.gz"); !img.empty()) {
        found++;
        fixture::Mount m(img);
        EXPECT_EQ(namei(m.ufs(), "/test_dir/test_file_2"), std::make_pair(0, (ino_t)257));
        EXPECT_EQ(names_of(m.ufs(), namei(m.ufs(), "/.snap").second), (std::vector<std::string>{".", ".."}));
    }
    if (std::string img = fixture::shared_image("freebsd4-ufs1-root.img.gz"); !img.empty()) {
        found++;
        fixture::Mount m(img);
        EXPECT_EQ(namei(m.ufs(), "/usr"), std::make_pair(0, (ino_t)3));
        EXPECT_EQ(namei(m.ufs(), "/var/"), std::make_pair(0, (ino_t)4));
    }
    if (std::string img = fixture::shared_image("freebsd-ufs1-symlinks.img.gz"); !img.empty()) {
        found++;
        fixture::Mount m(img);
        struct Link {
            const char *path;
            ino_t ino;
            std::string target;
        } links[] = {
            {"/path/to/dir/with/file.ext", 5, "../../../../other/path/source/to/my/file.ext"},
            {"/other/path/source/to", 4, "../target/to"},
        };
        for (auto &l : links) {
            ASSERT_EQ(namei(m.ufs(), l.path), std::make_pair(0, l.ino));
            ufs_vnode *v = vnode_get(m.ufs(), l.ino);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->inode.i_mode & S_IFMT, S_IFLNK);
            EXPECT_EQ(v->inode.i_size, l.target.size());
            // The target occupies the bytes of the block pointers, so it is read from di_db as
            // text. The longer one has 44 bytes and fits the 60 bytes that UFS1 has there. Reading
            // it as a C string also checks that a NUL follows it.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(v->inode.i_din2.di_db)), l.target);
            EXPECT_EQ(vnode_put(v, 0), 0);
        }
    }
    // Each image is optional, and a missing one merely skips its block. The test counts as skipped
    // when none was found, so that an empty run does not pass for a real one.
    if (!found)
        GTEST_SKIP() << "no shared images";
    EXPECT_EQ(vnode_table_holders(), 0);
}

}  // namespace
