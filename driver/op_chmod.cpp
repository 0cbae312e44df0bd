// chmod: sets the twelve permission bits of an inode; the file type stays.
#include "handlers.h"

int op_chmod(const char *path, mode_t mode) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("enter");
    debug_printf("path = %s 0%o", path_text(path), (unsigned)mode);

    int ret = do_check(path);
    if (ret != 0) {
        debug_printf("do_check(%s); failed", path);
        return ret;
    }
    VnodeRef ref;
    if (int hret = do_hold_path(ufs, path, &ref, do_check_change))
        return hret;
    struct inode *inode = ref.inode();
    // Only the owner and the superuser change permissions. Anyone else may
    // only drop the set-user-id and set-group-id bits: the kernel asks that
    // when such a file is written by someone who may write it.
    uid_t uid = current_uid();
    const unsigned old_bits = inode->i_mode & 07777, new_bits = mode & 07777;
    const bool only_drops_setid = (new_bits & ~old_bits) == 0 && ((old_bits ^ new_bits) & ~(unsigned)(S_ISUID | S_ISGID)) == 0;
    if (uid != 0 && uid != inode->i_uid && !only_drops_setid) {
        return -EPERM;
    }
    // Set-group-id is kept only by a member of the file's group (or root),
    // as on ext4; where the kernel decides it has dropped it already.
    mode_t bits = mode & 07777;
    if (uid != 0 && !current_in_group(inode->i_gid))
        bits &= ~(mode_t)S_ISGID;
    inode->i_mode = (uint16_t)(bits | (inode->i_mode & S_IFMT));
    ufs_touch(inode, TOUCH_C);
    if (ref.reset(1) != 0) {
        debug_printf("vnode_put(vnode,1); failed");
        return -EIO;
    }
    debug_printf("leave");
    return 0;
}
