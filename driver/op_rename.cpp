// rename: move a name, replacing an existing target of a compatible type,
// and repoint the ".." record of a directory that moves to another parent.
// The steps follow the FFS write order; see op_rename.
#include <sys/stat.h>

#include "handlers.h"

namespace {

constexpr int RENAME_NLINK_MAX = 32767;
// Bound on the walk up the tree; a deeper chain is taken as a loop in a
// damaged filesystem.
constexpr int RENAME_MAX_DEPTH = 65536;

bool rename_is_dot_name(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Whether directory `dir` is `ancestor` or lies below it, following ".."
// records up to the root. Returns 1 yes, 0 no, or a negative error.
int rename_is_below(uufsd_t *ufs, ino_t dir, ino_t ancestor) {
    ino_t cur = dir;
    for (int depth = 0; depth < RENAME_MAX_DEPTH; depth++) {
        if (cur == ancestor)
            return 1;
        if (cur == ROOTINO)
            return 0;
        ino_t up = 0;
        int ret = ufs_lookup(ufs, cur, "..", 2, &up);
        if (ret != 0 || up == 0)
            return -EIO;
        cur = up;
    }
    debug_printf("directory %lu: no way up to the root", (unsigned long)dir);
    return -EIO;
}

bool rename_is_dir(const ufs_vnode *v) { return (v->inode.i_mode & S_IFMT) == S_IFDIR; }

// The four inodes of a rename and their names. The references are given
// back explicitly, in the order the write rules ask; the destructors only
// catch early returns.
struct rename_ctx {
    uufsd_t *ufs;
    SplitPath src_path, dst_path;
    ino_t d_src_ino = 0, d_dest_ino = 0, src_ino = 0, dest_ino = 0;
    VnodeRef d_src, d_dest, src, dest;  // dest empty when the name is new
    bool moves_dir = false;             // a directory to another parent
};

// Resolve both parents, the source and (if it exists) the target.
int rename_lookup(rename_ctx &c, const char *source, const char *dest) {
    ufs_vnode *v = nullptr;
    if (int ret = do_readvnode(c.ufs, c.src_path.dir, &c.d_src_ino, &v))
        return ret;
    c.d_src = VnodeRef(v);
    if (int ret = do_readvnode(c.ufs, c.dst_path.dir, &c.d_dest_ino, &v))
        return ret;
    c.d_dest = VnodeRef(v);
    if (int ret = do_readvnode(c.ufs, source, &c.src_ino, &v))
        return ret;
    c.src = VnodeRef(v);
    if (!rename_is_dir(c.d_dest.get()))
        return -ENOTDIR;
    int ret = do_readvnode(c.ufs, dest, &c.dest_ino, &v);
    if (ret == -ENOENT) {
        c.dest_ino = 0;
        return 0;
    }
    if (ret)
        return ret;
    c.dest = VnodeRef(v);
    return 0;
}

// What the flags forbid: the source's name removed from its parent, a new
// name in the target's parent or, when a target is replaced, its name
// removed there. A directory that moves has its ".." rewritten, which its
// own flags forbid already as the removal of its name.
int rename_check_flags(const rename_ctx &c) {
    if (int ret = do_check_unlink(c.src.inode()))
        return ret;
    if (int ret = do_check_dir_remove(c.d_src.inode()))
        return ret;
    if (!c.dest)
        return do_check_dir_add(c.d_dest.inode());
    if (int ret = do_check_unlink(c.dest.inode()))
        return ret;
    return do_check_dir_remove(c.d_dest.inode());
}

// Where the driver decides: the source's name may leave its directory, the
// new name may enter (or replace the target's in) the other, and a
// directory that changes parents may have its ".." rewritten. In the order
// ext4 asks, before the types and flags are looked at.
int rename_check_perm(const rename_ctx &c) {
    if (int ret = perm_may_delete(c.d_src.inode(), c.src.inode()))
        return ret;
    if (int ret = c.dest ? perm_may_delete(c.d_dest.inode(), c.dest.inode()) : perm_may_create(c.d_dest.inode()))
        return ret;
    if (rename_is_dir(c.src.get()) && c.d_src_ino != c.d_dest_ino)
        return perm_check(c.src.inode(), W_OK);
    return 0;
}

// Everything that can refuse the rename, before anything is written.
int rename_check(rename_ctx &c) {
    if (int ret = rename_check_flags(c))
        return ret;
    const bool src_dir = rename_is_dir(c.src.get());
    if (c.dest) {
        if (rename_is_dir(c.dest.get()) && !src_dir)
            return -EISDIR;
        if (src_dir && !rename_is_dir(c.dest.get()))
            return -ENOTDIR;
        if (rename_is_dir(c.dest.get()))
            if (int ret = do_check_empty_dir(c.ufs, c.dest_ino))
                return ret;
    }
    c.moves_dir = src_dir && c.d_src_ino != c.d_dest_ino;
    if (c.moves_dir) {
        // A directory moved below itself would leave the tree; and the new
        // parent's count must have room for the moved "..".
        int below = rename_is_below(c.ufs, c.d_dest_ino, c.src_ino);
        if (below != 0)
            return below > 0 ? -EINVAL : below;
        if (c.d_dest->inode.i_nlink >= RENAME_NLINK_MAX)
            return -EMLINK;
    }
    // The source is named twice for a moment, so its count rises by one
    // until the old name goes: only the largest count the field holds
    // bounds that (a rename adds no link, so the limit on new links does
    // not apply).
    if (!src_dir && c.src->inode.i_nlink >= INT16_MAX)
        return -EMLINK;
    if (src_dir && c.src->inode.i_nlink >= RENAME_NLINK_MAX)
        return -EMLINK;
    return 0;
}

void rename_count(ufs_vnode *v, int delta) {
    if (delta < 0)
        v->inode.i_flag |= IN_LINKS_OURS;
    v->inode.i_nlink = (int16_t)(v->inode.i_nlink + delta);
}

// Step 1: the source's count is raised on disk, then the new name points
// at it (the target's entry rewritten in place, or a new entry).
int rename_add_name(rename_ctx &c) {
    rename_count(c.src.get(), 1);
    int ret = ufs_write_inode(c.ufs, c.src_ino, c.src.get());
    if (ret == 0) {
        const int mode = c.src->inode.i_mode;
        ret = c.dest ? ufs_dir_rewrite(c.ufs, c.d_dest_ino, c.dst_path.base, c.src_ino, mode)
                     : ufs_addnamedir(c.ufs, c.d_dest_ino, c.dst_path.base, c.src_ino, mode);
    }
    if (ret) {
        // Should this write fail too, the count stays one too high and the
        // filesystem is marked damaged.
        rename_count(c.src.get(), -1);
        ufs_undo_status(c.ufs, c.src_ino, "taking back a renamed file's count",
                        ufs_write_inode(c.ufs, c.src_ino, c.src.get()));
    }
    return ret;
}

// Step 2, a directory changing parents: the new parent's raised count is
// on disk before ".." names it, and the old parent's is lowered only
// after. A failure here leaves the directory in two parents: the new name
// is taken back, or, when that fails too, the mount stops writing.
int rename_move_dotdot(rename_ctx &c) {
    rename_count(c.d_dest.get(), 1);
    int ret = ufs_write_inode(c.ufs, c.d_dest_ino, c.d_dest.get());
    if (ret == 0)
        ret = do_fix_dotdot(c.ufs, c.src_ino, c.d_dest_ino);
    if (ret == 0) {
        if (c.d_src->inode.i_nlink > 1)
            rename_count(c.d_src.get(), -1);
        return 0;
    }
    rename_count(c.d_dest.get(), -1);
    rename_count(c.src.get(), -1);
    const bool undone = !c.dest && ufs_unlink(c.ufs, c.d_dest_ino, c.dst_path.base, c.src_ino, 0) == 0 &&
                        ufs_write_inode(c.ufs, c.d_dest_ino, c.d_dest.get()) == 0;
    if (!undone)
        ufs_mark_damaged(c.ufs, c.src_ino, "moving \"..\" of a renamed directory");
    return ret;
}

// Step 3: the old name goes; the source's count drops back (written with
// its final put).
int rename_remove_old(rename_ctx &c) {
    int ret = ufs_unlink(c.ufs, c.d_src_ino, c.src_path.base, c.src_ino, 0);
    if (ret) {
        // A file is left with both names and a count that says so; a
        // directory would be named twice.
        if (rename_is_dir(c.src.get()))
            ufs_mark_damaged(c.ufs, c.src_ino, "removing the old name of a renamed directory");
        return ret;
    }
    rename_count(c.src.get(), -1);
    return 0;
}

// Step 4: the replaced target lost a name. A directory goes whole: it is
// deleted (or, held open elsewhere, its data released) before the new
// parent's count drops for its "..".
int rename_drop_target(rename_ctx &c) {
    if (!c.dest)
        return 0;
    ufs_vnode *dv = c.dest.get();
    if (!rename_is_dir(dv)) {
        ufs_drop_link(&dv->inode);
        ufs_touch(&dv->inode, TOUCH_C);
        return c.dest.reset(1);
    }
    dv->inode.i_flag |= IN_LINKS_OURS;
    dv->inode.i_nlink = 0;
    int ret = dv->count == 1 ? c.dest.reset(1) : ufs_truncate(c.ufs, dv, 0);
    if (ret == 0 && c.d_dest->inode.i_nlink > 1)
        rename_count(c.d_dest.get(), -1);
    return ret;
}

}  // namespace

int fix_dotdot_proc(direct *dirent, int, char *, void *p_dotdot) {
    debug_printf("enter");
    debug_printf("walking on: %.*s", (int)dirent->d_namlen, dirent->d_name);
    if (dirent->d_namlen == 2 && dirent->d_name[0] == '.' && dirent->d_name[1] == '.') {
        dirent->d_ino = (uint32_t)*static_cast<ino_t *>(p_dotdot);
        debug_printf("leave (found '..')");
        return DIRWALK_CHANGED | DIRWALK_STOP;
    }
    debug_printf("leave");
    return 0;
}

int do_fix_dotdot(uufsd_t *ufs, ino_t ino, ino_t dotdot) {
    debug_printf("enter");
    if (int ret = ufs_dir_iterate(ufs, ino, fix_dotdot_proc, &dotdot)) {
        debug_printf("while iterating over directory");
        return ret;
    }
    debug_printf("leave");
    return 0;
}

// The FFS order, so that a crash after any write leaves only what a
// checker mends without asking: the source's count up, the new name, the
// moved "..", the old name gone, the target dropped. Counts are raised on
// disk before a name needs them and lowered only after it is gone.
// libfuse hides an open file that is unlinked by renaming it to a
// ".fuse_hidden" name in its directory: the real name is removed instead,
// and the hidden one kept in memory with a reference that keeps the inode
// until libfuse removes that name. A directory is renamed as usual
// (RENAME_NOT_HIDDEN).
constexpr int RENAME_NOT_HIDDEN = 1;
int rename_hide(uufsd_t *ufs, const char *source, const char *dest) {
    ino_t ino = 0;
    ufs_vnode *v = nullptr;
    if (int ret = do_readvnode(ufs, source, &ino, &v))
        return ret;
    VnodeRef held(v);
    if (rename_is_dir(v))
        return RENAME_NOT_HIDDEN;
    if (int ret = do_unlink(source))
        return ret;
    if (int ret = hidden_add(dest, held.get()))
        return ret;
    (void)held.release();  // now the table's
    return 0;
}

int op_rename(const char *source, const char *dest) {
    uufsd_t *ufs = current_ufs();
    debug_printf("source: %s, dest: %s", source, dest);
    PathForget forget_source(source), forget_dest(dest);
    // Nothing below may write on a read-only mount, not even the releases.
    if (ufs->d_fs.fs_ronly)
        return -EROFS;

    rename_ctx c;
    c.ufs = ufs;
    if (int ret = c.src_path.split(source))
        return ret;
    if (int ret = c.dst_path.split(dest))
        return ret;
    if (rename_is_dot_name(c.src_path.base) || rename_is_dot_name(c.dst_path.base))
        return -EINVAL;
    if (hidden_is_name(c.dst_path.base) && c.src_path.dir && std::strcmp(c.src_path.dir, c.dst_path.dir) == 0)
        if (int ret = rename_hide(ufs, source, dest); ret != RENAME_NOT_HIDDEN)
            return ret;
    if (int ret = rename_lookup(c, source, dest))
        return ret;
    if (c.dest && c.dest_ino == c.src_ino)
        return 0;  // two names of one inode: nothing to do
    if (int ret = rename_check_perm(c))
        return ret;
    if (int ret = rename_check(c))
        return ret;

    int ret = rename_add_name(c);
    if (ret == 0 && c.moves_dir)
        ret = rename_move_dotdot(c);
    if (ret == 0)
        ret = rename_remove_old(c);
    if (ret == 0)
        ret = rename_drop_target(c);

    ufs_touch(c.src.inode(), TOUCH_C);
    ufs_touch(c.d_dest.inode(), TOUCH_M | TOUCH_C);
    ufs_touch(c.d_src.inode(), TOUCH_M | TOUCH_C);
    // The source, then the parents (one write when they are the same).
    int r = c.dest ? c.dest.reset(1) : 0;
    if (int p = c.src.reset(1); r == 0)
        r = p;
    if (int p = c.d_dest.reset(1); r == 0)
        r = p;
    if (int p = c.d_src.reset(c.d_src_ino != c.d_dest_ino); r == 0)
        r = p;
    return ret ? ret : r;
}
