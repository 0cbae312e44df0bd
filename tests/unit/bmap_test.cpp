// Block maps: the sector count and extent rules, and ufs_bmap over every
// level of the map, on files made by makefs and on trees built by hand in
// copies of an image (UFS1, UFS2, big-endian UFS2).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using fixture::read_bytes;
using fixture::write_bytes;

// A superblock with just the geometry the rules read.
fs geometry(int bsize, int fsize, int nindir, int maxsymlinklen = 120) {
    fs f{};
    f.fs_bsize = bsize;
    f.fs_fsize = fsize;
    f.fs_frag = bsize / fsize;
    f.fs_bshift = __builtin_ctz((unsigned)bsize);
    f.fs_fshift = __builtin_ctz((unsigned)fsize);
    f.fs_bmask = ~(bsize - 1);
    f.fs_fmask = ~(fsize - 1);
    f.fs_qbmask = bsize - 1;
    f.fs_qfmask = fsize - 1;
    f.fs_nindir = nindir;
    f.fs_maxsymlinklen = maxsymlinklen;
    f.fs_magic = FS_UFS2_MAGIC;
    return f;
}

TEST(Bmap, CalcNumBlocks) {
    const fs f32k = geometry(32768, 4096, 4096);
    const fs f16k = geometry(16384, 2048, 2048);
    const fs f4k = geometry(4096, 512, 512);
    const uint64_t B = 32768;
    const uint64_t n = 4096;
    struct Case {
        const fs *f;
        uint16_t mode;
        uint64_t size;
        uint64_t sectors;
    } cases[] = {
        {&f32k, S_IFLNK, 119, 0},                        // fast link
        {&f32k, S_IFLNK, 120, 8},                        // charged as a file
        {&f32k, S_IFREG, 0, 0},
        {&f32k, S_IFREG, 1, 8},                          // one 4096-byte fragment
        {&f32k, S_IFREG, 11 * B + 1, 11 * 64 + 8},       // 11 blocks and a fragment
        {&f32k, S_IFREG, 12 * B, 12 * 64},               // no pointer block yet
        {&f32k, S_IFREG, 13 * B, 896},                   // 13 blocks + single indirect
        {&f32k, S_IFREG, (12 + n) * B, (12 + n + 1) * 64},
        {&f32k, S_IFREG, (12 + n + 1) * B, (12 + n + 1 + 3) * 64},  // + double and one below it
        {&f16k, S_IFREG, 3000, 8},                       // two 2048-byte fragments
        {&f16k, S_IFDIR, 512, 4},
        // Into the triple range on small blocks: n = 512.
        {&f4k, S_IFREG, (12 + 512 + 512 * 512 + 1) * 4096ull,
         (12 + 512 + 512 * 512 + 1 + (512 + 2) + 2 + 1) * 8ull},
    };
    for (auto &c : cases) {
        struct inode in {};
        in.i_mode = c.mode | 0644;
        in.i_size = c.size;
        EXPECT_EQ(calc_num_blocks(c.f, &in), c.sectors) << "size " << c.size << " mode " << std::oct << c.mode;
    }
}

TEST(Bmap, InodeIoSize) {
    fs f = geometry(16384, 2048, 2048);
    const uint64_t B = 16384;
    struct Case {
        uint64_t current, recorded, offset;
        int write;
        int64_t expect;
    } cases[] = {
        // Write mode: the fragments from the start of the block to the position.
        {50000, 3000, 0, 1, 0},
        {50000, 3000, 100, 1, 2048},
        {50000, 3000, 5010, 1, 6144},
        {50000, 3000, 16384, 1, 16384},
        {50000, 3000, 16484, 1, 2048},
        // Read mode: the rest of the file in whole fragments, at most a block.
        {3000, 3000, 0, 0, 4096},
        {50000, 50000, 49152, 0, 2048},
        {50000, 50000, 16384, 0, 16384},
        {3000, 3000, 16384, 0, 0},  // past the end
        // A recorded size or an offset of 12 blocks or more: full blocks.
        {12 * B, 12 * B, 11 * B, 0, 16384},
        {3000, 3000, 12 * B, 1, 16384},
        {3000, 3000, (1ull << 32) + 100, 1, 16384},
        {(1ull << 33), 3000, (1ull << 33) - 100, 0, 16384},
    };
    for (auto &c : cases) {
        struct inode in {};
        in.i_fs = &f;
        in.i_size = c.current;
        in.i_din2.di_size = c.recorded;
        EXPECT_EQ(ufs_inode_io_size(&in, c.offset, c.write), c.expect)
            << "size " << c.current << "/" << c.recorded << " offset " << c.offset << " write " << c.write;
    }
}

