// Removing names and what follows from it: unlink and rmdir, deletion at
// the last release (deferred while a handle is open), what a deleted inode
// looks like on disk, the counters at the three levels, hard links, and the
// rename case table with ".." repair, read back through a fresh mount.
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "fixture.h"

namespace {

using fixture::expect_fsck_clean;

namespace fs_ = std::filesystem;

using fixture::Format;
constexpr const auto &FORMATS = fixture::SMALL_FORMATS;


// /f (3000 bytes) with a second name /hl, /g (5000 bytes), /e empty,
// /d1/sub/x, /d2 empty, /d3/full/y, /dots/... and /a/b/c.
std::string make(const Format &fmt) {
    return fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/f", 3000, 1);
            ASSERT_EQ(link((d + "/f").c_str(), (d + "/hl").c_str()), 0);
            fixture::write_pattern_file(d + "/g", 5000, 2);
            for (auto sub : {"/e", "/d1/sub", "/d2", "/d3/full", "/dots", "/a/b/c"})
                fs_::create_directories(d + sub);
            fixture::write_pattern_file(d + "/d1/sub/x", 10, 3);
            fixture::write_pattern_file(d + "/d3/full/y", 10, 4);
            fixture::write_pattern_file(d + "/dots/...", 0, 5);
        },
        fmt.makefs_args);
}

ino_t ino_of(const std::string &path) {
    ino_t ino = 0;
    ufs_vnode *v = nullptr;
    if (do_readvnode(current_ufs(), path.c_str(), &ino, &v) != 0)
        return 0;
    EXPECT_EQ(vnode_put(v, 0), 0);
    return ino;
}

struct stat getattr(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(op_getattr(path.c_str(), &st), 0) << path;
    return st;
}

ino_t dotdot_of(const std::string &path) {
    ino_t got = 0;
    EXPECT_EQ(ufs_lookup(current_ufs(), ino_of(path), "..", 2, &got), 0) << path;
    return got;
}

// The on-disk inode through the disk layer (host order), in one shape.
struct DiskInode {
    uint16_t mode;
    int16_t nlink;
    uint64_t size, blocks;
    int64_t atime, mtime, ctime;
    int32_t gen;
    int64_t ptrs;  // OR of every block pointer
};
DiskInode disk_inode(uufsd_t *ufs, ino_t ino) {
    void *p = nullptr;
    EXPECT_EQ(getino(ufs, &p, ino, nullptr), 0);
    DiskInode r{};
    if (!p)
        return r;
    if (ufs->d_fs.fs_magic == FS_UFS2_MAGIC) {
        auto *d = static_cast<ufs2_dinode *>(p);
        r = {d->di_mode, d->di_nlink, d->di_size, d->di_blocks, d->di_atime, d->di_mtime, d->di_ctime, d->di_gen, 0};
        for (auto b : d->di_db)
            r.ptrs |= b;
        for (auto b : d->di_ib)
            r.ptrs |= b;
    } else {
        auto *d = static_cast<ufs1_dinode *>(p);
        r = {d->di_mode, d->di_nlink, d->di_size, (uint64_t)(uint32_t)d->di_blocks, d->di_atime, d->di_mtime,
             d->di_ctime, d->di_gen, 0};
        for (auto b : d->di_db)
            r.ptrs |= b;
        for (auto b : d->di_ib)
            r.ptrs |= b;
    }
    return r;
}

using fixture::Counts;
using fixture::Levels;
using fixture::levels;

int64_t frags(const Counts &c, int frag) { return c.nbfree * frag + c.nffree; }
// Each level moved by (ndir, nifree, free fragments) and the three agree.
void expect_moved(fixture::Mount &m, const Levels &a, const Levels &b, int64_t ndir, int64_t nifree,
                  int64_t nfrags) {
    const int frag = m.sb()->fs_frag;
    for (auto [x, y, what] : {std::tuple{a.disk, b.disk, "cg_cs"}, std::tuple{a.csp, b.csp, "fs_csp"},
                              std::tuple{a.total, b.total, "fs_cstotal"}}) {
        EXPECT_EQ(y.ndir - x.ndir, ndir) << what;
        EXPECT_EQ(y.nifree - x.nifree, nifree) << what;
        EXPECT_EQ(frags(y, frag) - frags(x, frag), nfrags) << what;
    }
    EXPECT_EQ(b.disk, b.csp);
    EXPECT_EQ(b.csp, b.total);
}

