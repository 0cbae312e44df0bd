// getattr and fgetattr: the attributes of a path, read from its cached inode.
#include "handlers.h"

int op_getattr(const char *path, struct stat *st) {
    uufsd_t *ufs = current_ufs();
    debug_printf("enter");
    debug_printf("path = %s", path_text(path));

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
    debug_printf("Resolved %s to inode %d", path, (int)ino);
    do_fillstatbuf(ufs, ino, vnode2inode(vnode), st);
    // A put without the dirty flag writes nothing and cannot fail.
    (void)vnode_put(vnode, 0);
    debug_printf("leave");
    return 0;
}

// The handle's own inode when there is one: an open file whose last name
// is gone has no path, and the handle's in-core inode is the current one.
int op_fgetattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    uufsd_t *ufs = current_ufs();
    debug_printf("enter");
    debug_printf("path = %s", path_text(path));
    ufs_file_t file = fi ? reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh) : nullptr;
    if (file && file->magic == UFS_FILE_MAGIC && file->inode) {
        do_fillstatbuf(ufs, file->inode->ino, vnode2inode(file->inode), st);
        return 0;
    }

    ino_t ino = 0;
    ufs_vnode *vnode = nullptr;
    int ret = do_readvnode(ufs, path, &ino, &vnode);
    if (ret != 0) {
        debug_printf("do_readvnode(%s, &ino, &vnode); failed", path);
        return ret;
    }
    do_fillstatbuf(ufs, ino, vnode2inode(vnode), st);
    (void)vnode_put(vnode, 0);
    debug_printf("leave");
    return 0;
}
