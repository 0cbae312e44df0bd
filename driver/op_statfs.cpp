// The libfuse statfs handler: filesystem statistics from the in-memory
// superblock and its totals.
#include <sys/statvfs.h>

#include "tarvik.h"

int op_statfs(const char *path, struct statvfs *buf) {
    (void)path;
    debug_printf("enter");
    std::memset(buf, 0, sizeof *buf);
    uufsd_t *ufs = current_ufs();
    const fs *f = &ufs->d_fs;

    // Everything in fragments. The pending count is in device blocks; its
    // shift is arithmetic (the field is signed).
    int64_t bfree = (f->fs_cstotal.cs_nbfree << f->fs_fragshift) + f->fs_cstotal.cs_nffree +
                    (f->fs_pendingblocks >> f->fs_fsbtodb);
    // Damaged totals could make the sum negative; report no space then
    // rather than a huge unsigned count.
    if (bfree < 0)
        bfree = 0;
    int64_t reserve = ((int64_t)f->fs_minfree * f->fs_dsize) / 100;
    int64_t bavail = bfree - reserve;
    if (bavail < 0)
        bavail = 0;
    int64_t files = (int64_t)f->fs_ncg * f->fs_ipg - 2;
    int64_t ffree = f->fs_cstotal.cs_nifree + f->fs_pendinginodes;
    if (files < 0)
        files = 0;
    if (ffree < 0)
        ffree = 0;

    buf->f_bsize = (unsigned long)f->fs_bsize;
    buf->f_frsize = (unsigned long)f->fs_fsize;
    buf->f_blocks = (fsblkcnt_t)(f->fs_dsize < 0 ? 0 : f->fs_dsize);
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
