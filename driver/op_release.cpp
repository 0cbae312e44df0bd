// release and releasedir: close the open-file object behind a handle, which
// flushes its buffer and gives back its inode reference.
#include "handlers.h"

int op_release(const char *path, struct fuse_file_info *fi) {
    ufs_file_t file = reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh);
    debug_printf("enter");
    debug_printf("path = %s (%p)", path_text(path), (void *)file);
    int ret = do_release(file);
    if (ret != 0) {
        debug_printf("do_release() failed");
        return ret;
    }
    debug_printf("leave");
    return 0;
}
