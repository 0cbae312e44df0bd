// Extended attributes of UFS2 inodes, shared by the four xattr handlers:
// loading and storing an inode's attribute area, the names Linux sees for
// FreeBSD's namespaces, and POSIX.1e ACLs in both directions.
//
// Names: FreeBSD's user namespace is Linux's "user."; its system namespace
// shows as "system.bsd.NAME", except the POSIX.1e ACLs (system
// "posix1e.acl_access" / "posix1e.acl_default"), which show as Linux's
// "system.posix_acl_access" / "system.posix_acl_default" in Linux's ACL
// format, and the NFSv4 ACL ("nfs4.acl"), shown read-only as
// "system.bsd.nfs4.acl".
//
// A FreeBSD POSIX.1e ACL is stored as its `struct oldacl`, in the
// filesystem's byte order (libufs's ufs_acl_decode and ufs_acl_encode):
// a 32-bit entry count, then 32 entries of three 32-bit words (tag, id,
// permissions), 388 bytes in all; unused entries are zero. Linux's form is
// a 32-bit version (2), then per entry a 16-bit tag, a 16-bit permission
// set and a 32-bit id, all little-endian. Both use the same
// tag values (owner 0x1, named user 0x2, owning group 0x4, named group 0x8,
// mask 0x10, other 0x20) and permission bits (read 4, write 2, execute 1).
#include <algorithm>
#include <cstring>

#include "tarvik.h"

namespace {

constexpr const char *BSD_ACL_ACCESS = "posix1e.acl_access";
constexpr const char *BSD_ACL_DEFAULT = "posix1e.acl_default";
constexpr const char *BSD_NFS4_ACL = "nfs4.acl";
constexpr uint32_t ACL_NO_ID = 0xffffffffu;
constexpr uint32_t LINUX_ACL_VERSION = 2;

// Linux's ACL form is little-endian whatever the host.
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
void put_le16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

bool tag_has_id(uint32_t tag) { return tag == ACL_TAG_USER || tag == ACL_TAG_GROUP; }

// Fragments the area's block b takes for `size` bytes of area.
long ext_block_bytes(const fs *f, int64_t size, int b) {
    const int64_t left = size - (int64_t)b * f->fs_bsize;
    if (left <= 0)
        return 0;
    return left >= f->fs_bsize ? f->fs_bsize : (long)fragroundup(f, left);
}

}  // namespace

bool ext_supported(const uufsd_t *ufs) { return ufs->d_fs.fs_magic == FS_UFS2_MAGIC; }

int ext_area_load(uufsd_t *ufs, struct inode *ip, std::vector<ufs_extattr> *attrs) {
    attrs->clear();
    const fs *f = &ufs->d_fs;
    const ufs2_dinode *dp = &ip->i_din2;
    const int64_t size = dp->di_extsize;
    if (size == 0)
        return 0;
    if (size < 0 || size > 2 * (int64_t)f->fs_bsize) {
        debug_main_printf("inode %lu: extended-attribute size %lld is impossible", (unsigned long)ip->i_number,
                          (long long)size);
        return -EIO;
    }
    std::vector<uint8_t> area((size_t)(2 * f->fs_bsize));
    for (int b = 0; b < 2; b++) {
        const long bytes = ext_block_bytes(f, size, b);
        if (bytes == 0)
            break;
        const ufs2_daddr_t bno = dp->di_extb[b];
        if (bno <= 0 || bno + bytes / f->fs_fsize > f->fs_size) {
            debug_main_printf("inode %lu: extended-attribute block %d at %lld is outside the filesystem",
                              (unsigned long)ip->i_number, b, (long long)bno);
            return -EIO;
        }
        if (int ret = buf_read(ufs, BufKind::DATA, bno, &area[(size_t)b * f->fs_bsize], (size_t)bytes))
            return ret;
    }
    std::string why;
    if (!ufs_extattr_parse(area.data(), (size_t)size, ufs->d_is_BE != 0, attrs, &why)) {
        debug_main_printf("inode %lu: damaged extended-attribute area: %s", (unsigned long)ip->i_number,
                          why.c_str());
        return -EIO;
    }
    return 0;
}

