// rmdir: remove the name of an empty directory; the directory itself is
// deleted when its last user lets go, normally at the end of this call.
#include <sys/stat.h>

#include "tarvik.h"

int op_rmdir(const char *path) {
    uufsd_t *ufs = current_ufs();
    // The kernel refuses this on a read-only mount already; a direct caller
    // must not make the releases below write.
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
    // "." names the directory itself and ".." its parent: removing either
    // record would cut the tree.
    if (std::strcmp(bname, ".") == 0 || std::strcmp(bname, "..") == 0) {
        ret = bname[1] == '\0' ? -EINVAL : -ENOTEMPTY;
        free_split(dname, bname);
        return ret;
    }

    ino_t p_ino = 0;
    ufs_vnode *p_vnode = nullptr;
    ret = do_readvnode(ufs, dname, &p_ino, &p_vnode);
    if (ret) {
        debug_printf("do_readvnode(%s, &p_ino, &p_inode); failed", dname);
        free_split(dname, bname);
        return ret;
    }
    ino_t r_ino = 0;
    ufs_vnode *r_vnode = nullptr;
    ret = do_readvnode(ufs, path, &r_ino, &r_vnode);
    if (ret) {
        debug_printf("do_readvnode(%s, &r_ino, &r_inode); failed", path);
        (void)vnode_put(p_vnode, 0);
        free_split(dname, bname);
        return ret;
    }

    int dirty = 0;
    struct inode *rip = vnode2inode(r_vnode);
    if ((rip->i_mode & S_IFMT) != S_IFDIR) {
        debug_printf("%s is not a directory", path);
        ret = -ENOTDIR;
    } else if (r_ino == ROOTINO) {
        debug_printf("root dir cannot be removed");
        ret = -EIO;
    } else if ((ret = do_check_empty_dir(ufs, r_ino)) != 0) {
        debug_printf("do_check_empty_dir filed");
    } else if (ufs_unlink(ufs, p_ino, bname, r_ino, 0) != 0) {
        debug_printf("while unlinking ino %d", (int)r_ino);
        ret = -EIO;
    } else {
        const time_t now = ufs_now(ufs);
        rip->i_nlink = 0;
        rip->i_effnlink = 0;
        rip->i_mtime = now;
        rip->i_ctime = now;
        dirty = 1;
    }
    // The FFS order: the directory's ".." is gone from the disk before the
    // parent's count drops for it. Held by nobody else, the directory is
    // deleted first (its emptied inode written); held open elsewhere, its
    // data is released now and the inode goes at its last release.
    int rret = 0;
    if (dirty && r_vnode->count == 1) {
        rret = vnode_put(r_vnode, 1);
        r_vnode = nullptr;
    } else if (dirty) {
        rret = ufs_truncate(ufs, r_vnode, 0);
    }
    if (dirty && rret == 0 && p_vnode->inode.i_nlink > 1) {
        p_vnode->inode.i_nlink--;
        p_vnode->inode.i_effnlink--;
    }
    int pret = vnode_put(p_vnode, dirty);
    if (r_vnode) {
        int r = vnode_put(r_vnode, dirty);
        rret = rret ? rret : r;
    }
    if (ret == 0 && (pret != 0 || rret != 0))
        ret = -EIO;
    free_split(dname, bname);
    debug_printf("leave");
    return ret;
}
