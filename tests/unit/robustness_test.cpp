// Damaged or surprising input, and a device that misbehaves: a name for an
// inode without links, hostile totals in statfs, transfers the kernel cuts
// short, a device whose transfers fail, and the device's end.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fixture.h"

namespace {

using fixture::read_bytes;
using fixture::write_bytes;

void tree(const std::string &dir) {
    fixture::write_pattern_file(dir + "/a", 20000, 1);
    fixture::write_pattern_file(dir + "/b", 300, 2);
}

std::string image() { return fixture::make_image(tree, "-s 4m -o version=2,bsize=8192,fsize=1024"); }

ino_t ino_of(uufsd_t *u, const char *path) {
    ino_t ino = 0;
    EXPECT_EQ(ufs_namei(u, ROOTINO, ROOTINO, path, &ino), 0) << path;
    return ino;
}

// The image offset of inode ino's slot (UFS2).
uint64_t inode_offset(const fs *f, ino_t ino) {
    return (uint64_t)ino_to_fsba(f, ino) * (uint64_t)f->fs_fsize + (ino % (uint64_t)f->fs_inopb) * sizeof(ufs2_dinode);
}

void write_file(const char *path, const std::string &data) {
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    ASSERT_EQ(op_create(path, S_IFREG | 0644, &fi), 0) << path;
    EXPECT_EQ(op_write(path, data.data(), data.size(), 0, &fi), (int)data.size()) << path;
    EXPECT_EQ(op_release(path, &fi), 0);
}

std::string read_file(const char *path, size_t size) {
    struct fuse_file_info fi {};
    fi.flags = O_RDONLY;
    EXPECT_EQ(op_open(path, &fi), 0) << path;
    std::string out(size + 10, '\0');
    int n = op_read(path, out.data(), out.size(), 0, &fi);
    EXPECT_EQ(op_release(path, &fi), 0);
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)fixture::pattern_byte(i, seed);
    return s;
}

// A name for an inode whose link count is 0 on disk (a damaged or
// half-written disk): the lookup reports damage and frees nothing, even on
// a read-write mount.
TEST(Robustness, NamedInodeWithoutLinksIsDamageNotAFileToDelete) {
    std::string img = image();
    ASSERT_FALSE(img.empty());
    uint64_t off;
    {
        fixture::Mount m(img);
        off = inode_offset(m.sb(), ino_of(m.ufs(), "/a"));
    }
    const int16_t zero = 0, one = 1;
    write_bytes(img, off + offsetof(ufs2_dinode, di_nlink), &zero, 2);
    const auto before = read_bytes(img, 0, 4 << 20);
    {
        fixture::Mount m(img, false);
        struct stat st;
        testing::internal::CaptureStdout();
        const int getattr = op_getattr("/a", &st);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(getattr, -EIO);
        EXPECT_NE(log.find("has link count 0: damaged, not used"), std::string::npos) << log;
        struct fuse_file_info fi {};
        EXPECT_NE(op_open("/a", &fi), 0);
        EXPECT_EQ(op_getattr("/b", &st), 0);
        EXPECT_EQ(vnode_table_holders(), 0);
    }
    EXPECT_EQ(read_bytes(img, 0, 4 << 20), before) << "the mount wrote";
    std::string out;
    EXPECT_NE(fixture::fsck(img, &out), 0);
    write_bytes(img, off + offsetof(ufs2_dinode, di_nlink), &one, 2);
    fixture::expect_fsck_clean(img);
}

// statfs on totals a damaged superblock may carry: no overflow (the
// sanitizer build checks), nothing negative, the reserve within the free
// space.
TEST(Robustness, StatfsSaturatesOnHostileTotals) {
    std::string img = image();
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    fs *f = m.sb();
    struct Row {
        const char *what;
        int64_t nbfree, nffree, dsize, pending;
        int32_t minfree;
    } rows[] = {
        {"top byte of fs_dsize", 100, 5, (int64_t)0x7f << 56, 0, 8},
        {"negative fs_dsize", 100, 5, -1, 0, 8},
        {"huge free blocks", INT64_MAX / 2, INT64_MAX / 2, 1000, 0, 8},
        {"negative free", -100, -7, 1000, 0, 8},
        {"huge reserve", 100, 5, INT64_MAX, 0, INT32_MAX},
        {"negative reserve", 100, 5, 1000, 0, INT32_MIN},
        {"pending near the top", 1, 1, 1000, INT64_MAX, 8},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        f->fs_cstotal.cs_nbfree = r.nbfree;
        f->fs_cstotal.cs_nffree = r.nffree;
        f->fs_dsize = r.dsize;
        f->fs_pendingblocks = r.pending;
        f->fs_minfree = r.minfree;
        struct statvfs st;
        ASSERT_EQ(op_statfs("/", &st), 0);
        EXPECT_LE(st.f_bavail, st.f_bfree);
        EXPECT_LT(st.f_bfree, (fsblkcnt_t)1 << 63);
        EXPECT_LT(st.f_blocks, (fsblkcnt_t)1 << 63);
    }
}

