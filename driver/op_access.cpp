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
    VnodeRef ref;
    if (int hret = do_hold_path(ufs, path, &ref, nullptr))
        return hret;
    ret = inode_access(ref.inode(), mask);
    debug_printf("leave");
    return ret;
}
