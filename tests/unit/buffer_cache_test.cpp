// The buffer layer's metadata cache: a kept block is not read again, a
// write of unchanged bytes is skipped, every write (of any kind) keeps what
// is served equal to what the device holds, and a file that is only read
// costs no inode write at release. The image is checked clean afterwards.
#include <fcntl.h>

#include "fixture.h"

namespace {

void tree(const std::string &dir) { fixture::write_pattern_file(dir + "/f", 3000, 1); }

const char *const FORMATS[] = {"-s 8m -o version=1,bsize=16384,fsize=2048",
                               "-s 8m -B be -o version=2,bsize=8192,fsize=1024"};

uint64_t device_reads() {
    uint64_t n = 0;
    for (uint64_t r : ufs_buf_stats.reads)
        n += r;
    return n;
}
uint64_t device_writes() {
    uint64_t n = 0;
    for (uint64_t w : ufs_buf_stats.writes)
        n += w;
    return n;
}

// The device's bytes at frag, read past the cache.
std::vector<char> on_device(uufsd_t *ufs, ufs2_daddr_t frag, size_t size) {
    std::vector<char> v(size);
    EXPECT_EQ(bread(ufs, fsbtodb(&ufs->d_fs, frag), v.data(), size), (ssize_t)size);
    return v;
}

// The last block of the filesystem: free in these small images, so that
// writing it changes nothing the checker looks at.
ufs2_daddr_t spare_block(const fs *f) { return f->fs_size - f->fs_frag - (f->fs_size % f->fs_frag); }

class BufferCache : public testing::TestWithParam<const char *> {};

TEST_P(BufferCache, KeptBlocksAreServedAndStayEqualToTheDevice) {
    std::string img = fixture::make_image(tree, GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        uufsd_t *ufs = m.ufs();
        const size_t bs = (size_t)m.sb()->fs_bsize, fsz = (size_t)m.sb()->fs_fsize;
        const ufs2_daddr_t blk = spare_block(m.sb());
        std::vector<char> a(bs, 'a'), b(bs), got(bs);

        // Written, then read: served from the cache, and equal.
        ASSERT_EQ(buf_write(ufs, BufKind::DIRECTORY, blk, a.data(), bs), 0);
        uint64_t reads = device_reads(), writes = device_writes();
        ASSERT_EQ(buf_read(ufs, BufKind::DIRECTORY, blk, got.data(), bs), 0);
        EXPECT_EQ(got, a);
        EXPECT_EQ(device_reads(), reads);
        // A prefix of a kept block is served too.
        ASSERT_EQ(buf_read(ufs, BufKind::DIRECTORY, blk, got.data(), fsz), 0);
        EXPECT_EQ(device_reads(), reads);

        // The same bytes again: nothing written. Other bytes: written.
        ASSERT_EQ(buf_write(ufs, BufKind::DIRECTORY, blk, a.data(), bs), 0);
        EXPECT_EQ(device_writes(), writes);
        a[5] = 'x';
        ASSERT_EQ(buf_write(ufs, BufKind::DIRECTORY, blk, a.data(), bs), 0);
        EXPECT_EQ(device_writes(), writes + 1);
        EXPECT_EQ(on_device(ufs, blk, bs), a);

        // A data write into the second fragment of the kept block: the next
        // metadata read sees the device's new bytes, not the old copy.
        std::vector<char> d(fsz, 'd');
        ASSERT_EQ(buf_write(ufs, BufKind::DATA, blk + 1, d.data(), fsz), 0);
        ASSERT_EQ(buf_read(ufs, BufKind::DIRECTORY, blk, got.data(), bs), 0);
        EXPECT_EQ(got, on_device(ufs, blk, bs));
        EXPECT_EQ(std::vector<char>(got.begin() + (long)fsz, got.begin() + 2 * (long)fsz), d);

        // A data write of the whole block, then a metadata write of what
        // the cache held before it: it must reach the device.
        std::fill(b.begin(), b.end(), 'b');
        ASSERT_EQ(buf_write(ufs, BufKind::DIRECTORY, blk, b.data(), bs), 0);
        ASSERT_EQ(buf_write(ufs, BufKind::DATA, blk, a.data(), bs), 0);
        ASSERT_EQ(buf_write(ufs, BufKind::DIRECTORY, blk, b.data(), bs), 0);
        EXPECT_EQ(on_device(ufs, blk, bs), b);
    }
    fixture::expect_fsck_clean(img);
}

TEST_P(BufferCache, ReleaseOfAFileOnlyReadWritesNothing) {
    std::string img = fixture::make_image(tree, GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        struct fuse_file_info fi {};
        fi.flags = O_RDWR;
        ASSERT_EQ(op_open("/f", &fi), 0);
        char buf[100];
        ASSERT_EQ(op_write("/f", "x", 1, 0, &fi), 1);  // the mount has written
        ASSERT_EQ(op_release("/f", &fi), 0);
        fi.flags = O_RDONLY;
        ASSERT_EQ(op_open("/f", &fi), 0);
        const uint64_t writes = device_writes();
        ASSERT_EQ(op_read("/f", buf, sizeof buf, 0, &fi), (int)sizeof buf);
        EXPECT_EQ(op_release("/f", &fi), 0);
        EXPECT_EQ(device_writes(), writes);
    }
    fixture::expect_fsck_clean(img);
}

TEST_P(BufferCache, SizeZeroReadsEveryTimeAndStaysCorrect) {
    std::string img = fixture::make_image(tree, GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        uufsd_t *ufs = m.ufs();
        buf_cache_reset(ufs, 0);
        const size_t bs = (size_t)m.sb()->fs_bsize;
        const ufs2_daddr_t blk = spare_block(m.sb());
        std::vector<char> a(bs, 'z'), got(bs);
        ASSERT_EQ(buf_write(ufs, BufKind::INDIRECT, blk, a.data(), bs), 0);
        const uint64_t reads = device_reads(), writes = device_writes();
        ASSERT_EQ(buf_read(ufs, BufKind::INDIRECT, blk, got.data(), bs), 0);
        ASSERT_EQ(buf_write(ufs, BufKind::INDIRECT, blk, a.data(), bs), 0);
        EXPECT_EQ(got, a);
        EXPECT_EQ(device_reads(), reads + 1);
        EXPECT_EQ(device_writes(), writes + 1);
    }
    fixture::expect_fsck_clean(img);
}

INSTANTIATE_TEST_SUITE_P(Formats, BufferCache, testing::ValuesIn(FORMATS));

}  // namespace