namespace {

// Gives back the blocks of a new area that nothing will name, and the
// sectors they added to the inode.
void ext_area_give_back(uufsd_t *ufs, ufs_vnode *vnode, ufs2_daddr_t blk[2], int64_t size, uint64_t blocks_before) {
    struct inode *ip = &vnode->inode;
    for (int k = 0; k < 2; k++)
        if (blk[k] != 0)
            ufs_undo_status(ufs, ip->i_number, "giving back a new attribute block",
                            ufs_block_free(ufs, vnode, blk[k], ext_block_bytes(&ufs->d_fs, size, k), ip->i_number));
    ip->i_blocks = blocks_before;
}

}  // namespace

namespace {

// The encoded `area` into newly allocated blocks (blk[0], blk[1]; 0 where
// none is needed), each written before anything names it. On a failure the
// blocks already taken are given back and the inode's sector count is as
// before.
int ext_area_write_new(uufsd_t *ufs, ufs_vnode *vnode, const std::vector<uint8_t> &area, ufs2_daddr_t blk[2]) {
    const fs *f = &ufs->d_fs;
    struct inode *ip = &vnode->inode;
    const int64_t size = (int64_t)area.size();
    const uint64_t blocks_before = ip->i_blocks;
    blk[0] = blk[1] = 0;
    std::vector<uint8_t> block((size_t)f->fs_bsize);
    int ret = 0;
    for (int b = 0; b < 2 && ret == 0; b++) {
        const long bytes = ext_block_bytes(f, size, b);
        if (bytes == 0)
            break;
        ret = ufs_block_alloc(ufs, ip, (int)bytes, &blk[b]);
        if (ret != 0) {
            blk[b] = 0;
            break;
        }
        std::fill(block.begin(), block.end(), 0);
        std::memcpy(block.data(), &area[(size_t)b * f->fs_bsize],
                    (size_t)std::min<int64_t>(bytes, size - (int64_t)b * f->fs_bsize));
        ret = buf_write(ufs, BufKind::DATA, blk[b], block.data(), (size_t)bytes);
    }
    if (ret != 0)
        ext_area_give_back(ufs, vnode, blk, size, blocks_before);
    return ret;
}

}  // namespace

// The new area goes into newly allocated blocks, written before the inode
// names them; the inode is written once, with the sectors it will hold; the
// old blocks are released last. An interruption leaves at most blocks marked
// in use that nothing names, which a preening checker gives back.
int ext_area_store(uufsd_t *ufs, ufs_vnode *vnode, const std::vector<ufs_extattr> &attrs) {
    const fs *f = &ufs->d_fs;
    struct inode *ip = &vnode->inode;
    ufs2_dinode *dp = &ip->i_din2;
    const std::vector<uint8_t> area = ufs_extattr_encode(attrs, ufs->d_is_BE != 0);
    const int64_t size = (int64_t)area.size();
    if (size > 2 * (int64_t)f->fs_bsize)
        return -E2BIG;

    const int64_t old_size = dp->di_extsize;
    const ufs2_daddr_t old_blk[2] = {dp->di_extb[0], dp->di_extb[1]};
    const uint64_t blocks_before = ip->i_blocks;
    ufs2_daddr_t new_blk[2] = {0, 0};
    int ret = ext_area_write_new(ufs, vnode, area, new_blk);
    if (ret != 0)
        return ret;

    std::vector<ufs_run> old_runs;
    uint64_t old_sectors = 0;
    for (int k = 0; k < 2; k++) {
        const long bytes = old_size > 0 ? ext_block_bytes(f, old_size, k) : 0;
        if (old_blk[k] != 0 && bytes > 0) {
            old_runs.push_back(ufs_run{old_blk[k], bytes});
            old_sectors += (uint64_t)bytes / 512;
        }
    }
    ip->i_blocks -= std::min(old_sectors, ip->i_blocks);
    dp->di_extsize = (int32_t)size;
    dp->di_extb[0] = new_blk[0];
    dp->di_extb[1] = new_blk[1];
    ufs_touch(ip, TOUCH_C);
    if ((ret = ufs_write_inode(ufs, ip->i_number, vnode)) != 0) {
        dp->di_extsize = (int32_t)old_size;
        dp->di_extb[0] = old_blk[0];
        dp->di_extb[1] = old_blk[1];
        ext_area_give_back(ufs, vnode, new_blk, size, blocks_before);
        return ret;
    }
    uint64_t freed = 0;
    if (!old_runs.empty())
        ufs_undo_status(ufs, ip->i_number, "giving back the old attribute blocks",
                        ufs_runs_free(ufs, old_runs.data(), old_runs.size(), ip->i_number, &freed));
    return 0;
}

