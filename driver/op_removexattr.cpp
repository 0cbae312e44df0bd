// removexattr: removes one extended attribute; the area's blocks go back
// when the last one is gone.
#include "handlers.h"

int op_removexattr(const char *path, const char *name) {
    debug_printf("enter");
    debug_printf("path = %s name = %s", path_text(path), name);
    VnodeRef ref;
    xattr_name xn;
    std::vector<ufs_extattr> attrs;
    if (int ret = xattr_prepare(path, name, true, &ref, &xn, &attrs))
        return ret;
    auto it = xattr_find(attrs, xn);
    if (it == attrs.end())
        return -ENODATA;
    attrs.erase(it);
    return ext_area_store(current_ufs(), ref.get(), attrs);
}
