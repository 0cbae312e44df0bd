// listxattr: the names of an inode's extended attributes, NUL-separated.
#include <cstring>

#include "handlers.h"

// Builds the whole name list in memory first, so its exact length is known before anything is
// written to the caller's buffer.
int op_listxattr(const char *path, char *list, size_t size) {
    debug_printf("enter");
    debug_printf("path = %s size = %zu", path_text(path), size);
    uufsd_t *ufs = current_ufs();
    VnodeRef ref;
    if (int ret = xattr_open(path, &ref))
        return ret;
    std::vector<ufs_extattr> attrs;
    if (int ret = ext_area_load(ufs, ref.inode(), &attrs))
        return ret;
    std::string names;
    for (const ufs_extattr &a : attrs) {
        names += xattr_linux_name(a);
        names += '\0';
    }
    // Size 0 only asks for the length, NULs included: user.a and user.bc give 7 + 8 = 15.
    if (size == 0)
        return (int)names.size();
    // A short buffer gets nothing, not a cut list.
    if (size < names.size())
        return -ERANGE;
    std::memcpy(list, names.data(), names.size());
    return (int)names.size();
}
