// What one write request costs the device, counted by the buffer layer: a
// 1 MiB write writes its data blocks once each, every group block it
// changes once, the indirect block that names its blocks once and the
// inode once, in that order; and the staged blocks of a batch are what
// reads see until they reach the device. Each image is checked clean
// afterwards.
#include <fcntl.h>
#include <set>

#include "fixture.h"

namespace {

struct Kinds {
    uint64_t writes[BUF_NKINDS];
    uint64_t bytes[BUF_NKINDS];
};

Kinds counters() {
    Kinds k{};
    for (int i = 0; i < BUF_NKINDS; i++) {
        k.writes[i] = ufs_buf_stats.writes[i];
        k.bytes[i] = ufs_buf_stats.written_bytes[i];
    }
    return k;
}

uint64_t writes_of(const Kinds &a, const Kinds &b, BufKind kind) { return b.writes[(int)kind] - a.writes[(int)kind]; }

uint64_t all_writes(const Kinds &a, const Kinds &b) {
    uint64_t n = 0;
    for (int i = 0; i < BUF_NKINDS; i++)
        n += b.writes[i] - a.writes[i];
    return n;
}

constexpr size_t MIB = 1 << 20;

struct Case {
    const char *name;
    const char *makefs_args;
    uint64_t offset;  // where the 1 MiB goes in /f
    bool fresh;       // into space the file does not have yet
};

// The empty file, 1 MiB from 0 (direct and single indirect blocks); the
// same appended after a first MiB; and a rewrite of the first MiB, which
// allocates nothing.
const Case CASES[] = {
    {"ufs1_new", "-s 16m -o version=1,bsize=16384,fsize=2048", 0, true},
    {"ufs1_append", "-s 16m -o version=1,bsize=16384,fsize=2048", MIB, true},
    {"ufs1_rewrite", "-s 16m -o version=1,bsize=16384,fsize=2048", 0, false},
    {"ufs2_new", "-s 16m -o version=2,bsize=32768,fsize=4096", 0, true},
    {"ufs2be_append", "-s 16m -B be -o version=2,bsize=32768,fsize=4096", MIB, true},
    {"ufs2_rewrite_8k", "-s 16m -o version=2,bsize=8192,fsize=1024", 0, false},
};

class WriteBatch : public testing::TestWithParam<Case> {};

std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }

std::vector<char> pattern(size_t n, uint64_t off, unsigned seed) {
    std::vector<char> d(n);
    for (size_t i = 0; i < n; i++)
        d[i] = (char)fixture::pattern_byte(off + i, seed);
    return d;
}

TEST_P(WriteBatch, OneMegabyteWritesEachChangedMetadataBlockOnce) {
    const Case &c = GetParam();
    std::string img = fixture::make_image([](const std::string &d) { fixture::write_pattern_file(d + "/g", 10, 1); },
                                          c.makefs_args);
    ASSERT_FALSE(img.empty());
    const std::vector<char> data = pattern(MIB, c.offset, 3);
    {
        fixture::Mount m(img, false);
        uufsd_t *ufs = m.ufs();
        const fs *f = m.sb();
        const uint64_t bs = (uint64_t)f->fs_bsize;
        struct fuse_file_info fi {};
        fi.flags = O_RDWR;
        ASSERT_EQ(op_create("/f", S_IFREG | 0644, &fi), 0);
        // What the file holds before the request (and the mount's first
        // write, the in-use mark, out of the way).
        const uint64_t before_size = c.fresh ? c.offset : MIB;
        if (before_size > 0) {
            const std::vector<char> first = pattern(before_size, 0, 3);
            ASSERT_EQ(op_write("/f", first.data(), first.size(), 0, &fi), (int)first.size());
        }

        const Kinds a = counters();
        ASSERT_EQ(op_write("/f", data.data(), MIB, (off_t)c.offset, &fi), (int)MIB);
        const Kinds b = counters();

        // The blocks the request filled, and the groups and indirect
        // blocks that now hold or name them.
        ino_t ino = 0;
        ufs_vnode *v = nullptr;
        ASSERT_EQ(do_readvnode(ufs, "/f", &ino, &v), 0);
        VnodeRef ref(v);
        std::set<int64_t> groups;
        const uint64_t first_blk = c.offset / bs, nblk = MIB / bs;
        for (uint64_t fbn = first_blk; fbn < first_blk + nblk; fbn++) {
            ufs2_daddr_t p = 0;
            ASSERT_EQ(ufs_bmap(ufs, v, (blk_t)fbn, &p), 0);
            ASSERT_GT(p, 0) << fbn;
            groups.insert(p / f->fs_fpg);
        }
        const ufs2_daddr_t ind = vnode2inode(v)->i_din2.di_ib[0];
        const bool names_indirect = first_blk + nblk > NDADDR;
        const bool new_indirect = c.fresh && first_blk <= NDADDR && names_indirect;
        if (new_indirect)
            groups.insert(ind / f->fs_fpg);

        EXPECT_EQ(writes_of(a, b, BufKind::DATA), nblk);
        EXPECT_EQ(b.bytes[(int)BufKind::DATA] - a.bytes[(int)BufKind::DATA], MIB);
        EXPECT_EQ(writes_of(a, b, BufKind::INODE), 1u);
        if (c.fresh) {
            EXPECT_EQ(writes_of(a, b, BufKind::GROUP), groups.size());
            EXPECT_EQ(writes_of(a, b, BufKind::INDIRECT), names_indirect ? 1u : 0u);
            EXPECT_EQ(all_writes(a, b), nblk + groups.size() + (names_indirect ? 1 : 0) + 1);
        } else {
            EXPECT_EQ(writes_of(a, b, BufKind::GROUP), 0u);
            EXPECT_EQ(writes_of(a, b, BufKind::INDIRECT), 0u);
            EXPECT_EQ(all_writes(a, b), nblk + 1);
        }
        EXPECT_EQ(ref.reset(0), 0);
        ASSERT_EQ(op_release("/f", &fi), 0);
        // Nothing is left staged once the request returned.
        EXPECT_EQ(buf_batch_flush(ufs), 0);
        EXPECT_EQ(all_writes(b, counters()), 0u);
        m.unmount();
    }
    fixture::expect_fsck_clean(img);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteBatch, testing::ValuesIn(CASES), case_name);

