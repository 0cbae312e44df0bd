// rmdir: remove the name of an empty directory; the directory itself is
// deleted when its last user lets go, normally within this call.
#include <sys/stat.h>

#include "handlers.h"

namespace {

// Whether the directory may go: a directory, not the root, neither it nor
// its parent's entries protected by their flags, empty.
int rmdir_check(uufsd_t *ufs, const char *path, ino_t ino, const struct inode *ip, const struct inode *pip) {
    if ((ip->i_mode & S_IFMT) != S_IFDIR) {
        debug_printf("%s is not a directory", path);
        return -ENOTDIR;
    }
    if (ino == ROOTINO) {
        debug_printf("root dir cannot be removed");
        return -EIO;
    }
    if (int ret = do_check_dir_remove(pip))
        return ret;
    if (int ret = do_check_unlink(ip))
        return ret;
    return do_check_empty_dir(ufs, ino);
}

}  // namespace

// The FFS order: the name goes; then the directory's ".." leaves the disk
// before the parent's count drops for it. Held by nobody else, the
// directory is deleted first (its emptied inode written); held open
// elsewhere, its data is released now and the inode goes at its last
// release.
int op_rmdir(const char *path) {
    uufsd_t *ufs = current_ufs();
    // The kernel refuses this on a read-only mount already; a direct caller
    // must not make the releases below write.
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    PathForget forget(path);
    debug_printf("enter");
    debug_printf("path = %s", path);

    SplitPath sp;
    if (int ret = sp.split(path)) {
        debug_printf("do_check_split: failed");
        return ret;
    }
    debug_printf("parent: %s, child: %s", sp.dir, sp.base);
    // "." names the directory itself and ".." its parent: removing either
    // record would cut the tree.
    if (std::strcmp(sp.base, ".") == 0 || std::strcmp(sp.base, "..") == 0)
        return sp.base[1] == '\0' ? -EINVAL : -ENOTEMPTY;

    ino_t p_ino = 0, r_ino = 0;
    VnodeRef parent, dir;
    if (int ret = do_hold_removal(ufs, sp.dir, path, &p_ino, &parent, &r_ino, &dir))
        return ret;
    struct inode *rip = dir.inode();
    if (int ret = rmdir_check(ufs, path, r_ino, rip, parent.inode()))
        return ret;
    if (ufs_unlink(ufs, p_ino, sp.base, r_ino, 0) != 0) {
        debug_printf("while unlinking ino %d", (int)r_ino);
        return -EIO;
    }
    rip->i_flag |= IN_LINKS_OURS;
    rip->i_nlink = 0;
    ufs_touch(rip, TOUCH_M | TOUCH_C);
    ufs_touch(parent.inode(), TOUCH_M | TOUCH_C);
    int rret = dir->count == 1 ? dir.reset(1) : ufs_truncate(ufs, dir.get(), 0);
    if (rret == 0 && parent->inode.i_nlink > 1)
        parent->inode.i_nlink--;
    const int pret = parent.reset(1);
    if (dir) {
        const int r = dir.reset(1);
        rret = rret ? rret : r;
    }
    debug_printf("leave");
    return rret ? rret : pret;
}
