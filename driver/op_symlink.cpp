// symlink: a target shorter than the superblock's in-inode limit lives in
// the inode's block-pointer area (fast link); a longer one in a run of its
// own (slow link). Either is in place before the link's name is written.
#include "handlers.h"

int op_symlink(const char *sourcename, const char *destname) {
    uufsd_t *ufs = current_ufs();
    debug_printf("enter");
    debug_printf("source: %s, dest: %s", sourcename, destname);
    int ret = do_create(ufs, destname, S_IFLNK | 0777, 0, sourcename);
    if (ret) {
        debug_printf("do_create(%s, S_IFLNK | 0777); failed", destname);
        return ret;
    }
    debug_printf("leave");
    return 0;
}
