// getxattr: the value of one extended attribute, ACLs in Linux's form.
#include <cstring>

#include "handlers.h"

// Returns the value's length or a negated errno; the caller's buffer is written only after all
// checks have passed.
int op_getxattr(const char *path, const char *name, char *value, size_t size) {
    debug_printf("enter");
    debug_printf("path = %s name = %s size = %zu", path_text(path), name, size);
    uufsd_t *ufs = current_ufs();
    VnodeRef ref;
    xattr_name xn;
    std::vector<ufs_extattr> attrs;
    if (int ret = xattr_prepare(path, name, false, &ref, &xn, &attrs))
        return ret;
    struct inode *ip = ref.inode();
    auto it = xattr_find(attrs, xn);
    if (it == attrs.end())
        return -ENODATA;
    std::vector<uint8_t> out = it->value;
    // Converted before the size checks, so that they and the returned length apply to the Linux
    // form.
    if (xn.kind == XattrKind::ACL_ACCESS || xn.kind == XattrKind::ACL_DEFAULT) {
        out = acl_to_linux(it->value, ufs->d_is_BE != 0, ip->i_mode, xn.kind == XattrKind::ACL_ACCESS);
        if (out.empty()) {
            debug_main_printf("inode %lu: damaged ACL %s", (unsigned long)ip->i_number, xn.bsd.c_str());
            return -EIO;
        }
    }
    // The length is returned as an int, whose negative values mean errors.
    if (out.size() > (size_t)INT32_MAX)
        return -E2BIG;
    // Size 0 only asks for the length: a 28-byte value gives 28, while size 20 gives -ERANGE.
    if (size == 0)
        return (int)out.size();
    if (size < out.size())
        return -ERANGE;
    // An empty vector's data() may be null, which memcpy must not be given.
    if (!out.empty())
        std::memcpy(value, out.data(), out.size());
    return (int)out.size();
}