int xattr_name_parse(const char *linux_name, xattr_name *out) {
    const std::string n = linux_name;
    auto bsd = [&](uint8_t ns, XattrKind kind, std::string name) {
        if (name.empty())
            return -EINVAL;
        if (name.size() > 255)
            return -ERANGE;
        *out = xattr_name{ns, std::move(name), kind};
        return 0;
    };
    if (n.rfind("user.", 0) == 0)
        return bsd(EXTATTR_NAMESPACE_USER, XattrKind::USER, n.substr(5));
    if (n == "system.posix_acl_access")
        return bsd(EXTATTR_NAMESPACE_SYSTEM, XattrKind::ACL_ACCESS, BSD_ACL_ACCESS);
    if (n == "system.posix_acl_default")
        return bsd(EXTATTR_NAMESPACE_SYSTEM, XattrKind::ACL_DEFAULT, BSD_ACL_DEFAULT);
    if (n.rfind("system.bsd.", 0) == 0) {
        std::string rest = n.substr(11);
        // The POSIX.1e ACLs are reached only under Linux's own names.
        if (rest == BSD_ACL_ACCESS || rest == BSD_ACL_DEFAULT)
            return -EOPNOTSUPP;
        const XattrKind kind = rest == BSD_NFS4_ACL ? XattrKind::NFS4 : XattrKind::SYSTEM;
        return bsd(EXTATTR_NAMESPACE_SYSTEM, kind, std::move(rest));
    }
    return -EOPNOTSUPP;
}

std::string xattr_linux_name(const ufs_extattr &a) {
    if (a.ns == EXTATTR_NAMESPACE_USER)
        return "user." + a.name;
    if (a.name == BSD_ACL_ACCESS)
        return "system.posix_acl_access";
    if (a.name == BSD_ACL_DEFAULT)
        return "system.posix_acl_default";
    return "system.bsd." + a.name;
}

int acl_from_linux(const void *value, size_t size, bool swap, std::vector<uint8_t> *bsd, mode_t *perm_bits,
                   bool *minimal) {
    const uint8_t *p = static_cast<const uint8_t *>(value);
    if (size < 4 || (size - 4) % 8 != 0 || le32(p) != LINUX_ACL_VERSION)
        return -EINVAL;
    const size_t n = (size - 4) / 8;
    if (n > (size_t)UFS_ACL_MAX)
        return -EINVAL;
    std::vector<ufs_acl_entry> entries;
    int owner = -1, group = -1, mask = -1, other = -1, named = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t *e = p + 4 + 8 * i;
        const uint32_t tag = le16(e), perm = le16(e + 2), id = le32(e + 4);
        if (perm & ~7u)
            return -EINVAL;
        int *slot = nullptr;
        switch (tag) {
        case ACL_TAG_USER_OBJ: slot = &owner; break;
        case ACL_TAG_GROUP_OBJ: slot = &group; break;
        case ACL_TAG_MASK: slot = &mask; break;
        case ACL_TAG_OTHER: slot = &other; break;
        case ACL_TAG_USER:
        case ACL_TAG_GROUP: named++; break;
        default: return -EINVAL;
        }
        if (slot) {
            if (*slot >= 0)
                return -EINVAL;
            *slot = (int)perm;
        }
        entries.push_back(ufs_acl_entry{tag, tag_has_id(tag) ? id : ACL_NO_ID, perm});
    }
    if (owner < 0 || group < 0 || other < 0 || (named > 0 && mask < 0))
        return -EINVAL;
    if (!ufs_acl_encode(entries, swap, bsd))
        return -EINVAL;
    *perm_bits = (mode_t)(owner << 6 | (mask >= 0 ? mask : group) << 3 | other);
    *minimal = named == 0 && mask < 0;
    return 0;
}

