// chmod: sets the twelve permission bits of an inode; the file type stays.
#include "tarvik.h"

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
    ino_t ino = 0;
    ufs_vnode *vnode = nullptr;
    ret = do_readvnode(ufs, path, &ino, &vnode);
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
    inode->i_mode = (uint16_t)((mode & 07777) | (inode->i_mode & S_IFMT));
    inode->i_ctime = ufs_now(ufs);
    if (ref.reset(1) != 0) {
        debug_printf("vnode_put(vnode,1); failed");
        return -EIO;
    }
    debug_printf("leave");
    return 0;
}
