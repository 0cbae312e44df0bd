// The device transfers of a fixed mixed workload, recorded through the
// disk layer's transfer seam and compared with the trace kept in
// tests/unit/golden/: a change of structure that must not change what
// reaches the disk (or in which order) is held to it. A change that means
// to change the transfers regenerates the files with TARVIK_TRACE_RECORD=1
// and says why in its commit.
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>

#include "fixture.h"

namespace {

// One line per transfer: R/W, device block, bytes, and for a write the
// CRC-32C of what was written.
struct Recorder {
    std::ostringstream out;
    static ssize_t before(void *arg, const uufsd *, int write, ufs2_daddr_t blockno, const void *data,
                          size_t size) {
        auto *r = static_cast<Recorder *>(arg);
        r->out << (write ? 'W' : 'R') << ' ' << blockno << ' ' << size;
        if (write)
            r->out << ' ' << std::hex << ffs_calc_crc32c(0, data, size) << std::dec;
        r->out << '\n';
        return UFS_IO_PASS;
    }
};

void write_file(const char *path, size_t size, off_t off, unsigned seed) {
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    ASSERT_EQ(op_open(path, &fi), 0) << path;
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = (char)fixture::pattern_byte(off + i, seed);
    EXPECT_EQ(op_write(path, data.data(), size, off, &fi), (int)size) << path;
    EXPECT_EQ(op_release(path, &fi), 0);
}

// Every kind of change the driver makes: names, data in each range of the
// block map, truncation, attributes, deletion of an open file at release.
void workload(int64_t bs) {
    struct fuse_file_info fi {};
    ASSERT_EQ(op_mkdir("/a", 0755), 0);
    ASSERT_EQ(op_mkdir("/a/b", 0755), 0);
    ASSERT_EQ(op_mkdir("/c", 0755), 0);
    for (const char *p : {"/a/f1", "/a/big", "/c/g"}) {
        fi.flags = O_RDWR;
        ASSERT_EQ(op_create(p, S_IFREG | 0644, &fi), 0) << p;
        ASSERT_EQ(op_release(p, &fi), 0);
    }
    write_file("/a/f1", 3000, 0, 1);
    write_file("/a/big", 12 * bs + 5000, 0, 2);
    write_file("/c/g", 9000, 0, 3);
    ASSERT_EQ(op_mkdir("/d1", 0755), 0);
    ASSERT_EQ(op_mkdir("/d1/d2", 0700), 0);
    fi.flags = O_RDWR;
    ASSERT_EQ(op_create("/d1/new", S_IFREG | 0644, &fi), 0);
    ASSERT_EQ(op_release("/d1/new", &fi), 0);
    write_file("/d1/new", 1500, 0, 4);
    write_file("/d1/new", 4000, 1500, 5);            // moves the fragment tail
    write_file("/d1/new", 8192, 12 * bs, 6);         // into the single indirect range
    ASSERT_EQ(op_symlink("short", "/d1/l1"), 0);
    ASSERT_EQ(op_symlink(std::string(200, 'x').c_str(), "/d1/l2"), 0);
    ASSERT_EQ(op_mknod("/d1/fifo", S_IFIFO | 0644, 0), 0);
    ASSERT_EQ(op_link("/a/f1", "/d1/f1link"), 0);
    ASSERT_EQ(op_rename("/a/f1", "/c/f1moved"), 0);
    ASSERT_EQ(op_rename("/a/b", "/d1/d2/b"), 0);
    ASSERT_EQ(op_rename("/c/g", "/d1/new"), 0);      // replaces a name
    ASSERT_EQ(op_chmod("/d1/l2", 0700), 0);
    ASSERT_EQ(op_chown("/c/f1moved", 7, 8), 0);
    const struct timespec tv[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(op_utimens("/d1/fifo", tv), 0);
    ASSERT_EQ(op_truncate("/a/big", 4000), 0);
    ASSERT_EQ(op_truncate("/d1/f1link", 20000), 0);
    fi.flags = O_RDWR;
    ASSERT_EQ(op_open("/d1/new", &fi), 0);
    ASSERT_EQ(op_unlink("/d1/new"), 0);
    EXPECT_EQ(op_ftruncate("/d1/new", 100, &fi), 0);
    ASSERT_EQ(op_release("/d1/new", &fi), 0);        // deletes the file
    ASSERT_EQ(op_rmdir("/d1/d2/b"), 0);
    ASSERT_EQ(op_unlink("/d1/l2"), 0);
}

// Real BSD-made images: the same bytes on every run (an image made by
// makefs at test time carries the time it was made).
class Trace : public testing::TestWithParam<const char *> {};

TEST_P(Trace, MixedWorkloadMatchesTheRecordedTrace) {
    const std::string image = fixture::shared_image(GetParam());
    if (image.empty())
        GTEST_SKIP() << "no " << GetParam();

    Recorder rec;
    ufs_io_tap tap{Recorder::before, &rec};
    {
        fixture::Mount m(image, false);
        m.ufs()->now = 1800000000;
        std::srand(1);
        ufs_buf_stats = {};
        libufs_io_tap = &tap;
        workload(m.sb()->fs_bsize);
        m.unmount();
        libufs_io_tap = nullptr;
    }
    EXPECT_NO_HOLDERS();
    // Every transfer went through the buffer layer and was counted there.
    uint64_t reads = 0, writes = 0;
    for (int k = 0; k < BUF_NKINDS; k++) {
        reads += ufs_buf_stats.reads[k];
        writes += ufs_buf_stats.writes[k];
    }
    const std::string trace = rec.out.str();
    EXPECT_EQ(writes, (uint64_t)std::count(trace.begin(), trace.end(), 'W'));
    EXPECT_EQ(reads, (uint64_t)std::count(trace.begin(), trace.end(), 'R'));
    fixture::expect_fsck_clean(image);

    const std::string golden =
        std::string(TARVIK_SOURCE_DIR) + "/tests/unit/golden/trace-" +
                               fixture::real_image_test_name({GetParam(), 0}) + ".txt";
    if (std::getenv("TARVIK_TRACE_RECORD")) {
        std::ofstream(golden) << rec.out.str();
        GTEST_SKIP() << "recorded " << golden;
    }
    std::ifstream in(golden);
    ASSERT_TRUE(in.good()) << golden;
    std::stringstream want;
    want << in.rdbuf();
    if (want.str() != rec.out.str()) {
        const std::string actual = std::string(TARVIK_BINARY_DIR) + "/trace-" +
                                   fixture::real_image_test_name({GetParam(), 0}) + ".actual.txt";
        std::ofstream(actual) << rec.out.str();
        ADD_FAILURE() << "device transfers differ from " << golden << "; this run's trace is in " << actual;
    }
}

INSTANTIATE_TEST_SUITE_P(RealImages, Trace,
                         testing::Values("freebsd-ufs1-le.img.gz", "freebsd-ufs2-be.img.gz",
                                         "freebsd-ufs2-ckhash.img.gz"),
                         fixture::real_image_test_name);

}  // namespace
