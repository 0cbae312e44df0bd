// access: answers permission queries for the calling user (inode_access,
// permission.cpp).
#include <unistd.h>

#include "handlers.h"

int op_access(const char *path, int mask) {
    uufsd_t *ufs = current_ufs();
    debug_printf("enter");
    debug_printf("path = %s, mask = 0%o", path, mask);

    // Decided before the path is looked at: nothing on a read-only mount is
    // writable, whether or not it exists.
    if ((mask & W_OK) && ufs->d_fs.fs_ronly) {
        debug_printf("FIXME: fuse calls access(W_OK) on read-only mount");
        return -EROFS;
    }
    int ret = do_check(path);
    if (ret != 0) {
        debug_printf("bad path argument: do_check(%s) failed", path);
        return ret;
    }
    ino_t ino = 0;
    ufs_vnode *vnode = nullptr;
    ret = do_readvnode(ufs, path, &ino, &vnode);
    if (ret != 0) {
        debug_printf("no such item: do_readvnode(%s) failed", path);
        return ret;
    }
    ret = inode_access(vnode2inode(vnode), mask);
    (void)vnode_put(vnode, 0);
    debug_printf("leave");
    return ret;
}
