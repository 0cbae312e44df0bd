// ioctl: the file flags as lsattr and chattr see them (FS_IOC_GETFLAGS,
// FS_IOC_SETFLAGS) and in the extended form the kernel also asks for
// (FS_IOC_FSGETXATTR, FS_IOC_FSSETXATTR), mapped onto the BSD flags of the
// handle's inode: immutable is SF_IMMUTABLE or UF_IMMUTABLE, append-only
// SF_APPEND or UF_APPEND, no-dump UF_NODUMP. Every other BSD flag is kept
// as found.
#include <linux/fs.h>

#include "handlers.h"

namespace {

// The three flags in each of Linux's two forms, the flag word and the
// extended flags.
struct ioctl_flag {
    uint32_t word, xflag, sys, user;
};
constexpr ioctl_flag IOCTL_FLAGS[] = {
    {FS_IMMUTABLE_FL, FS_XFLAG_IMMUTABLE, SF_IMMUTABLE, UF_IMMUTABLE},
    {FS_APPEND_FL, FS_XFLAG_APPEND, SF_APPEND, UF_APPEND},
    {FS_NODUMP_FL, FS_XFLAG_NODUMP, 0, UF_NODUMP},
};
// While one of these is set only root changes the file's flags (as
// chflags(2) has it).
constexpr uint32_t IOCTL_SYSTEM_LOCK = SF_IMMUTABLE | SF_APPEND | SF_NOUNLINK;

// Commands compare as their 32 bits: libfuse hands them on as an int.
bool ioctl_is(int cmd, unsigned long a, unsigned long b) {
    return (unsigned int)cmd == (unsigned int)a || (unsigned int)cmd == (unsigned int)b;
}

// The Linux flags (in the flag-word or extended form) the BSD flags show.
uint32_t ioctl_flags_of(uint32_t bsd, bool xflags) {
    uint32_t out = 0;
    for (const ioctl_flag &f : IOCTL_FLAGS)
        if (bsd & (f.sys | f.user))
            out |= xflags ? f.xflag : f.word;
    return out;
}

// The BSD flags after a request for the Linux flags `want`: a flag asked
// for and not set yet is stored as the system flag for root (chflags schg)
// and as the user flag for the owner; one no longer asked for is cleared in
// both forms. 0, -EOPNOTSUPP for a Linux flag with no BSD meaning, -EPERM
// for the owner changing anything while a system flag locks the file.
int ioctl_new_flags(uint32_t cur, uint32_t want, bool xflags, bool root, uint32_t *out) {
    uint32_t known = 0;
    for (const ioctl_flag &f : IOCTL_FLAGS)
        known |= xflags ? f.xflag : f.word;
    if (want & ~known)
        return -EOPNOTSUPP;
    if (!root && (cur & IOCTL_SYSTEM_LOCK) && want != ioctl_flags_of(cur, xflags))
        return -EPERM;
    uint32_t next = cur;
    for (const ioctl_flag &f : IOCTL_FLAGS) {
        const bool has = (cur & (f.sys | f.user)) != 0;
        const bool asked = (want & (xflags ? f.xflag : f.word)) != 0;
        if (asked && !has)
            next |= root && f.sys ? f.sys : f.user;
        else if (!asked && has)
            next &= ~(f.sys | f.user);
    }
    *out = next;
    return 0;
}

// Store the flags a set request asks for: the owner or root only, the
// inode written with a new change time, undone in core should that fail.
int ioctl_set(uufsd_t *ufs, ufs_file_t file, uint32_t want, bool xflags) {
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    struct inode *ip = vnode2inode(file->inode);
    if (!perm_owner_or_root(ip))
        return -EPERM;
    uint32_t next = 0;
    if (int ret = ioctl_new_flags(ip->i_flags, want, xflags, current_uid() == 0, &next))
        return ret;
    if (next == ip->i_flags)
        return 0;
    const uint32_t old = ip->i_flags;
    const auto old_ctime = ip->i_ctime;
    const auto old_ctimensec = ip->i_ctimensec;
    ip->i_flags = next;
    ufs_touch(ip, TOUCH_C);
    if (int ret = ufs_write_inode(ufs, file->inode->ino, file->inode)) {
        ip->i_flags = old;
        ip->i_ctime = old_ctime;
        ip->i_ctimensec = old_ctimensec;
        return ret;
    }
    return 0;
}

}  // namespace

// `data` holds the argument both ways: the flag word is an int (the kernel
// transfers four bytes, whatever size the command encodes), the extended
// form a struct fsxattr. An extended request that sets anything but the
// flags (extent size, project) is refused with -EOPNOTSUPP. -ENOTTY for
// other commands, -EBADF without a valid handle.
int op_ioctl(const char *path, int cmd, void *arg, struct fuse_file_info *fi, unsigned int flags, void *data) {
    (void)arg;
    uufsd_t *ufs = current_ufs();
    debug_printf("enter");
    debug_printf("path = %s cmd = 0x%x flags = 0x%x", path_text(path), (unsigned)cmd, flags);
    const bool getw = ioctl_is(cmd, FS_IOC_GETFLAGS, FS_IOC32_GETFLAGS);
    const bool setw = ioctl_is(cmd, FS_IOC_SETFLAGS, FS_IOC32_SETFLAGS);
    const bool getx = ioctl_is(cmd, FS_IOC_FSGETXATTR, FS_IOC_FSGETXATTR);
    const bool setx = ioctl_is(cmd, FS_IOC_FSSETXATTR, FS_IOC_FSSETXATTR);
    if (!getw && !setw && !getx && !setx)
        return -ENOTTY;
    ufs_file_t file = fi ? reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh) : nullptr;
    if (!file || file->magic != UFS_FILE_MAGIC || !file->inode)
        return -EBADF;
    if (!data)
        return -EFAULT;
    const uint32_t bsd = vnode2inode(file->inode)->i_flags;
    int ret = 0;
    if (getw) {
        const uint32_t out = ioctl_flags_of(bsd, false);
        std::memcpy(data, &out, sizeof out);
    } else if (getx) {
        struct fsxattr x {};
        x.fsx_xflags = ioctl_flags_of(bsd, true);
        std::memcpy(data, &x, sizeof x);
    } else if (setw) {
        uint32_t want = 0;
        std::memcpy(&want, data, sizeof want);
        ret = ioctl_set(ufs, file, want, false);
    } else {
        struct fsxattr x {};
        std::memcpy(&x, data, sizeof x);
        ret = x.fsx_extsize || x.fsx_projid || x.fsx_cowextsize ? -EOPNOTSUPP : ioctl_set(ufs, file, x.fsx_xflags, true);
    }
    debug_printf("leave %d", ret);
    return ret;
}
