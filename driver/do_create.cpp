// Creating files, device nodes, FIFOs, sockets and symbolic links: the
// common step of create, mknod and symlink (inode near the parent, name in
// the parent, inode initialised), and the two small mode conversions.
#include <sys/stat.h>

#include <sys/sysmacros.h>

#include "tarvik.h"

namespace {

bool create_is_device(mode_t mode) { return (mode & 0xB000) == 0x2000; }

// The device number goes into di_db[0], the device-number slot (a BSD
// checker takes any other non-zero pointer of a device inode for a bad block
// address), in ufs_dev_encode's form.
void create_store_dev(struct inode *ip, dev_t dev) {
    ip->i_din2.di_db[0] = (int64_t)ufs_dev_encode(dev);
}

// A symbolic link's target: in the pointer area when it is short enough (a
// fast link), else in a run of its own, written before anything names it.
int create_store_target(uufsd_t *ufs, ufs_vnode *vnode, const char *target) {
    struct inode *ip = vnode2inode(vnode);
    const fs *f = &ufs->d_fs;
    const size_t len = std::strlen(target);
    const size_t fast = max_symlinklen(f);
    if (len < fast) {
        char *area = reinterpret_cast<char *>(ip->i_din2.di_db);
        std::memset(area, 0, fast);
        std::memcpy(area, target, len);
        ip->i_size = len;
        return 0;
    }
    const int64_t need = fragroundup(f, (int64_t)len);
    ufs2_daddr_t addr = 0;
    if (int ret = ufs_block_alloc(ufs, ip, (int)need, &addr))
        return ret;
    BlockBuf run;
    int ret = run.alloc((size_t)need);
    if (ret == 0) {
        std::memcpy(run.data(), target, len);
        ret = run.write_at(ufs, BufKind::DATA, addr);
    }
    if (ret) {
        ufs_undo_status(ufs, ip->i_number, "giving back a symbolic link's block",
                        ufs_block_free(ufs, vnode, addr, (long)need, ip->i_number));
        return ret;
    }
    ip->i_din2.di_db[0] = addr;
    ip->i_size = len;
    return 0;
}

// The parent directory of a new name, referenced, after the checks that
// refuse the name: not a directory, an immutable one, the parent itself, a
// name that exists.
int create_parent(uufsd_t *ufs, const SplitPath &sp, ino_t *pino, VnodeRef *parent) {
    ufs_vnode *v = nullptr;
    if (int ret = do_readvnode(ufs, sp.dir, pino, &v)) {
        debug_printf("do_readvnode(%s, &ino, &vnode); failed", sp.dir);
        return ret;
    }
    *parent = VnodeRef(v);
    if ((v->inode.i_mode & S_IFMT) != S_IFDIR)
        return -ENOTDIR;
    if (int ret = do_check_dir_add(&v->inode))
        return ret;
    // A path ending in '/' names the parent itself, which exists.
    if (sp.base[0] == '\0')
        return -EEXIST;
    // A second record of the same name would make the directory ambiguous.
    ino_t existing = 0;
    int ret = ufs_lookup(ufs, *pino, sp.base, (int)std::strlen(sp.base), &existing);
    if (ret == 0)
        return -EEXIST;
    if (ret != -ENOENT)
        return ret;
    return perm_may_create(&v->inode);
}

// The new inode, complete (type, owner, device number or link target)
// before ufs_link writes it ahead of its entry.
int create_fill(uufsd_t *ufs, struct inode *dir, ufs_vnode *vnode, mode_t mode, dev_t dev, const char *target,
                time_t now) {
    struct inode *ip = vnode2inode(vnode);
    do_init_new_inode(ufs, ip, now);
    ip->i_mode = (uint16_t)mode;
    ip->i_uid = current_uid();
    ip->i_gid = ufs_new_gid(dir);
    if (create_is_device(mode))
        create_store_dev(ip, dev);
    if (target && (mode & S_IFMT) == S_IFLNK)
        return create_store_target(ufs, vnode, target);
    // The attribute area, where the directory's default ACL gives one, is
    // written now, before ufs_link writes the inode that names it.
    return do_new_inode_perms(ufs, dir, vnode);
}

}  // namespace

