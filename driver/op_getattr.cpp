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
    VnodeRef ref;
    if (int hret = do_hold_path(ufs, path, &ref, nullptr))
        return hret;
    debug_printf("Resolved %s to inode %d", path, (int)ref->ino);
    do_fillstatbuf(ufs, ref->ino, ref.inode(), st);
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

    VnodeRef ref;
    if (int hret = do_hold_path(ufs, path, &ref, nullptr))
        return hret;
    do_fillstatbuf(ufs, ref->ino, ref.inode(), st);
    debug_printf("leave");
    return 0;
}
