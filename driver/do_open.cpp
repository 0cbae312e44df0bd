// Opening a file by path for the handlers: the open-file object of a path
// (the file's flags and the caller's rights asked first), and its close,
// which gives the inode reference back.
#include <fcntl.h>

#include "tarvik.h"

namespace {

// The file's flags (and, where the driver decides, the caller's rights) are
// asked before the object exists, so that a refused open leaves nothing to
// write back at its release.
int open_common(uufsd_t *ufs, const char *path, int flags, bool check, ufs_file_t *ret) {
    debug_printf("enter");
    debug_printf("path = %s", path);

    VnodeRef vnode;
    if (int err = do_hold_path(ufs, path, &vnode, nullptr))
        return err;
    if (int err = check ? perm_check(vnode.inode(), perm_open_mask(flags)) : 0)
        return err;
    if (int err = do_check_open(vnode.inode(), flags))
        return err;
    int oflags = (flags & O_ACCMODE) ? UFS_FILE_WRITE : 0;
    if (flags & O_DSYNC)  // O_SYNC carries it too
        oflags |= UFS_FILE_SYNC;
    ufs_file_t file = nullptr;
    if (int err = ufs_file_open2(ufs, vnode->ino, vnode.get(), oflags, &file))
        return err;
    (void)vnode.release();  // now the object's
    *ret = file;
    debug_printf("leave");
    return 0;
}

}  // namespace

int do_open2(uufsd_t *ufs, const char *path, int flags, ufs_file_t *ret) {
    return open_common(ufs, path, flags, true, ret);
}

int do_open_created(uufsd_t *ufs, const char *path, int flags, ufs_file_t *ret) {
    return open_common(ufs, path, flags, false, ret);
}

ufs_file_t do_open(uufsd_t *ufs, const char *path, int flags) {
    ufs_file_t file = nullptr;
    return do_open2(ufs, path, flags, &file) == 0 ? file : nullptr;
}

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
