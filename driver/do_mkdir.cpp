// The making of a directory, below the handler: a new inode with its first
// block of "." and "..", its name in the parent and the parent's count
// raised for the new "..", each step undone when a later one fails.
#include <sys/stat.h>

#include "tarvik.h"

namespace {

// Largest link count a 16-bit signed count can hold; a parent at this count
// cannot take another subdirectory.
constexpr int MKDIR_NLINK_MAX = 32767;

// Bytes of a new directory's first block: one chunk rounded up to whole
// fragments.
int64_t mkdir_dirsize(const fs *f) { return fragroundup(f, DIRBLKSIZ); }

// Give back what a failed mkdir set up: the first block (if it was
// allocated) and the inode, which is released with no link so that the
// deletion step returns it (and its count in cs_ndir) to its group.
void mkdir_undo(uufsd_t *ufs, VnodeRef &nref, ufs2_daddr_t blk, int64_t dirsize) {
    struct inode *ip = nref.inode();
    if (blk != 0) {
        ufs_undo_status(ufs, ip->i_number, "giving back a new directory's block",
                        ufs_block_free(ufs, nref.get(), blk, (long)dirsize, ip->i_number));
        ip->i_din2.di_db[0] = 0;
    }
    ip->i_size = 0;
    ip->i_nlink = 0;
    const ino_t ino = ip->i_number;
    ufs_undo_status(ufs, ino, "giving back a new directory's inode", nref.reset(1));
}

}  // namespace

int ufs_new_dir_block(uufsd_t *ufs, ino_t dir_ino, ufs_vnode *parent, char **block) {
    const int64_t dirsize = mkdir_dirsize(&ufs->d_fs);
    char *buf = nullptr;
    if (ufs_get_memzero((size_t)dirsize, &buf))
        return -ENOMEM;
    const int dt = S_IFDIR >> 12;
    ufs_dir_set_record(reinterpret_cast<direct *>(buf), dir_ino, dt, ".", 1, 12);
    ufs_dir_set_record(reinterpret_cast<direct *>(buf + 12), parent->inode.i_number, dt, "..", 2, DIRBLKSIZ - 12);
    if (ufs->d_is_BE)
        (void)dirblockswapen(buf, DIRBLKSIZ, false);
    *block = buf;
    return 0;
}

// The FFS order: the new directory's attribute area where it inherits
// ACLs, its block ("." and "..") is written, then
// the parent's raised count (for the new ".."), then the new inode with its
// count, type and generation (by ufs_link), and only then its entry.
int ufs_mkdir(uufsd_t *ufs, ino_t parent, ino_t, const char *name, mode_t mode) {
    fs *f = &ufs->d_fs;
    const int64_t dirsize = mkdir_dirsize(f);
    VnodeRef pref(vnode_get(ufs, parent));
    if (!pref)
        return -EIO;
    if (pref->inode.i_nlink >= MKDIR_NLINK_MAX)
        return -EMLINK;
    // Refuse an existing name before anything is allocated.
    ino_t existing = 0;
    int ret = ufs_lookup(ufs, parent, name, (int)std::strlen(name), &existing);
    if (ret != -ENOENT)
        return ret == 0 ? -EEXIST : ret;

    ufs_vnode *nvp = nullptr;
    ret = ufs_valloc(pref.get(), S_IFDIR, &nvp);
    VnodeRef nref(nvp);
    if (ret) {
        // Nothing was allocated (nref holds nothing): this put has nothing
        // to write or give back.
        (void)nref.reset(1);
        return ret;
    }
    struct inode *ip = nref.inode();
    do_init_new_inode(ufs, ip, ufs_now(ufs));
    // The allocator counted a directory: the type must be on the inode from
    // here on, so that a release on a failure path uncounts it again.
    const bool setgid = (pref->inode.i_mode & S_ISGID) != 0;
    ip->i_mode = (uint16_t)((mode & 07777) | S_IFDIR | (setgid ? S_ISGID : 0));
    ip->i_uid = current_uid();
    ip->i_gid = ufs_new_gid(pref.inode());
    // The ACLs the parent's default ACL gives (their area written now, the
    // inode not yet), or the caller's umask.
    ret = do_new_inode_perms(ufs, pref.inode(), nref.get());
    if (ret) {
        mkdir_undo(ufs, nref, 0, dirsize);
        return ret;
    }

    ufs2_daddr_t blk = 0;
    ret = ufs_block_alloc(ufs, ip, (int)dirsize, &blk);
    if (ret) {
        mkdir_undo(ufs, nref, 0, dirsize);
        return ret;
    }
    UfsBuf<char> block;
    {
        char *b = nullptr;
        ret = ufs_new_dir_block(ufs, ip->i_number, pref.get(), &b);
        block = UfsBuf<char>(b);
    }
    if (ret) {
        mkdir_undo(ufs, nref, blk, dirsize);
        return ret;
    }
    ip->i_nlink = 1;
    ip->i_din2.di_db[0] = blk;
    ip->i_size = DIRBLKSIZ;

    ret = buf_write(ufs, BufKind::DIRECTORY, blk, block.get(), (size_t)dirsize);
    if (ret) {
        mkdir_undo(ufs, nref, blk, dirsize);
        return ret;
    }
    struct inode *pip = pref.inode();
    pip->i_nlink++;
    const int pret = ufs_write_inode(ufs, parent, pref.get());
    ret = pret ? pret : ufs_link(ufs, parent, name, nref.get(), S_IFDIR);
    if (ret) {
        // The parent's count goes back down once nothing can name it
        // (should that write fail, the filesystem is marked damaged).
        pip->i_nlink--;
        mkdir_undo(ufs, nref, blk, dirsize);
        if (pret == 0)
            ufs_undo_status(ufs, parent, "taking back a parent's count", ufs_write_inode(ufs, parent, pref.get()));
        return ret;
    }
    ufs_touch(pip, TOUCH_M | TOUCH_C);
    int r1 = nref.reset(0);  // written by ufs_link
    int r2 = pref.reset(1);
    return r1 ? r1 : r2;
}