class Remove : public ::testing::TestWithParam<Format> {};

// unlink lowers the count; the last name's removal deletes the file: its
// blocks and inode go back, and the inode on disk is empty but for its
// generation.
TEST_P(Remove, UnlinkAndDelete) {
    std::string image = make(GetParam());
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    const ino_t f = ino_of("/f");
    const int32_t gen = disk_inode(m.ufs(), f).gen;
    Levels l0 = levels(m);
    ASSERT_EQ(op_unlink("/hl"), 0);
    EXPECT_NO_HOLDERS();
    EXPECT_EQ(getattr("/f").st_nlink, 1u);
    expect_moved(m, l0, levels(m), 0, 0, 0);

    Levels l1 = levels(m);
    ASSERT_EQ(op_unlink("/f"), 0);
    EXPECT_NO_HOLDERS();
    expect_moved(m, l1, levels(m), 0, 1, 3);
    DiskInode di = disk_inode(m.ufs(), f);
    EXPECT_EQ(di.mode, 0);
    EXPECT_EQ(di.nlink, 0);
    EXPECT_EQ(di.size, 0u);
    EXPECT_EQ(di.blocks, 0u);
    EXPECT_EQ(di.atime | di.mtime | di.ctime, 0);
    EXPECT_EQ(di.ptrs, 0);
    EXPECT_EQ(di.gen, gen);

    struct Row {
        std::function<int()> op;
        int want;
    } rows[] = {
        {[] { return op_unlink("/f"); }, -ENOENT},
        {[] { return op_unlink("/nodir/f"); }, -ENOENT},
        {[] { return op_unlink("/e"); }, -EISDIR},
        {[] { return op_rmdir("/g"); }, -ENOTDIR},
        {[] { return op_rmdir("/nodir/e"); }, -ENOENT},
        {[] { return op_rmdir("/dots"); }, -ENOTEMPTY},  // holds "..."
        {[] { return op_rmdir("/d3"); }, -ENOTEMPTY},
        {[] { return op_rmdir("/e/."); }, -EINVAL},
        {[] { return op_rmdir("/e/.."); }, -ENOTEMPTY},
        {[] { return op_rmdir("/"); }, -EIO},
    };
    Levels l2 = levels(m);
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(rows[i].op(), rows[i].want) << "row " << i;
        EXPECT_NO_HOLDERS();
    }
    Levels l3 = levels(m);
    EXPECT_EQ(l3.total, l2.total);
    EXPECT_EQ(l3.disk, l2.disk);
    m.unmount();
    expect_fsck_clean(image);
}

// Device nodes and fast links keep a number or text where files keep block
// addresses; deleting them leaves no pointer behind and releases no block.
TEST_P(Remove, DeleteNodesWithoutBlocks) {
    std::string image = make(GetParam());
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    ASSERT_EQ(op_mknod("/e/chr", S_IFCHR | 0600, 0x801), 0);
    ASSERT_EQ(op_mknod("/e/big", S_IFBLK | 0600, 0x123456), 0);
    ASSERT_EQ(op_symlink("some/where/else", "/e/ln"), 0);
    const ino_t inos[] = {ino_of("/e/chr"), ino_of("/e/big"), ino_of("/e/ln")};
    EXPECT_NE(disk_inode(m.ufs(), inos[0]).ptrs, 0);
    Levels l0 = levels(m);
    for (auto p : {"/e/chr", "/e/big", "/e/ln"})
        ASSERT_EQ(op_unlink(p), 0) << p;
    expect_moved(m, l0, levels(m), 0, 3, 0);
    for (ino_t ino : inos) {
        DiskInode di = disk_inode(m.ufs(), ino);
        EXPECT_EQ(di.mode, 0) << ino;
        EXPECT_EQ(di.ptrs, 0) << ino;
    }
    m.unmount();
    expect_fsck_clean(image);
}

