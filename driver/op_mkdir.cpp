// mkdir: a new directory whose first block is one fragment holding the "."
// and ".." records in a single 512-byte chunk, its name in the parent, and
// the parent's link count raised for the new "..".
#include <sys/stat.h>

#include "handlers.h"

namespace {
constexpr int MKDIR_PATHMAX = 4096;
}  // namespace

int op_mkdir(const char *path, mode_t mode) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("enter");
    debug_printf("path = %s, mode: 0%o, dir:0%o", path, (unsigned)mode, (unsigned)S_IFDIR);

    SplitPath sp;
    int ret = sp.split(path);
    if (ret) {
        debug_printf("do_check(%s); failed", path);
        return ret;
    }
    debug_printf("parent: %s, child: %s, pathmax: %d", sp.dir, sp.base, MKDIR_PATHMAX);

    ino_t pino = 0;
    ufs_vnode *pvp = nullptr;
    ret = do_readvnode(ufs, sp.dir, &pino, &pvp);
    if (ret) {
        debug_printf("do_readvnode(%s, &ino, &vnode); failed", sp.dir);
        return ret;
    }
    VnodeRef pref(pvp);
    if ((pvp->inode.i_mode & S_IFMT) != S_IFDIR || sp.base[0] == '\0') {
        // A path ending in '/' names the parent itself, which exists.
        return sp.base[0] == '\0' ? -EEXIST : -ENOTDIR;
    }
    if (int fret = do_check_dir_add(pref.inode()))
        return fret;
    if (int pret = perm_may_create(pref.inode()))
        return pret;

    debug_printf("calling ufs_mkdir(ufs, %d, 0, %s);", (int)pino, sp.base);
    // The new directory gets its mode and owner, and the parent its times,
    // before they are written.
    ret = ufs_mkdir(ufs, pino, 0, sp.base, mode);
    if (ret) {
        debug_printf("ufs_mkdir(ufs, %d, 0, %s); failed (%d)", (int)pino, sp.base, ret);
        return ret;
    }
    ret = pref.reset(0);
    if (ret == 0)
        debug_printf("leave");
    return ret;
}
