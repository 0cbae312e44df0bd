// Cylinder-group and inode access: group reads and writes in both byte
// orders, the cluster-count table, inode addressing and the one-block inode
// cache, and the metadata check-hashes.
#include <cerrno>
#include <cstdlib>

#include "libufs_util.h"

using namespace libufs_test;

namespace {

const char U1LE[] = "-s 4m -o version=1";
const char U1BE[] = "-B be -s 4m -o version=1";
const char U2LE[] = "-s 4m -o version=2";
const char U2BE[] = "-B be -s 4m -o version=2";
const char U2BE_2CG[] = "-B be -s 14m -o version=2,bsize=4096,fsize=512";
const char U2LE_2CG[] = "-s 14m -o version=2,bsize=4096,fsize=512";
const char U2LE_INODES[] = "-s 4m -o version=2,density=8192";  // several inode blocks

TEST(CheckHash, Crc32cTestVector) {
    EXPECT_EQ(ffs_calc_crc32c(0xFFFFFFFFu, "123456789", 9), 0x1CF96D7Cu);
    // Piecewise updates give the same value.
    uint32_t c = ffs_calc_crc32c(0xFFFFFFFFu, "1234", 4);
    EXPECT_EQ(ffs_calc_crc32c(c, "56789", 5), 0x1CF96D7Cu);
}

// cgread walks the groups from 0 and reports the end; each block is the
// group it claims to be, in host order on either byte order.
TEST(CylinderGroup, CgreadWalksEveryGroup) {
    for (const char *args : {U2LE_2CG, U2BE_2CG}) {
        SCOPED_TRACE(args);
        std::string img = image(args);
        ASSERT_FALSE(img.empty());
        Disk d;
        ASSERT_EQ(d.fillout(img), 0);
        ASSERT_EQ(d->d_fs.fs_ncg, 2);
        for (int c = 0; c < 2; c++) {
            ASSERT_EQ(cgread(d.get()), 1);
            EXPECT_EQ(d->d_ccg, c + 1);
            EXPECT_EQ(d->d_lcg, c);
            EXPECT_EQ(d->d_cg.cg_magic, CG_MAGIC);
            EXPECT_EQ(d->d_cg.cg_cgx, c);
            EXPECT_EQ(d->d_cg.cg_niblk, d->d_fs.fs_ipg);
        }
        EXPECT_EQ(cgread(d.get()), 0);
        EXPECT_EQ(d->d_ccg, 3);
        EXPECT_EQ(d->d_lcg, 1);
        EXPECT_EQ(cgread1(d.get(), 7), 0);
    }
}

// Reading and writing back every group of a big-endian filesystem leaves
// the image byte-for-byte as it was.
TEST(CylinderGroup, BigEndianRoundTripIsByteIdentical) {
    std::string img = image(U2BE_2CG);
    ASSERT_FALSE(img.empty());
    auto before = read_file(img);
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    for (int c = 0; c < d->d_fs.fs_ncg; c++) {
        ASSERT_EQ(cgread1(d.get(), c), 1);
        ASSERT_EQ(d->d_fs.fs_contigsumsize > 0, true);
        int32_t rotor = d->d_cg.cg_rotor;
        int32_t sum1 = cg_clustersum(&d->d_cg)[1];
        ASSERT_EQ(cgwrite1(d.get(), c), 0);
        // The buffer stays in host order after the write.
        EXPECT_EQ(d->d_cg.cg_magic, CG_MAGIC);
        EXPECT_EQ(d->d_cg.cg_rotor, rotor);
        EXPECT_EQ(cg_clustersum(&d->d_cg)[1], sum1);
    }
    EXPECT_TRUE(read_file(img) == before);
    EXPECT_EQ(cgwrite1(d.get(), d->d_fs.fs_ncg), -1);  // no such group: nothing written
    EXPECT_STREQ(d->d_error, "unable to write cylinder group");
    EXPECT_TRUE(read_file(img) == before);
    EXPECT_EQ(fixture::fsck(img), 0);
}

// Little- and big-endian images of the same tree hold the same groups once
// converted: header, cluster-count table and maps, every byte of fs_cgsize.
// UFS1 is compared from raw bytes (the search does not take big-endian UFS1).
TEST(ByteOrder, CylinderGroupsOfBothOrdersAgree) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        std::string le = image(version == 1 ? U1LE : U2LE);
        std::string be = image(version == 1 ? U1BE : U2BE);
        ASSERT_FALSE(le.empty() || be.empty());
        Disk d;
        ASSERT_EQ(d.fillout(le), 0);
        const fs &f = d->d_fs;
        ASSERT_GT(f.fs_contigsumsize, 0);
        int64_t at = fsbtodb(&f, cgtod(&f, 0)) * d->d_bsize;
        auto a = read_bytes(le, at, (size_t)f.fs_bsize);
        auto b = read_bytes(be, at, (size_t)f.fs_bsize);
        ASSERT_NE(a, b);
        cg_swap_in(&f, reinterpret_cast<cg *>(b.data()));
        auto *cgp = reinterpret_cast<cg *>(b.data());
        // Entry 0 of the cluster-count table is unused; makefs leaves it
        // unconverted in a big-endian image.
        size_t unused = (size_t)cgp->cg_clustersumoff;
        for (size_t i = 0; i < (size_t)f.fs_cgsize; i++) {
            if (i < unused || i >= unused + 4) {
                EXPECT_EQ(a[i], b[i]) << "byte " << i;
            }
        }
        EXPECT_GT(cg_clustersum(cgp)[1] + cg_clustersum(cgp)[f.fs_contigsumsize], 0);
        EXPECT_EQ(cgp->cg_magic, CG_MAGIC);
        cg_swap_out(&f, cgp);
        EXPECT_TRUE(b == read_bytes(be, at, (size_t)f.fs_bsize)) << "out is not the inverse of in";
    }
}

