// File deletion: the last step of an inode whose names and users are all
// gone. Its data, indirect and extended-attribute blocks go back to their
// groups, the inode goes back to its group's map, and the emptied inode is
// written.
#include <sys/stat.h>

#include "tarvik.h"

namespace {

// Whether the block-pointer area holds block addresses: device numbers and
// fast symbolic-link targets live there too, and must never be released as
// blocks.
bool kill_has_block_map(uufsd_t *ufs, const struct inode *ip) {
    switch (ip->i_mode & S_IFMT) {
    case S_IFREG:
    case S_IFDIR:
        return true;
    case S_IFLNK:
        return !ufs_is_fast_symlink(&ufs->d_fs, ip->i_mode, ip->i_size, ip->i_blocks);
    default:
        return false;
    }
}

// UFS2 keeps extended attributes in up to two blocks outside the block map;
// their sectors count in di_blocks. Each block holds the fragments the
// attribute bytes in it need (the same rule as a file's last direct block).
// Returns the first failed release (that block stays allocated).
int kill_free_extattr(uufsd_t *ufs, ino_t ino, ufs_vnode *vnode) {
    fs *f = &ufs->d_fs;
    ufs2_dinode *dp = &vnode->inode.i_din2;
    if (f->fs_magic != FS_UFS2_MAGIC)
        return 0;
    int ret = 0;
    if (dp->di_extsize > 0) {
        const int64_t bsize = f->fs_bsize;
        const int64_t extsize = dp->di_extsize;
        for (int i = 0; i < 2; i++) {
            ufs2_daddr_t bno = dp->di_extb[i];
            if (bno == 0)
                continue;
            int64_t left = extsize - i * bsize;
            if (left <= 0) {
                debug_printf("inode %lu: extended-attribute block %d beyond di_extsize %lld, not released",
                             (unsigned long)ino, i, (long long)extsize);
                continue;
            }
            int64_t size = left >= bsize ? bsize : fragroundup(f, left);
            int r = ufs_block_free(ufs, vnode, bno, (long)size, ino);
            if (ret == 0)
                ret = r;
        }
    }
    dp->di_extsize = 0;
    dp->di_extb[0] = 0;
    dp->di_extb[1] = 0;
    return ret;
}

}  // namespace

void ufs_clear_inode(ufs_vnode *vnode) {
    struct inode *ip = vnode2inode(vnode);
    ip->i_size = 0;
    ip->i_effnlink = 0;
    ip->i_count = 0;
    ip->i_endoff = 0;
    ip->i_diroff = 0;
    ip->i_offset = 0;
    ip->i_reclen = 0;
    ip->i_mode = 0;
    ip->i_nlink = 0;
    ip->i_flags = 0;
    ip->i_uid = 0;
    ip->i_gid = 0;
    ip->i_blocks = 0;
    ip->i_atime = 0;
    ip->i_mtime = 0;
    ip->i_ctime = 0;
}

// Returns 0, or the first failure: a release that failed leaves its space
// allocated and unnamed (the deletion still goes on, so that the inode
// never keeps pointers to space given back), -EIO when the inode could not
// be freed or written.
int do_killfilebyinode(uufsd_t *ufs, ino_t ino, ufs_vnode *vnode) {
    struct inode *ip = vnode2inode(vnode);
    debug_printf("enter");
    ip->i_nlink = 0;

    int ret = 0;
    if (kill_has_block_map(ufs, ip)) {
        // Releases data and indirect blocks; what it could not release stays
        // allocated, which the checker reports, rather than stopping here.
        if (ip->i_blocks != 0)
            ret = ufs_truncate(ufs, vnode, 0);
    } else {
        // A device number or an in-inode link target: no blocks to release,
        // but a free inode keeps no pointers.
        std::memset(ip->i_din2.di_db, 0, sizeof ip->i_din2.di_db);
        std::memset(ip->i_din2.di_ib, 0, sizeof ip->i_din2.di_ib);
    }
    if (int r = kill_free_extattr(ufs, ino, vnode); ret == 0)
        ret = r;

    if (ufs_free_inode(ufs, vnode, ino, ip->i_mode) != 0) {
        debug_printf("Unable to free inode\n");
        return -EIO;
    }
    ufs_clear_inode(vnode);
    if (ufs_write_inode(ufs, ino, vnode) != 0) {
        debug_printf("ufs_write_inode(ufs, ino, inode); failed");
        return -EIO;
    }
    debug_printf("leave");
    return ret;
}