TEST(Bmap, BlockSize) {
    fs f = geometry(16384, 2048, 2048);
    const uint64_t B = 16384;
    struct Case {
        uint64_t size, b;
        int64_t expect;
    } cases[] = {
        {3000, 0, 4096}, {16384, 0, 16384}, {16385, 0, 16384}, {16385, 1, 2048},
        {11 * B + 1, 11, 2048}, {12 * B + 1, 12, 16384}, {100, 3, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(ufs_blksize(&f, c.size, c.b), c.expect) << c.size << " " << c.b;
}

TEST(Bmap, AddrBlockSwap) {
    unsigned char b[24] = {0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xaa};
    addrblockswapen(reinterpret_cast<char *>(b), 17);  // the odd tail is left alone
    int64_t e[2];
    std::memcpy(e, b, 16);
    EXPECT_EQ(e[0], 256);
    EXPECT_EQ(e[1], 0x0102030405060708);
    EXPECT_EQ(b[16], 0xaa);
}

using fixture::Format;
const Format FORMATS[] = {
    {.name = "ufs1", .makefs_args = "-o version=1,bsize=4096,fsize=512"},
    {.name = "ufs2", .makefs_args = "-o version=2,bsize=4096,fsize=512"},
    {.name = "ufs2-be", .makefs_args = "-o version=2,bsize=4096,fsize=512 -B be", .be = true},
};

// A file reaching the double indirect range of every format above.
constexpr uint64_t BIG_BLOCKS = 12 + 1024 + 5;

std::string image(const Format &f) {
    return fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/big", BIG_BLOCKS * 4096 + 100, 7);
            fixture::write_pattern_file(d + "/f", 5000, 8);
        },
        std::string("-s 12m ") + f.makefs_args);
}

ufs_vnode *get(uufsd_t *u, const char *path) {
    ino_t ino;
    ufs_vnode *v = nullptr;
    EXPECT_EQ(do_readvnode(u, path, &ino, &v), 0) << path;
    return v;
}

// The blocks makefs mapped hold the file's bytes, through the direct,
// single and double indirect levels.
TEST(Bmap, FileMadeByMakefs) {
    for (const Format &f : FORMATS) {
        SCOPED_TRACE(f.name);
        std::string img = image(f);
        ASSERT_FALSE(img.empty());
        fixture::Mount m(img);
        uufsd_t *u = m.ufs();
        const uint64_t n = (uint64_t)m.sb()->fs_nindir;
        const uint64_t bs = (uint64_t)m.sb()->fs_bsize;
        ufs_vnode *v = get(u, "/big");
        ASSERT_NE(v, nullptr);
        for (uint64_t fbn : std::initializer_list<uint64_t>{0, 11, 12, 11 + n, 12 + n, BIG_BLOCKS}) {
            if (fbn > BIG_BLOCKS)
                continue;
            SCOPED_TRACE(fbn);
            ufs2_daddr_t p = -1;
            ASSERT_EQ(ufs_bmap(u, v, (blk_t)fbn, &p), 0);
            ASSERT_GT(p, 0);
            auto bytes = read_bytes(img, (uint64_t)p * (uint64_t)m.sb()->fs_fsize, 100);
            for (size_t i = 0; i < bytes.size(); i++)
                ASSERT_EQ(bytes[i], fixture::pattern_byte(fbn * bs + i, 7)) << "byte " << i;
        }
        ufs2_daddr_t p = -1;
        EXPECT_EQ(ufs_bmap(u, v, (blk_t)BIG_BLOCKS + 1, &p), 0);
        EXPECT_EQ(p, 0);
        EXPECT_EQ(vnode_put(v, 0), 0);
        EXPECT_EQ(vnode_table_holders(), 0);
    }
}

