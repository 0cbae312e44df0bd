// The emptiness test of a directory, shared by rmdir and rename: empty means
// no live record other than "." and "..".
#include "tarvik.h"

int rmdir_proc(direct *dirent, int, char *, void *priv_data) {
    int *empty = static_cast<int *>(priv_data);
    if (dirent->d_ino == 0)
        return 0;
    debug_printf("enter");
    debug_printf("walking on: %.*s", (int)dirent->d_namlen, dirent->d_name);
    const bool dot = dirent->d_namlen == 1 && dirent->d_name[0] == '.';
    const bool dotdot = dirent->d_namlen == 2 && dirent->d_name[0] == '.' && dirent->d_name[1] == '.';
    if (dot || dotdot) {
        debug_printf("leave");
        return 0;
    }
    *empty = 0;
    debug_printf("leave (not empty)");
    return 0;
}

int do_check_empty_dir(uufsd_t *ufs, ino_t ino) {
    int empty = 1;
    if (ufs_dir_iterate(ufs, ino, rmdir_proc, &empty) != 0) {
        debug_printf("while iterating over directory");
        return -EIO;
    }
    if (!empty) {
        debug_printf("directory not empty");
        return -ENOTEMPTY;
    }
    return 0;
}
