// access: answers permission queries for the calling user against an inode's
// mode bits.
#include <unistd.h>

#include "tarvik.h"

// Returns 0 when every right in `mask` is granted to the caller, else
// -EACCES. Only one class of bits is consulted: the owner's when the caller
// owns the file, else the group's when the caller belongs to its group
// (primary or supplementary), else the others'. The superuser
// may always read and write, and may execute when any execute bit is set.
int inode_access(struct inode *inode, int mask) {
    if (mask == 0)
        return 0;
    unsigned perms = inode->i_mode;
    uid_t uid = current_uid();

    if (uid == 0) {
        if ((mask & X_OK) && (perms & 0111) == 0)
            return -EACCES;
        return 0;
    }
    unsigned shift;
    if (uid == inode->i_uid)
        shift = 6;
    else if (current_in_group(inode->i_gid))
        shift = 3;
    else
        shift = 0;
    unsigned granted = (perms >> shift) & 07;
    unsigned wanted = (unsigned)mask & (R_OK | W_OK | X_OK);
    return (granted & wanted) == wanted ? 0 : -EACCES;
}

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
