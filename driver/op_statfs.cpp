// The libfuse statfs handler: filesystem statistics from the in-memory
// superblock and its totals.
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

#include "tarvik.h"

namespace {

int64_t statfs_saturate(bool overflow, int64_t v, bool negative) {
    if (!overflow)
        return v;
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}
int64_t statfs_add(int64_t a, int64_t b) {
    int64_t r;
    const bool overflow = __builtin_add_overflow(a, b, &r);
    return statfs_saturate(overflow, r, a < 0);
}
int64_t statfs_mul(int64_t a, int64_t b) {
    int64_t r;
    const bool overflow = __builtin_mul_overflow(a, b, &r);
    return statfs_saturate(overflow, r, (a < 0) != (b < 0));
}

}  // namespace

int op_statfs(const char *path, struct statvfs *buf) {
    (void)path;
    debug_printf("enter");
    std::memset(buf, 0, sizeof *buf);
    uufsd_t *ufs = current_ufs();
    const fs *f = &ufs->d_fs;

    // Everything in fragments. The totals come from the device: damaged ones
    // may be negative or huge, so every step saturates instead of
    // overflowing, and a negative result reports no space rather than a
    // huge unsigned count. The pending count is in device blocks.
    const int64_t dsize = f->fs_dsize < 0 ? 0 : f->fs_dsize;
    int64_t bfree = statfs_add(statfs_add(statfs_mul(f->fs_cstotal.cs_nbfree, f->fs_frag), f->fs_cstotal.cs_nffree),
                               f->fs_pendingblocks >> f->fs_fsbtodb);
    if (bfree < 0)
        bfree = 0;
    const int32_t minfree = std::clamp<int32_t>(f->fs_minfree, 0, 100);
    const int64_t reserve = statfs_mul(dsize / 100, minfree) + (dsize % 100) * minfree / 100;
    int64_t bavail = bfree - reserve;
    if (bavail < 0)
        bavail = 0;
    int64_t files = statfs_mul(f->fs_ncg, f->fs_ipg) - 2;
    int64_t ffree = statfs_add(f->fs_cstotal.cs_nifree, f->fs_pendinginodes);
    if (files < 0)
        files = 0;
    if (ffree < 0)
        ffree = 0;

    buf->f_bsize = (unsigned long)f->fs_bsize;
    buf->f_frsize = (unsigned long)f->fs_fsize;
    buf->f_blocks = (fsblkcnt_t)dsize;
    buf->f_bfree = (fsblkcnt_t)bfree;
    buf->f_bavail = (fsblkcnt_t)bavail;
    buf->f_files = (fsfilcnt_t)files;
    buf->f_ffree = (fsfilcnt_t)ffree;
    buf->f_favail = (fsfilcnt_t)ffree;
    buf->f_fsid = 0;
    buf->f_flag = 0;
    buf->f_namemax = 255;
    debug_printf("leave");
    return 0;
}
