// mkdir: a new directory whose first block is one fragment holding the "."
// and ".." records in a single 512-byte chunk, its name in the parent, and
// the parent's link count raised for the new "..".
#include <sys/stat.h>

#include "tarvik.h"

namespace {

constexpr int MKDIR_PATHMAX = 4096;
// Largest link count a 16-bit signed count can hold; a parent at this count
// cannot take another subdirectory.
constexpr int MKDIR_NLINK_MAX = 32767;

// Bytes of a new directory's first block: one chunk rounded up to whole
// fragments.
int64_t mkdir_dirsize(const fs *f) { return fragroundup(f, DIRBLKSIZ); }

void mkdir_put_record(uufsd_t *ufs, char *rec, uint32_t ino, uint16_t reclen, const char *name) {
    if (ufs->d_is_BE) {
        ino = bswap32(ino);
        reclen = bswap16(reclen);
    }
    std::memcpy(rec + offsetof(direct, d_ino), &ino, sizeof ino);
    std::memcpy(rec + offsetof(direct, d_reclen), &reclen, sizeof reclen);
    rec[offsetof(direct, d_type)] = 4;
    rec[offsetof(direct, d_namlen)] = (char)std::strlen(name);
    std::memcpy(rec + offsetof(direct, d_name), name, std::strlen(name));
}

// Give back what a failed mkdir set up: the first block (if it was
// allocated) and the inode, which is released with no link so that the
// deletion step returns it (and its count in cs_ndir) to its group.
void mkdir_undo(uufsd_t *ufs, ufs_vnode *nvp, ufs2_daddr_t blk, int64_t dirsize) {
    struct inode *ip = vnode2inode(nvp);
    if (blk != 0) {
        ufs_block_free(ufs, nvp, blk, (long)dirsize, ip->i_number);
        ip->i_din2.di_db[0] = 0;
    }
    ip->i_size = 0;
    ip->i_nlink = 0;
    ip->i_effnlink = 0;
    (void)vnode_put(nvp, 1);
}

}  // namespace

int ufs_new_dir_block(uufsd_t *ufs, ino_t dir_ino, ufs_vnode *parent, char **block) {
    const int64_t dirsize = mkdir_dirsize(&ufs->d_fs);
    char *buf = nullptr;
    if (ufs_get_memzero((size_t)dirsize, &buf))
        return -ENOMEM;
    mkdir_put_record(ufs, buf, (uint32_t)dir_ino, 12, ".");
    mkdir_put_record(ufs, buf + 12, (uint32_t)parent->inode.i_number, DIRBLKSIZ - 12, "..");
    *block = buf;
    return 0;
}

