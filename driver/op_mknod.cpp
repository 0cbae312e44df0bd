// mknod: a new inode of any non-directory type, without data (device nodes
// carry their device number in the inode).
#include "handlers.h"

int op_mknod(const char *path, mode_t mode, dev_t dev) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("enter");
    debug_printf("path = %s 0%o", path, (unsigned)mode);
    int ret = do_create(ufs, path, mode, dev, nullptr);
    debug_printf("leave");
    return ret;
}
