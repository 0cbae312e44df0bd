// fsync and fsyncdir: write the superblock back, primary copy and every
// cylinder group's copy. File data needs nothing here: every write request
// already ends with a flush.
#include "tarvik.h"

int op_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
    (void)datasync;
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("enter");
    debug_printf("path = %s (%p)", path, (void *)fi);
    if (int ret = buf_write_super(ufs, 1))
        return ret;
    debug_printf("leave");
    return 0;
}
