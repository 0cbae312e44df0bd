// Path checks applied to every path the kernel hands over: the last
// component's length, and the split of a path into parent and name.
#include "tarvik.h"

// Returns 0, -ENOENT (no '/') or -ENAMETOOLONG (last component over 255
// bytes). Only the last component is measured.
int do_check(const char *path) {
    const char *slash = path ? std::strrchr(path, '/') : nullptr;
    if (!slash) {
        debug_printf("this should not happen %s", path ? path : "(null)");
        return -ENOENT;
    }
    if (std::strlen(slash + 1) > UFS_MAXNAMLEN) {
        debug_printf("basename exceeds 255 characters %s", path);
        return -ENAMETOOLONG;
    }
    return 0;
}

// On success *dirname and *basename point into one new copy of the path
// (given back with free_split); on failure they are left unset. Returns 0,
// -ENOENT, -ENAMETOOLONG or -ENOMEM (no memory for the copy).
int do_check_split(const char *path, char **dirname, char **basename) {
    if (!path) {
        debug_printf("this should not happen %s", "(null)");
        return -ENOENT;
    }
    size_t len = std::strlen(path);
    char *copy;
    if (ufs_get_mem(len + 1, &copy) != 0)
        return -ENOMEM;
    std::memcpy(copy, path, len + 1);
    char *slash = std::strrchr(copy, '/');
    if (!slash) {
        debug_printf("this should not happen %s", path);
        ufs_free_mem(&copy);
        return -ENOENT;
    }
    *slash = '\0';
    if (std::strlen(slash + 1) > UFS_MAXNAMLEN) {
        debug_printf("basename exceeds 255 characters %s", path);
        ufs_free_mem(&copy);
        return -ENAMETOOLONG;
    }
    *dirname = copy;
    *basename = slash + 1;
    return 0;
}

void free_split(char *dirname, char *) {
    ufs_free_mem(&dirname);
}