// The cluster-count table is converted with the header when it lies inside
// the group's fs_cgsize bytes, and not touched at all when the header places
// it elsewhere.
TEST(CylinderGroup, ClusterTableConvertedOnlyInBounds) {
    fs f{};
    f.fs_bsize = 4096;
    f.fs_cgsize = 2048;
    f.fs_contigsumsize = 7;  // 8 entries, 32 bytes
    struct Row {
        int32_t off;
        bool converted;
    } rows[] = {{200, true}, {2048 - 32, true}, {2048 - 31, false}, {2048, false},
                {100, false}, {-4, false}, {INT32_MAX, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.off);
        std::vector<uint8_t> block(8192);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = (uint8_t)(i * 7 + 3);
        auto *cgp = reinterpret_cast<cg *>(block.data());
        cgp->cg_clustersumoff = (int32_t)bswap32((uint32_t)row.off);
        cgp->cg_magic = (int32_t)bswap32(CG_MAGIC);
        auto orig = block;
        cg_swap_in(&f, cgp);
        EXPECT_EQ(cgp->cg_magic, CG_MAGIC);
        EXPECT_EQ(cgp->cg_clustersumoff, row.off);
        for (size_t i = sizeof(cg); i < block.size(); i++) {
            // Entry 0 is unused and overlaps the end of the free-fragment map.
            bool in_table = row.converted && i >= (size_t)row.off + 4 && i < (size_t)row.off + 32;
            size_t from = in_table ? (size_t)row.off + (i - row.off) / 4 * 4 + 3 - (i - row.off) % 4 : i;
            ASSERT_EQ(block[i], orig[from]) << "byte " << i;
        }
        cg_swap_out(&f, cgp);
        EXPECT_TRUE(block == orig);
    }
}

