// The one failure rule: an undo that fails marks the filesystem damaged
// (one line, the mount read-only, the clean flag left 0), and what a flush
// or a sync cannot do after that is reported, never taken for done.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fixture.h"

namespace {

constexpr unsigned char FR_BYTE = 0xAB;

void tree(const std::string &dir) { fixture::write_pattern_file(dir + "/a", 3000, 1); }

std::string image() { return fixture::make_image(tree, "-s 4m -o version=2,bsize=8192,fsize=1024"); }

// Passes every write until the first one that carries the test's data
// (FR_BYTE throughout), fails it and every write after it: a block is
// allocated, its data write fails, and the undo that gives the block back
// fails too.
struct DataThenAllTap {
    bool failing = false;
    int failed = 0;
    static ssize_t before(void *arg, const uufsd *, int write, ufs2_daddr_t, const void *data, size_t size) {
        auto *t = static_cast<DataThenAllTap *>(arg);
        if (!write)
            return UFS_IO_PASS;
        if (!t->failing && size >= 64) {
            const auto *p = static_cast<const unsigned char *>(data);
            t->failing = std::all_of(p, p + 64, [](unsigned char c) { return c == FR_BYTE; });
        }
        if (!t->failing)
            return UFS_IO_PASS;
        t->failed++;
        return UFS_IO_FAIL;
    }
};

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The superblock's clean flag on the image, read by a fresh read-only mount.
int clean_flag(const std::string &img) {
    fixture::Mount m(img);
    return m.sb()->fs_clean;
}

TEST(FailureRule, AFailedUndoMarksTheFilesystemDamaged) {
    const std::string img = image();
    ASSERT_FALSE(img.empty());
    DataThenAllTap t;
    ufs_io_tap tap{DataThenAllTap::before, &t};
    {
        fixture::Mount m(img, false);
        struct fuse_file_info fi {};
        fi.flags = O_RDWR;
        ASSERT_EQ(op_create("/f", S_IFREG | 0644, &fi), 0);
        const std::string data(8192, (char)FR_BYTE);
        libufs_io_tap = &tap;
        testing::internal::CaptureStdout();
        const int wret = op_write("/f", data.data(), data.size(), 0, &fi);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(wret, -EIO);
        EXPECT_GE(t.failed, 2);  // the data write and the undo's group write
        EXPECT_EQ(count_of(out, "could not be undone"), 1u) << out;
        EXPECT_NE(out.find("giving back a block that was not placed"), std::string::npos) << out;
        EXPECT_EQ(m.sb()->fs_ronly, 1);
        libufs_io_tap = nullptr;
        // Nothing more is written on this mount, though the device works.
        EXPECT_EQ(op_mkdir("/d", 0755), -EROFS);
        (void)op_release("/f", &fi);
        m.unmount();
    }
    EXPECT_EQ(clean_flag(img), 0);
    // What the failed undo left (a block in use that nothing names) is
    // what the checker mends; after that the image is clean.
    std::string out;
    EXPECT_LE(fixture::fsck(img, &out, "-y"), 1) << out;
    fixture::expect_fsck_clean(img);
}

// After a mark, the changes a handle still holds cannot reach the disk:
// flush reports the flush's own -EROFS (not a made-up -EIO), and fsync
// syncs what was written before and reports those changes as not written.
TEST(FailureRule, FlushAndFsyncAfterAMarkReportWhatTheyCouldNotDo) {
    const std::string img = image();
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        // A clean handle: fsync after the mark is the device sync's result.
        struct fuse_file_info clean {};
        clean.flags = O_RDWR;
        ASSERT_EQ(op_create("/f", S_IFREG | 0644, &clean), 0);
        // A handle whose buffer holds a change to a block of the file.
        struct fuse_file_info fi {};
        fi.flags = O_RDWR;
        ASSERT_EQ(op_open("/a", &fi), 0);
        auto *file = reinterpret_cast<ufs_file_t>((uintptr_t)fi.fh);
        unsigned int wrote = 0;
        ASSERT_EQ(ufs_file_write(file, "x", 1, &wrote), 0);
        ASSERT_EQ(wrote, 1u);

        testing::internal::CaptureStdout();
        ufs_mark_damaged(m.ufs(), file->ino, "a test step");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of(out, "could not be undone"), 1u) << out;

        EXPECT_EQ(op_fsync("/f", 0, &clean), 0);
        EXPECT_EQ(op_fsync("/a", 0, &fi), -EROFS);
        EXPECT_EQ(op_fsync("/a", 1, &fi), -EROFS);
        EXPECT_EQ(op_flush("/a", &fi), -EROFS);
        EXPECT_EQ(op_release("/f", &clean), 0);
        (void)op_release("/a", &fi);
        m.unmount();
    }
    // The create reached the disk before the mark; the clean flag did not.
    EXPECT_EQ(clean_flag(img), 0);
    std::string out;
    EXPECT_LE(fixture::fsck(img, &out, "-y"), 1) << out;
    fixture::expect_fsck_clean(img);
}

}  // namespace
