// setxattr: creates or replaces one extended attribute. A POSIX.1e access
// ACL also sets the permission bits it implies, and one that says no more
// than the mode is not stored at all (as Linux filesystems do).
#include <sys/xattr.h>

#include "handlers.h"

int op_setxattr(const char *path, const char *name, const char *value, size_t size, int flags) {
    uufsd_t *ufs = current_ufs();
    debug_printf("enter");
    debug_printf("path = %s name = %s size = %zu flags = %d", path_text(path), name, size, flags);
    VnodeRef ref;
    xattr_name xn;
    std::vector<ufs_extattr> attrs;
    if (int ret = xattr_prepare(path, name, true, &ref, &xn, &attrs))
        return ret;
    struct inode *ip = ref.inode();
    auto it = xattr_find(attrs, xn);
    const bool exists = it != attrs.end();
    if ((flags & XATTR_CREATE) && exists)
        return -EEXIST;
    if ((flags & XATTR_REPLACE) && !exists)
        return -ENODATA;

    std::vector<uint8_t> content(value, value + size);
    const uint16_t old_mode = ip->i_mode;
    if (xn.kind == XattrKind::ACL_ACCESS || xn.kind == XattrKind::ACL_DEFAULT) {
        mode_t bits = 0;
        bool minimal = false;
        if (int ret = acl_from_linux(value, size, ufs->d_is_BE != 0, &content, &bits, &minimal))
            return ret;
        if (xn.kind == XattrKind::ACL_ACCESS) {
            ip->i_mode = (uint16_t)((ip->i_mode & ~0777u) | bits);
            if (minimal && !exists) {
                ufs_touch(ip, TOUCH_C);
                return ref.reset(1) != 0 ? -EIO : 0;
            }
            if (minimal) {
                attrs.erase(it);
                it = attrs.end();
            }
        }
    }
    if (it != attrs.end())
        it->value = std::move(content);
    else if (!(xn.kind == XattrKind::ACL_ACCESS && exists))
        attrs.push_back(ufs_extattr{xn.ns, xn.bsd, std::move(content)});
    const int ret = ext_area_store(ufs, ref.get(), attrs);
    if (ret != 0)
        ip->i_mode = old_mode;
    return ret;
}
