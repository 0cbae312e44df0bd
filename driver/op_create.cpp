// create: open a file, making it first (empty, regular) when the path does
// not exist yet.
#include <sys/stat.h>

#include "handlers.h"

int op_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    uufsd_t *ufs = current_ufs();
    debug_printf("enter");
    debug_printf("path = %s, mode: 0%o", path, (unsigned)mode);
    // An existing file whose flags or rights refuse the access stays
    // refused: it is not "missing".
    ufs_file_t file = nullptr;
    if (int ret = do_open2(ufs, path, fi->flags, &file); ret == 0) {
        fi->fh = (uint64_t)(uintptr_t)file;
        debug_printf("leave");
        return 0;
    } else if (ret == -EPERM || ret == -EACCES) {
        return ret;
    }
    // create always makes a regular file, whatever type bits come along.
    mode = (mode & ~(mode_t)S_IFMT) | S_IFREG;
    int ret = do_create(ufs, path, mode, 0, nullptr);
    if (ret)
        return ret;
    if (do_open_created(ufs, path, fi->flags, &file) != 0) {
        debug_printf("do_open_created(%s); failed", path);
        return -EIO;
    }
    fi->fh = (uint64_t)(uintptr_t)file;
    debug_printf("leave");
    return 0;
}
