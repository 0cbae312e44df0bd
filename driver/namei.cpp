// Path lookup: from a path the kernel hands over to a held vnode, through
// the names the driver hides, the search permission of every directory on
// the way and the path cache.
#include "tarvik.h"

#include <cinttypes>

int do_readvnode(uufsd_t *ufs, const char *path, ino_t *ino, ufs_vnode **vnode) {
    if (!path)
        return -ENOENT;
    if (ufs_vnode *v = hidden_get(path)) {
        *ino = v->ino;
        *vnode = v;
        return 0;
    }
    // Where the driver decides, every directory on the way must be
    // searchable, and that is asked first: a name below a directory the
    // caller may not search is refused, whether it exists or not.
    if (int ret = perm_search(ufs, path))
        return ret;
    if (pathcache_namei(ufs, path, ino) != 0 || *ino == 0) {
        debug_printf("ufs_namei(ufs, ROOTINO, ROOTINO, %s, ino); failed", path ? path : "(null)");
        return -ENOENT;
    }
    ufs_vnode *v = vnode_get(ufs, *ino);
    if (!v) {
        debug_printf("vnode_get(ufs, *ino); failed");
        return -EIO;
    }
    // A name for an inode without links (or a free one) is damage a checker
    // mends; the inode is not used, and nothing is freed.
    if (v->inode.i_nlink <= 0) {
        debug_main_printf("inode %" PRIu64 " is named by %s but has link count %d: damaged, not used",
                          (uint64_t)*ino, path, (int)v->inode.i_nlink);
        (void)vnode_put(v, 0);
        return -EIO;
    }
    *vnode = v;
    return 0;
}

int do_hold_path(uufsd_t *ufs, const char *path, VnodeRef *ref, int (*check)(const struct inode *)) {
    ino_t ino = 0;
    ufs_vnode *vnode = nullptr;
    if (int ret = do_readvnode(ufs, path, &ino, &vnode)) {
        debug_printf("do_readvnode(%s, &ino, &vnode); failed", path_text(path));
        return ret;
    }
    *ref = VnodeRef(vnode);
    return check ? check(ref->inode()) : 0;
}

int do_hold_removal(uufsd_t *ufs, const char *dir, const char *path, ino_t *p_ino, VnodeRef *parent, ino_t *r_ino,
                    VnodeRef *victim) {
    ufs_vnode *v = nullptr;
    if (int ret = do_readvnode(ufs, dir, p_ino, &v)) {
        debug_printf("do_readvnode(%s, &p_ino, &p_vnode); failed", dir);
        return ret;
    }
    *parent = VnodeRef(v);
    if (int ret = do_readvnode(ufs, path, r_ino, &v)) {
        debug_printf("do_readvnode(%s, &r_ino, &r_vnode); failed", path);
        return ret;
    }
    *victim = VnodeRef(v);
    return perm_may_delete(parent->inode(), victim->inode());
}
