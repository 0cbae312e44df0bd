// chown: changes the owner and group of an inode. Only the superuser gives a
// file away; an owner may move its file into any group it belongs to.
#include "handlers.h"

int op_chown(const char *path, uid_t uid, gid_t gid) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("enter");
    debug_printf("path = %s", path_text(path));

    VnodeRef ref;
    if (int hret = do_hold_path(ufs, path, &ref, do_check_change))
        return hret;
    struct inode *inode = ref.inode();
    const uid_t no_uid = (uid_t)-1;
    const gid_t no_gid = (gid_t)-1;
    uid_t cuid = current_uid();
    if (cuid != 0 &&
        ((uid != no_uid && uid != inode->i_uid) || cuid != inode->i_uid ||
         (gid != no_gid && gid != inode->i_gid && !current_in_group(gid)))) {
        return -EPERM;
    }
    // Each id is set on its own; -1 leaves it alone. A file given to another
    // owner or group by anyone but the superuser loses its set-user-id and
    // set-group-id bits, as on the BSDs and Linux.
    const bool changes = (uid != no_uid && uid != inode->i_uid) || (gid != no_gid && gid != inode->i_gid);
    if (uid != no_uid)
        inode->i_uid = uid;
    if (gid != no_gid)
        inode->i_gid = gid;
    if (changes && cuid != 0 && (inode->i_mode & S_IFMT) == S_IFREG)
        inode->i_mode &= (uint16_t)~(S_ISUID | S_ISGID);
    ufs_touch(inode, TOUCH_C);
    if (ref.reset(1) != 0) {
        debug_printf("vnode_put(vnode,1); failed");
        return -EIO;
    }
    debug_printf("leave");
    return 0;
}