size_t max_symlinklen(const fs *f) { return ufs_max_symlinklen(f); }

// A symbolic link keeps its 0777: its permissions are never asked, and like
// Linux it takes no ACL.
int do_new_inode_perms(uufsd_t *ufs, struct inode *dir, ufs_vnode *vnode) {
    struct inode *ip = vnode2inode(vnode);
    if ((ip->i_mode & S_IFMT) == S_IFLNK)
        return 0;
    mode_t mode = ip->i_mode;
    std::vector<ufs_extattr> attrs;
    bool inherited = false;
    int ret = 0;
    try {
        ret = acl_inherit(ufs, dir, (mode & S_IFMT) == S_IFDIR, &mode, &attrs, &inherited);
    } catch (const std::bad_alloc &) {
        ret = -ENOMEM;
    }
    if (ret)
        return ret;
    if (!inherited)
        mode &= ~current_umask();
    ip->i_mode = (uint16_t)mode;
    if (attrs.empty())
        return 0;
    try {
        return ext_area_init(ufs, vnode, attrs);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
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
    dp->di_kernflags = 0;
    ip->i_nlink = 0;
    ip->i_size = 0;
    // All three times (and the birth time) are now, to the nanosecond where
    // the clock is the system's.
    ufs_touch(ip, TOUCH_A | TOUCH_M | TOUCH_C);
    if (ip->i_ctime != now) {
        ip->i_atime = ip->i_mtime = ip->i_ctime = now;
        ip->i_atimensec = ip->i_mtimensec = ip->i_ctimensec = 0;
    }
    if (ufs->d_fs.fs_magic == FS_UFS2_MAGIC) {
        dp->di_birthtime = ip->i_ctime;
        dp->di_birthnsec = ip->i_ctimensec;
    }
}

int do_create(uufsd_t *ufs, const char *path, mode_t mode, dev_t dev, const char *target) {
    debug_printf("enter");
    debug_printf("path = %s, mode: 0%o", path, (unsigned)mode);
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    // A directory needs its "." and ".." (mkdir); an inode of that type
    // without them would break the tree.
    if ((mode & S_IFMT) == S_IFDIR)
        return -EPERM;
    // A target is one run at most.
    if (target && std::strlen(target) >= (size_t)ufs->d_fs.fs_bsize)
        return -ENAMETOOLONG;

    SplitPath sp;
    if (int ret = sp.split(path))
        return ret;
    debug_printf("parent: %s, child: %s", sp.dir, sp.base);
    ino_t pino = 0;
    VnodeRef parent;
    if (int ret = create_parent(ufs, sp, &pino, &parent))
        return ret;

    ufs_vnode *v = nullptr;
    int ret = ufs_valloc(parent.get(), (int)mode, &v);
    // A new inode without a link is deleted at its put, on every failure
    // below; after ufs_link it is on disk with its name.
    VnodeRef vnode(v);
    if (ret) {
        // The allocator's -ENOSPC is what the caller must see when the
        // inodes have run out.
        debug_printf("ufs_valloc(dirnode, mode, &vnode); failed");
        return ret;
    }
    const time_t now = ufs_now(ufs);
    ret = create_fill(ufs, parent.inode(), vnode.get(), mode, dev, target, now);
    if (ret == 0)
        ret = ufs_link(ufs, pino, sp.base, vnode.get(), (int)mode);
    if (ret) {
        debug_printf("ufs_link() failed");
        const ino_t ino = vnode->ino;
        ufs_undo_status(ufs, ino, "giving back the inode of a failed create", vnode.reset(0));
        return ret;
    }
    ufs_touch(parent.inode(), TOUCH_M | TOUCH_C);
    ret = parent.reset(1);
    const int vret = vnode.reset(0);
    debug_printf("leave");
    return ret ? ret : vret;
}
