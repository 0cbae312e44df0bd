// The removal core of unlink, which rename uses too (a file renamed onto a
// name the driver hides loses its old name through it): the name of a
// non-directory removed, its count dropped, the inode given back (deleted
// when nobody holds it any more).
#include <sys/stat.h>

#include "tarvik.h"

// The FFS order: the name goes first, the count drops after (written with
// the final put, which deletes the file when nothing holds it any more).
int do_unlink(const char *path) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    PathForget forget(path);
    debug_printf("enter");
    debug_printf("path = %s", path);
    bool hidden = false;
    if (int ret = hidden_remove(path, &hidden); hidden)
        return ret;

    SplitPath sp;
    if (int ret = sp.split(path)) {
        debug_printf("do_check_split: failed");
        return ret;
    }
    debug_printf("parent: %s, child: %s", sp.dir, sp.base);

    ino_t p_ino = 0, r_ino = 0;
    VnodeRef parent, victim;
    if (int ret = do_hold_removal(ufs, sp.dir, path, &p_ino, &parent, &r_ino, &victim))
        return ret;
    if ((victim->inode.i_mode & S_IFMT) == S_IFDIR) {
        debug_printf("%s is a directory", path);
        return -EISDIR;
    }
    if (int ret = do_check_dir_remove(parent.inode()))
        return ret;
    if (int ret = do_check_unlink(victim.inode()))
        return ret;
    if (ufs_unlink(ufs, p_ino, sp.base, r_ino, 0) != 0) {
        debug_printf("ufs_unlink(ufs, %d, %s, %d, 0); failed", (int)p_ino, sp.base, (int)r_ino);
        return -EIO;
    }
    struct inode *rip = victim.inode();
    ufs_drop_link(rip);
    ufs_touch(parent.inode(), TOUCH_M | TOUCH_C);
    ufs_touch(rip, TOUCH_C);
    const int pret = parent.reset(1);
    const int rret = victim.reset(1);
    if (pret || rret) {
        debug_printf("vnode_put failed");
        return pret ? pret : rret;
    }
    debug_printf("leave");
    return 0;
}
