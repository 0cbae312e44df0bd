// utimens: sets the access and modification times of an inode, in whole
// seconds.
#include "tarvik.h"

int op_utimens(const char *path, const struct timespec tv[2]) {
    uufsd_t *ufs = current_ufs();
    debug_printf("enter");
    debug_printf("path = %s", path_text(path));

    // The kernel refuses time changes on a read-only mount before they reach
    // us; a caller that bypasses it must not make the inode write reach the
    // device either.
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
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
    uid_t uid = current_uid();
    if (uid != 0 && uid != inode->i_uid) {
        return -EPERM;
    }
    // The operation table does not ask for UTIME_NOW / UTIME_OMIT, but should
    // libfuse hand them on anyway, honour them rather than store their
    // seconds field (0) as a time. Nanoseconds are otherwise dropped, and the
    // change time is not touched.
    ufs_time_t now = ufs_now(ufs);
    ufs_time_t *dst[2] = {&inode->i_atime, &inode->i_mtime};
    for (int k = 0; k < 2; k++) {
        if (tv[k].tv_nsec == UTIME_OMIT)
            continue;
        *dst[k] = tv[k].tv_nsec == UTIME_NOW ? now : (ufs_time_t)tv[k].tv_sec;
    }
    if (ref.reset(1) != 0) {
        debug_printf("vnode_put(vnode,1); failed");
        return -EIO;
    }
    debug_printf("leave");
    return 0;
}
