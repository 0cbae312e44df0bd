// One writer per filesystem, and device writes that fail said out loud: the
// superblock read back before the first write and before the clean mark, the
// log line of a failed device write, and the unmount line that names what
// could not be written.
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>

#include "fixture.h"

namespace {

void small_tree(const std::string &dir) {
    std::filesystem::create_directories(dir + "/sub");
    fixture::write_pattern_file(dir + "/sub/data", 30000, 2);
}

// "-s 8m -o version=2": several cylinder groups, the superblock at 65536
// (UFS2) or 8192 (UFS1).
const char FORMAT[] = "-s 8m -o version=2";

int create_and_write(const char *path, size_t bytes) {
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    if (int r = op_create(path, S_IFREG | 0644, &fi))
        return r;
    std::string data(bytes, 'w');
    int r = op_write(path, data.data(), data.size(), 0, &fi);
    (void)op_release(path, &fi);
    return r < 0 ? r : 0;
}

// Fails every write whose device block is in `blocks`, counting them.
struct FailWrites {
    std::vector<ufs2_daddr_t> blocks;
    int failed = 0;
    static ssize_t before(void *arg, const uufsd *, int write, ufs2_daddr_t blockno, const void *, size_t) {
        auto *t = static_cast<FailWrites *>(arg);
        if (!write)
            return UFS_IO_PASS;
        for (ufs2_daddr_t b : t->blocks)
            if (b == blockno) {
                t->failed++;
                return UFS_IO_FAIL;
            }
        return UFS_IO_PASS;
    }
};

uint8_t clean_on_disk(const std::string &img, int64_t sbloc) { return fixture::read_bytes(img, sbloc + 209, 1)[0]; }

// A device write that fails at unmount: the log line names the device, the
// byte offset, the length and the error; the unmount line names exactly the
// superblock write that failed and the state the disk is left in, which the
// disk then shows.
TEST(WriteFailure, LoggedAndUnmountSaysWhatFailed) {
    // Three cylinder groups.
    std::string base = fixture::make_image(small_tree, "-s 40m -o version=2,bsize=4096,fsize=512");
    ASSERT_FALSE(base.empty());
    struct Case {
        const char *name;
        int group;  // the superblock copy that fails, or -1 for the primary
        uint8_t clean_after;
    } cases[] = {{"primary superblock", -1, 0}, {"copy of group 1", 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string img = fixture::copy_file(base);
        FailWrites t;
        ufs_io_tap tap{FailWrites::before, &t};
        int64_t sbloc = 0, at = 0;
        int ncg = 0;
        std::string log;
        {
            fixture::Mount m(img, false);
            const fs *f = m.sb();
            ncg = f->fs_ncg;
            ASSERT_GE(ncg, 3);
            sbloc = m.ufs()->d_sblock * m.ufs()->d_bsize;
            ASSERT_EQ(create_and_write("/new", 5000), 0);
            const ufs2_daddr_t blk = c.group < 0 ? m.ufs()->d_sblock : fsbtodb(f, cg_start(f, c.group) + f->fs_sblkno);
            at = blk * m.ufs()->d_bsize;
            t.blocks.push_back(blk);
            libufs_io_tap = &tap;
            testing::internal::CaptureStderr();
            m.unmount();
            log = testing::internal::GetCapturedStderr();
            libufs_io_tap = nullptr;
        }
        EXPECT_EQ(t.failed, 1);
        const std::string fail_line = "device_test: " + img + ": write of 8192 bytes at byte " + std::to_string(at) +
                                      " failed: " + strerror(EIO);
        std::string unmount_line = "device_test: " + img + ": at unmount, ";
        if (c.group < 0)
            unmount_line += "the primary superblock (byte " + std::to_string(sbloc) +
                            ") could not be written; the filesystem stays marked in use (fs_clean 0) on the device";
        else
            unmount_line += "the superblock copy of cylinder group 1 (byte " + std::to_string(at) +
                            "), so the copies of groups 2 to " + std::to_string(ncg - 1) +
                            " were not written either could not be written; the primary superblock is written and "
                            "marked clean; those copies are out of date";
        std::vector<std::string> ours;
        for (const std::string &l : fixture::lines_of(log))
            if (l.rfind("device_test: ", 0) == 0)
                ours.push_back(l);
        ASSERT_EQ(ours.size(), 2u) << log;
        EXPECT_EQ(ours[0], fail_line);
        EXPECT_EQ(ours[1], unmount_line);
        EXPECT_EQ(clean_on_disk(img, sbloc), c.clean_after);
        // The next check finds what the line said, and a repair settles it.
        std::string out;
        fixture::fsck(img, &out, "-y");
        fixture::expect_fsck_clean(img);
    }
}

// Many failures in a row: at most one line a second, and every failure is
// counted, in a line or in the count of the lines left out (said at
// unmount at the latest).
TEST(WriteFailure, RateLimitedButCounted) {
    std::string img = fixture::make_image(small_tree, FORMAT);
    ASSERT_FALSE(img.empty());
    uufsd disk{};
    std::string name = img;
    ufs_device dev;
    ASSERT_EQ(ufs_device_open(&dev, name.c_str(), UFS_DEV_RW), 0);
    ASSERT_EQ(ufs_disk_fillout_fd(&disk, dev.fd, name.c_str()), 0);
    FailWrites t;
    t.blocks.push_back(4000);
    ufs_io_tap tap{FailWrites::before, &t};
    alignas(64) static char buf[4096];
    const time_t start = time(nullptr);
    libufs_io_tap = &tap;
    testing::internal::CaptureStderr();
    constexpr int N = 200;
    for (int i = 0; i < N; i++)
        EXPECT_EQ(bwrite(&disk, 4000, buf, sizeof buf), -1);
    libufs_log_flush();
    std::string log = testing::internal::GetCapturedStderr();
    libufs_io_tap = nullptr;
    const time_t took = time(nullptr) - start;
    ufs_disk_close(&disk);
    ufs_device_close(&dev);
    EXPECT_EQ(t.failed, N);
    const std::regex line("device_test: .*: write of 4096 bytes at byte 2048000 failed: [^(]*( \\(([0-9]+) more failed "
                          "writes? not logged before this one\\))?");
    const std::regex tail("device_test: ([0-9]+) more failed device writes? not logged");
    uint64_t counted = 0, lines = 0;
    for (const std::string &l : fixture::lines_of(log)) {
        std::smatch mt;
        if (std::regex_match(l, mt, line)) {
            lines++;
            counted += 1 + (mt[2].matched ? std::stoull(mt[2].str()) : 0);
        } else if (std::regex_match(l, mt, tail)) {
            counted += std::stoull(mt[1].str());
        }
    }
    EXPECT_EQ(counted, (uint64_t)N) << log;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, (uint64_t)took + 1) << log;
}

// Two handles over the same image, as two programs that reach it by two
// names no lock connects: the one that writes first wins; the other's
// first write finds the superblock changed and refuses, now and after;
// the winner's own writes never count as another writer's.
TEST(OtherWriter, SeenInTheSuperblock) {
    std::string img = fixture::make_image(small_tree, FORMAT);
    ASSERT_FALSE(img.empty());
    std::string name = img;
    uufsd a{}, b{};
    ASSERT_EQ(ufs_disk_fillout(&a, name.c_str()), 0);
    ASSERT_EQ(ufs_disk_fillout(&b, name.c_str()), 0);
    EXPECT_EQ(ufs_sb_readback(&a), 0);
    a.d_fs.fs_clean = 0;
    a.d_fs.fs_time += 7;
    ASSERT_EQ(sbwrite(&a, 0), 0);
    EXPECT_EQ(ufs_sb_readback(&a), 0);
    alignas(64) static char buf[4096];
    // A write elsewhere changes nothing the check looks at.
    ASSERT_EQ(bwrite(&a, 4000, buf, sizeof buf), (ssize_t)sizeof buf);
    EXPECT_EQ(ufs_sb_readback(&a), 0);
    EXPECT_EQ(ufs_sb_readback(&b), 1);
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(bwrite(&b, 4000, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(bwrite(&b, 4008, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EROFS);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.d_foreign, 1);
    EXPECT_EQ(b.d_mine & MINE_WRITE, 0);
    EXPECT_NE(log.find("device_test: " + img +
                       ": the superblock on the device is not the one this program read: another program has written "
                       "the filesystem since; every write is refused\n"),
              std::string::npos)
        << log;
    // Said once, not at every refused write.
    EXPECT_EQ(log.find("device_test: ", log.find("device_test: ") + 1), std::string::npos) << log;
    ufs_disk_close(&a);
    ufs_disk_close(&b);
    std::string out;
    fixture::fsck(img, &out, "-y");
    fixture::expect_fsck_clean(img);
}

// A mount whose superblock another program changed while it was mounted:
// at unmount the clean flag is not written (left as found), the line says
// why, and the image is left for the checker.
TEST(OtherWriter, CleanFlagLeftAsFoundAtUnmount) {
    std::string img = fixture::make_image(small_tree, FORMAT);
    ASSERT_FALSE(img.empty());
    int64_t sbloc = 0;
    std::string log;
    {
        fixture::Mount m(img, false);
        sbloc = m.ufs()->d_sblock * m.ufs()->d_bsize;
        ASSERT_EQ(create_and_write("/mine", 3000), 0);
        EXPECT_EQ(clean_on_disk(img, sbloc), 0);
        // The other program: a byte of fs_time changes.
        uint8_t t = fixture::read_bytes(img, sbloc + 1072, 1)[0] ^ 0x55;
        fixture::write_bytes(img, sbloc + 1072, &t, 1);
        testing::internal::CaptureStderr();
        m.unmount();
        log = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(clean_on_disk(img, sbloc), 0);
    EXPECT_NE(log.find(img + ": the superblock on the device is not the one this mount wrote: another program has "
                             "written the filesystem meanwhile; the clean flag is left as it is on the device"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(img + ": another program has written the filesystem while it was mounted: nothing more was "
                             "written at unmount; the clean flag is as that program left it"),
              std::string::npos)
        << log;
    std::string out;
    EXPECT_EQ(fixture::fsck(img, &out, "-y"), 1) << out;
    fixture::expect_fsck_clean(img);
}

}  // namespace
