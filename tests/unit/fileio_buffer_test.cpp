// The open-file object's block buffer: handles between requests hold none
// (files and directories, read and written), a buffer handed on from one
// file to another shows nothing of the first, a buffer with unwritten
// changes stays with its handle until a flush or close writes them, and
// disks of two block sizes each get buffers of their own size.
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "write_util.h"

namespace {

using namespace write_test;

constexpr unsigned SEED = 23;
constexpr uint64_t BS = 16384;

// A handle as the kernel holds it: the fuse_file_info that op_open filled.
struct FuseHandle {
    fuse_file_info fi{};
    int status = -1;
    FuseHandle(const char *path, int flags) {
        fi.flags = flags;
        status = op_open(path, &fi);
    }
    ufs_file_t file() const { return reinterpret_cast<ufs_file_t>((uintptr_t)fi.fh); }
    int release(const char *path) { return op_release(path, &fi); }
};

int count_names(void *buf, const char *, const struct stat *, off_t) {
    ++*static_cast<int *>(buf);
    return 0;
}

// Many handles on files of 64 KiB blocks, and on a directory, each read
// (or listed) once: none of them holds a block afterwards, nor after a
// write request through it. The writes are on the disk when the request
// returns.
TEST(FileBuffer, IdleHandlesHoldNoBlock) {
    std::string img = fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/small", 5, SEED);
            fixture::write_pattern_file(d + "/big", 3 * 65536 + 100, SEED);
            fixture::run("mkdir " + d + "/dir && touch " + d + "/dir/a " + d + "/dir/b");
        },
        "-s 16m -o version=2,bsize=65536,fsize=8192");
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    const char *paths[] = {"/small", "/big", "/dir"};
    std::vector<std::unique_ptr<FuseHandle>> open;
    for (int i = 0; i < 300; i++) {
        const char *p = paths[i % 3];
        const bool dir = i % 3 == 2;
        auto h = std::make_unique<FuseHandle>(p, dir ? O_RDONLY : (i % 2 ? O_RDWR : O_RDONLY));
        ASSERT_EQ(h->status, 0) << p;
        EXPECT_EQ(h->file()->buf, nullptr) << p << " just opened";
        if (dir) {
            int names = 0;
            ASSERT_EQ(op_readdir(p, &names, count_names, 0, &h->fi), 0);
            EXPECT_EQ(names, 4);
        } else {
            char c = 0;
            const off_t at = i % 2 ? 2 * 65536 + 7 : 0;
            ASSERT_EQ(op_read(p, &c, 1, p[1] == 'b' ? at : 0, &h->fi), 1) << p;
            EXPECT_EQ((unsigned char)c, fixture::pattern_byte(p[1] == 'b' ? (uint64_t)at : 0, SEED));
        }
        EXPECT_EQ(h->file()->buf, nullptr) << p << " after a read";
        open.push_back(std::move(h));
    }
    // A write request ends with its data on disk and no block held.
    FuseHandle &w = *open[1];  // /big, read-write
    ASSERT_EQ(w.file()->flags & UFS_FILE_WRITE, UFS_FILE_WRITE);
    const std::string data = "partly filled block";
    ASSERT_EQ(op_write("/big", data.data(), data.size(), 65536 + 10, &w.fi), (int)data.size());
    EXPECT_EQ(w.file()->buf, nullptr);
    EXPECT_EQ(read_at(m.ufs(), "/big", 65536 + 10, data.size()), data);
    for (auto &h : open)
        EXPECT_EQ(h->release(paths[0]), 0);
    unmount_and_check(m, img);
}

// A buffer that served one file comes to another holding that file's
// bytes. None of them may show through where the other file has zeros:
// past its old end, in a hole, in the gap that a growth opens.
TEST(FileBuffer, AReusedBufferShowsNothingOfItsLastFile) {
    std::string img = fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/full", 2 * BS, SEED + 1);
            fixture::write_pattern_file(d + "/small", 3000, SEED);
            fixture::write_pattern_file(d + "/small2", 3000, SEED);
            fixture::run("touch " + d + "/e");
        },
        "-s 8m -o version=2,bsize=16384,fsize=2048");
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    const std::string full = pattern(0, 2 * BS, SEED + 1);
    auto fill_pool = [&] { ASSERT_EQ(read_all(m.ufs(), "/full"), full); };

    // A write past the end: the gap between the old end and the data.
    fill_pool();
    ASSERT_EQ(write_at(m.ufs(), "/small", 5000, std::string(100, 'w')), 100);
    Model small;
    small.write(0, pattern(0, 3000, SEED));
    small.write(5000, std::string(100, 'w'));
    EXPECT_EQ(read_all(m.ufs(), "/small"), small.bytes);

    // A write into a hole, in the middle of a block no byte of which was
    // on the disk.
    fill_pool();
    ASSERT_EQ(write_at(m.ufs(), "/e", BS + 3000, "hole"), 4);
    Model e;
    e.write(BS + 3000, "hole");
    EXPECT_EQ(read_all(m.ufs(), "/e"), e.bytes);

    // A growth by size change, which moves the last fragment run.
    fill_pool();
    ASSERT_EQ(op_truncate("/small2", 10000), 0);
    Model small2;
    small2.write(0, pattern(0, 3000, SEED));
    small2.resize(10000);
    EXPECT_EQ(read_all(m.ufs(), "/small2"), small2.bytes);
    unmount_and_check(m, img);
}