// The real FreeBSD image keeps cylinder-group hashes: stamping a copy of each
// group reproduces the stored hash, and a read and write of each group
// leaves the image unchanged.
TEST(CheckHash, RealCylinderGroupHashes) {
    std::string img = fixture::shared_image("freebsd-ufs2-ckhash.img.gz");
    if (img.empty())
        GTEST_SKIP() << "image absent";
    auto before = read_file(img);
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    ASSERT_TRUE(ufs_keeps_ckhash(&d->d_fs, CK_CYLGRP));
    EXPECT_FALSE(ufs_keeps_ckhash(&d->d_fs, CK_INODE));
    EXPECT_FALSE(ufs_keeps_ckhash(&d->d_fs, CK_SUPERBLOCK));
    for (int c = 0; c < d->d_fs.fs_ncg; c++) {
        SCOPED_TRACE(c);
        int64_t at = fsbtodb(&d->d_fs, cgtod(&d->d_fs, c)) * d->d_bsize;
        auto raw = read_bytes(img, at, (size_t)d->d_fs.fs_bsize);
        auto copy = raw;
        memset(copy.data() + CG_CKHASH_OFF, 0xEE, 4);
        ufs_cg_ckhash_stamp(d.get(), copy.data());
        EXPECT_TRUE(copy == raw);
        ASSERT_EQ(cgread1(d.get(), c), 1);
        ASSERT_EQ(cgwrite1(d.get(), c), 0);
    }
    EXPECT_TRUE(read_file(img) == before);
    // Without the 0x200 flag the hash is not kept, whatever fs_metackhash says.
    d->d_fs.fs_flags &= ~FS_METACKHASH;
    ASSERT_EQ(cgread1(d.get(), 1), 1);
    d->d_cg.cg_time += 1;
    ASSERT_EQ(cgwrite1(d.get(), 1), 0);
    int64_t at = fsbtodb(&d->d_fs, cgtod(&d->d_fs, 1)) * d->d_bsize;
    EXPECT_EQ(peek<uint32_t>(read_bytes(img, at, 140), CG_CKHASH_OFF),
              peek<uint32_t>(before, (size_t)at + CG_CKHASH_OFF));
    // Put the group back as it was.
    d->d_fs.fs_flags |= FS_METACKHASH;
    ASSERT_EQ(cgread1(d.get(), 1), 1);
    d->d_cg.cg_time -= 1;
    ASSERT_EQ(cgwrite1(d.get(), 1), 0);
    EXPECT_TRUE(read_file(img) == before);
    EXPECT_EQ(fixture::fsck(img), 0);
}

// The inode hash: in the filesystem's byte order, over the 256 bytes with
// the hash word zeroed, and only for an inode in use.
TEST(CheckHash, InodeStamp) {
    for (int be : {0, 1}) {
        SCOPED_TRACE(be);
        auto d = std::make_unique<uufsd>();
        d->d_is_BE = be;
        d->d_fs.fs_magic = FS_UFS2_MAGIC;
        d->d_fs.fs_flags = FS_METACKHASH;
        d->d_fs.fs_sparecon32[FS_METACKHASH_IDX] = CK_INODE;
        std::vector<uint8_t> ino(256);
        for (size_t i = 0; i < ino.size(); i++)
            ino[i] = (uint8_t)(i * 13 + 1);
        auto orig = ino;
        ufs_inode_ckhash_stamp(d.get(), ino.data());
        auto zeroed = orig;
        memset(zeroed.data() + DI_CKHASH_OFF, 0, 4);
        uint32_t want = ffs_calc_crc32c(0xFFFFFFFFu, zeroed.data(), 256);
        uint32_t got = peek<uint32_t>(ino, DI_CKHASH_OFF);
        EXPECT_EQ(be ? bswap32(got) : got, want);
        EXPECT_EQ(memcmp(ino.data(), orig.data(), DI_CKHASH_OFF), 0);
        // A free inode is left as it is.
        ino = orig;
        ino[0] = ino[1] = 0;
        auto free_ino = ino;
        ufs_inode_ckhash_stamp(d.get(), ino.data());
        EXPECT_TRUE(ino == free_ino);
        // UFS1 has no inode hash.
        d->d_fs.fs_magic = FS_UFS1_MAGIC;
        EXPECT_FALSE(ufs_keeps_ckhash(&d->d_fs, CK_INODE));
    }
}