// Indirect blocks written by hand into free blocks at the end of a copy of
// the image; the file's in-core map points at them (nothing is written
// through the driver).
class HandTree {
  public:
    HandTree(const std::string &img, const fs *f, bool be, bool ufs1)
        : img_(img), f_(f), be_(be), ufs1_(ufs1) {}
    // The k-th block from the end of the filesystem (fragment address).
    ufs2_daddr_t block(int k) const { return (f_->fs_size / f_->fs_frag - 1 - k) * f_->fs_frag; }
    void set(ufs2_daddr_t blk, uint64_t idx, int64_t v) const {
        unsigned char b[8];
        const size_t w = ufs1_ ? 4 : 8;
        for (size_t i = 0; i < w; i++) {
            const size_t shift = 8 * (be_ ? w - 1 - i : i);
            b[i] = (unsigned char)((uint64_t)v >> shift);
        }
        write_raw(blk, idx, b, w);
    }
    void write_raw(ufs2_daddr_t blk, uint64_t idx, const void *bytes, size_t w) const {
        write_bytes(img_, (uint64_t)blk * (uint64_t)f_->fs_fsize + idx * w, bytes, w);
    }

  private:
    std::string img_;
    const fs *f_;
    bool be_, ufs1_;
};

TEST(Bmap, EveryLevelOnAHandBuiltTree) {
    for (const Format &fmt : FORMATS) {
        SCOPED_TRACE(fmt.name);
        std::string pristine = image(fmt);
        ASSERT_FALSE(pristine.empty());
        std::string img = fixture::copy_file(pristine);
        fs f;
        bool ufs1;
        {
            fixture::Mount m(img);
            f = *m.sb();
            ufs1 = m.ufs()->d_ufs == 1;
        }
        HandTree t(img, &f, fmt.be, ufs1);
        const uint64_t n = (uint64_t)f.fs_nindir;
        ASSERT_EQ(n, ufs1 ? 1024u : 512u);
        // The tree must stay clear of everything makefs placed.
        ASSERT_GT(t.block(12), (ufs2_daddr_t)(BIG_BLOCKS + 40) * f.fs_frag);
        const ufs2_daddr_t I1 = t.block(0), I2 = t.block(1), I3 = t.block(2), I4 = t.block(3);
        const ufs2_daddr_t T = t.block(4), T1 = t.block(5), T2 = t.block(6), T3 = t.block(7), T4 = t.block(8);
        t.set(I1, 0, 112);
        t.set(I1, n - 1, 113);
        const unsigned char odd8[8] = {0, 0, 0, 0, 0, 0, 1, 0};
        t.write_raw(I1, 5, odd8, ufs1 ? 4 : 8);
        t.set(I2, 0, I3);
        t.set(I3, 0, 114);
        t.set(I2, n - 1, I4);
        t.set(I4, n - 1, 115);
        t.set(T, 0, T1);
        t.set(T1, 0, T2);
        t.set(T2, 0, 116);
        t.set(T, 1, T3);
        t.set(T3, 0, T4);
        t.set(T4, 0, 117);
        t.set(T, 2, f.fs_size + 64);  // outside the filesystem: unreadable

        fixture::Mount m(img);
        uufsd_t *u = m.ufs();
        ufs_vnode *v = get(u, "/f");
        ASSERT_NE(v, nullptr);
        ufs2_dinode &d = v->inode.i_din2;
        d.di_db[11] = 111;
        d.di_ib[0] = I1;
        d.di_ib[1] = I2;
        d.di_ib[2] = T;

        // UFS1 reads the first four bytes 00 00 00 00 as its entry 5; the
        // eight bytes are 256 big-endian and 2^48 little-endian.
        const int64_t odd = ufs1 ? 0 : (fmt.be ? 256 : (int64_t)1 << 48);
        const uint64_t n2 = n * n, n3 = n2 * n;
        struct Case {
            uint64_t fbn;
            int status;
            int64_t addr;
        } cases[] = {
            {11, 0, 111},
            {12, 0, 112},
            {11 + n, 0, 113},
            {12 + 5, odd < f.fs_size ? 0 : -EIO, odd},  // past the filesystem: refused
            {12 + 6, 0, 0},                     // hole in the single block
            {12 + n, 0, 114},
            {12 + n + 1, 0, 0},                 // hole at the lowest level
            {12 + n + n, 0, 0},                 // hole at the upper level
            {11 + n + n2, 0, 115},              // last of the double range
            {12 + n + n2, 0, 116},              // first of the triple range
            {12 + n + n2 + 1, 0, 0},
            {12 + n + n2 + n, 0, 0},            // hole at the middle level
            {12 + n + 2 * n2, 0, 117},          // middle index taken mod n
            {12 + n + 3 * n2, -EIO, 0},           // unreadable indirect block
            {12 + n + 4 * n2, 0, 0},
            {12 + n + n2 + n3, 0, 0},           // past the triple range
            {0xFFFFFFFFull, 0, 0},
        };
        for (auto &c : cases) {
            ufs2_daddr_t p = -7;
            EXPECT_EQ(ufs_bmap(u, v, (blk_t)c.fbn, &p), c.status) << c.fbn;
            if (c.status == 0) {
                EXPECT_EQ(p, c.addr) << c.fbn;
            }
        }

        // No map at all above the direct blocks: holes, nothing read.
        d.di_ib[0] = d.di_ib[1] = d.di_ib[2] = 0;
        for (uint64_t fbn : std::initializer_list<uint64_t>{12, 12 + n, 12 + n + n2}) {
            ufs2_daddr_t p = -7;
            EXPECT_EQ(ufs_bmap(u, v, (blk_t)fbn, &p), 0);
            EXPECT_EQ(p, 0);
        }
        EXPECT_EQ(vnode_put(v, 0), 0);  // clean: the in-core map never reaches the disk
        EXPECT_EQ(vnode_table_holders(), 0);
    }
}

