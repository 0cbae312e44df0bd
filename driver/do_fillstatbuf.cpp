// Turns an in-core inode into the struct stat the kernel sees: the attribute
// record shared by getattr, fgetattr and the listing code.
#include "tarvik.h"

// The inode number comes from the in-core inode; `ino` is not consulted.
// st_rdev is always 0: the device number a device node keeps in its block
// map is not reported. st_blksize is the fragment size, and times are whole
// seconds (the nanosecond parts stay 0).
void do_fillstatbuf(uufsd_t *ufs, ino_t ino, struct inode *inode, struct stat *st) {
    (void)ino;
    debug_printf("enter");
    std::memset(st, 0, sizeof *st);
    st->st_dev = (dev_t)(uintptr_t)ufs;
    st->st_ino = inode->i_number;
    st->st_mode = inode->i_mode;
    st->st_nlink = (nlink_t)(int64_t)inode->i_nlink;
    st->st_uid = inode->i_uid;
    st->st_gid = inode->i_gid;
    st->st_rdev = 0;
    st->st_size = (off_t)inode->i_size;
    st->st_blksize = ufs->d_fs.fs_fsize;
    st->st_blocks = (blkcnt_t)inode->i_blocks;
    st->st_atim.tv_sec = (time_t)inode->i_atime;
    st->st_mtim.tv_sec = (time_t)inode->i_mtime;
    st->st_ctim.tv_sec = (time_t)inode->i_ctime;
    debug_printf("leave");
}
