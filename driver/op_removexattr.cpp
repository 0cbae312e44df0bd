// removexattr: removes one extended attribute; the area's blocks go back
// when the last one is gone.
#include <algorithm>
#include "tarvik.h"

int op_removexattr(const char *path, const char *name) {
    uufsd_t *ufs = current_ufs();
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    debug_printf("enter");
    debug_printf("path = %s name = %s", path_text(path), name);
    VnodeRef ref;
    if (int ret = xattr_open(path, &ref))
        return ret;
    xattr_name xn;
    if (int ret = xattr_name_parse(name, &xn))
        return ret;
    struct inode *ip = ref.inode();
    if (int ret = xattr_may_write(ufs, ip, xn))
        return ret;
    std::vector<ufs_extattr> attrs;
    if (int ret = ext_area_load(ufs, ip, &attrs))
        return ret;
    auto it = std::find_if(attrs.begin(), attrs.end(),
                           [&](const ufs_extattr &a) { return a.ns == xn.ns && a.name == xn.bsd; });
    if (it == attrs.end())
        return -ENODATA;
    attrs.erase(it);
    return ext_area_store(ufs, ref.get(), attrs);
}
