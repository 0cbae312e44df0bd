// Access decisions: whether the caller may read, write, execute or search
// an inode, add or remove a name in a directory, with the mode bits and the
// POSIX.1e access ACL, by the rules ext4 applies to the same ACLs.
//
// With default_permissions the kernel decides on the mode bits alone, whose
// group class is an ACL's mask: it would refuse what a named entry grants
// and grant the owning group what the ACL denies it. A filesystem with ACLs
// is therefore mounted without it (startup.cpp), and the handlers ask here
// instead; elsewhere perm_check and its kin say yes, the kernel having
// decided already.
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "tarvik.h"

namespace {

// The kernel's open for execve carries this flag (__FMODE_EXEC) in the open
// request's flags; <fcntl.h> does not name it.
constexpr int PERM_FMODE_EXEC = 040;

// The ACL's verdict once a named user, the owning group or a named group
// has matched: the entry's rights under the mask.
int perm_masked(uint32_t perm, int mask_perm, unsigned want) {
    const unsigned have = perm & (mask_perm >= 0 ? (unsigned)mask_perm : 7u);
    return (have & want) == want ? 0 : -EACCES;
}

// The ACL's decision for a caller who does not own the file, as Linux's
// posix_acl_permission makes it on the entries in their canonical order:
// a named-user entry decides alone; then the first matching group entry
// (owning group or named group) that grants everything asked decides, under
// the mask; a caller matched by any group entry but granted by none is
// refused; everyone else gets the other bits. The owner, mask and other
// entries are the mode's bits (chmod changes those, not the stored ACL); the
// owning group's entry is the mode's group bits unless there is a mask.
int perm_acl_decide(const struct inode *ip, const std::vector<ufs_acl_entry> &acl, unsigned want) {
    const uid_t uid = current_uid();
    const unsigned mode = ip->i_mode;
    bool has_mask = false;
    for (const ufs_acl_entry &e : acl)
        has_mask |= e.tag == ACL_TAG_MASK;
    const int mask_perm = has_mask ? (int)((mode >> 3) & 7) : -1;
    for (const ufs_acl_entry &e : acl)
        if (e.tag == ACL_TAG_USER && e.id == uid)
            return perm_masked(e.perm, mask_perm, want);
    bool in_a_group = false;
    for (const uint32_t tag : {ACL_TAG_GROUP_OBJ, ACL_TAG_GROUP}) {
        for (const ufs_acl_entry &e : acl) {
            if (e.tag != tag)
                continue;
            const gid_t gid = tag == ACL_TAG_GROUP_OBJ ? (gid_t)ip->i_gid : (gid_t)e.id;
            if (!current_in_group(gid))
                continue;
            in_a_group = true;
            const uint32_t perm = tag == ACL_TAG_GROUP_OBJ && !has_mask ? (mode >> 3) & 7 : e.perm;
            if ((perm & want) == want)
                return perm_masked(perm, mask_perm, want);
        }
    }
    if (in_a_group)
        return -EACCES;
    return (mode & want) == want ? 0 : -EACCES;
}

// The decision for a caller other than root, as ext4's: the owner's bits
// for the owner; the ACL when there is one and the group class grants
// anything at all (a group class of --- leaves the ACL unread, as Linux
// does); else the group bits for a member of the file's group, where they
// differ from the other bits, and the other bits.
int perm_decide(struct inode *ip, unsigned want) {
    const unsigned mode = ip->i_mode;
    if (current_uid() == ip->i_uid)
        return (want & ~(mode >> 6) & 7) ? -EACCES : 0;
    if (perm_driver_decides() && (mode & 070) && ip->i_dev) {
        std::vector<ufs_acl_entry> acl;
        if (int ret = acl_access_entries(ip->i_dev, ip, &acl))
            return ret;
        if (!acl.empty())
            return perm_acl_decide(ip, acl, want);
    }
    unsigned bits = mode;
    if ((want & (mode ^ (mode >> 3))) && current_in_group(ip->i_gid))
        bits >>= 3;
    return (want & ~bits & 7) ? -EACCES : 0;
}

}  // namespace

bool perm_driver_decides() {
    const ufs_data *d = current_ufs_data();
    return d && d->acl_checks;
}

int inode_access(struct inode *inode, int mask) {
    const unsigned want = (unsigned)mask & (R_OK | W_OK | X_OK);
    if (want == 0)
        return 0;
    if (current_uid() == 0) {
        if ((inode->i_mode & S_IFMT) == S_IFDIR)
            return 0;
        return (want & X_OK) && (inode->i_mode & 0111) == 0 ? -EACCES : 0;
    }
    try {
        return perm_decide(inode, want);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int perm_check(struct inode *inode, int mask) { return perm_driver_decides() ? inode_access(inode, mask) : 0; }

int perm_search(uufsd_t *ufs, const char *path) {
    if (!perm_driver_decides() || current_uid() == 0 || !path || path[0] != '/')
        return 0;
    try {
        const std::string p(path);
        // Each directory is a prefix of the path ending before a '/': "/"
        // itself, then "/a" for "/a/b", and so on.
        for (size_t slash = 0; slash != std::string::npos && slash + 1 < p.size(); slash = p.find('/', slash + 1)) {
            ino_t ino = ROOTINO;
            if (slash > 0 && (pathcache_namei(ufs, p.substr(0, slash).c_str(), &ino) != 0 || ino == 0))
                return -ENOENT;
            ufs_vnode *v = vnode_get(ufs, ino);
            if (!v)
                return -EIO;
            VnodeRef dir(v);
            if ((dir.inode()->i_mode & S_IFMT) != S_IFDIR)
                return -ENOTDIR;
            if (int ret = inode_access(dir.inode(), X_OK))
                return ret;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int perm_may_create(struct inode *dir) { return perm_check(dir, W_OK | X_OK); }

int perm_may_delete(struct inode *dir, const struct inode *victim) {
    if (!perm_driver_decides())
        return 0;
    if (int ret = inode_access(dir, W_OK | X_OK))
        return ret;
    const uid_t uid = current_uid();
    if ((dir->i_mode & S_ISVTX) && uid != 0 && uid != victim->i_uid && uid != dir->i_uid)
        return -EPERM;
    return 0;
}

int perm_may_link(const struct inode *inode) {
    if (!perm_driver_decides() || perm_owner_or_root(inode))
        return 0;
    // fs.protected_hardlinks: the kernel itself refuses a link to another
    // user's file that is not a plain regular one, but it would ask this
    // filesystem for read and write permission on it, and here it cannot.
    char on = '0';
    if (FILE *f = std::fopen("/proc/sys/fs/protected_hardlinks", "re")) {
        if (std::fread(&on, 1, 1, f) != 1)
            on = '0';
        std::fclose(f);
    }
    if (on == '0')
        return 0;
    const unsigned mode = inode->i_mode;
    const bool plain = (mode & S_IFMT) == S_IFREG && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP);
    if (plain && inode_access(const_cast<struct inode *>(inode), R_OK | W_OK) == 0)
        return 0;
    return -EPERM;
}

bool perm_owner_or_root(const struct inode *inode) {
    const uid_t uid = current_uid();
    return uid == 0 || uid == inode->i_uid;
}

int perm_open_mask(int flags) {
    if (flags & PERM_FMODE_EXEC)
        return X_OK;
    int mask = 0;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: mask = R_OK; break;
    case O_WRONLY: mask = W_OK; break;
    default: mask = R_OK | W_OK; break;
    }
    if (flags & O_TRUNC)
        mask |= W_OK;
    return mask;
}