int ufs_mkdir(uufsd_t *ufs, ino_t parent, ino_t, const char *name) {
    fs *f = &ufs->d_fs;
    const int64_t dirsize = mkdir_dirsize(f);
    ufs_vnode *pvp = vnode_get(ufs, parent);
    if (!pvp)
        return -EIO;
    if (pvp->inode.i_nlink >= MKDIR_NLINK_MAX) {
        (void)vnode_put(pvp, 0);
        return -EMLINK;
    }
    // Refuse an existing name before anything is allocated.
    ino_t existing = 0;
    int ret = ufs_lookup(ufs, parent, name, (int)std::strlen(name), &existing);
    if (ret != ENOENT) {
        (void)vnode_put(pvp, 0);
        return ret == 0 ? -EEXIST : ret;
    }

    ufs_vnode *nvp = nullptr;
    ret = ufs_valloc(pvp, S_IFDIR, &nvp);
    if (ret) {
        if (nvp)
            (void)vnode_put(nvp, 1);
        (void)vnode_put(pvp, 0);
        return ret;
    }
    struct inode *ip = vnode2inode(nvp);
    do_init_new_inode(ufs, ip, ufs_now(ufs));
    // The allocator counted a directory: the type must be on the inode from
    // here on, so that a release on a failure path uncounts it again.
    ip->i_mode = S_IFDIR | 0777;
    ip->i_uid = 0;
    ip->i_gid = 0;

    ufs2_daddr_t blk = 0;
    ret = ufs_block_alloc(ufs, ip, (int)dirsize, &blk);
    if (ret) {
        mkdir_undo(ufs, nvp, 0, dirsize);
        (void)vnode_put(pvp, 0);
        return ret;
    }
    char *block = nullptr;
    if (ufs_new_dir_block(ufs, ip->i_number, pvp, &block)) {
        mkdir_undo(ufs, nvp, blk, dirsize);
        (void)vnode_put(pvp, 0);
        return -ENOMEM;
    }
    ip->i_nlink = 1;
    ip->i_effnlink = 1;
    ip->i_din2.di_db[0] = blk;
    ip->i_size = DIRBLKSIZ;

    if (blkwrite(ufs, fsbtodb(f, blk), block, (size_t)dirsize) != (int)dirsize) {
        debug_printf("Unable to write block %lld\n", (long long)blk);
        ret = -EIO;
    } else {
        ret = ufs_link(ufs, parent, name, nvp, S_IFDIR);
    }
    ufs_free_mem(&block);
    if (ret) {
        mkdir_undo(ufs, nvp, blk, dirsize);
        (void)vnode_put(pvp, 0);
        return ret;
    }

    pvp->inode.i_nlink++;
    pvp->inode.i_effnlink++;
    int r1 = vnode_put(nvp, 1);
    int r2 = vnode_put(pvp, 1);
    return r1 ? r1 : r2 ? r2 : 0;
}

int op_mkdir(const char *path, mode_t mode) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("enter");
    debug_printf("path = %s, mode: 0%o, dir:0%o", path, (unsigned)mode, (unsigned)S_IFDIR);

    char *dname = nullptr;
    char *bname = nullptr;
    int ret = do_check_split(path, &dname, &bname);
    if (ret) {
        debug_printf("do_check(%s); failed", path);
        return ret;
    }
    debug_printf("parent: %s, child: %s, pathmax: %d", dname, bname, MKDIR_PATHMAX);

    ino_t pino = 0;
    ufs_vnode *pvp = nullptr;
    ret = do_readvnode(ufs, dname, &pino, &pvp);
    if (ret) {
        debug_printf("do_readvnode(%s, &ino, &vnode); failed", dname);
        free_split(dname, bname);
        return ret;
    }
    if ((pvp->inode.i_mode & S_IFMT) != S_IFDIR || bname[0] == '\0') {
        // A path ending in '/' names the parent itself, which exists.
        ret = bname[0] == '\0' ? -EEXIST : -ENOTDIR;
        (void)vnode_put(pvp, 0);
        free_split(dname, bname);
        return ret;
    }

    debug_printf("calling ufs_mkdir(ufs, %d, 0, %s);", (int)pino, bname);
    ret = ufs_mkdir(ufs, pino, 0, bname);
    if (ret) {
        debug_printf("ufs_mkdir(ufs, %d, 0, %s); failed (%d)", (int)pino, bname, ret);
        (void)vnode_put(pvp, 0);
        free_split(dname, bname);
        return ret;
    }

    ino_t cino = 0;
    ufs_vnode *cvp = nullptr;
    if (do_readvnode(ufs, path, &cino, &cvp) != 0) {
        debug_printf("do_readvnode(%s, &ino, &child_vnode); failed", path);
        (void)vnode_put(pvp, 0);
        free_split(dname, bname);
        return -EIO;
    }
    const time_t tm = ufs_now(ufs);
    struct inode *cip = vnode2inode(cvp);
    cip->i_mode = (uint16_t)((mode & 07777) | S_IFDIR);
    cip->i_mtime = cip->i_atime = cip->i_ctime = tm;
    cip->i_uid = current_uid();
    cip->i_gid = current_gid();
    int r1 = vnode_put(cvp, 1);

    pvp->inode.i_mtime = tm;
    pvp->inode.i_ctime = tm;
    int r2 = vnode_put(pvp, 1);
    free_split(dname, bname);
    if (r1 || r2)
        return -EIO;
    debug_printf("leave");
    return 0;
}