// A file whose last name goes while a handle is open stays readable and
// keeps its space, with link count 0 on disk, until the handle is released.
TEST_P(Remove, OpenFileDeletionDeferred) {
    std::string image = make(GetParam());
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    const ino_t g = ino_of("/g");
    struct fuse_file_info fi {};
    ASSERT_EQ(op_open("/g", &fi), 0);
    Levels l0 = levels(m);
    ASSERT_EQ(op_unlink("/g"), 0);
    struct stat st;
    EXPECT_EQ(op_getattr("/g", &st), -ENOENT);
    expect_moved(m, l0, levels(m), 0, 0, 0);
    DiskInode di = disk_inode(m.ufs(), g);
    EXPECT_EQ(di.nlink, 0);
    EXPECT_EQ(di.mode, S_IFREG | 0644);
    std::vector<char> buf(5000);
    EXPECT_EQ(op_read("/g", buf.data(), buf.size(), 0, &fi), 5000);
    EXPECT_EQ((unsigned char)buf[4999], fixture::pattern_byte(4999, 2));
    EXPECT_EQ(vnode_table_holders(), 1);
    ASSERT_EQ(op_release("/g", &fi), 0);
    EXPECT_NO_HOLDERS();
    expect_moved(m, l0, levels(m), 0, 1, 5);
    EXPECT_EQ(disk_inode(m.ufs(), g).mode, 0);
    m.unmount();
    expect_fsck_clean(image);
}

// rmdir of an empty directory: one directory and one link fewer, the
// parent's modification and change times moved to now; a directory whose other records were all
// removed (free records only, over two chunks) counts as empty, and after
// mkdir + fill + empty + rmdir every counter is back where it started.
TEST_P(Remove, Rmdir) {
    std::string image = make(GetParam());
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    m.ufs()->now = 1700000000;
    struct stat root0 = getattr("/");
    Levels l0 = levels(m);
    ASSERT_EQ(op_rmdir("/e"), 0);
    EXPECT_NO_HOLDERS();
    expect_moved(m, l0, levels(m), -1, 1, 1);
    struct stat root1 = getattr("/");
    EXPECT_EQ(root1.st_nlink, root0.st_nlink - 1);
    EXPECT_EQ(root1.st_mtime, 1700000000);
    EXPECT_EQ(root1.st_ctime, 1700000000);
    EXPECT_NE(root0.st_mtime, 1700000000);

    Levels l1 = levels(m);
    ASSERT_EQ(op_mkdir("/a/n", 0755), 0);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(op_mknod(("/a/n/f" + std::to_string(100 + i)).c_str(), S_IFIFO | 0644, 0), 0);
    EXPECT_EQ(getattr("/a/n").st_size, 1024);
    EXPECT_EQ(op_rmdir("/a/n"), -ENOTEMPTY);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(op_unlink(("/a/n/f" + std::to_string(100 + i)).c_str()), 0);
    ASSERT_EQ(op_rmdir("/a/n"), 0);
    EXPECT_NO_HOLDERS();
    Levels l2 = levels(m);
    EXPECT_EQ(l2.disk, l1.disk);
    EXPECT_EQ(l2.csp, l1.csp);
    EXPECT_EQ(l2.total, l1.total);
    m.unmount();
    expect_fsck_clean(image);
}

// link: a second name, one more link, the change time now (the data and so
// the modification time stay); directories and existing names are refused.
TEST_P(Remove, Link) {
    std::string image = make(GetParam());
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    m.ufs()->now = 1710000000;
    ASSERT_EQ(op_link("/g", "/d2/g2"), 0);
    EXPECT_NO_HOLDERS();
    struct stat st = getattr("/d2/g2");
    EXPECT_EQ(st.st_ino, ino_of("/g"));
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_NE(st.st_mtime, 1710000000);  // the data did not change
    EXPECT_NE(st.st_atime, 1710000000);
    EXPECT_EQ(st.st_ctime, 1710000000);
    EXPECT_EQ(op_link("/g", "/f"), -EEXIST);
    EXPECT_EQ(op_link("/e", "/e2"), -EPERM);
    EXPECT_EQ(op_link("/missing", "/x"), -ENOENT);
    EXPECT_EQ(op_link("/g", "/missing/x"), -ENOENT);
    EXPECT_NO_HOLDERS();
    EXPECT_EQ(getattr("/g").st_nlink, 2u);
    m.unmount();
    expect_fsck_clean(image);
}

