// link: a second name for an existing non-directory inode.
#include <sys/stat.h>

#include "handlers.h"

namespace {

// The directory that is to hold the new name: a directory that is not
// immutable, without that name yet. Its reference is not kept.
int link_target_dir(uufsd_t *ufs, const SplitPath &sp, ino_t *d_ino) {
    VnodeRef dir;
    if (int ret = do_hold_path(ufs, sp.dir, &dir, nullptr))
        return ret;
    *d_ino = dir->ino;
    if ((dir->inode.i_mode & S_IFMT) != S_IFDIR)
        return -ENOTDIR;
    if (int ret = do_check_dir_add(dir.inode()))
        return ret;
    // The name must be new: a second record of it would make the directory
    // ambiguous.
    ino_t existing = 0;
    int ret = ufs_lookup(ufs, *d_ino, sp.base, (int)std::strlen(sp.base), &existing);
    if (ret != -ENOENT)
        return ret == 0 ? -EEXIST : ret;
    return 0;
}

// Where the driver decides: whether the caller may add the name to the
// directory, asked after the source's own rule (link_target_dir has let go
// of the directory by then).
int link_may_add(uufsd_t *ufs, ino_t d_ino) {
    if (!perm_driver_decides())
        return 0;
    ufs_vnode *v = vnode_get(ufs, d_ino);
    if (!v)
        return -EIO;
    VnodeRef dir(v);
    return perm_may_create(dir.inode());
}

}  // namespace

// ufs_link writes the raised count before the new name (the FFS order).
int op_link(const char *source, const char *dest) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("source: %s, dest: %s", source, dest);

    if (int ret = do_check(source)) {
        debug_printf("do_check(%s); failed", source);
        return ret;
    }
    SplitPath sp;
    if (int ret = sp.split(dest)) {
        debug_printf("do_check(%s); failed", dest);
        return ret;
    }
    debug_printf("parent: %s, child: %s", sp.dir, sp.base);
    ino_t d_ino = 0;
    if (int ret = link_target_dir(ufs, sp, &d_ino))
        return ret;

    VnodeRef file;
    if (int ret = do_hold_path(ufs, source, &file, nullptr))
        return ret;
    // A directory has exactly one name besides its "." and its children's
    // "..": a second one would give it two parents.
    if ((file->inode.i_mode & S_IFMT) == S_IFDIR)
        return -EPERM;
    // As ext4 asks them: the rule of protected hard links first, then the
    // right to write the directory.
    if (int ret = perm_may_link(file.inode()))
        return ret;
    if (int ret = link_may_add(ufs, d_ino))
        return ret;
    // A new name raises the count of the inode, which an immutable one
    // never changes.
    if (int ret = do_check_change(file.inode()))
        return ret;
    if (int ret = ufs_link(ufs, d_ino, sp.base, file.get(), file->inode.i_mode)) {
        debug_printf("ufs_link() failed");
        return ret;
    }
    // A new name changes the inode (its link count), not its data: only the
    // change time moves, so that tools comparing modification times (tar and
    // cp -a restoring hard links, make, backups) see the data as it was. The
    // directory that got the entry changed both.
    ufs_touch(file.inode(), TOUCH_C);
    if (int ret = file.reset(1)) {
        debug_printf("vnode_put(vnode,1); failed");
        return ret;
    }
    VnodeRef dir(vnode_get(ufs, d_ino));
    if (!dir)
        return -EIO;
    ufs_touch(dir.inode(), TOUCH_M | TOUCH_C);
    if (int ret = dir.reset(1))
        return ret;
    debug_printf("done");
    return 0;
}