// The addressing example: UFS2 with fs_ipg 32768, fs_fpg 94112, fs_iblkno 40,
// fs_inopb 64, fs_fragshift 3, fs_fsbtodb 2. Inode 70000 lies in group 2, in
// the block at fragment 188816 (device block 755264), which holds inodes
// 69952..70015, 12288 bytes into it. getino reads that block of a sparse
// file, once for any inode of the block, and again for the next block.
TEST(Inode, AddressingExampleAndOneBlockCache) {
    fs f{};
    f.fs_magic = FS_UFS2_MAGIC;
    f.fs_ipg = 32768;
    f.fs_fpg = 94112;
    f.fs_iblkno = 40;
    f.fs_inopb = 64;
    f.fs_frag = 8;
    f.fs_fragshift = 3;
    f.fs_fsbtodb = 2;
    f.fs_fsize = 2048;
    f.fs_bsize = 16384;
    f.fs_ncg = 3;
    EXPECT_EQ(ino_to_cg(&f, 70000), 2);
    EXPECT_EQ(ino_to_fsba(&f, 70000), 188816);
    EXPECT_EQ(fsbtodb(&f, ino_to_fsba(&f, 70000)), 755264);

    std::string path = fixture::scratch_dir("sparse") + "/dev";
    const int64_t block_at = 755264LL * 512;
    ufs2_dinode want{};
    want.di_mode = 0100644;
    want.di_nlink = 1;
    want.di_size = 70000;
    {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, block_at + 2 * 16384), 0);
        close(fd);
    }
    write_bytes(path, block_at + 12288, &want, sizeof want);
    ufs2_dinode next{};
    next.di_mode = 040755;
    next.di_size = 70016;
    write_bytes(path, block_at + 16384, &next, sizeof next);  // first inode of the next block

    Disk d;
    ASSERT_EQ(ufs_disk_fillout_blank(d.get(), path.c_str()), 0);
    d.open = true;
    d->d_fs = f;
    d->d_ufs = 2;
    d->d_bsize = 512;

    struct Step {
        ino_t ino;
        int reads;     // device reads this lookup costs
        int mode;
        uint64_t size;  // 0: not checked
    } steps[] = {
        {70000, 1, 0100000, 70000}, {69952, 0, 0, 0}, {70015, 0, 0, 0},
        {70016, 1, 040000, 70016},  {70000, 1, 0100000, 70000},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.ino);
        uint64_t reads = libufs_read_count;
        void *dino = nullptr;
        int mode = -1;
        ASSERT_EQ(getino(d.get(), &dino, s.ino, &mode), 0);
        EXPECT_EQ(libufs_read_count - reads, (uint64_t)s.reads);
        EXPECT_EQ(mode, s.mode);
        EXPECT_EQ((char *)dino - d->d_inoblock, (ptrdiff_t)((s.ino % 64) * 256));
        if (s.size) {
            EXPECT_EQ(static_cast<ufs2_dinode *>(dino)->di_size, s.size);
        }
        EXPECT_EQ(d->d_inomin, s.ino - s.ino % 64);
        EXPECT_EQ(d->d_inomax, s.ino - s.ino % 64 + 64);
    }
    void *dino = nullptr;
    EXPECT_EQ(getino(d.get(), &dino, 70000, nullptr), 0);  // mode may be null
    EXPECT_EQ(static_cast<ufs2_dinode *>(dino)->di_mode, 0100644);
}

// A failed read caches nothing: the next lookup of the same inode reads the
// device again (and succeeds once the block is there).
TEST(Inode, FailedReadCachesNothing) {
    std::string img = image(U2LE_INODES);
    ASSERT_FALSE(img.empty());
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    ASSERT_GT(d->d_fs.fs_ipg, 2 * d->d_fs.fs_inopb);
    const ino_t ino = (ino_t)d->d_fs.fs_inopb + 5;
    int64_t at = fsbtodb(&d->d_fs, ino_to_fsba(&d->d_fs, ino)) * d->d_bsize;
    auto tail = read_bytes(img, at, (size_t)((4 << 20) - at));
    void *dino = nullptr;
    ASSERT_EQ(getino(d.get(), &dino, ino, nullptr), 0);
    auto slot = std::vector<uint8_t>((uint8_t *)dino, (uint8_t *)dino + 256);

    ASSERT_EQ(getino(d.get(), &dino, ROOTINO, nullptr), 0);  // another block
    ASSERT_EQ(truncate(img.c_str(), at + 100), 0);
    uint64_t reads = libufs_read_count;
    EXPECT_EQ(getino(d.get(), &dino, ino, nullptr), -1);
    EXPECT_STREQ(d->d_error, "short read or read error from block device");
    EXPECT_EQ(d->d_inomin, 0u);
    EXPECT_EQ(d->d_inomax, 0u);
    EXPECT_EQ(getino(d.get(), &dino, ino, nullptr), -1);
    EXPECT_EQ(libufs_read_count - reads, 2u);

    write_bytes(img, at, tail.data(), tail.size());
    ASSERT_EQ(getino(d.get(), &dino, ino, nullptr), 0);
    EXPECT_EQ(libufs_read_count - reads, 3u);
    EXPECT_EQ(memcmp(dino, slot.data(), 256), 0);
    // Far beyond the filesystem: the address cannot even be formed.
    EXPECT_EQ(getino(d.get(), &dino, (ino_t)-1, nullptr), -1);
    EXPECT_EQ(d->d_inomax, 0u);
}

