// release and releasedir: close the open-file object behind a handle, which
// flushes its buffer and gives back its inode reference.
#include "tarvik.h"

// Close callback for objects whose inode reference belongs to the caller:
// the reference is given back dirty when bit 1 of `flags` (opened for
// writing) is set. Returns the put's status.
int release_callback(ufs_vnode *vnode, int flags) {
    return vnode_put(vnode, flags & 1);
}

// Returns 0, -ENOENT for a null handle, or the status of the final flush or
// of giving the inode back (its write, or the deletion of an unlinked
// file); the object is gone all the same.
int do_release(ufs_file_t file) {
    debug_printf("path = (%p)", (void *)file);
    if (!file)
        return -ENOENT;
    return ufs_file_close2(file, release_callback);
}

int op_release(const char *path, struct fuse_file_info *fi) {
    ufs_file_t file = reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh);
    debug_printf("enter");
    debug_printf("path = %s (%p)", path_text(path), (void *)file);
    int ret = do_release(file);
    if (ret != 0) {
        debug_printf("do_release() failed");
        return ret;
    }
    debug_printf("leave");
    return 0;
}