// Releasing an inode that is already free (or past the inode tables) is
// reported as -EIO and changes nothing; the mount goes on.
TEST_P(Remove, FreeingFreeInode) {
    std::string image = make(GetParam());
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    const ino_t freed = ino_of("/g");
    ASSERT_EQ(op_unlink("/g"), 0);
    const Levels l0 = levels(m);
    ufs_vnode *v = vnode_get(m.ufs(), freed);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(vnode_put(v, 0), 0);  // found without links: not this mount's to delete
    v = vnode_get(m.ufs(), freed);
    ASSERT_NE(v, nullptr);
    v->inode.i_flag |= IN_LINKS_OURS;  // as if this mount had removed its last link
    EXPECT_EQ(vnode_put(v, 0), -EIO);  // the deletion finds the inode free
    v = vnode_get(m.ufs(), freed);
    ASSERT_NE(v, nullptr);
    const ino_t beyond = (ino_t)m.sb()->fs_ipg * (ino_t)m.sb()->fs_ncg;
    EXPECT_EQ(do_killfilebyinode(m.ufs(), beyond, v), -EIO);
    v->inode.i_nlink = 1;  // the holder must not try again
    EXPECT_EQ(vnode_put(v, 0), 0);
    const Levels l1 = levels(m);
    EXPECT_EQ(l1.disk, l0.disk);
    EXPECT_EQ(l1.total, l0.total);
    EXPECT_EQ(op_mknod("/after", S_IFIFO | 0644, 0), 0);
    EXPECT_NO_HOLDERS();
    m.unmount();
    expect_fsck_clean(image);
}