// A lookup on a handle whose format is unknown fails with its own text.
TEST(Inode, UnknownFormat) {
    std::string img = image(U2LE);
    ASSERT_FALSE(img.empty());
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    d->d_ufs = 3;
    void *dino = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getino(d.get(), &dino, ROOTINO, nullptr), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(d->d_error, "unknown UFS filesystem type");
    EXPECT_NE(log.find("libufs in getino: unknown UFS filesystem type"), std::string::npos) << log;
    // A superblock whose inodes do not fit its block is refused, not walked.
    d->d_ufs = 2;
    d->d_fs.fs_inopb = d->d_fs.fs_bsize / 256 + 1;
    EXPECT_EQ(getino(d.get(), &dino, ROOTINO, nullptr), -1);
}

// Byte ranges of an inode's times and their nanoseconds.
std::vector<std::pair<size_t, size_t>> time_fields(int version) {
    if (version == 1)
        return {{offsetof(ufs1_dinode, di_atime), offsetof(ufs1_dinode, di_ctimensec) + 4}};
    return {{offsetof(ufs2_dinode, di_atime), offsetof(ufs2_dinode, di_birthtime) + 8},
            {offsetof(ufs2_dinode, di_mtimensec), offsetof(ufs2_dinode, di_birthnsec) + 4}};
}

