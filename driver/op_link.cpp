// link: a second name for an existing non-directory inode.
#include <sys/stat.h>

#include "tarvik.h"

int op_link(const char *source, const char *dest) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("source: %s, dest: %s", source, dest);

    int ret = do_check(source);
    if (ret) {
        debug_printf("do_check(%s); failed", source);
        return ret;
    }
    char *dname = nullptr;
    char *bname = nullptr;
    ret = do_check_split(dest, &dname, &bname);
    if (ret) {
        debug_printf("do_check(%s); failed", dest);
        return ret;
    }
    debug_printf("parent: %s, child: %s", dname, bname);

    ino_t d_ino = 0;
    ufs_vnode *vnode = nullptr;
    ret = do_readvnode(ufs, dname, &d_ino, &vnode);
    if (ret) {
        debug_printf("do_readvnode(%s, &d_ino, &inode); failed", dname);
        free_split(dname, bname);
        return ret;
    }
    const bool parent_is_dir = (vnode->inode.i_mode & S_IFMT) == S_IFDIR;
    (void)vnode_put(vnode, 0);
    if (!parent_is_dir) {
        free_split(dname, bname);
        return -ENOTDIR;
    }
    // The name must be new: a second record of it would make the directory
    // ambiguous.
    ino_t existing = 0;
    ret = ufs_lookup(ufs, d_ino, bname, (int)std::strlen(bname), &existing);
    if (ret != -ENOENT) {
        free_split(dname, bname);
        return ret == 0 ? -EEXIST : ret;
    }

    ino_t s_ino = 0;
    ret = do_readvnode(ufs, source, &s_ino, &vnode);
    if (ret) {
        debug_printf("do_readvnode(%s, &d_ino, &inode); failed", source);
        free_split(dname, bname);
        return ret;
    }
    // A directory has exactly one name besides its "." and its children's
    // "..": a second one would give it two parents.
    if ((vnode->inode.i_mode & S_IFMT) == S_IFDIR) {
        (void)vnode_put(vnode, 0);
        free_split(dname, bname);
        return -EPERM;
    }
    ret = ufs_link(ufs, d_ino, bname, vnode, vnode->inode.i_mode);
    if (ret) {
        debug_printf("ufs_link() failed");
        (void)vnode_put(vnode, 0);
        free_split(dname, bname);
        return ret;
    }
    // A new name changes the inode (its link count), not its data: only the
    // change time moves, so that tools comparing modification times (tar and
    // cp -a restoring hard links, make, backups) see the data as it was.
    vnode->inode.i_ctime = ufs_now(ufs);
    if (vnode_put(vnode, 1) != 0) {
        debug_printf("vnode_put(vnode,1); failed");
        free_split(dname, bname);
        return -EIO;
    }
    free_split(dname, bname);
    debug_printf("done");
    return 0;
}
