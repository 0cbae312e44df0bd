// Device block transfer and the disk handle: reads past the end, unaligned
// buffers, a device that cannot be opened for writing, device name lookup.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <linux/fs.h>

#include "libufs_util.h"

using namespace libufs_test;

namespace {

const char U2LE[] = "-s 4m -o version=2";

// Reads that do not end inside the image fail with the text that names
// why, and leave the caller's buffer zero-filled (aligned or not).
TEST(BlockRead, FailuresZeroFillAndSayWhy) {
    std::string img = image(U2LE);
    ASSERT_FALSE(img.empty());
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    const int64_t end = (4 << 20) / 512;  // first device block past the image
    struct Row {
        int64_t blockno;
        size_t size;
        const char *text;
        const char *errtext;  // strerror part of the line, or null
    } rows[] = {
        {end, 4096, "end of file from block device", nullptr},
        {end + 1000, 512, "end of file from block device", nullptr},
        {end - 2, 4096, "end of file from block device", nullptr},  // partly past the end
        {-1, 512, "read error from block device", "Invalid argument"},
        {INT64_MAX / 256, 512, "read error from block device", "Invalid argument"},
    };
    alignas(64) static uint8_t storage[8192 + 64];
    for (const auto &row : rows) {
        for (int misalign : {0, 3}) {
            SCOPED_TRACE(std::to_string(row.blockno) + " misalign " + std::to_string(misalign));
            uint8_t *buf = storage + misalign;
            memset(buf, 0xAA, row.size);
            errno = 0;
            testing::internal::CaptureStderr();
            libufs_trace_probe();  // trace lines are shown again: standard error is captured
            ssize_t r = bread(d.get(), row.blockno, buf, row.size);
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(r, -1);
            EXPECT_STREQ(d->d_error, row.text);
            std::string want = std::string("libufs in bread\nlibufs in bread: ") + row.text +
                               (row.errtext ? std::string(": ") + row.errtext : "") + "\n";
            EXPECT_EQ(log, want);
            bool zero = true;
            for (size_t i = 0; i < row.size; i++)
                zero = zero && buf[i] == 0;
            EXPECT_TRUE(zero);
        }
    }
}

// An unaligned buffer reads and writes the same bytes as an aligned one.
TEST(BlockRead, UnalignedBuffersTransferTheSameBytes) {
    std::string img = image(U2LE);
    ASSERT_FALSE(img.empty());
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    auto raw = read_bytes(img, 16 * 512, 4096);
    std::vector<uint8_t> space(4096 + 64);
    uint8_t *odd = space.data() + ((64 - ((uintptr_t)space.data() & 63)) & 63) + 5;
    ASSERT_EQ(bread(d.get(), 16, odd, 4096), 4096);
    EXPECT_EQ(memcmp(odd, raw.data(), 4096), 0);
    ASSERT_EQ(blkread(d.get(), 16, odd, 4096), 4096);
    EXPECT_EQ(memcmp(odd, raw.data(), 4096), 0);
    // Write the same bytes back through the unaligned buffer: nothing changes.
    auto before = read_file(img);
    ASSERT_EQ(blkwrite(d.get(), 16, odd, 4096), 4096);
    EXPECT_TRUE(read_file(img) == before);
    EXPECT_NE(d->d_mine & MINE_WRITE, 0);
    EXPECT_EQ(fixture::fsck(img), 0);
}

// Immutable flag on a file, cleared again when the test ends (root may open
// a read-only file for writing; it may not an immutable one).
struct Immutable {
    std::string path;
    bool set = false;
    explicit Immutable(const std::string &p) : path(p) { set = flags(true); }
    ~Immutable() {
        if (set)
            flags(false);
    }
    bool flags(bool on) {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        int attr = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0;
        attr = on ? (attr | FS_IMMUTABLE_FL) : (attr & ~FS_IMMUTABLE_FL);
        ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &attr) == 0;
        close(fd);
        return ok;
    }
};

