// fsync and fsyncdir: everything the driver still holds of the file (the
// open object's buffer, its inode) is written, then the superblock, and the
// device is synced, so that what the caller wrote survives a crash.
#include "handlers.h"

// Returns 0 (also on a mount that has written nothing, which holds nothing
// to write), or the first failing step's status. A mount that turned
// read-only after writing (marked damaged) writes nothing more: it syncs
// what it wrote before and reports that, or -EROFS when the file still
// holds changes that can no longer reach the disk.
int op_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
    uufsd_t *ufs = current_ufs();
    ufs_file_t file = fi ? reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh) : nullptr;
    if (ufs->d_fs.fs_ronly) {
        if (int ret = buf_sync(ufs, datasync))
            return ret;
        const int held = UFS_FILE_BUF_DIRTY | UFS_FILE_INODE_PENDING;
        if (file && file->magic == UFS_FILE_MAGIC && (file->flags & held))
            return -EROFS;
        return 0;
    }
    debug_printf("enter");
    debug_printf("path = %s (%p)", path_text(path), (void *)fi);
    if (file && file->magic == UFS_FILE_MAGIC) {
        // The inode is written even when the flush wrote it: a flush that
        // finds its block past the end writes nothing, and the size or
        // times a request changed must reach the disk all the same.
        if (int ret = ufs_file_flush(file))
            return ret;
    }
    // Every change reaches the device through a write that marks the
    // filesystem in use first: a mount that never wrote has nothing to make
    // durable, and stays untouched.
    if (!ufs->d_marked_unclean)
        return 0;
    if (file && file->magic == UFS_FILE_MAGIC) {
        if (int ret = ufs_write_inode(ufs, file->inode->ino, file->inode))
            return ret;
    }
    if (int ret = buf_write_super(ufs, 1))
        return ret;
    if (int ret = buf_sync(ufs, datasync))
        return ret;
    debug_printf("leave");
    return 0;
}
