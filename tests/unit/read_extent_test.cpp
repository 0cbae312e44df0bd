// How much a read moves from the device, counted by the buffer layer: a
// read of part of a block that is not sequential reads only the fragments
// asked for; a sequential one reads whole blocks, one device read for each
// run of blocks adjacent on the disk; holes read nothing. The bytes are
// always the file's.
#include <fcntl.h>

#include "fixture.h"

namespace {

constexpr int DATA = (int)BufKind::DATA;

struct Row {
    const char *name;
    const char *makefs_args;
    uint64_t file_size;
    uint64_t first_off, first_len;  // a read made first, to set the access pattern (len 0: none)
    uint64_t off, len;              // the read measured
    uint64_t expect_bytes;          // device bytes it reads; UINT64_MAX: whole blocks, counted by runs
};

constexpr uint64_t WHOLE = UINT64_MAX;
constexpr const char *UFS2_32K = "-s 16m -o version=2,bsize=32768,fsize=4096";
constexpr const char *UFS1_16K = "-s 16m -o version=1,bsize=16384,fsize=2048";
constexpr const char *UFS2BE_8K = "-s 16m -B be -o version=2,bsize=8192,fsize=1024";

const Row ROWS[] = {
    // 4 KiB at a fragment boundary, first read of the handle away from 0.
    {"ufs2_aligned_4k", UFS2_32K, 1 << 20, 0, 0, 65536 + 4096, 4096, 4096},
    // Straddling two fragments: both, no more.
    {"ufs2_straddle", UFS2_32K, 1 << 20, 0, 0, 100000, 4096, 8192},
    // After a read elsewhere: still not sequential.
    {"ufs1_after_other", UFS1_16K, 1 << 20, 0, 4096, 300000, 100, 2048},
    // The tail fragments of a short file: only what holds the bytes asked.
    {"ufs1_tail", UFS1_16K, 5000, 0, 0, 4500, 400, 2048},
    {"ufs2be_tail_to_eof", UFS2BE_8K, 3000, 0, 0, 2100, 5000, 1024},
    // Sequential: the read that continues the last one takes whole blocks.
    {"ufs2_sequential_part", UFS2_32K, 1 << 20, 0, 4096, 4096, 4096, 32768},
    {"ufs2_sequential_128k", UFS2_32K, 1 << 20, 0, 131072, 131072, 131072, WHOLE},
    {"ufs1_from_zero_128k", UFS1_16K, 1 << 20, 0, 0, 0, 131072, WHOLE},
    {"ufs2be_from_zero_all", UFS2BE_8K, 200000, 0, 0, 0, 200000, WHOLE},
};

class ReadExtent : public testing::TestWithParam<Row> {};

std::string row_name(const testing::TestParamInfo<Row> &info) { return info.param.name; }

TEST_P(ReadExtent, MovesOnlyWhatIsAsked) {
    const Row &r = GetParam();
    std::string img = fixture::make_image(
        [&](const std::string &d) { fixture::write_pattern_file(d + "/f", r.file_size, 5); }, r.makefs_args);
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, true);
        uufsd_t *ufs = m.ufs();
        const fs *f = m.sb();
        const uint64_t bs = (uint64_t)f->fs_bsize;
        struct fuse_file_info fi {};
        fi.flags = O_RDONLY;
        ASSERT_EQ(op_open("/f", &fi), 0);
        std::vector<char> got(std::max<uint64_t>(r.len, r.first_len) + 1);
        if (r.first_len > 0) {
            ASSERT_EQ(op_read("/f", got.data(), r.first_len, (off_t)r.first_off, &fi), (int)r.first_len);
        }

        const uint64_t reads0 = ufs_buf_stats.reads[DATA], bytes0 = ufs_buf_stats.read_bytes[DATA];
        const uint64_t expect_len = std::min(r.len, r.file_size - r.off);
        ASSERT_EQ(op_read("/f", got.data(), r.len, (off_t)r.off, &fi), (int)expect_len);
        const uint64_t reads = ufs_buf_stats.reads[DATA] - reads0, bytes = ufs_buf_stats.read_bytes[DATA] - bytes0;
        for (uint64_t i = 0; i < expect_len; i++)
            ASSERT_EQ((unsigned char)got[i], fixture::pattern_byte(r.off + i, 5)) << "byte " << r.off + i;

        if (r.expect_bytes != WHOLE) {
            EXPECT_EQ(bytes, r.expect_bytes);
            EXPECT_EQ(reads, 1u);
        } else {
            // Whole blocks, one read for each run of blocks adjacent on the
            // disk (the last, short block of a small file on its own).
            ufs_vnode *v = nullptr;
            ino_t ino = 0;
            ASSERT_EQ(do_readvnode(ufs, "/f", &ino, &v), 0);
            VnodeRef ref(v);
            uint64_t runs = 0, expect = 0;
            ufs2_daddr_t prev = -1;
            for (uint64_t b = r.off / bs; b * bs < r.off + expect_len; b++) {
                ufs2_daddr_t p = 0;
                ASSERT_EQ(ufs_bmap(ufs, v, (blk_t)b, &p), 0);
                const int64_t held = ufs_blksize(f, r.file_size, b);
                // A block the read wants only part of is read on its own.
                const bool whole = (b + 1) * bs <= r.off + expect_len && held == (int64_t)bs;
                if (!whole || p != prev + f->fs_frag)
                    runs++;
                prev = whole ? p : -1;
                expect += (uint64_t)held;
            }
            EXPECT_EQ(reads, runs);
            EXPECT_EQ(bytes, expect);
            EXPECT_EQ(ref.reset(0), 0);
        }
        EXPECT_EQ(op_release("/f", &fi), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadExtent, testing::ValuesIn(ROWS), row_name);

// A hole reads as zeros without a device read, partly and in whole blocks;
// the block written after it reads back. The image is checked afterwards.
TEST(ReadExtentHole, HolesReadNothing) {
    std::string img = fixture::make_image([](const std::string &d) { fixture::write_pattern_file(d + "/g", 10, 1); },
                                          UFS2_32K);
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        const uint64_t bs = (uint64_t)m.sb()->fs_bsize;
        struct fuse_file_info fi {};
        fi.flags = O_RDWR;
        ASSERT_EQ(op_create("/h", S_IFREG | 0644, &fi), 0);
        const std::string tail(100, 't');
        const uint64_t at = 20 * bs;  // past the direct blocks: an indirect block, and holes before
        ASSERT_EQ(op_write("/h", tail.data(), tail.size(), (off_t)at, &fi), (int)tail.size());
        std::vector<char> got(4 * bs, 'x');
        for (uint64_t off : {uint64_t(4096), 3 * bs, 13 * bs}) {
            const uint64_t reads0 = ufs_buf_stats.reads[DATA];
            const uint64_t len = off % bs ? 4096 : 2 * bs;
            ASSERT_EQ(op_read("/h", got.data(), len, (off_t)off, &fi), (int)len) << off;
            EXPECT_EQ(ufs_buf_stats.reads[DATA], reads0) << off;
            for (uint64_t i = 0; i < len; i++)
                ASSERT_EQ(got[i], 0) << off + i;
        }
        ASSERT_EQ(op_read("/h", got.data(), 4 * bs, (off_t)(at - bs), &fi), (int)(bs + tail.size()));
        EXPECT_EQ(std::string(got.data() + bs, tail.size()), tail);
        for (uint64_t i = 0; i < bs; i++)
            ASSERT_EQ(got[i], 0) << i;
        EXPECT_EQ(op_release("/h", &fi), 0);
        m.unmount();
    }
    fixture::expect_fsck_clean(img);
}

}  // namespace
