// truncate: set a file's size by path, through a temporary open-file
// object whose close writes the inode back.
#include <fcntl.h>

#include "handlers.h"

// Returns 0 or a negated errno: do_check's result for a bad path, -EPERM
// for an immutable or append-only file (refused before anything is
// opened for writing), -ENOENT when the file cannot be opened for writing
// (also on a read-only mount), -EINVAL for a negative length, -EFBIG, the
// truncation's or growth's status, or that of closing the temporary
// object (its inode write).
int op_truncate(const char *path, off_t length) {
    debug_printf("enter");
    debug_printf("path = %s", path);
    int ret = do_check(path);
    if (ret != 0) {
        debug_printf("do_check(%s); failed", path);
        return ret;
    }
    if (length < 0)
        return -EINVAL;
    // O_TRUNC: the open asks the flags whether the size may change.
    ufs_file_t file = nullptr;
    ret = do_open2(current_ufs(), path, O_WRONLY | O_TRUNC, &file);
    if (ret == -EPERM || ret == -EACCES)
        return ret;
    if (ret != 0) {
        debug_printf("do_open(%s); failed", path);
        return -ENOENT;
    }
    struct inode *ip = vnode2inode(file->inode);
    // The change time moves with every size change, and the modification
    // time when the size is really different.
    ufs_touch(ip, ((uint64_t)length != ip->i_size) ? TOUCH_M | TOUCH_C : TOUCH_C);
    ret = ufs_file_set_size(file, (uint64_t)length);
    if (ret != 0) {
        const ino_t ino = ip->i_number;  // the release may free the holder
        ufs_undo_status(current_ufs(), ino, "writing back a file after a failed truncation", do_release(file));
        debug_printf("ufs_file_set_size(file, %lld); failed", (long long)length);
        return ret;
    }
    ret = do_release(file);
    if (ret != 0) {
        debug_printf("do_release(file); failed");
        return ret;
    }
    debug_printf("leave");
    return 0;
}
