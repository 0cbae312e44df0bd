// utimens: sets the access and modification times of an inode, to the
// nanosecond.
#include "handlers.h"

int op_utimens(const char *path, const struct timespec tv[2]) {
    uufsd_t *ufs = current_ufs();
    debug_printf("enter");
    debug_printf("path = %s", path_text(path));

    // The kernel refuses time changes on a read-only mount before they reach
    // us; a caller that bypasses it must not make the inode write reach the
    // device either.
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    VnodeRef ref;
    if (int hret = do_hold_path(ufs, path, &ref, do_check_change))
        return hret;
    struct inode *inode = ref.inode();
    // The owner and the superuser set any times; anyone who may write the
    // file may set both to now (touch), as POSIX has it.
    uid_t uid = current_uid();
    if (uid != 0 && uid != inode->i_uid) {
        if (tv[0].tv_nsec != UTIME_NOW || tv[1].tv_nsec != UTIME_NOW)
            return -EPERM;
        if (int aret = inode_access(inode, W_OK))
            return aret;
    }
    // UTIME_NOW takes the current time, UTIME_OMIT leaves a time alone;
    // explicit times keep their nanoseconds. The change time moves.
    ufs_time_t *sec[2] = {&inode->i_atime, &inode->i_mtime};
    int32_t *nsec[2] = {&inode->i_atimensec, &inode->i_mtimensec};
    const int touch[2] = {TOUCH_A, TOUCH_M};
    for (int k = 0; k < 2; k++) {
        if (tv[k].tv_nsec == UTIME_OMIT)
            continue;
        if (tv[k].tv_nsec == UTIME_NOW) {
            ufs_touch(inode, touch[k]);
        } else {
            *sec[k] = (ufs_time_t)tv[k].tv_sec;
            *nsec[k] = (int32_t)ufs_nsec((int32_t)tv[k].tv_nsec);
        }
    }
    ufs_touch(inode, TOUCH_C);
    if (ref.reset(1) != 0) {
        debug_printf("vnode_put(vnode,1); failed");
        return -EIO;
    }
    debug_printf("leave");
    return 0;
}