// A handle whose descriptor is read-only refuses its first write with the
// layer's lines and the reason, and never opens anything to write: reads go
// on through the same descriptor, and the device is unchanged. Two ways to
// get there: a device that cannot be opened read-write (an immutable image,
// by name), and a descriptor the caller opened read-only.
TEST(BlockWrite, ReadOnlyDescriptorRefusesWritesAndReadsGoOn) {
    std::string img = image(U2LE);
    ASSERT_FALSE(img.empty());
    auto before = read_file(img);
    struct Row {
        const char *name;
        bool immutable;
        int err;
    } rows[] = {{"immutable image, by name", true, EPERM}, {"read-only descriptor", false, EBADF}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Immutable guard(row.immutable ? img : std::string());
        if (row.immutable && !guard.set)
            GTEST_SKIP() << "cannot set the immutable flag here";
        Disk d;
        int fd = -1;
        if (row.immutable) {
            ASSERT_EQ(d.fillout(img), 0);
        } else {
            fd = open(img.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            d.name = img;
            ASSERT_EQ(ufs_disk_fillout_fd(d.get(), fd, d.name.c_str()), 0);
            d.open = true;
        }
        const int held = d->d_fd;
        alignas(64) static uint8_t buf[4096];
        ASSERT_EQ(bread(d.get(), 16, buf, sizeof buf), (ssize_t)sizeof buf);

        errno = 0;
        testing::internal::CaptureStderr();
        libufs_trace_probe();  // trace lines are shown again: standard error is captured
        EXPECT_EQ(bwrite(d.get(), 16, buf, sizeof buf), -1);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(d->d_error, "failed to open disk for writing");
        std::string why = strerror(row.err);
        EXPECT_EQ(log, "libufs in bwrite\nlibufs in ufs_disk_write\nlibufs in ufs_disk_write: failed to open disk "
                       "for writing: " + why + "\nlibufs in bwrite: failed to open disk for writing: " + why + "\n");
        EXPECT_EQ(d->d_fd, held);
        EXPECT_EQ(d->d_mine & MINE_WRITE, 0);

        EXPECT_EQ(bread(d.get(), 16, buf, sizeof buf), (ssize_t)sizeof buf);
        void *dino;
        EXPECT_EQ(getino(d.get(), &dino, ROOTINO, nullptr), 0);
        EXPECT_EQ(sbwrite(d.get(), 0), -1);
        EXPECT_STREQ(d->d_error, "failed to write superblock");
        ufs_disk_close(d.get());
        d.open = false;
        if (fd >= 0) {
            // Borrowed: the handle leaves the caller's descriptor open.
            EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
            close(fd);
        }
        guard.flags(false);
        guard.set = false;
        EXPECT_TRUE(read_file(img) == before);
    }
}

// The handle writes through the descriptor it was given, whatever the name
// points at by then: with the image renamed and a symbolic link to another
// file put in its place, a write lands in the image and the other file is
// untouched.
TEST(BlockWrite, WritesGoToTheDescriptorNotTheName) {
    std::string img = image(U2LE);
    ASSERT_FALSE(img.empty());
    std::string dir = fixture::scratch_dir("swap");
    std::string name = dir + "/user.img", moved = dir + "/x", victim = dir + "/victim";
    ASSERT_EQ(rename(img.c_str(), name.c_str()), 0);
    {
        int v = open(victim.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(v, 0);
        ASSERT_EQ(write(v, "root's\n", 7), 7);
        close(v);
    }
    ufs_device dev;
    ASSERT_EQ(ufs_device_open(&dev, name.c_str(), UFS_DEV_RW), 0);
    Disk d;
    d.name = name;
    ASSERT_EQ(ufs_disk_fillout_fd(d.get(), dev.fd, d.name.c_str()), 0);
    d.open = true;
    ASSERT_EQ(rename(name.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    alignas(64) static uint8_t buf[4096];
    memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(bwrite(d.get(), 4000, buf, sizeof buf), (ssize_t)sizeof buf);
    ufs_disk_close(d.get());
    d.open = false;
    ufs_device_close(&dev);
    EXPECT_EQ(read_file(victim), std::vector<uint8_t>({'r', 'o', 'o', 't', '\'', 's', '\n'}));
    EXPECT_TRUE(read_bytes(moved, 4000 * 512, sizeof buf) == std::vector<uint8_t>(buf, buf + sizeof buf));
    // Opened again now, the name is a symbolic link that root did not make
    // (this test is root: chown it away): refused, not followed.
    ASSERT_EQ(lchown(name.c_str(), 1, 1), 0);
    EXPECT_EQ(ufs_device_open(&dev, name.c_str(), UFS_DEV_RW), ELOOP);
    EXPECT_EQ(dev.fd, -1);
}

// A relative name that does not exist here is tried as /dev/<name>; the
// handle then owns its copy of the name.
TEST(DiskHandle, RelativeNameIsTriedUnderDev) {
    std::string dir = fixture::scratch_dir("cwd");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    Disk d;
    int r = ufs_disk_fillout_blank(d.get(), "null");
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(r, 0);
    d.open = true;
    EXPECT_STREQ(d->d_name, "/dev/null");
    EXPECT_EQ(d->d_mine, MINE_NAME);
    EXPECT_EQ(d->d_bsize, 1);
    EXPECT_EQ(d->d_ufs, 0);
    EXPECT_EQ(sbread(d.get()), -1);
    EXPECT_STREQ(d->d_error, "non-existent or truncated superblock");
    EXPECT_EQ(ufs_disk_close(d.get()), 0);
    d.open = false;
    EXPECT_EQ(d->d_name, nullptr);
}

TEST(DiskHandle, OpenFailuresLeaveTheHandle) {
    Disk d;
    d->d_fd = 1234;
    testing::internal::CaptureStderr();
    libufs_trace_probe();  // trace lines are shown again: standard error is captured
    EXPECT_EQ(ufs_disk_fillout_blank(d.get(), "/nonexistent/tarvik-image"), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(d->d_error, "could not open special device");
    EXPECT_NE(log.find("libufs in ufs_disk_fillout_blank: could not open special device: "), std::string::npos);
    EXPECT_EQ(d->d_fd, 1234);
    // A caller's own name is used as it is.
    std::string img = image(U2LE);
    ASSERT_FALSE(img.empty());
    ASSERT_EQ(d.fillout(img), 0);
    EXPECT_EQ(d->d_name, d.name.c_str());
    EXPECT_EQ(d->d_mine & MINE_NAME, 0);
}

// Trace lines are skipped while standard error is /dev/null, as probed at
// the first line or by libufs_trace_probe; error lines always print.
TEST(TraceLines, SkippedWhileStandardErrorIsDevNull) {
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    ASSERT_EQ(dup2(null, STDERR_FILENO), STDERR_FILENO);
    close(null);
    libufs_trace_probe();
    libufs_trace("probe");  // probes: standard error is /dev/null
    // Captured now, but not probed again: the trace line is still skipped,
    // the error line is not.
    testing::internal::CaptureStderr();
    errno = 0;
    libufs_trace("hidden");
    libufs_error(nullptr, "shown", "text");
    std::string quiet = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    libufs_trace_probe();
    libufs_trace("visible");
    std::string loud = testing::internal::GetCapturedStderr();
    ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
    close(saved);
    libufs_trace_probe();
    EXPECT_EQ(quiet, "libufs in shown: text\n");
    EXPECT_EQ(loud, "libufs in visible\n");
}

}  // namespace
