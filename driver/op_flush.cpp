// flush: writes back the open-file object's buffer at every close of a
// descriptor.
#include "handlers.h"

// Returns 0, -ENOENT for a null handle, or the flush's own status (-EIO,
// -ENOSPC, -EROFS after the mount turned read-only, ...).
int op_flush(const char *path, struct fuse_file_info *fi) {
    ufs_file_t file = reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh);
    debug_printf("enter");
    debug_printf("path = %s (%p)", path_text(path), (void *)file);
    if (!file)
        return -ENOENT;
    if (int ret = ufs_file_flush(file))
        return ret;
    debug_printf("leave");
    return 0;
}