// Inode blocks of little- and big-endian images of the same tree agree once
// every inode is converted (UFS1 from raw bytes), and the conversions are
// their own inverse.
TEST(ByteOrder, InodesOfBothOrdersAgree) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        std::string le = image(version == 1 ? U1LE : U2LE);
        std::string be = image(version == 1 ? U1BE : U2BE);
        ASSERT_FALSE(le.empty() || be.empty());
        Disk d;
        ASSERT_EQ(d.fillout(le), 0);
        const fs &f = d->d_fs;
        int64_t at = fsbtodb(&f, ino_to_fsba(&f, 0)) * d->d_bsize;
        auto a = read_bytes(le, at, (size_t)f.fs_bsize);
        auto b = read_bytes(be, at, (size_t)f.fs_bsize);
        auto braw = b;
        size_t isize = version == 1 ? 128 : 256;
        for (int i = 0; i < f.fs_inopb; i++) {
            if (version == 1)
                ufs1inoswapen(reinterpret_cast<ufs1_dinode *>(b.data() + i * isize));
            else
                ufs2inoswapen(reinterpret_cast<ufs2_dinode *>(b.data() + i * isize));
        }
        int used = 0, fastlinks = 0;
        for (int i = 0; i < f.fs_inopb; i++) {
            SCOPED_TRACE(i);
            uint8_t *pa = a.data() + i * isize, *pb = b.data() + i * isize;
            uint16_t mode = peek<uint16_t>(a, i * isize);
            used += mode != 0;
            // di_gen is random per image.
            size_t gen = version == 1 ? offsetof(ufs1_dinode, di_gen) : offsetof(ufs2_dinode, di_gen);
            memset(pa + gen, 0, 4);
            memset(pb + gen, 0, 4);
            // makefs stamps files with -T but gives directories the times of
            // the tree, which each image makes afresh.
            for (auto [from, to] : time_fields(version))
                for (uint8_t *p : {pa, pb})
                    memset(p + from, 0, to - from);
            // A fast symbolic link keeps its target as bytes where the block
            // addresses would be; converted as addresses, the big-endian
            // one differs (the inode reader copies those bytes back).
            size_t db = version == 1 ? offsetof(ufs1_dinode, di_db) : offsetof(ufs2_dinode, di_db);
            size_t db_end = version == 1 ? offsetof(ufs1_dinode, di_flags) : offsetof(ufs2_dinode, di_spare);
            bool fastlink = (mode & 0xf000) == 0xa000;
            fastlinks += fastlink;
            for (size_t k = 0; k < isize; k++) {
                if (!fastlink || k < db || k >= db_end) {
                    EXPECT_EQ(pa[k], pb[k]) << "byte " << k;
                }
            }
        }
        EXPECT_GE(used, 8);  // root, the files, the directories, the link, the FIFO
        EXPECT_EQ(fastlinks, 1);
        for (int i = 0; i < f.fs_inopb; i++) {
            if (version == 1)
                ufs1inoswapen(reinterpret_cast<ufs1_dinode *>(b.data() + i * isize));
            else
                ufs2inoswapen(reinterpret_cast<ufs2_dinode *>(b.data() + i * isize));
        }
        for (int i = 0; i < f.fs_inopb; i++) {
            size_t gen = i * isize + (version == 1 ? offsetof(ufs1_dinode, di_gen) : offsetof(ufs2_dinode, di_gen));
            memset(braw.data() + gen, 0, 4);
        }
        for (int i = 0; i < f.fs_inopb; i++)
            for (auto [from, to] : time_fields(version))
                memset(braw.data() + i * isize + from, 0, to - from);
        EXPECT_TRUE(b == braw);
    }
}

// On a big-endian filesystem an inode changed through getino and written
// back the documented way changes only its own bytes on disk.
TEST(Inode, BigEndianWriteBackChangesOnlyThatInode) {
    std::string img = image(U2BE);
    ASSERT_FALSE(img.empty());
    auto before = read_file(img);
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    const ino_t ino = ROOTINO;
    void *dino = nullptr;
    int mode = 0;
    ASSERT_EQ(getino(d.get(), &dino, ino, &mode), 0);
    EXPECT_EQ(mode, 040000);
    auto *di = static_cast<ufs2_dinode *>(dino);
    EXPECT_EQ(di->di_nlink, 3);  // ., .. of itself and sub/..
    EXPECT_EQ(di->di_size, (uint64_t)DIRBLKSIZ);
    di->di_atime += 1000;
    int64_t blk = fsbtodb(&d->d_fs, ino_to_fsba(&d->d_fs, ino));
    inoblockswapen(d.get(), false);
    ASSERT_EQ(blkwrite(d.get(), blk, d->d_inoblock, (size_t)d->d_fs.fs_bsize), d->d_fs.fs_bsize);
    inoblockswapen(d.get(), true);
    EXPECT_EQ(di->di_nlink, 3);

    auto after = read_file(img);
    ASSERT_EQ(after.size(), before.size());
    size_t atime_at = (size_t)(blk * 512) + ino % d->d_fs.fs_inopb * 256 + offsetof(ufs2_dinode, di_atime);
    for (size_t i = 0; i < after.size(); i++) {
        if (i < atime_at || i >= atime_at + 8) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }
    }
    EXPECT_EQ((int64_t)bswap64(peek<uint64_t>(after, atime_at)),
              (int64_t)bswap64(peek<uint64_t>(before, atime_at)) + 1000);
    EXPECT_EQ(fixture::fsck(img), 0);
}

