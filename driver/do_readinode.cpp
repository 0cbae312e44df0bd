// In-core inodes: the in-core copy of an on-disk inode (always held in the
// UFS2 layout; libufs widens UFS1 inodes on load and narrows them back into
// their 128-byte slot on write), inode write-back and the sector count
// helper.
#include "tarvik.h"

#include <cinttypes>

void copy_ondisk_to_incore(uufsd_t *ufsp, struct inode *inode, const void *dinop, ino_t ino) {
    ufs2_dinode *d2 = &inode->i_din2;
    ufs_dinode_load(&ufsp->d_fs, ufsp->d_ufs, dinop, d2);

    inode->i_dev = ufsp;
    inode->i_number = ino;
    inode->i_fs = &ufsp->d_fs;

    inode->i_nlink = d2->di_nlink;
    inode->i_mode = d2->di_mode;
    inode->i_size = d2->di_size;
    inode->i_flags = d2->di_flags;
    inode->i_gen = d2->di_gen;
    inode->i_uid = d2->di_uid;
    inode->i_gid = d2->di_gid;
    inode->i_blocks = d2->di_blocks;
    inode->i_atime = d2->di_atime;
    inode->i_mtime = d2->di_mtime;
    inode->i_ctime = d2->di_ctime;
    inode->i_atimensec = d2->di_atimensec;
    inode->i_mtimensec = d2->di_mtimensec;
    inode->i_ctimensec = d2->di_ctimensec;
}

// i_blocks is kept exact by the allocator and the release (sectors actually
// held), so it is stored as it is rather than recomputed from the size.
void copy_incore_to_ondisk(struct inode *inode, ufs2_dinode *dinop) {
    dinop->di_blocks = inode->i_blocks;
    dinop->di_mode = inode->i_mode;
    dinop->di_size = inode->i_size;
    dinop->di_nlink = inode->i_nlink;
    dinop->di_flags = inode->i_flags;
    dinop->di_gen = (int32_t)(uint32_t)(uint64_t)inode->i_gen;
    dinop->di_uid = inode->i_uid;
    dinop->di_gid = inode->i_gid;
    dinop->di_atime = inode->i_atime;
    dinop->di_mtime = inode->i_mtime;
    dinop->di_ctime = inode->i_ctime;
    dinop->di_atimensec = inode->i_atimensec;
    dinop->di_mtimensec = inode->i_mtimensec;
    dinop->di_ctimensec = inode->i_ctimensec;
}

// Returns 0, -EIO (the inode block could not be read or written) or -EROFS
// (read-only mount: nothing is ever written then).
int ufs_write_inode(uufsd_t *ufs, ino_t ino, ufs_vnode *vnode) {
    fs *f = &ufs->d_fs;
    if (f->fs_ronly) {
        debug_printf("inode %" PRIu64 " not written: read-only mount", (uint64_t)ino);
        return -EROFS;
    }
    void *dinop;
    if (int ret = buf_getino(ufs, ino, &dinop))
        return ret;

    struct inode *ip = &vnode->inode;
    copy_incore_to_ondisk(ip, &ip->i_din2);
    ufs_dinode_store(f, ufs->d_ufs, &ip->i_din2, dinop);

    if (ufs->d_is_BE)
        inoblockswapen(ufs, false);
    // Only this inode's hash is stamped: every other slot goes back exactly
    // as it was read, a wrong hash included.
    if (ufs->d_ufs == 2)
        ufs_inode_ckhash_stamp(ufs, static_cast<char *>(dinop));
    int ret = buf_write(ufs, BufKind::INODE, ino_to_fsba(f, ino), ufs->d_inoblock, (size_t)f->fs_bsize);
    if (ufs->d_is_BE)
        inoblockswapen(ufs, true);
    if (ret != 0)
        debug_printf("inode %" PRIu64 ": inode block write failed", (uint64_t)ino);
    return ret;
}

// Sectors a file of i_size bytes holds when it has no holes: the fragments
// of a small file, or whole blocks plus the indirect blocks that map them.
uint64_t calc_num_blocks(const fs *f, const struct inode *inode) {
    if (ufs_is_fast_symlink(f, inode->i_mode, inode->i_size, 0))
        return 0;
    const uint64_t spf = (uint64_t)f->fs_fsize / 512;  // sectors per fragment
    const uint64_t bs = (uint64_t)f->fs_bsize;
    const uint64_t nb = (inode->i_size + bs - 1) / bs;
    if (nb <= NDADDR)
        return ((uint64_t)fragroundup(f, (int64_t)inode->i_size) >> f->fs_fshift) * spf;
    const uint64_t n = (uint64_t)f->fs_nindir;
    uint64_t l1 = (nb - NDADDR + n - 1) / n;
    uint64_t l2 = (l1 - 1 + n - 1) / n;
    uint64_t l3 = l2 ? (l2 - 1 + n - 1) / n : 0;
    return (nb + l1 + l2 + l3) * (uint64_t)f->fs_frag * spf;
}

void ufs_touch(struct inode *ip, int which) {
    struct timespec now;
    const uufsd_t *ufs = ip->i_dev;
    if (ufs && ufs->now != 0) {
        now.tv_sec = ufs->now;
        now.tv_nsec = 0;
    } else {
        clock_gettime(CLOCK_REALTIME, &now);
    }
    if (which & TOUCH_A) {
        ip->i_atime = now.tv_sec;
        ip->i_atimensec = (int32_t)now.tv_nsec;
    }
    if (which & TOUCH_M) {
        ip->i_mtime = now.tv_sec;
        ip->i_mtimensec = (int32_t)now.tv_nsec;
    }
    if (which & TOUCH_C) {
        ip->i_ctime = now.tv_sec;
        ip->i_ctimensec = (int32_t)now.tv_nsec;
    }
}
