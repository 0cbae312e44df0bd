// unlink: remove the name of a non-directory. The inode is deleted when its
// last link and its last user are gone, which for a file nobody holds open
// is the release at the end of this call.
#include <sys/stat.h>

#include "tarvik.h"

int op_unlink(const char *path) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("enter");
    debug_printf("path = %s", path);

    char *dname = nullptr;
    char *bname = nullptr;
    int ret = do_check_split(path, &dname, &bname);
    if (ret) {
        debug_printf("do_check_split: failed");
        return ret;
    }
    debug_printf("parent: %s, child: %s", dname, bname);

    ino_t p_ino = 0;
    ufs_vnode *p_vnode = nullptr;
    ret = do_readvnode(ufs, dname, &p_ino, &p_vnode);
    if (ret) {
        debug_printf("do_readinode(%s, &p_ino, &p_inode); failed", dname);
        free_split(dname, bname);
        return ret;
    }
    ino_t r_ino = 0;
    ufs_vnode *r_vnode = nullptr;
    ret = do_readvnode(ufs, path, &r_ino, &r_vnode);
    if (ret) {
        debug_printf("do_readvnode(%s, &r_ino, &r_vnode); failed", path);
        (void)vnode_put(p_vnode, 0);
        free_split(dname, bname);
        return ret;
    }
    if ((r_vnode->inode.i_mode & S_IFMT) == S_IFDIR) {
        debug_printf("%s is a directory", path);
        (void)vnode_put(r_vnode, 0);
        (void)vnode_put(p_vnode, 0);
        free_split(dname, bname);
        return -EISDIR;
    }
    if (ufs_unlink(ufs, p_ino, bname, r_ino, 0) != 0) {
        debug_printf("ufs_unlink(ufs, %d, %s, %d, 0); failed", (int)p_ino, bname, (int)r_ino);
        (void)vnode_put(r_vnode, 0);
        (void)vnode_put(p_vnode, 0);
        free_split(dname, bname);
        return -EIO;
    }
    struct inode *rip = vnode2inode(r_vnode);
    if (rip->i_nlink > 0) {
        rip->i_nlink--;
        rip->i_effnlink--;
    }

    const time_t now = ufs_now(ufs);
    p_vnode->inode.i_mtime = now;
    p_vnode->inode.i_ctime = now;
    if (vnode_put(p_vnode, 1) != 0) {
        debug_printf("ufs_write_inode(ufs, p_ino, &p_inode); failed");
        (void)vnode_put(r_vnode, 1);
        free_split(dname, bname);
        return -EIO;
    }
    rip->i_ctime = ufs_now(ufs);
    if (vnode_put(r_vnode, 1) != 0) {
        debug_printf("vnode_put(r_vnode, 1); failed");
        free_split(dname, bname);
        return -EIO;
    }
    free_split(dname, bname);
    debug_printf("leave");
    return 0;
}
