// open and opendir: resolve a path and hand libfuse an open-file object as
// the file handle.
#include <fcntl.h>

#include "tarvik.h"

// Returns the new object, or null when the path does not resolve, writing
// was asked on a read-only mount, or memory ran out. The object owns the
// inode reference taken here; on failure it is given back.
ufs_file_t do_open(uufsd_t *ufs, const char *path, int flags) {
    debug_printf("enter");
    debug_printf("path = %s", path);

    ino_t ino = 0;
    ufs_vnode *vnode = nullptr;
    if (do_readvnode(ufs, path, &ino, &vnode) != 0) {
        debug_printf("do_readvnode(%s, &ino, &vnode); failed", path);
        return nullptr;
    }
    ufs_file_t file = nullptr;
    int oflags = (flags & O_ACCMODE) ? UFS_FILE_WRITE : 0;
    if (flags & O_DSYNC)  // O_SYNC carries it too
        oflags |= UFS_FILE_SYNC;
    if (ufs_file_open2(ufs, ino, vnode, oflags, &file) != 0) {
        (void)vnode_put(vnode, 0);
        return nullptr;
    }
    debug_printf("leave");
    return file;
}

// Every failure is reported as -ENOENT, whatever its cause.
int op_open(const char *path, struct fuse_file_info *fi) {
    ufs_file_t file = do_open(current_ufs(), path, fi->flags);
    if (!file) {
        debug_printf("do_open(%s); failed", path);
        return -ENOENT;
    }
    fi->fh = (uint64_t)(uintptr_t)file;
    return 0;
}
