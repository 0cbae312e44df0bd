// Creating files, device nodes, FIFOs, sockets and symbolic links: the
// common step of create, mknod and symlink (inode near the parent, name in
// the parent, inode initialised), and the two small mode conversions.
#include <cassert>
#include <sys/stat.h>

#include "tarvik.h"

namespace {

// Bytes of the block-pointer area (di_db and di_ib) that hold a fast link's
// target in each format's inode.

bool create_is_device(mode_t mode) { return (mode & 0xB000) == 0x2000; }

// Device numbers as the kernel hands them (major = dev >> 8, minor = the low
// byte). Numbers that fit the 16-bit form keep it; larger ones keep their
// 32-bit form. Either goes into di_db[0], the device-number slot: a BSD
// checker takes any other non-zero pointer of a device inode for a bad block
// address. On UFS1 the slot is narrowed to 32 bits with the rest of the
// block map, which holds either form.
void create_store_dev(struct inode *ip, dev_t dev) {
    const uint64_t major = (uint64_t)dev >> 8;
    const uint64_t minor = (uint64_t)dev & 0xff;
    if (major < 256 && minor < 256) {
        ip->i_din2.di_db[0] = (int64_t)(major * 256 + minor);
        return;
    }
    const uint32_t enc = (uint32_t)((minor & 0xff) | (major << 8) | ((minor & ~0xffull) << 12));
    ip->i_din2.di_db[0] = (int64_t)enc;
}

}  // namespace

size_t max_symlinklen(const fs *f) { return ufs_max_symlinklen(f); }

int do_modetoufslag(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return 8;
    case S_IFDIR:
        return 4;
    case S_IFCHR:
        return 2;
    case S_IFBLK:
        return 6;
    case S_IFIFO:
        return 1;
    case S_IFSOCK:
        return 12;
    case S_IFLNK:
        return 10;
    default:
        return 0;
    }
}

void do_init_new_inode(uufsd_t *ufs, struct inode *ip, time_t now) {
    ufs2_dinode *dp = &ip->i_din2;
    // A free inode should hold no pointers, but one left behind by a careless
    // writer must not hand its old blocks to the new file.
    std::memset(dp->di_db, 0, sizeof dp->di_db);
    std::memset(dp->di_ib, 0, sizeof dp->di_ib);
    dp->di_extsize = 0;
    dp->di_extb[0] = 0;
    dp->di_extb[1] = 0;
    dp->di_atimensec = 0;
    dp->di_mtimensec = 0;
    dp->di_ctimensec = 0;
    dp->di_kernflags = 0;
    if (ufs->d_fs.fs_magic == FS_UFS2_MAGIC) {
        dp->di_birthtime = now;
        dp->di_birthnsec = 0;
    }
    ip->i_nlink = 0;
    ip->i_effnlink = 0;
    ip->i_size = 0;
    ip->i_atime = ip->i_mtime = ip->i_ctime = now;
}

int do_create(uufsd_t *ufs, const char *path, mode_t mode, dev_t dev, const char *fastsymlink) {
    debug_printf("enter");
    debug_printf("path = %s, mode: 0%o", path, (unsigned)mode);
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    // A directory needs its "." and ".." (mkdir); an inode of that type
    // without them would break the tree.
    if ((mode & S_IFMT) == S_IFDIR)
        return -EPERM;

    if (fastsymlink && std::strlen(fastsymlink) >= max_symlinklen(&ufs->d_fs))
        return -ENAMETOOLONG;

    char *dname = nullptr;
    char *bname = nullptr;
    int ret = do_check_split(path, &dname, &bname);
    if (ret)
        return ret;
    debug_printf("parent: %s, child: %s", dname, bname);

    ino_t pino = 0;
    ufs_vnode *dirnode = nullptr;
    ufs_vnode *vnode = nullptr;
    ino_t existing = 0;
    time_t now = ufs_now(ufs);
    ret = do_readvnode(ufs, dname, &pino, &dirnode);
    if (ret) {
        debug_printf("do_readvnode(%s, &ino, &vnode); failed", dname);
        free_split(dname, bname);
        return ret;
    }
    if ((dirnode->inode.i_mode & S_IFMT) != S_IFDIR) {
        ret = -ENOTDIR;
        goto out;
    }
    // A path ending in '/' names the parent itself, which exists.
    if (bname[0] == '\0') {
        ret = -EEXIST;
        goto out;
    }
    // A second record of the same name would make the directory ambiguous.
    ret = ufs_lookup(ufs, pino, bname, (int)std::strlen(bname), &existing);
    if (ret == 0) {
        ret = -EEXIST;
        goto out;
    }
    if (ret != -ENOENT)
        goto out;

    ret = ufs_valloc(dirnode, (int)mode, &vnode);
    if (ret) {
        // The allocator's -ENOSPC is what the caller must see when the
        // inodes have run out.
        debug_printf("ufs_valloc(dirnode, mode, &vnode); failed");
        vnode = nullptr;
        goto out;
    }
    do_init_new_inode(ufs, vnode2inode(vnode), now);
    {
        // Complete before ufs_link writes it ahead of its entry.
        struct inode *ip = vnode2inode(vnode);
        ip->i_mode = (uint16_t)mode;
        ip->i_uid = current_uid();
        ip->i_gid = current_gid();
        if (create_is_device(mode))
            create_store_dev(ip, dev);
        if (fastsymlink && (mode & S_IFMT) == S_IFLNK) {
            const size_t dst_len = max_symlinklen(&ufs->d_fs);
            ip->i_size = std::strlen(fastsymlink);
            assert(ip->i_size < dst_len && "inode->i_size < dst_len");
            char *area = reinterpret_cast<char *>(ip->i_din2.di_db);
            std::memset(area, 0, dst_len);
            std::memcpy(area, fastsymlink, (size_t)ip->i_size);
        }
    }

    ret = ufs_link(ufs, pino, bname, vnode, (int)mode);
    if (ret) {
        // The new inode has no link: its release below gives it back.
        debug_printf("ufs_link() failed");
        goto out;
    }

    dirnode->inode.i_mtime = now;
    dirnode->inode.i_ctime = now;
    {
        ufs_vnode *d = dirnode;
        dirnode = nullptr;
        if (vnode_put(d, 1) != 0) {
            debug_printf("vnode_put(dirnode, 1); failed");
            ret = -EIO;
        }
    }

out:
    if (dirnode)
        (void)vnode_put(dirnode, 0);
    if (vnode) {
        // Written with its name by ufs_link; a put that drops a new inode
        // without a link deletes it.
        int pret = vnode_put(vnode, 0);
        if (ret == 0 && pret != 0) {
            debug_printf("vnode_put(vnode, 0); failed");
            ret = -EIO;
        }
    }
    free_split(dname, bname);
    debug_printf("leave");
    return ret;
}
