// Helpers of the allocation tests: group blocks read through the allocators'
// own reader, the free-space and inode counters at their three levels, a
// stand-alone in-core inode to charge space to, and a handle whose writes
// fail while its reads work.
#pragma once

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "tarvik.h"

namespace alloc_test {

// A group block in host order, loaded with ufs_cg_load.
struct Group {
    std::vector<uint64_t> store;
    cg *cgp = nullptr;
    int rc = -1;
    Group(uufsd_t *ufs, int c) : store((size_t)ufs->d_fs.fs_bsize / 8 + 1, 0) {
        rc = ufs_cg_load(ufs, c, reinterpret_cast<char *>(store.data()));
        cgp = reinterpret_cast<cg *>(store.data());
    }
    uint8_t *freemap() { return cg_blksfree(cgp); }
    uint8_t *inosused() { return cg_inosused(cgp); }
    uint8_t *clusters() { return cg_clustersfree(cgp); }
    char *buf() { return reinterpret_cast<char *>(store.data()); }
};

inline bool bit(const uint8_t *map, int64_t i) { return (map[i / 8] >> (i % 8)) & 1; }
inline void set_bit(uint8_t *map, int64_t i) { map[i / 8] |= (uint8_t)(1u << (i % 8)); }
inline void clr_bit(uint8_t *map, int64_t i) { map[i / 8] &= (uint8_t) ~(1u << (i % 8)); }

// Counters of group c at the three levels: the group block on disk, the
// in-memory summary array and the superblock totals.
struct Counts {
    csum cg{};
    csum csp{};
    csum_total tot{};
    int32_t frsum[8] = {};
};
inline Counts counts(uufsd_t *ufs, int c) {
    Counts k;
    Group g(ufs, c);
    EXPECT_EQ(g.rc, 0) << "group " << c;
    k.cg = g.cgp->cg_cs;
    std::memcpy(k.frsum, g.cgp->cg_frsum, sizeof k.frsum);
    k.csp = ufs->d_fs.fs_csp[c];
    k.tot = ufs->d_fs.fs_cstotal;
    return k;
}

// The three levels moved by the same amounts (ndir, nbfree, nifree, nffree).
inline void expect_delta(const Counts &before, const Counts &after, int ndir, int nbfree, int nifree, int nffree,
                         const std::string &what) {
    EXPECT_EQ(after.cg.cs_ndir - before.cg.cs_ndir, ndir) << what << " (group block)";
    EXPECT_EQ(after.cg.cs_nbfree - before.cg.cs_nbfree, nbfree) << what << " (group block)";
    EXPECT_EQ(after.cg.cs_nifree - before.cg.cs_nifree, nifree) << what << " (group block)";
    EXPECT_EQ(after.cg.cs_nffree - before.cg.cs_nffree, nffree) << what << " (group block)";
    EXPECT_EQ(after.csp.cs_ndir - before.csp.cs_ndir, ndir) << what << " (summary array)";
    EXPECT_EQ(after.csp.cs_nbfree - before.csp.cs_nbfree, nbfree) << what << " (summary array)";
    EXPECT_EQ(after.csp.cs_nifree - before.csp.cs_nifree, nifree) << what << " (summary array)";
    EXPECT_EQ(after.csp.cs_nffree - before.csp.cs_nffree, nffree) << what << " (summary array)";
    EXPECT_EQ(after.tot.cs_ndir - before.tot.cs_ndir, ndir) << what << " (totals)";
    EXPECT_EQ(after.tot.cs_nbfree - before.tot.cs_nbfree, nbfree) << what << " (totals)";
    EXPECT_EQ(after.tot.cs_nifree - before.tot.cs_nifree, nifree) << what << " (totals)";
    EXPECT_EQ(after.tot.cs_nffree - before.tot.cs_nffree, nffree) << what << " (totals)";
}

// Every group's block agrees with the summary array, and the array with
// the totals.
inline void expect_levels_agree(uufsd_t *ufs, const std::string &what) {
    const fs *f = &ufs->d_fs;
    csum_total sum{};
    for (int c = 0; c < f->fs_ncg; c++) {
        Group g(ufs, c);
        ASSERT_EQ(g.rc, 0) << what;
        const csum &a = g.cgp->cg_cs, &b = f->fs_csp[c];
        EXPECT_TRUE(a.cs_ndir == b.cs_ndir && a.cs_nbfree == b.cs_nbfree && a.cs_nifree == b.cs_nifree &&
                    a.cs_nffree == b.cs_nffree)
            << what << ": group " << c;
        sum.cs_ndir += b.cs_ndir;
        sum.cs_nbfree += b.cs_nbfree;
        sum.cs_nifree += b.cs_nifree;
        sum.cs_nffree += b.cs_nffree;
    }
    EXPECT_EQ(sum.cs_ndir, f->fs_cstotal.cs_ndir) << what;
    EXPECT_EQ(sum.cs_nbfree, f->fs_cstotal.cs_nbfree) << what;
    EXPECT_EQ(sum.cs_nifree, f->fs_cstotal.cs_nifree) << what;
    EXPECT_EQ(sum.cs_nffree, f->fs_cstotal.cs_nffree) << what;
}

// A cached-inode holder outside the vnode table, to charge space to.
struct Owner {
    ufs_vnode v{};
    Owner(uufsd_t *ufs, ino_t ino) {
        v.inode.i_vnode = &v;
        v.inode.i_dev = ufs;
        v.inode.i_fs = &ufs->d_fs;
        v.inode.i_number = ino;
        v.ufsp = ufs;
        v.ino = ino;
    }
    struct inode *ip() { return &v.inode; }
};

// While alive, the handle's writes fail (its descriptor is read-only) and
// its reads still work; afterwards the descriptor is read-write again.
class FailingWrites {
  public:
    FailingWrites(uufsd_t *ufs, const std::string &image) : ufs_(ufs), image_(image) {
        saved_ = ufs->d_fd;
        ufs->d_fd = ::open(image.c_str(), O_RDONLY);
        EXPECT_GE(ufs->d_fd, 0);
        saved_mine_ = ufs->d_mine;
        ufs->d_mine |= MINE_WRITE;
    }
    ~FailingWrites() {
        ::close(ufs_->d_fd);
        ::close(saved_);
        ufs_->d_fd = ::open(image_.c_str(), O_RDWR);
        ufs_->d_mine = saved_mine_ | MINE_WRITE;
    }

  private:
    uufsd_t *ufs_;
    std::string image_;
    int saved_ = -1;
    int32_t saved_mine_ = 0;
};

inline std::vector<uint8_t> file_bytes(const std::string &path, int64_t off, size_t n) {
    std::vector<uint8_t> v(n);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
        EXPECT_EQ(pread(fd, v.data(), n, off), (ssize_t)n);
        ::close(fd);
    }
    return v;
}

inline void patch_file(const std::string &path, int64_t off, const void *data, size_t n) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, data, n, off), (ssize_t)n);
    ::close(fd);
}

inline void expect_fsck_clean(const std::string &image) {
    std::string out;
    EXPECT_EQ(fixture::fsck(image, &out), 0) << out;
}

}  // namespace alloc_test
