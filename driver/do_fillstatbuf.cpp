// Turns an in-core inode into the struct stat the kernel sees: the attribute
// record shared by getattr, fgetattr and the listing code.
#include <sys/sysmacros.h>

#include "tarvik.h"

uint32_t ufs_dev_encode(dev_t dev) {
    const uint32_t maj = major(dev), min = minor(dev);
    return (min & 0xff) | ((maj & 0xfff) << 8) | ((min & ~0xffu) << 12);
}

dev_t ufs_dev_decode(uint64_t raw) {
    const uint32_t r = (uint32_t)raw;
    return makedev((r >> 8) & 0xfff, (r & 0xff) | ((r >> 12) & 0xfff00));
}

// The inode number comes from the in-core inode; `ino` is not consulted.
// A device node reports the number its block map keeps. st_blksize is the
// fragment size; times carry their nanoseconds (a value out of range reads
// as 0).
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
    const uint16_t type = inode->i_mode & S_IFMT;
    st->st_rdev = (type == S_IFCHR || type == S_IFBLK) ? ufs_dev_decode((uint64_t)inode->i_din2.di_db[0]) : 0;
    st->st_size = (off_t)inode->i_size;
    st->st_blksize = ufs->d_fs.fs_fsize;
    st->st_blocks = (blkcnt_t)inode->i_blocks;
    st->st_atim.tv_sec = (time_t)inode->i_atime;
    st->st_mtim.tv_sec = (time_t)inode->i_mtime;
    st->st_ctim.tv_sec = (time_t)inode->i_ctime;
    st->st_atim.tv_nsec = ufs_nsec(inode->i_atimensec);
    st->st_mtim.tv_nsec = ufs_nsec(inode->i_mtimensec);
    st->st_ctim.tv_nsec = ufs_nsec(inode->i_ctimensec);
    debug_printf("leave");
}