INSTANTIATE_TEST_SUITE_P(Formats, Remove, ::testing::ValuesIn(FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

// UFS2 extended-attribute blocks count in di_blocks outside the block map;
// deleting the file gives them back too.
TEST(RemoveExtattr, BlocksReleased) {
    std::string image = make(FORMATS[1]);
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    ASSERT_EQ(op_mknod("/e/attr", S_IFREG | 0644, 0), 0);
    Levels l0 = levels(m);
    const ino_t ino = ino_of("/e/attr");
    ufs_vnode *v = vnode_get(m.ufs(), ino);
    ASSERT_NE(v, nullptr);
    ufs2_daddr_t b0 = 0, b1 = 0;
    ASSERT_EQ(ufs_block_alloc(m.ufs(), &v->inode, m.sb()->fs_bsize, &b0), 0);
    ASSERT_EQ(ufs_block_alloc(m.ufs(), &v->inode, 2 * m.sb()->fs_fsize, &b1), 0);
    v->inode.i_din2.di_extb[0] = b0;
    v->inode.i_din2.di_extb[1] = b1;
    v->inode.i_din2.di_extsize = m.sb()->fs_bsize + 1500;  // a whole block and two fragments
    ASSERT_EQ(vnode_put(v, 1), 0);
    expect_moved(m, l0, levels(m), 0, 0, -(m.sb()->fs_frag + 2));
    ASSERT_EQ(op_unlink("/e/attr"), 0);
    expect_moved(m, l0, levels(m), 0, 1, 0);
    void *p = nullptr;
    ASSERT_EQ(getino(m.ufs(), &p, ino, nullptr), 0);
    auto *d = static_cast<ufs2_dinode *>(p);
    EXPECT_EQ(d->di_extsize, 0);
    EXPECT_EQ(d->di_extb[0] | d->di_extb[1], 0);
    m.unmount();
    expect_fsck_clean(image);
}

// The rename cases, each on a fresh image, checked on a fresh mount after
// an unmount; refused cases change nothing at all.
struct Before {
    std::map<std::string, ino_t> ino;
    std::map<std::string, nlink_t> links;
    Levels lv;
};
const char *const WATCHED[] = {"/", "/f", "/hl", "/g", "/e", "/d1", "/d1/sub", "/d2", "/d3", "/a/b"};

struct RenameCase {
    const char *name, *src, *dst;
    int want;
    std::function<void(fixture::Mount &, const Before &)> check;
};
void PrintTo(const RenameCase &c, std::ostream *os) { *os << c.name; }

void same_tree(fixture::Mount &, const Before &b) {
    for (auto p : WATCHED) {
        EXPECT_EQ(ino_of(p), b.ino.at(p)) << p;
        EXPECT_EQ(getattr(p).st_nlink, b.links.at(p)) << p;
    }
}

const RenameCase RENAME_CASES[] = {
    {"FileToAbsent", "/g", "/d2/g", 0,
     [](fixture::Mount &m, const Before &b) {
         EXPECT_EQ(ino_of("/d2/g"), b.ino.at("/g"));
         EXPECT_EQ(ino_of("/g"), 0u);
         EXPECT_EQ(getattr("/d2/g").st_nlink, 1u);
         EXPECT_EQ(getattr("/d2").st_nlink, b.links.at("/d2"));
         expect_moved(m, b.lv, levels(m), 0, 0, 0);
     }},
    {"OntoOtherNameOfSameInode", "/f", "/hl", 0, same_tree},
    {"FileOntoFile", "/f", "/g", 0,
     [](fixture::Mount &m, const Before &b) {
         EXPECT_EQ(ino_of("/g"), b.ino.at("/f"));
         EXPECT_EQ(ino_of("/f"), 0u);
         EXPECT_EQ(getattr("/g").st_nlink, 2u);  // still /g and /hl
         expect_moved(m, b.lv, levels(m), 0, 1, 5);  // the old /g is gone
     }},
    {"FileOntoDir", "/g", "/e", -EISDIR, same_tree},
    {"DirOntoFile", "/e", "/g", -ENOTDIR, same_tree},
    {"DirOntoNonEmptyDir", "/d1/sub", "/d3", -ENOTEMPTY, same_tree},
    {"DirBelowItself", "/a", "/a/b/c/a", -EINVAL, same_tree},
    {"DirToOtherParent", "/d1/sub", "/d2/sub", 0,
     [](fixture::Mount &m, const Before &b) {
         EXPECT_EQ(ino_of("/d2/sub"), b.ino.at("/d1/sub"));
         EXPECT_EQ(dotdot_of("/d2/sub"), b.ino.at("/d2"));
         EXPECT_EQ(getattr("/d1").st_nlink, b.links.at("/d1") - 1);
         EXPECT_EQ(getattr("/d2").st_nlink, b.links.at("/d2") + 1);
         EXPECT_EQ(getattr("/d2/sub").st_nlink, b.links.at("/d1/sub"));
         EXPECT_NE(ino_of("/d2/sub/x"), 0u);
         expect_moved(m, b.lv, levels(m), 0, 0, 0);
     }},
    {"DirWithinParent", "/d1/sub", "/d1/sub2", 0,
     [](fixture::Mount &, const Before &b) {
         EXPECT_EQ(ino_of("/d1/sub2"), b.ino.at("/d1/sub"));
         EXPECT_EQ(dotdot_of("/d1/sub2"), b.ino.at("/d1"));
         EXPECT_EQ(getattr("/d1").st_nlink, b.links.at("/d1"));
     }},
    {"DirOntoEmptyDirElsewhere", "/d1/sub", "/e", 0,
     [](fixture::Mount &m, const Before &b) {
         EXPECT_EQ(ino_of("/e"), b.ino.at("/d1/sub"));
         EXPECT_EQ(dotdot_of("/e"), ROOTINO);
         EXPECT_EQ(getattr("/d1").st_nlink, b.links.at("/d1") - 1);
         EXPECT_EQ(getattr("/").st_nlink, b.links.at("/"));
         expect_moved(m, b.lv, levels(m), -1, 1, 1);  // the old /e, deleted once
     }},
    {"DirOntoEmptyDirSameParent", "/d2", "/e", 0,
     [](fixture::Mount &m, const Before &b) {
         EXPECT_EQ(ino_of("/e"), b.ino.at("/d2"));
         EXPECT_EQ(ino_of("/d2"), 0u);
         EXPECT_EQ(getattr("/").st_nlink, b.links.at("/") - 1);
         expect_moved(m, b.lv, levels(m), -1, 1, 1);
     }},
};

class Rename : public ::testing::TestWithParam<std::tuple<Format, RenameCase>> {};

TEST_P(Rename, Case) {
    const auto &[fmt, rc] = GetParam();
    std::string image = make(fmt);
    ASSERT_FALSE(image.empty());
    Before b;
    {
        fixture::Mount m(image, false);
        for (auto p : WATCHED) {
            b.ino[p] = ino_of(p);
            b.links[p] = getattr(p).st_nlink;
        }
        b.ino["/d1/sub"] = ino_of("/d1/sub");
        b.links["/d1/sub"] = getattr("/d1/sub").st_nlink;
        b.lv = levels(m);
        EXPECT_EQ(op_rename(rc.src, rc.dst), rc.want);
        EXPECT_NO_HOLDERS();
    }
    fixture::Mount m(image);
    rc.check(m, b);
    EXPECT_NO_HOLDERS();
    m.unmount();
    expect_fsck_clean(image);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rename, ::testing::Combine(::testing::ValuesIn(FORMATS), ::testing::ValuesIn(RENAME_CASES)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Renaming onto a file that is open: the target's name goes at once, its
// inode when the handle is released.
TEST(RenameOpenTarget, DeletedAtRelease) {
    std::string image = make(FORMATS[1]);
    ASSERT_FALSE(image.empty());
    fixture::Mount m(image, false);
    const ino_t g = ino_of("/g");
    struct fuse_file_info fi {};
    ASSERT_EQ(op_open("/g", &fi), 0);
    Levels l0 = levels(m);
    ASSERT_EQ(op_rename("/f", "/g"), 0);
    EXPECT_EQ(ino_of("/g"), ino_of("/hl"));
    expect_moved(m, l0, levels(m), 0, 0, 0);
    EXPECT_EQ(disk_inode(m.ufs(), g).nlink, 0);
    std::vector<char> buf(100);
    EXPECT_EQ(op_read("/g", buf.data(), buf.size(), 0, &fi), 100);
    EXPECT_EQ((unsigned char)buf[7], fixture::pattern_byte(7, 2));
    ASSERT_EQ(op_release("/g", &fi), 0);
    expect_moved(m, l0, levels(m), 0, 1, 5);
    EXPECT_NO_HOLDERS();
    m.unmount();
    expect_fsck_clean(image);
}

}  // namespace

namespace {

// The namespace operations on images made by the BSDs themselves (skipped
// when they are absent): each ends with the checker clean.
TEST(RealImages, NamespaceRoundTrip) {
    int tried = 0;
    for (const char *gz : fixture::REAL_IMAGES) {
        std::string image = fixture::shared_image(gz);
        if (image.empty())
            continue;
        SCOPED_TRACE(gz);
        tried++;
        {
            fixture::Mount m(image, false);
            const Levels l0 = levels(m);
            ASSERT_EQ(op_mkdir("/n", 0755), 0);
            ASSERT_EQ(op_mknod("/n/f", S_IFREG | 0644, 0), 0);
            ASSERT_EQ(op_symlink("f", "/n/l"), 0);
            ASSERT_EQ(op_link("/n/f", "/n/h"), 0);
            ASSERT_EQ(op_mkdir("/n/sub", 0700), 0);
            ASSERT_EQ(op_rename("/n/sub", "/moved"), 0);
            EXPECT_EQ(dotdot_of("/moved"), ROOTINO);
            ASSERT_EQ(op_rename("/n/h", "/moved/h"), 0);
            EXPECT_EQ(getattr("/moved/h").st_nlink, 2u);
            EXPECT_NO_HOLDERS();
            m.unmount();
            expect_fsck_clean(image);
            fixture::Mount m2(image, false);
            ASSERT_EQ(op_unlink("/moved/h"), 0);
            ASSERT_EQ(op_rmdir("/moved"), 0);
            for (auto p : {"/n/f", "/n/l"})
                ASSERT_EQ(op_unlink(p), 0) << p;
            ASSERT_EQ(op_rmdir("/n"), 0);
            EXPECT_NO_HOLDERS();
            const Levels l1 = levels(m2);
            EXPECT_EQ(l1.total, l0.total);
            EXPECT_EQ(l1.disk, l0.disk);
        }
        expect_fsck_clean(image);
    }
    if (tried == 0)
        GTEST_SKIP() << "no BSD-made images here";
}

}  // namespace
