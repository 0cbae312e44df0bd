// The preamble of the four extended-attribute handlers: the path to a held
// vnode, the attribute name parsed, the caller's right to read or change
// that attribute, and the inode's attribute area loaded.
#include <unistd.h>

#include "tarvik.h"

int xattr_open(const char *path, VnodeRef *ref) {
    uufsd_t *ufs = current_ufs();
    if (int ret = do_check(path))
        return ret;
    ino_t ino = 0;
    ufs_vnode *vnode = nullptr;
    if (int ret = do_readvnode(ufs, path, &ino, &vnode))
        return ret;
    *ref = VnodeRef(vnode);
    if (!ext_supported(ufs))
        return -EOPNOTSUPP;
    return 0;
}

int xattr_may_read(struct inode *ip, const xattr_name &name) {
    // ACLs are shown to anyone who reaches the file; other attributes to
    // whoever may read it.
    if (name.kind == XattrKind::ACL_ACCESS || name.kind == XattrKind::ACL_DEFAULT)
        return 0;
    return inode_access(ip, R_OK);
}

int xattr_may_write(uufsd_t *ufs, struct inode *ip, const xattr_name &name) {
    if (int ret = do_check_change(ip))
        return ret;
    const uid_t uid = current_uid();
    const unsigned type = ip->i_mode & S_IFMT;
    switch (name.kind) {
    case XattrKind::USER:
        // As on Linux: user attributes only on files and directories.
        if (type != S_IFREG && type != S_IFDIR)
            return -EPERM;
        return inode_access(ip, W_OK);
    case XattrKind::SYSTEM:
        return uid == 0 ? 0 : -EPERM;
    case XattrKind::NFS4:
        return -EPERM;
    case XattrKind::ACL_ACCESS:
    case XattrKind::ACL_DEFAULT:
        // FreeBSD honours POSIX.1e ACLs only where the filesystem says so.
        if (!(ufs->d_fs.fs_flags & FS_ACLS))
            return -EOPNOTSUPP;
        if (uid != 0 && uid != ip->i_uid)
            return -EPERM;
        if (name.kind == XattrKind::ACL_DEFAULT && type != S_IFDIR)
            return -EACCES;
        return 0;
    }
    return -EOPNOTSUPP;
}

int xattr_prepare(const char *path, const char *name, bool write, VnodeRef *ref, xattr_name *xn,
                  std::vector<ufs_extattr> *attrs) {
    uufsd_t *ufs = current_ufs();
    if (write && ufs->d_fs.fs_ronly)
        return -EROFS;
    if (int ret = xattr_open(path, ref))
        return ret;
    // noxattr keeps the disk fit for systems that do not know the attribute
    // area of plain UFS2: nothing may grow, change or shrink it.
    if (write && current_ufs_data()->noxattr)
        return -EOPNOTSUPP;
    if (int ret = xattr_name_parse(name, xn))
        return ret;
    struct inode *ip = ref->inode();
    if (write) {
        if (int ret = xattr_may_write(ufs, ip, *xn))
            return ret;
    } else {
        if (int ret = xattr_may_read(ip, *xn))
            return ret;
        const unsigned type = ip->i_mode & S_IFMT;
        if (xn->kind == XattrKind::USER && type != S_IFREG && type != S_IFDIR)
            return -ENODATA;
    }
    return ext_area_load(ufs, ip, attrs);
}
