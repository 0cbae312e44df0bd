// The libfuse statfs handler: filesystem statistics from the in-memory
// superblock and its totals.
#include <algorithm>
#include <sys/statvfs.h>

#include "handlers.h"

int op_statfs(const char *path, struct statvfs *buf) {
    (void)path;
    debug_printf("enter");
    std::memset(buf, 0, sizeof *buf);
    uufsd_t *ufs = current_ufs();
    const fs *f = &ufs->d_fs;

    // Everything in fragments. The pending count is in device blocks; its
    // shift is arithmetic (the field is signed). Damaged totals can lie far
    // outside the filesystem: each count is held to what the filesystem can
    // hold (fs_size fragments, under 2^62 once the geometry check has
    // passed), so that the sums below cannot overflow; a sound superblock is
    // never clamped.
    const int64_t nfrags = f->fs_size;
    const int64_t pending = std::clamp<int64_t>(f->fs_pendingblocks >> f->fs_fsbtodb, 0, nfrags);
    const int64_t bfree = std::min<int64_t>(ufs_free_frags(f) + pending, nfrags);
    const int64_t dsize = std::clamp<int64_t>(f->fs_dsize, 0, nfrags);
    const int64_t reserve = ufs_reserved_frags(f);
    int64_t bavail = bfree - reserve;
    if (bavail < 0)
        bavail = 0;
    int64_t files = (int64_t)f->fs_ncg * f->fs_ipg - 2;
    if (files < 0)
        files = 0;
    int64_t ffree = std::clamp<int64_t>(f->fs_cstotal.cs_nifree, 0, files) + f->fs_pendinginodes;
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
