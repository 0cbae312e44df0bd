// rename: move a name, replacing an existing target of a compatible type,
// and repoint the ".." record of a directory that moves to another parent.
// The steps are: remove the target's name, add the new name, repair "..",
// remove the old name; a failure part-way leaves the earlier steps done.
#include <sys/stat.h>

#include "tarvik.h"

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
    if (ufs_dir_iterate(ufs, ino, fix_dotdot_proc, &dotdot) != 0) {
        debug_printf("while iterating over directory");
        return -EIO;
    }
    debug_printf("leave");
    return 0;
}

int op_rename(const char *source, const char *dest) {
    uufsd_t *ufs = current_ufs();
    debug_printf("source: %s, dest: %s", source, dest);
    // Nothing below may write on a read-only mount, not even the releases.
    if (ufs->d_fs.fs_ronly)
        return -EROFS;

    char *src_parent = nullptr, *src_child = nullptr;
    int ret = do_check_split(source, &src_parent, &src_child);
    if (ret) {
        debug_printf("do_check(%s); failed", source);
        return ret;
    }
    debug_printf("src_parent: %s, src_child: %s", src_parent, src_child);
    char *dest_parent = nullptr, *dest_child = nullptr;
    ret = do_check_split(dest, &dest_parent, &dest_child);
    if (ret) {
        debug_printf("do_check(%s); failed", dest);
        free_split(src_parent, src_child);
        return ret;
    }
    debug_printf("dest_parent: %s, dest_child: %s", dest_parent, dest_child);

    ino_t d_src_ino = 0, d_dest_ino = 0, src_ino = 0, dest_ino = 0;
    ufs_vnode *d_src_vnode = nullptr, *d_dest_vnode = nullptr, *src_vnode = nullptr, *dest_vnode = nullptr;
    // Every reference is released dirty at the end once the first name
    // operation has been attempted; before that nothing has changed.
    int dirty = 0;
    time_t now;

    if (rename_is_dot_name(src_child) || rename_is_dot_name(dest_child)) {
        ret = -EINVAL;
        goto out;
    }
    ret = do_readvnode(ufs, src_parent, &d_src_ino, &d_src_vnode);
    if (ret) {
        debug_printf("do_readinode(%s, &d_src_ino, &d_src_inode); failed", src_parent);
        goto out;
    }
    ret = do_readvnode(ufs, dest_parent, &d_dest_ino, &d_dest_vnode);
    if (ret) {
        debug_printf("do_readinode(%s, &d_dest_ino, &d_dest_inode); failed", dest_parent);
        goto out;
    }
    ret = do_readvnode(ufs, source, &src_ino, &src_vnode);
    if (ret) {
        debug_printf("do_readvnode(%s, &src_ino, &src_vnode); failed", source);
        goto out;
    }
    if (!rename_is_dir(d_dest_vnode)) {
        ret = -ENOTDIR;
        goto out;
    }

    ret = do_readvnode(ufs, dest, &dest_ino, &dest_vnode);
    if (ret == -ENOENT) {
        dest_vnode = nullptr;
        dest_ino = 0;
    } else if (ret) {
        debug_printf("do_readinode(%s, &dest_ino, &dest_inode); failed", dest);
        goto out;
    } else if (dest_ino == src_ino) {
        // Two names of one inode: nothing to do.
        ret = 0;
        goto out;
    }

    if (dest_vnode) {
        if (rename_is_dir(dest_vnode) && !rename_is_dir(src_vnode)) {
            debug_printf("newpath is dir && oldpath is not a dir -> EISDIR");
            ret = -EISDIR;
            goto out;
        }
        if (rename_is_dir(src_vnode) && !rename_is_dir(dest_vnode)) {
            debug_printf("oldpath is dir && newpath is not a dir -> ENOTDIR");
            ret = -ENOTDIR;
            goto out;
        }
        if (rename_is_dir(dest_vnode)) {
            ret = do_check_empty_dir(ufs, dest_ino);
            if (ret) {
                debug_printf("do_check_empty_dir dest %s failed", dest);
                goto out;
            }
        }
    }
    if (rename_is_dir(src_vnode) && d_src_ino != d_dest_ino) {
        // A directory moved below itself would leave the tree; and the new
        // parent's count must have room for the moved "..".
        int below = rename_is_below(ufs, d_dest_ino, src_ino);
        if (below != 0) {
            ret = below > 0 ? -EINVAL : below;
            goto out;
        }
        if (!dest_vnode && d_dest_vnode->inode.i_nlink >= RENAME_NLINK_MAX) {
            ret = -EMLINK;
            goto out;
        }
    }
    // ufs_link raises a file's count for a moment: refuse here, before a
    // target is removed, what it would refuse later. A directory's count
    // is 2 plus its subdirectories, not its names, and is not bound by the
    // limit on names (see the link step below).
    if (!rename_is_dir(src_vnode) && (uint16_t)src_vnode->inode.i_nlink > 126) {
        ret = -EMLINK;
        goto out;
    }

    dirty = 1;
    if (dest_vnode) {
        if (ufs_unlink(ufs, d_dest_ino, dest_child, dest_ino, 0) != 0) {
            debug_printf("ufs_unlink(ufs, %d, %s, %d, 0); failed", (int)d_dest_ino, dest_child, (int)dest_ino);
            ret = -EIO;
            goto out;
        }
        struct inode *dip = vnode2inode(dest_vnode);
        if (rename_is_dir(dest_vnode)) {
            // Deleted at its last release; its ".." no longer counts.
            dip->i_nlink = 0;
            dip->i_effnlink = 0;
            if (d_dest_vnode->inode.i_nlink > 1) {
                d_dest_vnode->inode.i_nlink--;
                d_dest_vnode->inode.i_effnlink--;
            }
        } else if (dip->i_nlink > 0) {
            dip->i_nlink--;
            dip->i_effnlink--;
        }
    }

    debug_printf("calling ufs_link(ufs, %d, %s, %d, %d);", (int)d_dest_ino, dest_child, (int)src_ino,
                 do_modetoufslag(src_vnode->inode.i_mode));
    if (rename_is_dir(src_vnode)) {
        // The link step sees a count of 1, so that its limit on names does
        // not refuse a directory with many subdirectories, and the
        // directory keeps its own count throughout.
        struct inode *sip = vnode2inode(src_vnode);
        const int16_t nlink = sip->i_nlink;
        const int32_t effnlink = sip->i_effnlink;
        sip->i_nlink = 1;
        sip->i_effnlink = 1;
        ret = ufs_link(ufs, d_dest_ino, dest_child, src_vnode, sip->i_mode);
        sip->i_nlink = nlink;
        sip->i_effnlink = effnlink;
    } else {
        ret = ufs_link(ufs, d_dest_ino, dest_child, src_vnode, src_vnode->inode.i_mode);
    }
    if (ret) {
        debug_printf("ufs_link(ufs, %d, %s, %d, %d); failed", (int)d_dest_ino, dest_child, (int)src_ino,
                     do_modetoufslag(src_vnode->inode.i_mode));
        goto out;
    }

    if (rename_is_dir(src_vnode) && d_src_ino != d_dest_ino) {
        d_dest_vnode->inode.i_nlink++;
        d_dest_vnode->inode.i_effnlink++;
        if (d_src_vnode->inode.i_nlink > 1) {
            d_src_vnode->inode.i_nlink--;
            d_src_vnode->inode.i_effnlink--;
        }
        if (ufs_write_inode(ufs, d_src_ino, d_src_vnode) != 0) {
            debug_printf("ufs_write_inode(ufs, src_ino, &src_inode); failed");
            ret = -EIO;
            goto out;
        }
        if (do_fix_dotdot(ufs, src_ino, d_dest_ino) != 0) {
            debug_printf("do_fix_dotdot failed");
            ret = -EIO;
            goto out;
        }
    }

    now = ufs_now(ufs);
    src_vnode->inode.i_ctime = now;
    d_dest_vnode->inode.i_ctime = now;
    d_dest_vnode->inode.i_mtime = now;
    debug_printf("done");

    if (ufs_unlink(ufs, d_src_ino, src_child, src_ino, 0) != 0) {
        debug_printf("while unlinking src ino %d", (int)src_ino);
        ret = -EIO;
        goto out;
    }
    if (!rename_is_dir(src_vnode)) {
        src_vnode->inode.i_nlink--;
        src_vnode->inode.i_effnlink--;
    }
    ret = 0;

out:
    // Target first (its release deletes a replaced inode nobody else
    // holds), then the source, the destination parent, the source parent.
    {
        int r = 0;
        if (dest_vnode)
            r |= vnode_put(dest_vnode, dirty);
        if (src_vnode)
            r |= vnode_put(src_vnode, dirty);
        if (d_dest_vnode)
            r |= vnode_put(d_dest_vnode, dirty);
        if (d_src_vnode)
            r |= vnode_put(d_src_vnode, dirty);
        if (ret == 0 && r != 0)
            ret = -EIO;
    }
    free_split(src_parent, src_child);
    free_split(dest_parent, dest_child);
    return ret;
}