// Inside a batch a staged block is what a read returns, the device keeps
// its old bytes until the batch ends, and another metadata write sends the
// staged blocks first, lowest rank first.
TEST(WriteBatchStaging, StagedBlocksAreReadBackAndLeaveInRankOrder) {
    std::string img = fixture::make_image([](const std::string &d) { fixture::write_pattern_file(d + "/g", 10, 1); },
                                          "-s 8m -o version=2,bsize=8192,fsize=1024");
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        uufsd_t *ufs = m.ufs();
        const fs *f = m.sb();
        const size_t bs = (size_t)f->fs_bsize;
        // Two free blocks at the end of the filesystem: writing them
        // changes nothing the checker looks at.
        const ufs2_daddr_t hi = f->fs_size - f->fs_frag - (f->fs_size % f->fs_frag);
        const ufs2_daddr_t lo = hi - f->fs_frag;
        std::vector<char> old_lo(bs), old_hi(bs), got(bs);
        ASSERT_EQ(bread(ufs, fsbtodb(f, lo), old_lo.data(), bs), (ssize_t)bs);
        ASSERT_EQ(bread(ufs, fsbtodb(f, hi), old_hi.data(), bs), (ssize_t)bs);
        std::vector<char> a(bs, 'a'), b(bs, 'b');

        struct Order {
            std::vector<ufs2_daddr_t> frags;
            static ssize_t before(void *self, const uufsd *u, int write, ufs2_daddr_t blk, const void *, size_t) {
                if (write)
                    static_cast<Order *>(self)->frags.push_back(blk >> u->d_fs.fs_fsbtodb);
                return UFS_IO_PASS;
            }
        } order;
        ufs_io_tap tap{Order::before, &order};

        // The mount's first write (the in-use mark) out of the way.
        ASSERT_EQ(buf_write(ufs, BufKind::DATA, hi - 2 * f->fs_frag, b.data(), bs), 0);
        buf_batch_begin(ufs);
        // The higher rank is staged first and at the lower address.
        ASSERT_EQ(buf_stage(ufs, BufKind::INDIRECT, lo, b.data(), bs, 2), 0);
        ASSERT_EQ(buf_stage(ufs, BufKind::INDIRECT, hi, a.data(), bs, 1), 0);
        ASSERT_EQ(buf_read(ufs, BufKind::INDIRECT, hi, got.data(), bs), 0);
        EXPECT_EQ(got, a);
        std::vector<char> dev(bs);
        ASSERT_EQ(bread(ufs, fsbtodb(f, hi), dev.data(), bs), (ssize_t)bs);
        EXPECT_EQ(dev, old_hi) << "a staged block reached the device before its batch ended";
        // File data passes the staged blocks; other metadata does not.
        libufs_io_tap = &tap;
        ASSERT_EQ(buf_write(ufs, BufKind::DATA, hi - 2 * f->fs_frag, a.data(), bs), 0);
        EXPECT_EQ(order.frags.size(), 1u);
        std::vector<char> sb_like(bs, 0);
        ASSERT_EQ(buf_write(ufs, BufKind::DIRECTORY, hi - 3 * f->fs_frag, sb_like.data(), bs), 0);
        libufs_io_tap = nullptr;
        EXPECT_EQ(buf_batch_end(ufs), 0);
        ASSERT_EQ(order.frags.size(), 4u);
        EXPECT_EQ(order.frags[1], hi);  // rank 1
        EXPECT_EQ(order.frags[2], lo);  // rank 2
        EXPECT_EQ(order.frags[3], hi - 3 * f->fs_frag);
        ASSERT_EQ(bread(ufs, fsbtodb(f, lo), dev.data(), bs), (ssize_t)bs);
        EXPECT_EQ(dev, b);
        m.unmount();
    }
    fixture::expect_fsck_clean(img);
}

}  // namespace
