// write: file data through the open-file object named by the handle, synced
// before the reply when the file was opened for synchronous writes.
#include "handlers.h"

int op_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    debug_printf("enter");
    debug_printf("path = %s", path_text(path));
    ufs_file_t efile = fi ? reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh) : nullptr;
    if (!efile)
        return -EBADF;
    ssize_t ret = do_write(efile, buf, size, offset);
    // Synchronous I/O: the request wrote its data and its inode already;
    // the device holds them before the write returns.
    if (ret > 0 && (efile->flags & UFS_FILE_SYNC)) {
        if (int sret = buf_sync(efile->fs, 0))
            return sret;
    }
    debug_printf("leave");
    return (int)ret;
}
