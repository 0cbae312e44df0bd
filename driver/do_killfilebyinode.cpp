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
// Their runs join *runs; the pointers are cleared in core.
void kill_collect_extattr(uufsd_t *ufs, ino_t ino, ufs_vnode *vnode, std::vector<ufs_run> *runs) {
    fs *f = &ufs->d_fs;
    ufs2_dinode *dp = &vnode->inode.i_din2;
    if (f->fs_magic != FS_UFS2_MAGIC)
        return;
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
            runs->push_back(ufs_run{bno, (long)(left >= bsize ? bsize : fragroundup(f, left))});
        }
    }
    dp->di_extsize = 0;
    dp->di_extb[0] = 0;
    dp->di_extb[1] = 0;
}

}  // namespace

void ufs_clear_inode(ufs_vnode *vnode) {
    struct inode *ip = vnode2inode(vnode);
    ip->i_size = 0;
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

// In the FFS order: the emptied inode (mode 0, no pointers) is written
// first; only then do its blocks go back to their groups (one write per
// group) and its number to the inode map. A crash at any point leaves only
// space or an inode marked in use that nothing holds.
//
// Returns 0, or the first failure: a walk or release that failed leaves its
// space allocated and unnamed (the deletion still goes on), -EIO when the
// inode could not be written (nothing is released then) or freed.
int do_killfilebyinode(uufsd_t *ufs, ino_t ino, ufs_vnode *vnode) {
    struct inode *ip = vnode2inode(vnode);
    debug_printf("enter");
    ip->i_nlink = 0;
    const int mode = ip->i_mode;

    std::vector<ufs_run> runs;
    int ret = 0;
    if (kill_has_block_map(ufs, ip)) {
        // What the walk could not reach stays allocated, which the checker
        // reports, rather than stopping here.
        if (ip->i_blocks != 0)
            ret = ufs_truncate_prepare(ufs, vnode, 0, &runs);
    }
    // A device number or an in-inode link target is no block either: a
    // free inode keeps no pointers.
    std::memset(ip->i_din2.di_db, 0, sizeof ip->i_din2.di_db);
    std::memset(ip->i_din2.di_ib, 0, sizeof ip->i_din2.di_ib);
    kill_collect_extattr(ufs, ino, vnode, &runs);

    ufs_clear_inode(vnode);
    if (ufs_write_inode(ufs, ino, vnode) != 0) {
        debug_printf("ufs_write_inode(ufs, ino, inode); failed");
        return -EIO;
    }
    uint64_t freed = 0;
    if (int r = ufs_runs_free(ufs, runs.data(), runs.size(), ino, &freed); ret == 0)
        ret = r;
    if (ufs_free_inode(ufs, vnode, ino, mode) != 0) {
        debug_printf("Unable to free inode");
        return -EIO;
    }
    debug_printf("leave");
    return ret;
}