// Cuts the first call of every transfer to a fraction of its size, as the
// kernel may on block devices and network files.
struct ShortTap {
    uint64_t shortened = 0;
    static ssize_t before(void *arg, const uufsd *, int, ufs2_daddr_t, const void *, size_t size) {
        auto *t = static_cast<ShortTap *>(arg);
        if (size < 2)
            return UFS_IO_PASS;
        t->shortened++;
        return (ssize_t)(size / 3 + 1);
    }
};

TEST(Robustness, ShortTransfersAreCarriedOnToTheEnd) {
    std::string img = image();
    ASSERT_FALSE(img.empty());
    ShortTap t;
    ufs_io_tap tap{ShortTap::before, &t};
    const std::string big = pattern(100000, 7);
    {
        fixture::Mount m(img, false);
        libufs_io_tap = &tap;
        write_file("/new", big);
        ASSERT_EQ(op_mkdir("/dir", 0755), 0);
        ASSERT_EQ(op_rename("/new", "/dir/moved"), 0);
        EXPECT_EQ(read_file("/dir/moved", big.size()), big);
        EXPECT_EQ(read_file("/a", 20000), pattern(20000, 1));
        m.unmount();
        libufs_io_tap = nullptr;
    }
    EXPECT_GT(t.shortened, 20u);
    {
        fixture::Mount m(img);
        EXPECT_EQ(read_file("/dir/moved", big.size()), big);
    }
    fixture::expect_fsck_clean(img);
}

// Every group block transfer fails: a request that needs a new inode or
// block reports the device's failure (EIO), never a full disk (ENOSPC).
struct GroupFailTap {
    std::vector<ufs2_daddr_t> groups;  // device blocks of the group blocks
    static ssize_t before(void *arg, const uufsd *, int, ufs2_daddr_t blockno, const void *, size_t) {
        auto *t = static_cast<GroupFailTap *>(arg);
        for (ufs2_daddr_t g : t->groups)
            if (g == blockno)
                return UFS_IO_FAIL;
        return UFS_IO_PASS;
    }
};

TEST(Robustness, DeviceErrorsAreReportedAsEIO) {
    std::string img = image();
    ASSERT_FALSE(img.empty());
    GroupFailTap t;
    ufs_io_tap tap{GroupFailTap::before, &t};
    {
        fixture::Mount m(img, false);
        for (int c = 0; c < m.sb()->fs_ncg; c++)
            t.groups.push_back(fsbtodb(m.sb(), cgtod(m.sb(), c)));
        libufs_io_tap = &tap;
        struct fuse_file_info fi {};
        fi.flags = O_RDWR;
        EXPECT_EQ(op_create("/c", S_IFREG | 0644, &fi), -EIO);
        EXPECT_EQ(op_mkdir("/d", 0755), -EIO);
        EXPECT_EQ(op_mknod("/f", S_IFIFO | 0644, 0), -EIO);
        fi.flags = O_RDWR;
        ASSERT_EQ(op_open("/b", &fi), 0);
        const std::string more = pattern(50000, 3);
        EXPECT_EQ(op_write("/b", more.data(), more.size(), 300, &fi), -EIO);
        EXPECT_EQ(op_release("/b", &fi), 0);
        libufs_io_tap = nullptr;
    }
    fixture::expect_fsck_clean(img);
}

// A transfer that would reach past the end of the device is not made: a
// read fails, and a write neither succeeds nor grows the image.
TEST(Robustness, NoTransferPastTheDeviceEnd) {
    std::string img = image();
    ASSERT_FALSE(img.empty());
    const off_t size = 4 << 20;
    uufsd_t d{};
    d.d_fd = -1;
    ASSERT_EQ(ufs_disk_fillout(&d, img.c_str()), 0);
    EXPECT_EQ(d.d_devsize, (uint64_t)size);
    alignas(64) static char buf[8192];
    const ufs2_daddr_t last = size / d.d_bsize - 1;
    EXPECT_EQ(bread(&d, last, buf, 512), 512);
    EXPECT_EQ(bread(&d, last, buf, 1024), -1);
    EXPECT_EQ(bwrite(&d, last + 1, buf, 512), -1);
    EXPECT_EQ(bwrite(&d, last, buf, 8192), -1);
    EXPECT_EQ(bwrite(&d, last, buf, 512), 512);
    (void)ufs_disk_close(&d);
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
}

}  // namespace
