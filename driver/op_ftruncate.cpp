// ftruncate: set a file's size through an open handle; the handle stays
// open and keeps its position.
#include "handlers.h"

// Returns 0 or a negated errno: -EBADF for a missing handle, -EINVAL for a
// negative length or an object that is not valid, -EPERM for an immutable
// or append-only file, -EFBIG, the truncation's
// or growth's status. A smaller size reaches the disk at once (truncation
// writes the inode); a larger one with the next inode write of the file.
int op_ftruncate(const char *path, off_t length, struct fuse_file_info *fi) {
    debug_printf("enter");
    debug_printf("path = %s", path_text(path));
    ufs_file_t file = fi ? reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh) : nullptr;
    if (!file)
        return -EBADF;
    if (length < 0)
        return -EINVAL;
    uint64_t size = 0;
    int ret = ufs_file_get_size(file, &size);
    if (ret != 0)
        return ret;
    struct inode *ip = vnode2inode(file->inode);
    // The kernel refuses ftruncate(2) on a descriptor not open for writing:
    // a read-only handle gets here only from open(2) with O_TRUNC, whose
    // write permission the open request does not show (the kernel strips
    // O_TRUNC from it). Where the driver decides, that is asked now.
    if (!(file->flags & UFS_FILE_WRITE))
        if (int pret = perm_check(ip, W_OK))
            return pret;
    if (int fret = do_check_truncate(ip))
        return fret;
    ufs_touch(ip, ((uint64_t)length != size) ? TOUCH_M | TOUCH_C : TOUCH_C);
    ret = ufs_file_set_size(file, (uint64_t)length);
    if (ret != 0) {
        debug_printf("ufs_file_set_size(file, %lld); failed", (long long)length);
        return ret;
    }
    debug_printf("leave");
    return 0;
}