std::vector<uint8_t> acl_to_linux(const std::vector<uint8_t> &bsd, bool swap, mode_t mode, bool access) {
    std::vector<uint8_t> out;
    std::vector<ufs_acl_entry> entries;
    if (!ufs_acl_decode(bsd.data(), bsd.size(), swap, &entries))
        return out;
    bool has_mask = false;
    for (const ufs_acl_entry &e : entries)
        has_mask |= e.tag == ACL_TAG_MASK;
    out.resize(4 + 8 * entries.size());
    put_le32(out.data(), LINUX_ACL_VERSION);
    for (size_t i = 0; i < entries.size(); i++) {
        const uint32_t tag = entries[i].tag, id = entries[i].id;
        uint32_t perm = entries[i].perm & 7u;
        // The access ACL's owner, group class and other entries are the
        // mode's permission bits, which chmod may have changed since.
        if (access) {
            if (tag == ACL_TAG_USER_OBJ)
                perm = (mode >> 6) & 7;
            else if (tag == ACL_TAG_OTHER)
                perm = mode & 7;
            else if (tag == (has_mask ? ACL_TAG_MASK : ACL_TAG_GROUP_OBJ))
                perm = (mode >> 3) & 7;
        }
        uint8_t *d = out.data() + 4 + 8 * i;
        put_le16(d, (uint16_t)tag);
        put_le16(d + 2, (uint16_t)perm);
        put_le32(d + 4, tag_has_id(tag) ? id : ACL_NO_ID);
    }
    return out;
}

int acl_access_entries(uufsd_t *ufs, struct inode *ip, std::vector<ufs_acl_entry> *out) {
    out->clear();
    if (!ext_supported(ufs) || ip->i_din2.di_extsize == 0)
        return 0;
    std::vector<ufs_extattr> attrs;
    if (int ret = ext_area_load(ufs, ip, &attrs))
        return ret;
    const bool swap = ufs->d_is_BE != 0;
    for (const ufs_extattr &a : attrs) {
        if (a.ns != EXTATTR_NAMESPACE_SYSTEM || a.name != BSD_ACL_ACCESS)
            continue;
        const std::vector<uint8_t> &v = a.value;
        if (!ufs_acl_decode(v.data(), v.size(), swap, out)) {
            debug_main_printf("inode %lu: damaged access ACL (%zu bytes)", (unsigned long)ip->i_number, v.size());
            return -EIO;
        }
        for (ufs_acl_entry &e : *out)
            e.perm &= 7u;
        return 0;
    }
    return 0;
}

std::vector<ufs_extattr>::iterator xattr_find(std::vector<ufs_extattr> &attrs, const xattr_name &xn) {
    return std::find_if(attrs.begin(), attrs.end(),
                        [&](const ufs_extattr &a) { return a.ns == xn.ns && a.name == xn.bsd; });
}

// ---------------------------------------------------------------------------
// A new inode's first attribute area and the ACLs it takes from its
// directory.

int ext_area_init(uufsd_t *ufs, ufs_vnode *vnode, const std::vector<ufs_extattr> &attrs) {
    const fs *f = &ufs->d_fs;
    struct inode *ip = &vnode->inode;
    ufs2_dinode *dp = &ip->i_din2;
    assert(dp->di_extsize == 0);
    const std::vector<uint8_t> area = ufs_extattr_encode(attrs, ufs->d_is_BE != 0);
    const int64_t size = (int64_t)area.size();
    if (size > 2 * (int64_t)f->fs_bsize)
        return -E2BIG;
    ufs2_daddr_t blk[2];
    if (int ret = ext_area_write_new(ufs, vnode, area, blk); ret != 0)
        return ret;
    dp->di_extsize = (int32_t)size;
    dp->di_extb[0] = blk[0];
    dp->di_extb[1] = blk[1];
    return 0;
}