// Indirect blocks written through the driver hold 4-byte entries on UFS1,
// 8-byte ones on UFS2, in the filesystem's byte order.
TEST(Bmap, IndirectBlockFormat) {
    for (const Format &fmt : FORMATS) {
        SCOPED_TRACE(fmt.name);
        std::string img = image(fmt);
        ASSERT_FALSE(img.empty());
        {
            fixture::Mount m(img, false);
            uufsd_t *u = m.ufs();
            const fs *f = m.sb();
            const bool ufs1 = u->d_ufs == 1;
            HandTree t(img, f, fmt.be, ufs1);
            const ufs2_daddr_t blk = t.block(0);  // a free block
            std::vector<ufs2_daddr_t> e(ufs_indir_bufsize(f) / 8, 0);
            e[0] = 256;
            e[1] = 0x01020304;
            e.back() = 7;
            ASSERT_EQ(ufs_write_indirect(u, blk, e.data()), 0);

            const size_t w = ufs1 ? 4 : 8;
            auto raw = read_bytes(img, (uint64_t)blk * (uint64_t)f->fs_fsize, (size_t)f->fs_bsize);
            auto entry = [&](size_t i) {
                uint64_t v = 0;
                for (size_t k = 0; k < w; k++)
                    v |= (uint64_t)raw[i * w + k] << (8 * (fmt.be ? w - 1 - k : k));
                return v;
            };
            EXPECT_EQ(entry(0), 256u);
            EXPECT_EQ(entry(1), 0x01020304u);
            EXPECT_EQ(entry(e.size() - 1), 7u);
            EXPECT_EQ(e.size() * w, (size_t)f->fs_bsize);

            std::vector<ufs2_daddr_t> back(e.size(), -1);
            ASSERT_EQ(ufs_read_indirect(u, blk, back.data()), 0);
            EXPECT_EQ(back, e);
            // Damaged addresses are neither written nor read.
            EXPECT_EQ(ufs_write_indirect(u, f->fs_size, e.data()), -EIO);
            EXPECT_EQ(ufs_write_indirect(u, blk + 1, e.data()), -EIO);  // not block-aligned
            EXPECT_EQ(ufs_read_indirect(u, -f->fs_frag, back.data()), -EIO);
        }
        if (std::filesystem::exists(TARVIK_FSCK_BIN)) {
            std::string out;
            EXPECT_EQ(fixture::fsck(img, &out), 0) << out;
        }
    }
}

}  // namespace