// UFS1 slots are 128 bytes apart and hold what the device holds there.
TEST(Inode, Ufs1SlotsAre128Bytes) {
    std::string img = image(U1LE);
    ASSERT_FALSE(img.empty());
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    for (ino_t ino : {(ino_t)2, (ino_t)3, (ino_t)7}) {
        void *dino = nullptr;
        ASSERT_EQ(getino(d.get(), &dino, ino, nullptr), 0);
        EXPECT_EQ((char *)dino - d->d_inoblock, (ptrdiff_t)(ino % d->d_fs.fs_inopb * 128));
        int64_t at = fsbtodb(&d->d_fs, ino_to_fsba(&d->d_fs, ino)) * d->d_bsize + (int64_t)(ino % d->d_fs.fs_inopb) * 128;
        auto raw = read_bytes(img, at, 128);
        EXPECT_EQ(memcmp(dino, raw.data(), 128), 0);
    }
}

// The inode view of a short symbolic link holds its target's bytes as they
// lie on the device, in each format (UFS1 little-endian, UFS2 either order). The same link claiming sectors
// is viewed as addresses (each word turned to host order); turned to the
// link's reading, its area holds the target's bytes again. A UFS1 sector
// count is widened as a count: all 32 bits set read as 2^32 - 1.
TEST(Inode, ViewOfAShortLinkInBothReadings) {
    const std::string target = "../small";
    for (const char *args : {U1LE, U2LE, U2BE}) {
        SCOPED_TRACE(args);
        std::string img = image(args);
        ASSERT_FALSE(img.empty());
        ino_t link = 0;
        int64_t slot_at = 0;
        bool ufs1 = false, be = false;
        {
            Disk d;
            ASSERT_EQ(d.fillout(img), 0);
            ufs1 = d->d_ufs == 1;
            be = d->d_is_BE;
            for (ino_t i = ROOTINO; i < (ino_t)d->d_fs.fs_ipg && link == 0; i++) {
                void *p = nullptr;
                int mode = 0;
                ASSERT_EQ(getino(d.get(), &p, i, &mode), 0);
                if ((mode & 0xf000) != 0xa000)
                    continue;
                link = i;
                ufs2_dinode v;
                ufs_dinode_load(&d->d_fs, d->d_ufs, p, &v);
                EXPECT_EQ(v.di_size, target.size());
                EXPECT_EQ(v.di_blocks, 0u);
                EXPECT_EQ(memcmp(reinterpret_cast<const char *>(&v) + offsetof(ufs2_dinode, di_db), target.data(),
                                 target.size()), 0);
            }
            ASSERT_NE(link, 0u);
            slot_at = fsbtodb(&d->d_fs, ino_to_fsba(&d->d_fs, link)) * 512 +
                      (int64_t)(link % (ino_t)d->d_fs.fs_inopb) * (ufs1 ? 128 : 256);
        }
        const int64_t blocks_at = slot_at + (int64_t)(ufs1 ? offsetof(ufs1_dinode, di_blocks)
                                                           : offsetof(ufs2_dinode, di_blocks));
        if (ufs1)
            poke<uint32_t>(img, blocks_at, be ? bswap32(0xffffffffu) : 0xffffffffu);
        else
            poke<uint64_t>(img, blocks_at, be ? bswap64(2) : 2);
        Disk d;
        ASSERT_EQ(d.fillout(img), 0);
        void *p = nullptr;
        ASSERT_EQ(getino(d.get(), &p, link, nullptr), 0);
        ufs2_dinode v;
        ufs_dinode_load(&d->d_fs, d->d_ufs, p, &v);
        EXPECT_EQ(v.di_blocks, ufs1 ? 0xffffffffu : 2u);
        EXPECT_FALSE(ufs_is_fast_symlink(&d->d_fs, v.di_mode, v.di_size, v.di_blocks));
        ufs2_dinode turned = v;
        ufs_dinode_ptr_area(d.get(), &turned, true);
        std::vector<uint8_t> want((NDADDR + NIADDR) * 8, 0);
        memcpy(want.data(), target.data(), target.size());
        EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t *>(&turned) + offsetof(ufs2_dinode, di_db), want.data(),
                         want.size()), 0);
        // And back: the addresses the slot was viewed as.
        ufs_dinode_ptr_area(d.get(), &turned, false);
        EXPECT_EQ(memcmp(turned.di_db, v.di_db, sizeof v.di_db), 0);
        EXPECT_EQ(memcmp(turned.di_ib, v.di_ib, sizeof v.di_ib), 0);
    }
}

}  // namespace
