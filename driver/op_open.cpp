// open and opendir: resolve a path and hand libfuse an open-file object as
// the file handle.
#include "handlers.h"

// -EPERM when the file's flags refuse the access, -EACCES when the caller's
// rights do (and a directory on the path cannot be searched); every other
// failure is reported as -ENOENT, whatever its cause.
int op_open(const char *path, struct fuse_file_info *fi) {
    ufs_file_t file = nullptr;
    int ret = do_open2(current_ufs(), path, fi->flags, &file);
    if (ret == -EPERM || ret == -EACCES)
        return ret;
    if (ret != 0) {
        debug_printf("do_open(%s); failed", path);
        return -ENOENT;
    }
    fi->fh = (uint64_t)(uintptr_t)file;
    return 0;
}
