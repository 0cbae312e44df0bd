// symlink: a target shorter than the superblock's in-inode limit lives in
// the inode's block-pointer area (fast link); a longer one is written as the
// link's file data (slow link).
#include "tarvik.h"

int op_symlink(const char *sourcename, const char *destname) {
    uufsd_t *ufs = current_ufs();
    const size_t len = std::strlen(sourcename);
    debug_printf("enter");
    debug_printf("source: %s, dest: %s", sourcename, destname);

    if (len < max_symlinklen(&ufs->d_fs)) {
        int ret = do_create(ufs, destname, S_IFLNK | 0777, 0, sourcename);
        if (ret) {
            debug_printf("do_create(%s, S_IFLNK | 0777, FAST); failed", destname);
            return ret;
        }
        debug_printf("leave");
        return 0;
    }

    int ret = do_create(ufs, destname, S_IFLNK | 0777, 0, nullptr);
    if (ret) {
        debug_printf("do_create(%s, S_IFLNK | 0777); failed", destname);
        return ret;
    }
    ufs_file_t efile = do_open(ufs, destname, 1);
    if (!efile) {
        debug_printf("do_open(%s); failed", destname);
        // A link without its target is of no use to anybody: remove it.
        (void)op_unlink(destname);
        return -EIO;
    }
    ssize_t n = do_write(efile, sourcename, len, 0);
    if (n < 0 || (size_t)n != len) {
        debug_printf("do_write(efile, %s, %d, 0); failed", sourcename, (int)len + 1);
        (void)do_release(efile);
        (void)op_unlink(destname);
        // Running out of space is what the caller should hear about.
        return n == -ENOSPC ? -ENOSPC : -EIO;
    }
    ret = do_release(efile);
    if (ret) {
        debug_printf("do_release(efile); failed");
        (void)op_unlink(destname);
        return ret;
    }
    debug_printf("leave");
    return 0;
}
