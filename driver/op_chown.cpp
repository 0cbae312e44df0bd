// chown: changes the owner and group of an inode. Only the superuser gives a
// file away; an owner may only move its file into its own primary group.
#include "tarvik.h"

int op_chown(const char *path, uid_t uid, gid_t gid) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("enter");
    debug_printf("path = %s", path_text(path));

    ino_t ino = 0;
    ufs_vnode *vnode = nullptr;
    int ret = do_readvnode(ufs, path, &ino, &vnode);
    if (ret != 0) {
        debug_printf("do_readvnode(%s, &ino, &vnode); failed", path);
        return ret;
    }
    VnodeRef ref(vnode);
    struct inode *inode = ref.inode();
    if (int fret = do_check_change(inode))
        return fret;
    const uid_t no_uid = (uid_t)-1;
    const gid_t no_gid = (gid_t)-1;
    uid_t cuid = current_uid();
    gid_t cgid = current_gid();
    if (cuid != 0 &&
        ((uid != no_uid && uid != inode->i_uid) || cuid != inode->i_uid ||
         (gid != no_gid && gid != inode->i_gid && gid != cgid))) {
        return -EPERM;
    }
    // Each id is set on its own; -1 leaves it alone. The change time is not
    // touched here.
    if (uid != no_uid)
        inode->i_uid = uid;
    if (gid != no_gid)
        inode->i_gid = gid;
    if (ref.reset(1) != 0) {
        debug_printf("vnode_put(vnode,1); failed");
        return -EIO;
    }
    debug_printf("leave");
    return 0;
}
