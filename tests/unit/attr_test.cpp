// Attribute handlers without the kernel: getattr/fgetattr against the tree
// makefs was given, access for each class of caller, and the refusals and
// effects of chmod, chown and utimens, read back through a fresh mount.
#include <filesystem>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utime.h>

#include "fixture.h"

namespace {

using fixture::expect_fsck_clean;

namespace fs_ = std::filesystem;

// The uid and gid given to test files by default. The tables use uid 2000 as a caller who owns
// nothing, and combine it with gid 100 or 200 to make it a group member or an outsider.
constexpr uid_t OWNER = 1000;
constexpr gid_t GROUP = 100;
// The longest name the tests expect to be accepted. LONG256 has one byte more in its single
// component, so lookups of it must end in ENAMETOOLONG.
const std::string NAME255(255, 'n');
const std::string LONG256 = "/" + std::string(256, 'z');

using fixture::Format;
// The order matters: the Attr fixture takes element 1, the UFS2 little-endian row, for its shared
// image.
const Format FORMATS[] = {
    {"ufs1", "-s 4m -o version=1,bsize=8192,fsize=1024"},
    {"ufs2", "-s 4m -o version=2,bsize=8192,fsize=1024"},
    {"ufs2be", "-s 4m -B be -o version=2,bsize=8192,fsize=1024"},
};

// Giving files to another uid needs root, as do the device nodes in populate. A failed ASSERT
// leaves only this function, so populate goes on to its next line with the test already marked as
// failed.
void make_file(const std::string &p, mode_t mode, size_t size, uid_t u = OWNER, gid_t g = GROUP) {
    fixture::write_pattern_file(p, size, 7);
    ASSERT_EQ(chown(p.c_str(), u, g), 0);
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

// The tree every test starts from; `last_tree` keeps it for comparisons.
std::string last_tree;
void populate(const std::string &d) {
    // Only the path is kept. GetattrMatchesTree walks this directory after make has returned, so
    // it has to outlive the building of the image, and the next populate overwrites the variable.
    last_tree = d;
    // Sizes are picked around the 1024-byte fragment and the 8192-byte block: 10 bytes take one
    // fragment, 3000 take three, 8192 fill a block exactly, 8193 go one byte past it, and /gid50
    // is empty.
    make_file(d + "/f644", 0644, 10);
    make_file(d + "/f0070", 0070, 3000);
    make_file(d + "/f0000", 0000, 1);
    make_file(d + "/f0100", 0100, 1);
    make_file(d + "/f0010", 0010, 1);
    make_file(d + "/f0001", 0001, 1);
    make_file(d + "/f0600", 0600, 8192);
    make_file(d + "/f0004", 0004, 8193);
    make_file(d + "/gid50", 0644, 0, OWNER, 50);
    make_file(d + "/" + NAME255, 0640, 5);
    // A second name for one inode, so that link counts of 2 and equal inode numbers can be
    // checked.
    ASSERT_EQ(link((d + "/f644").c_str(), (d + "/f644.link").c_str()), 0);
    // No chmod follows, so the mode of /dir comes from the umask of the test process. The access
    // table expects others to read and search it, which holds under 022 but not under 077.
    fs_::create_directories(d + "/dir/sub");
    ASSERT_EQ(chown((d + "/dir").c_str(), OWNER, GROUP), 0);
    ASSERT_EQ(mknod((d + "/cdev").c_str(), S_IFCHR | 0620, makedev(4, 1)), 0);
    ASSERT_EQ(mknod((d + "/bdev").c_str(), S_IFBLK | 0660, makedev(7, 0)), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("f644", (d + "/link").c_str()), 0);
    // Distinct, whole-second times.
    struct timespec t[2] = {{1400000000, 0}, {1500000000, 0}};
    // This comes last because adding an entry to a directory changes that directory's times.
    // Without AT_SYMLINK_NOFOLLOW the call on /link would set the times of f644 and leave the
    // link's own alone. The iterator does not visit d itself, so the root directory keeps whatever
    // times it has.
    for (auto &e : fs_::recursive_directory_iterator(d))
        ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

std::string make(const Format &f) { return fixture::make_image(populate, f.makefs_args); }

// Every handler call must give back the references it took.

struct stat getattr_ok(const std::string &path) {
    // Filled with a non-zero pattern first, so a field the handler forgets to set shows up as junk
    // instead of passing as a zero.
    struct stat st;
    std::memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(op_getattr(path.c_str(), &st), 0) << path;
    EXPECT_NO_HOLDERS();
    return st;
}

class AttrFormat : public ::testing::TestWithParam<Format> {};

// getattr reports what makefs was given: type, permissions, owner, links,
// size, times; a device node's number; st_blksize is the fragment size, and
// a small file holds just the fragments its size needs.
TEST_P(AttrFormat, GetattrMatchesTree) {
    std::string image = make(GetParam());
    ASSERT_FALSE(image.empty());
    // Copied straight after make, since another call of populate would replace last_tree.
    std::string tree = last_tree;
    fixture::Mount m(image);
    int fsize = m.sb()->fs_fsize;

    std::map<ino_t, ino_t> inode_of_tree_ino;  // hard links agree both sides
    int checked = 0;
    for (auto &e : fs_::recursive_directory_iterator(tree)) {
        // Cutting off the tree's prefix leaves the leading slash, which gives the path inside the
        // image, such as /dir/sub.
        std::string rel = e.path().string().substr(tree.size());
        SCOPED_TRACE(rel);
        struct stat want;
        ASSERT_EQ(lstat(e.path().c_str(), &want), 0);
        struct stat got = getattr_ok(rel);
        EXPECT_EQ(got.st_mode, want.st_mode);
        EXPECT_EQ(got.st_nlink, want.st_nlink);
        EXPECT_EQ(got.st_uid, want.st_uid);
        EXPECT_EQ(got.st_gid, want.st_gid);
        // A directory's size depends on how its filesystem stores entries, so the host's value
        // says nothing about the image's.
        if (!S_ISDIR(want.st_mode)) {
            EXPECT_EQ(got.st_size, want.st_size);
        }
        EXPECT_EQ(got.st_mtim.tv_sec, 1500000000);
        EXPECT_EQ(got.st_mtim.tv_nsec, 0);
        EXPECT_EQ(got.st_atim.tv_nsec, 0);
        EXPECT_EQ(got.st_ctim.tv_nsec, 0);
        EXPECT_EQ(got.st_rdev, S_ISCHR(want.st_mode) || S_ISBLK(want.st_mode) ? want.st_rdev : 0u);
        EXPECT_EQ(got.st_blksize, fsize);
        // A UFS inode points to its first 12 blocks directly. A longer file would also be charged
        // for indirect blocks, which the formula below leaves out.
        if (S_ISREG(want.st_mode) && want.st_size < 12 * m.sb()->fs_bsize) {
            // The size is rounded up to whole fragments and counted in 512-byte sectors. With
            // 1024-byte fragments, 3000 bytes give 3 fragments and 6 sectors, 8193 bytes give 9
            // and 18, and an empty file gives 0.
            EXPECT_EQ(got.st_blocks, (want.st_size + fsize - 1) / fsize * fsize / 512);
        }
        // emplace keeps the first entry when the host inode was already seen. For f644 and
        // f644.link the second visit finds the image inode stored by the first, and both names
        // must report the same one.
        auto [it, fresh] = inode_of_tree_ino.emplace(want.st_ino, got.st_ino);
        if (!fresh) {
            EXPECT_EQ(it->second, got.st_ino);
        }
        checked++;
    }
    // populate makes exactly 17 entries below the root. Without this check an empty or half-built
    // tree would pass, because the loop would have little to compare.
    EXPECT_GE(checked, 17);

    // Checked apart from the loop, because the iterator yields what is below its starting
    // directory and not the directory itself.
    struct stat root = getattr_ok("/");
    EXPECT_EQ(root.st_ino, ROOTINO);
    EXPECT_TRUE(S_ISDIR(root.st_mode));
}

// The changes are made in one mount and read back in a second one, so what is compared has come
// from the image and not from inodes still in memory.
TEST_P(AttrFormat, ChangesPersistAndTouchNothingElse) {
    std::string image = make(GetParam());
    ASSERT_FALSE(image.empty());
    // Five of these are changed below. The other six are there to show that a change to one inode
    // does not reach another.
    const std::vector<std::string> paths = {"/f644", "/f0070", "/f0000", "/f0600", "/f0004", "/gid50",
                                            "/cdev", "/fifo",  "/link",  "/dir",   "/dir/sub"};
    std::map<std::string, struct stat> before;
    {
        fixture::Mount m(image, /*readonly=*/false);
        for (auto &p : paths)
            before[p] = getattr_ok(p);
        // Fixes the driver's clock at a value that differs from the tree's times, so a change time
        // set by a handler can be told from one that was left alone.
        m.ufs()->now = 1700000000;
        EXPECT_EQ(op_chmod("/f644", 04755), 0);
        EXPECT_NO_HOLDERS();
        // An id of -1 means leave it as it is, so this call may change only the owner and the next
        // one only the group.
        EXPECT_EQ(op_chown("/f0600", 3000, (gid_t)-1), 0);
        EXPECT_NO_HOLDERS();
        EXPECT_EQ(op_chown("/f0004", (uid_t)-1, 300), 0);
        EXPECT_NO_HOLDERS();
        // The two nanosecond parts differ, so a handler that mixed up the access and modification
        // times, or dropped the fractions, would be caught.
        struct timespec tv[2] = {{1111111111, 999}, {1222222222, 123456789}};
        EXPECT_EQ(op_utimens("/f0070", tv), 0);
        EXPECT_NO_HOLDERS();
        EXPECT_EQ(op_chmod("/dir", 01700), 0);
        EXPECT_NO_HOLDERS();
    }
    fixture::Mount m(image);
    for (auto &p : paths) {
        SCOPED_TRACE(p);
        // The expected state is the one before the changes, with only the fields edited that the
        // call on this path may alter. Any other difference in the comparisons below is a failure.
        struct stat got = getattr_ok(p), want = before[p];
        if (p == "/f644") {
            want.st_mode = S_IFREG | 04755;
            want.st_ctim.tv_sec = 1700000000;
        } else if (p == "/dir") {
            want.st_mode = S_IFDIR | 01700;
            want.st_ctim.tv_sec = 1700000000;
        } else if (p == "/f0600") {
            want.st_uid = 3000;
            want.st_ctim.tv_sec = 1700000000;
        } else if (p == "/f0004") {
            want.st_gid = 300;
            want.st_ctim.tv_sec = 1700000000;
        } else if (p == "/f0070") {
            want.st_atim = {1111111111, 999};
            want.st_mtim = {1222222222, 123456789};
            want.st_ctim.tv_sec = 1700000000;
        }
        EXPECT_EQ(got.st_ino, want.st_ino);
        EXPECT_EQ(got.st_mode, want.st_mode);
        EXPECT_EQ(got.st_uid, want.st_uid);
        EXPECT_EQ(got.st_gid, want.st_gid);
        EXPECT_EQ(got.st_nlink, want.st_nlink);
        EXPECT_EQ(got.st_size, want.st_size);
        EXPECT_EQ(got.st_blocks, want.st_blocks);
        EXPECT_EQ(got.st_atim.tv_sec, want.st_atim.tv_sec);
        EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
        EXPECT_EQ(got.st_ctim.tv_sec, want.st_ctim.tv_sec);
        EXPECT_EQ(got.st_atim.tv_nsec, want.st_atim.tv_nsec);
        EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
    }
    // Unmounted by hand, because m would otherwise stay mounted until the end of the test while
    // the checker reads the same image.
    m.unmount();
    expect_fsck_clean(image);
}

INSTANTIATE_TEST_SUITE_P(Formats, AttrFormat, ::testing::ValuesIn(FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

// One image for the tables below (UFS2, little-endian).
class Attr : public ::testing::Test {
  protected:
    // Built once for the whole suite, as making an image is the slow part. A failed build shows as
    // an empty path, which is why the tests begin by asserting that it is not empty.
    static void SetUpTestSuite() { image_ = new std::string(make(FORMATS[1])); }
    static void TearDownTestSuite() { delete image_; }
    // The shared image itself, to be mounted read-only. A test that mounted it for writing would
    // change what later tests start from.
    std::string image() { return *image_; }
    // A private copy for tests that write.
    std::string copy() { return fixture::copy_file(*image_); }
    static std::string *image_;
};
std::string *Attr::image_ = nullptr;

TEST_F(Attr, GetattrPathErrors) {
    ASSERT_FALSE(image().empty());
    fixture::Mount m(image());
    struct stat st;
    // The limit applies to each component: 255 bytes are found, while 256 are refused both in the
    // root and one level down. A trailing slash after a directory is accepted, and a path without
    // a leading slash finds nothing.
    struct Row {
        std::string path;
        int want;
    } rows[] = {
        {"/missing", -ENOENT},
        {"/dir/missing", -ENOENT},
        {"/f644/x", -ENOENT},  // a file searched as a directory holds no such name
        {"/" + NAME255, 0},
        {"/" + NAME255 + "x", -ENAMETOOLONG},
        {"/dir/" + std::string(256, 'y'), -ENAMETOOLONG},
        {"no-slash", -ENOENT},
        {"/dir/", 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(op_getattr(r.path.c_str(), &st), r.want);
        EXPECT_NO_HOLDERS();
    }
}

// fgetattr answers from the handle's own inode: the path does not matter,
// and an open file whose last name was removed (no path at all) still has
// its attributes, until its last handle closes and it is deleted.
TEST_F(Attr, FgetattrUsesTheHandle) {
    ASSERT_FALSE(image().empty());
    std::string img = copy();
    {
        fixture::Mount m(img, /*readonly=*/false);
        struct fuse_file_info fi = {};
        fi.flags = O_RDWR;
        ASSERT_EQ(op_open("/f0600", &fi), 0);
        struct stat a, b;
        EXPECT_EQ(op_fgetattr("/f0600", &a, &fi), 0);
        EXPECT_EQ(op_getattr("/f0600", &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
        EXPECT_EQ(a.st_size, 8192);
        EXPECT_EQ(a.st_mode, b.st_mode);
        // The path names another file on purpose. The answer must still be the inode of /f0600,
        // which b holds from the lookup above.
        EXPECT_EQ(op_fgetattr("/f644", &a, &fi), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
        EXPECT_EQ(op_unlink("/f0600"), 0);
        // With the name gone there is no path to pass, so the handle alone must lead to the inode.
        // Its link count is 0 but its size is still 8192.
        EXPECT_EQ(op_fgetattr(nullptr, &a, &fi), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
        EXPECT_EQ(a.st_nlink, 0u);
        EXPECT_EQ(a.st_size, 8192);
        char buf[16];
        // Writing at the old end grows the nameless file from 8192 to 8196 bytes. The read asks
        // for 16 bytes there and gets the 4 that exist.
        EXPECT_EQ(op_write(nullptr, "tail", 4, 8192, &fi), 4);
        EXPECT_EQ(op_read(nullptr, buf, sizeof buf, 8192, &fi), 4);
        EXPECT_EQ(op_fgetattr(nullptr, &a, &fi), 0);
        EXPECT_EQ(a.st_size, 8196);
        EXPECT_EQ(op_getattr("/f0600", &b), -ENOENT);
        EXPECT_EQ(vnode_table_holders(), 1);  // the open handle's reference
        EXPECT_EQ(op_flush(nullptr, &fi), 0);
        // This drops the last reference, so the inode and its blocks are freed here. The checker
        // at the end would report them if they stayed allocated.
        EXPECT_EQ(op_release(nullptr, &fi), 0);
        EXPECT_NO_HOLDERS();
    }
    fixture::expect_fsck_clean(img);
}

TEST_F(Attr, AccessByCallerClass) {
    ASSERT_FALSE(image().empty());
    // Write rights are only asked on a read-write mount; access itself
    // writes nothing.
    std::string img = copy();
    fixture::Mount m(img, /*readonly=*/false);
    const int RW = R_OK | W_OK, ALL = R_OK | W_OK | X_OK;
    // A caller falls into one class and is not given a second chance in the next. Uid 1000 with
    // gid 100 is refused on /f0070 although the group bits allow everything, and uid 2000 with gid
    // 100 is refused on /f0004 although others may read it.
    struct Row {
        uid_t uid;
        gid_t gid;
        const char *path;
        int mask;
        int want;
    } rows[] = {
        // The superuser reads and writes anything, executes only when some
        // execute bit is set.
        {0, 0, "/f0000", RW, 0},
        {0, 0, "/f644", X_OK, -EACCES},
        {0, 0, "/f0100", X_OK, 0},
        {0, 0, "/f0010", X_OK, 0},
        {0, 0, "/f0001", ALL, 0},
        // The owner is judged by the owner bits alone.
        {OWNER, 999, "/f0070", R_OK, -EACCES},
        {OWNER, GROUP, "/f0070", R_OK, -EACCES},
        {OWNER, GROUP, "/f0600", RW, 0},
        {OWNER, GROUP, "/f0600", X_OK, -EACCES},
        {OWNER, GROUP, "/f0100", X_OK, 0},
        {OWNER, GROUP, "/f0004", R_OK, -EACCES},
        // A member of the file's group by the group bits.
        {2000, GROUP, "/f0070", ALL, 0},
        {2000, GROUP, "/f0004", R_OK, -EACCES},
        {2000, GROUP, "/f644", R_OK, 0},
        {2000, GROUP, "/f644", W_OK, -EACCES},
        // Everybody else by the other bits.
        {2000, 200, "/f0070", R_OK, -EACCES},
        {2000, 200, "/f0004", R_OK, 0},
        {2000, 200, "/f0004", W_OK, -EACCES},
        {2000, 200, "/f0001", X_OK, 0},
        {2000, 200, "/f0001", R_OK | X_OK, -EACCES},
        {2000, 200, "/dir", R_OK | X_OK, 0},
        // Existence only.
        {2000, 200, "/f0000", F_OK, 0},
        {2000, 200, "/missing", F_OK, -ENOENT},
        {0, 0, "/missing", R_OK, -ENOENT},
        {0, 0, LONG256.c_str(), F_OK, -ENAMETOOLONG},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.path << " uid " << r.uid << " gid " << r.gid << " mask " << r.mask);
        m.as(r.uid, r.gid);
        EXPECT_EQ(op_access(r.path, r.mask), r.want);
        EXPECT_NO_HOLDERS();
    }
}

TEST_F(Attr, AccessForWritingOnReadOnlyMount) {
    ASSERT_FALSE(image().empty());
    fixture::Mount m(image());
    // Refused before the path is looked at.
    EXPECT_EQ(op_access("/f0600", W_OK), -EROFS);
    // EROFS instead of ENOENT for a name that does not exist is what proves the order of the two
    // checks.
    EXPECT_EQ(op_access("/missing", W_OK), -EROFS);
    EXPECT_EQ(op_access("/f0600", R_OK), 0);
    EXPECT_NO_HOLDERS();
}

TEST_F(Attr, ChangesRefusedOnReadOnlyMount) {
    ASSERT_FALSE(image().empty());
    std::string img = copy();
    std::string out;
    // Checksum of the whole image before the mount. The second one is taken after the inner block
    // has ended, so a write made while unmounting is noticed too.
    ASSERT_EQ(fixture::run("md5sum < '" + img + "'", &out), 0);
    {
        fixture::Mount m(img);
        struct timespec tv[2] = {{1, 0}, {2, 0}};
        EXPECT_EQ(op_chmod("/f644", 0600), -EROFS);
        EXPECT_EQ(op_chown("/f644", 0, 0), -EROFS);
        EXPECT_EQ(op_utimens("/f644", tv), -EROFS);
        EXPECT_EQ(op_fsync("/f644", 0, nullptr), 0);  // nothing held, nothing written
        EXPECT_NO_HOLDERS();
        // The refused calls must not have altered the inode in memory either, which the checksum
        // alone could not show.
        struct stat st = getattr_ok("/f644");
        EXPECT_EQ(st.st_mode, S_IFREG | 0644);
        EXPECT_EQ(st.st_atim.tv_sec, 1400000000);
    }
    std::string after;
    ASSERT_EQ(fixture::run("md5sum < '" + img + "'", &after), 0);
    EXPECT_EQ(after, out) << "a read-only mount wrote to the image";
}

TEST_F(Attr, ChmodWhoAndWhat) {
    ASSERT_FALSE(image().empty());
    std::string img = copy();
    fixture::Mount m(img, /*readonly=*/false);
    m.ufs()->now = 1600000000;
    // The rows share one mount and run in order, each starting from what the last one left. The
    // second row sets 04755 on /f644, the third is refused and must leave that, and the fourth
    // takes the set-id bit away to reach 0755. Moving a row changes what the others should expect.
    struct Row {
        uid_t uid;
        const char *path;
        mode_t mode;
        int want;
        mode_t mode_after;
    } rows[] = {
        {2000, "/f644", 0777, -EPERM, S_IFREG | 0644},
        {OWNER, "/f644", 04755, 0, S_IFREG | 04755},
        // Anyone may only take the set-id bits away (the kernel asks that
        // when such a file is written); nothing else.
        {2000, "/f644", 04777, -EPERM, S_IFREG | 04755},
        {2000, "/f644", 0755, 0, S_IFREG | 0755},
        {0, "/f0000", 07777, 0, S_IFREG | 07777},
        // Type bits in the request are ignored; the file keeps its own.
        {0, "/cdev", S_IFREG | 0600, 0, S_IFCHR | 0600},
        {OWNER, "/dir", S_IFREG | 02750, 0, S_IFDIR | 02750},
        {OWNER, "/missing", 0600, -ENOENT, 0},
        {OWNER, LONG256.c_str(), 0600, -ENAMETOOLONG, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        // State is read as root before and after the call, so that only the chmod itself depends
        // on the row's caller.
        m.as(0, 0);
        struct stat st, before;
        bool exists = op_getattr(r.path, &before) == 0;
        m.as(r.uid, GROUP);
        EXPECT_EQ(op_chmod(r.path, r.mode), r.want);
        EXPECT_NO_HOLDERS();
        // For the rows with no such file the return code is all there is to check, and before was
        // never filled in.
        if (!exists)
            continue;
        m.as(0, 0);
        ASSERT_EQ(op_getattr(r.path, &st), 0);
        EXPECT_EQ(st.st_mode, r.mode_after);
        // A successful chmod stamps the change time with the fixed clock, and a refused one leaves
        // it. The modification time stays in both cases, since the contents did not change.
        EXPECT_EQ(st.st_ctim.tv_sec, r.want == 0 ? 1600000000 : before.st_ctim.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }
    m.unmount();
    expect_fsck_clean(img);
}

TEST_F(Attr, ChownWhoAndWhat) {
    ASSERT_FALSE(image().empty());
    const uid_t NO_U = (uid_t)-1;
    const gid_t NO_G = (gid_t)-1;
    struct Row {
        uid_t caller_uid;
        gid_t caller_gid;
        const char *path;
        uid_t uid;
        gid_t gid;
        int want;
        uid_t uid_after;
        gid_t gid_after;
    } rows[] = {
        {0, 0, "/f644", 4000, NO_G, 0, 4000, GROUP},
        {0, 0, "/f644", NO_U, 400, 0, OWNER, 400},
        {0, 0, "/f644", 0, 0, 0, 0, 0},
        {0, 0, "/f644", NO_U, NO_G, 0, OWNER, GROUP},
        // The owner may move its file into its own group, or keep ids as they are.
        {OWNER, GROUP, "/gid50", NO_U, GROUP, 0, OWNER, GROUP},
        {OWNER, GROUP, "/gid50", OWNER, 50, 0, OWNER, 50},
        {OWNER, GROUP, "/gid50", NO_U, NO_G, 0, OWNER, 50},
        // ...or into any of its supplementary groups (777 below)...
        {OWNER, GROUP, "/gid50", NO_U, 777, 0, OWNER, 777},
        // ...but not into another group, and never give it away.
        {OWNER, GROUP, "/gid50", NO_U, 999, -EPERM, OWNER, 50},
        {OWNER, GROUP, "/gid50", 2000, NO_G, -EPERM, OWNER, 50},
        {OWNER, GROUP, "/gid50", 2000, GROUP, -EPERM, OWNER, 50},
        // A caller who does not own the file changes nothing, not even to
        // the ids it already has.
        {2000, 50, "/gid50", NO_U, 50, -EPERM, OWNER, 50},
        {2000, 50, "/gid50", NO_U, NO_G, -EPERM, OWNER, 50},
        {2000, 50, "/missing", NO_U, 50, -ENOENT, 0, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.path << " by " << r.caller_uid << ":" << r.caller_gid << " to "
                                          << (int)r.uid << ":" << (int)r.gid);
        // Unlike the chmod and utimens tables, each row gets a fresh copy, so /gid50 starts with
        // owner 1000 and group 50 in all of them and the rows can be reordered freely.
        std::string img = copy();
        fixture::Mount m(img, /*readonly=*/false);
        m.ufs()->now = 1600000000;
        struct stat st, before;
        bool exists = op_getattr(r.path, &before) == 0;
        m.as(r.caller_uid, r.caller_gid);
        // The supplementary groups are the same for all rows. Only 777 is in the list, so the move
        // to 777 succeeds while the one to 999 gives EPERM.
        set_test_groups({777});
        EXPECT_EQ(op_chown(r.path, r.uid, r.gid), r.want);
        EXPECT_NO_HOLDERS();
        m.as(0, 0);
        if (!exists)
            continue;
        ASSERT_EQ(op_getattr(r.path, &st), 0);
        EXPECT_EQ(st.st_uid, r.uid_after);
        EXPECT_EQ(st.st_gid, r.gid_after);
        // Success moves the change time even when both ids are -1 and nothing else changes, as the
        // fourth row shows. A refusal leaves it alone.
        EXPECT_EQ(st.st_ctim.tv_sec, r.want == 0 ? 1600000000 : before.st_ctim.tv_sec);
        EXPECT_EQ(st.st_mode, S_IFREG | 0644);
        m.unmount();
        expect_fsck_clean(img);
    }
}

TEST_F(Attr, UtimensWhoAndWhat) {
    ASSERT_FALSE(image().empty());
    std::string img = copy();
    fixture::Mount m(img, /*readonly=*/false);
    // This is the value that UTIME_NOW must store, so the rows can name the result exactly.
    m.ufs()->now = 1650000000;
    struct Row {
        uid_t uid;
        const char *path;
        // When tv_nsec is UTIME_NOW or UTIME_OMIT the seconds beside it are ignored. The row with
        // 4000000000 lies beyond the signed 32-bit limit of 2147483647, which works here because
        // UFS2 keeps 64-bit times.
        struct timespec tv[2];
        int want;
        time_t atime_after, mtime_after;
    } rows[] = {
        {2000, "/f644", {{10, 0}, {20, 0}}, -EPERM, 1400000000, 1500000000},
        {OWNER, "/f644", {{1234567890, 999999999}, {987654321, 1}}, 0, 1234567890, 987654321},
        {0, "/f0000", {{0, 0}, {4000000000, 0}}, 0, 0, 4000000000},
        {OWNER, "/dir", {{1300000000, 0}, {UTIME_OMIT, UTIME_OMIT}}, 0, 1300000000, 1500000000},
        {OWNER, "/f0600", {{0, UTIME_NOW}, {1, 0}}, 0, 1650000000, 1},
        // Who may write the file may set both times to now, and only that.
        {2000, "/f0070", {{0, UTIME_NOW}, {0, UTIME_NOW}}, 0, 1650000000, 1650000000},
        {2000, "/f0070", {{5, 0}, {0, UTIME_NOW}}, -EPERM, 1650000000, 1650000000},
        {2000, "/f0004", {{0, UTIME_NOW}, {0, UTIME_NOW}}, -EACCES, 1400000000, 1500000000},
        {OWNER, "/missing", {{1, 0}, {2, 0}}, -ENOENT, 0, 0},
    };
    // The rows build on each other: the refused call on /f0070 expects 1650000000 because the row
    // before it set both times to now.
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        m.as(0, 0);
        struct stat before;
        bool exists = op_getattr(r.path, &before) == 0;
        // The group decides the rows of uid 2000: as a member it may write /f0070 and so may set
        // its times to now, but it has no rights on /f0004 and gets EACCES. Asking for an explicit
        // time without owning the file gives EPERM instead.
        m.as(r.uid, GROUP);
        EXPECT_EQ(op_utimens(r.path, r.tv), r.want);
        EXPECT_NO_HOLDERS();
        if (!exists)
            continue;
        m.as(0, 0);
        struct stat st = getattr_ok(r.path);
        EXPECT_EQ(st.st_atim.tv_sec, r.atime_after);
        EXPECT_EQ(st.st_mtim.tv_sec, r.mtime_after);
        // Only a successful call with an explicit access time leaves a fraction, such as 999999999
        // on /f644. A refused call, UTIME_NOW and UTIME_OMIT all leave 0 in these rows.
        const bool explicit_a = r.want == 0 && r.tv[0].tv_nsec != UTIME_NOW && r.tv[0].tv_nsec != UTIME_OMIT;
        // The tree's times and the test's clock are whole seconds.
        EXPECT_EQ(st.st_atim.tv_nsec, explicit_a ? r.tv[0].tv_nsec : 0);
        EXPECT_EQ(st.st_ctim.tv_sec, r.want == 0 ? 1650000000 : before.st_ctim.tv_sec);
    }
    m.unmount();
    expect_fsck_clean(img);
}

}  // namespace
