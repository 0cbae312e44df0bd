// open and opendir: resolve a path and hand libfuse an open-file object as
// the file handle.
#include <fcntl.h>

#include "tarvik.h"

namespace {

// The file's flags (and, where the driver decides, the caller's rights) are
// asked before the object exists, so that a refused open leaves nothing to
// write back at its release.
int open_common(uufsd_t *ufs, const char *path, int flags, bool check, ufs_file_t *ret) {
    debug_printf("enter");
    debug_printf("path = %s", path);

    ino_t ino = 0;
    ufs_vnode *v = nullptr;
    if (int err = do_readvnode(ufs, path, &ino, &v)) {
        debug_printf("do_readvnode(%s, &ino, &vnode); failed", path);
        return err;
    }
    VnodeRef vnode(v);
    if (int err = check ? perm_check(vnode.inode(), perm_open_mask(flags)) : 0)
        return err;
    if (int err = do_check_open(vnode.inode(), flags))
        return err;
    int oflags = (flags & O_ACCMODE) ? UFS_FILE_WRITE : 0;
    if (flags & O_DSYNC)  // O_SYNC carries it too
        oflags |= UFS_FILE_SYNC;
    ufs_file_t file = nullptr;
    if (int err = ufs_file_open2(ufs, ino, vnode.get(), oflags, &file))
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

// -EPERM when the file's flags refuse the access, -EACCES when the caller's
// rights do (and a directory on the path cannot be searched); every other
// failure is reported as -ENOENT, whatever its cause.
int op_open(const char *path, struct fuse_file_info *fi) {
    ufs_file_t file = nullptr;
    int ret = do_open2(current_ufs(), path, fi->flags, &file);
    if (ret == -EPERM || ret == -EACCES)
        return ret;
    if (ret != 0) {
        debug_printf("do_open(%s); failed", path);
        return -ENOENT;
    }
    fi->fh = (uint64_t)(uintptr_t)file;
    return 0;
}