int acl_decode(const std::vector<uint8_t> &bsd, bool swap, std::vector<ufs_acl_entry> *out) {
    if (!ufs_acl_decode(bsd.data(), bsd.size(), swap, out))
        return -EIO;
    int owner = 0, group = 0, mask = 0, other = 0, named = 0;
    for (ufs_acl_entry &a : *out) {
        a.perm &= 7u;
        switch (a.tag) {
        case ACL_TAG_USER_OBJ: owner++; break;
        case ACL_TAG_GROUP_OBJ: group++; break;
        case ACL_TAG_MASK: mask++; break;
        case ACL_TAG_OTHER: other++; break;
        case ACL_TAG_USER:
        case ACL_TAG_GROUP: named++; break;
        default: return -EIO;
        }
    }
    // No entries at all is no ACL; anything else must be a whole one.
    if (out->empty())
        return 0;
    if (owner != 1 || group != 1 || other != 1 || mask > 1 || (named > 0 && mask == 0))
        return -EIO;
    return 0;
}

std::vector<uint8_t> acl_encode(const std::vector<ufs_acl_entry> &entries, bool swap) {
    std::vector<ufs_acl_entry> rec(entries.begin(),
                                   entries.begin() + (ptrdiff_t)std::min(entries.size(), (size_t)UFS_ACL_MAX));
    for (ufs_acl_entry &e : rec) {
        e.id = tag_has_id(e.tag) ? e.id : ACL_NO_ID;
        e.perm &= 7u;
    }
    std::vector<uint8_t> bsd;
    (void)ufs_acl_encode(rec, swap, &bsd);  // at most UFS_ACL_MAX entries: cannot fail
    return bsd;
}

bool acl_inherit_access(std::vector<ufs_acl_entry> *acl, mode_t *mode) {
    bool has_mask = false;
    for (const ufs_acl_entry &e : *acl)
        has_mask |= e.tag == ACL_TAG_MASK;
    mode_t want = *mode & 0777, got = 0;
    bool more = has_mask;
    for (ufs_acl_entry &e : *acl) {
        switch (e.tag) {
        case ACL_TAG_USER_OBJ:
            e.perm &= (want >> 6) & 7;
            got |= e.perm << 6;
            break;
        case ACL_TAG_OTHER:
            e.perm &= want & 7;
            got |= e.perm;
            break;
        case ACL_TAG_MASK:
            e.perm &= (want >> 3) & 7;
            got |= e.perm << 3;
            break;
        case ACL_TAG_GROUP_OBJ:
            // Under a mask the owning group keeps its entry; the group
            // class of the mode is the mask.
            if (!has_mask) {
                e.perm &= (want >> 3) & 7;
                got |= e.perm << 3;
            }
            break;
        default: more = true; break;
        }
    }
    *mode = (*mode & ~(mode_t)0777) | got;
    return more;
}

int acl_inherit(uufsd_t *ufs, struct inode *dir, bool is_dir, mode_t *mode, std::vector<ufs_extattr> *attrs,
                bool *inherited) {
    attrs->clear();
    *inherited = false;
    if (!ext_supported(ufs) || !(ufs->d_fs.fs_flags & FS_ACLS) || dir->i_din2.di_extsize == 0)
        return 0;
    std::vector<ufs_extattr> dir_attrs;
    if (int ret = ext_area_load(ufs, dir, &dir_attrs))
        return ret;
    const bool swap = ufs->d_is_BE != 0;
    auto it = std::find_if(dir_attrs.begin(), dir_attrs.end(), [](const ufs_extattr &a) {
        return a.ns == EXTATTR_NAMESPACE_SYSTEM && a.name == BSD_ACL_DEFAULT;
    });
    if (it == dir_attrs.end())
        return 0;
    std::vector<ufs_acl_entry> def;
    if (acl_decode(it->value, swap, &def) != 0) {
        debug_main_printf("inode %lu: damaged default ACL (%zu bytes)", (unsigned long)dir->i_number,
                          it->value.size());
        return -EIO;
    }
    if (def.empty())
        return 0;
    *inherited = true;
    std::vector<ufs_acl_entry> access = def;
    if (acl_inherit_access(&access, mode))
        attrs->push_back(ufs_extattr{EXTATTR_NAMESPACE_SYSTEM, BSD_ACL_ACCESS, acl_encode(access, swap)});
    if (is_dir)
        attrs->push_back(ufs_extattr{EXTATTR_NAMESPACE_SYSTEM, BSD_ACL_DEFAULT, acl_encode(def, swap)});
    return 0;
}