// Changes taken into a buffer but not yet flushed belong to that handle:
// requests on other handles meanwhile (which take and give back buffers)
// neither write them nor overwrite them; the flush writes exactly them,
// and so does a close.
TEST(FileBuffer, UnwrittenChangesStayWithTheirHandle) {
    std::string img = fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/f", 50000, SEED);
            fixture::write_pattern_file(d + "/g", 50000, SEED + 2);
        },
        "-s 8m -o version=2,bsize=16384,fsize=2048");
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    Model f, g;
    f.write(0, pattern(0, 50000, SEED));
    g.write(0, pattern(0, 50000, SEED + 2));

    for (bool by_close : {false, true}) {
        ufs_file_t a = do_open(m.ufs(), "/f", O_RDWR);
        ASSERT_NE(a, nullptr);
        const std::string change(300, by_close ? 'c' : 'a');
        ASSERT_EQ(ufs_file_lseek(a, BS + 100, SEEK_SET, nullptr), 0);
        unsigned int wr = 0;
        ASSERT_EQ(ufs_file_write(a, change.data(), (unsigned)change.size(), &wr), 0);
        ASSERT_EQ(wr, change.size());
        EXPECT_NE(a->buf, nullptr);

        // Other requests, reading and writing whole blocks elsewhere.
        EXPECT_EQ(read_all(m.ufs(), "/g"), g.bytes);
        const std::string other = pattern(0, BS, SEED + 3);
        ASSERT_EQ(write_at(m.ufs(), "/g", 0, other), (ssize_t)BS);
        g.write(0, other);
        EXPECT_EQ(read_all(m.ufs(), "/f"), f.bytes) << "nothing of the change is on disk yet";

        f.write(BS + 100, change);
        if (by_close) {
            EXPECT_EQ(do_release(a), 0);
        } else {
            EXPECT_EQ(ufs_file_flush(a), 0);
            EXPECT_EQ(a->buf, nullptr);
            EXPECT_EQ(do_release(a), 0);
        }
        EXPECT_EQ(read_all(m.ufs(), "/f"), f.bytes);
        EXPECT_EQ(read_all(m.ufs(), "/g"), g.bytes);
    }
    unmount_and_check(m, img);
}

// Two disks open at once, one of 4 KiB blocks and one of 64 KiB: reads
// and writes taking turns between them each get a buffer of their own
// disk's block size (a smaller one would be overrun by a whole block).
TEST(FileBuffer, TwoBlockSizesEachGetTheirOwn) {
    auto make = [](const char *args) {
        return fixture::make_image(
            [](const std::string &d) { fixture::write_pattern_file(d + "/f", 3 * 65536, SEED); }, args);
    };
    std::string small_img = make("-s 8m -o version=2,bsize=4096,fsize=512");
    std::string large_img = make("-s 16m -o version=2,bsize=65536,fsize=8192");
    ASSERT_FALSE(small_img.empty());
    ASSERT_FALSE(large_img.empty());
    const std::string want = pattern(0, 3 * 65536, SEED);
    const std::string change = pattern(0, 65536, SEED + 4);
    {
        fixture::Mount small(small_img, false);
        fixture::Mount large(large_img, false);
        for (int round = 0; round < 3; round++) {
            for (uufsd_t *u : {small.ufs(), large.ufs(), small.ufs()}) {
                EXPECT_EQ(read_all(u, "/f"), want) << u->d_fs.fs_bsize;
                EXPECT_EQ(read_at(u, "/f", 65536, 65536), want.substr(65536, 65536));
            }
        }
        // Whole-block writes skip reading the block: every byte of the
        // buffer is written before the flush.
        for (uufsd_t *u : {large.ufs(), small.ufs()}) {
            ASSERT_EQ(write_at(u, "/f", 65536, change), 65536);
            std::string now = want;
            now.replace(65536, 65536, change);
            EXPECT_EQ(read_all(u, "/f"), now) << u->d_fs.fs_bsize;
        }
        small.unmount();
        large.unmount();
    }
    std::string out;
    EXPECT_EQ(fixture::fsck(small_img, &out), 0) << out;
    EXPECT_EQ(fixture::fsck(large_img, &out), 0) << out;
}

}  // namespace
