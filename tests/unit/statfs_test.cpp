// statfs from the in-memory superblock: the free count in fragments, the
// reserve, the inode counts, on real images with totals set in memory.
#include <sys/statvfs.h>

#include "fixture.h"

namespace {

void tree(const std::string &dir) { fixture::write_pattern_file(dir + "/f", 3000, 1); }

struct Totals {
    int64_t nbfree, nffree, pendingblocks;
    int32_t minfree;
    uint64_t bfree, bavail;
};

TEST(Statfs, FreeSpaceAndReserve) {
    // 8 fragments per block, 512-byte device blocks per 1024-byte fragment.
    std::string img = fixture::make_image(tree, "-s 8m -o version=2,bsize=8192,fsize=1024");
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    fs *f = m.sb();
    ASSERT_EQ(f->fs_frag, 8);
    ASSERT_EQ(f->fs_fsbtodb, 1);
    const int64_t dsize = f->fs_dsize;
    ASSERT_GT(dsize, 1000);

    const Totals cases[] = {
        {10, 3, 0, 0, 83, 83},
        // Blocks being freed count (device blocks, two per fragment here).
        {10, 3, 16, 0, 91, 91},
        // Under the reserve: nothing available, the free count stays.
        {10, 3, 0, 8, 83, 0},
        {0, 0, 0, 8, 0, 0},
        // Just above and exactly at the reserve (the quotient truncates).
        {(8 * dsize / 100 + 8) / 8, 0, 0, 8, (uint64_t)((8 * dsize / 100 + 8) / 8 * 8),
         (uint64_t)((8 * dsize / 100 + 8) / 8 * 8 - 8 * dsize / 100)},
        {0, 8 * dsize / 100, 0, 8, (uint64_t)(8 * dsize / 100), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nbfree << " blocks, " << c.nffree << " fragments, " << c.pendingblocks
                                        << " pending, minfree " << c.minfree);
        f->fs_cstotal.cs_nbfree = c.nbfree;
        f->fs_cstotal.cs_nffree = c.nffree;
        f->fs_pendingblocks = c.pendingblocks;
        f->fs_minfree = c.minfree;
        struct statvfs st;
        std::memset(&st, 0xa5, sizeof st);
        ASSERT_EQ(op_statfs("/", &st), 0);
        EXPECT_EQ(st.f_bfree, c.bfree);
        EXPECT_EQ(st.f_bavail, c.bavail);
        EXPECT_EQ(st.f_blocks, (fsblkcnt_t)dsize);
    }
}

// Totals far outside the filesystem (a damaged superblock) are held to
// what it can hold instead of overflowing the sums.
TEST(Statfs, DamagedTotalsStayInsideTheFilesystem) {
    std::string img = fixture::make_image(tree, "-s 4m -o version=2,bsize=8192,fsize=1024");
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    fs *f = m.sb();
    f->fs_cstotal.cs_nbfree = INT64_MAX / 2;
    f->fs_cstotal.cs_nffree = INT64_MAX / 2;
    f->fs_pendingblocks = INT64_MAX;
    f->fs_cstotal.cs_nifree = INT64_MAX;
    f->fs_pendinginodes = INT32_MAX;
    f->fs_dsize = INT64_MAX;
    f->fs_minfree = INT32_MAX;
    struct statvfs st;
    ASSERT_EQ(op_statfs("/", &st), 0);
    EXPECT_EQ(st.f_bfree, (fsblkcnt_t)f->fs_size);
    EXPECT_EQ(st.f_blocks, (fsblkcnt_t)f->fs_size);
    EXPECT_EQ(st.f_bavail, 0u);  // a reserve of 100%
    EXPECT_EQ(st.f_ffree, st.f_files + INT32_MAX);
}

TEST(Statfs, SizesAndInodes) {
    struct Case {
        const char *args;
    } cases[] = {
        {"-s 24m -o version=1,bsize=4096,fsize=512"},
        {"-s 8m -o version=2,bsize=16384,fsize=2048 -B be"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string img = fixture::make_image(tree, c.args);
        ASSERT_FALSE(img.empty());
        fixture::Mount m(img);
        fs *f = m.sb();
        f->fs_pendinginodes = 3;
        struct statvfs st;
        std::memset(&st, 0xa5, sizeof st);
        ASSERT_EQ(op_statfs(nullptr, &st), 0);
        EXPECT_EQ(st.f_bsize, (unsigned long)f->fs_bsize);
        EXPECT_EQ(st.f_frsize, (unsigned long)f->fs_fsize);
        EXPECT_EQ(st.f_files, (fsfilcnt_t)((int64_t)f->fs_ncg * f->fs_ipg - 2));
        EXPECT_EQ(st.f_ffree, (fsfilcnt_t)(f->fs_cstotal.cs_nifree + 3));
        EXPECT_EQ(st.f_favail, st.f_ffree);
        EXPECT_EQ(st.f_fsid, 0u);
        EXPECT_EQ(st.f_flag, 0u);  // read-only mounts too
        EXPECT_EQ(st.f_namemax, 255u);
        // Inodes 0 and 1 are left out of the total; the root and the one
        // file are the two in use.
        EXPECT_EQ(st.f_files - (st.f_ffree - 3), 2u);
    }
}

}  // namespace
