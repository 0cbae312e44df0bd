// Name lookup: one name in a directory (through its index when it has
// one, else the plain walk), and a path walked from a directory, no
// symbolic link followed.
#include "tarvik.h"

#include <cstring>

int lookup_proc(direct *dirent, int, char *, void *priv_data) {
    lookup_struct *ls = static_cast<lookup_struct *>(priv_data);
    if (dirent->d_ino == 0)
        return 0;
    if (dirent->d_namlen != ls->len || std::memcmp(dirent->d_name, ls->name, (size_t)ls->len) != 0)
        return 0;
    *ls->inode = dirent->d_ino;
    ls->found++;
    return DIRWALK_STOP;
}

// Returns 0 with *ino set, -ENOENT when there is no such name, or
// the walk's negative error.
int ufs_lookup(uufsd_t *ufs, ino_t dir, const char *name, int namelen, ino_t *ino) {
    *ino = 0;
    // No record carries an empty or over-long name.
    if (namelen <= 0 || namelen > UFS_MAXNAMLEN)
        return -ENOENT;
    lookup_struct ls{name, namelen, ino, 0};
    if (int ret = dirhash_lookup(ufs, dir, name, namelen, lookup_proc, &ls, &ls.found); ret != DIRHASH_NONE)
        return ret;
    ls.found = 0;
    int ret = ufs_dir_iterate(ufs, dir, lookup_proc, &ls);
    if (ret != 0)
        return ret;
    return ls.found ? 0 : -ENOENT;
}

// No symbolic link is followed; "." and ".." are the ordinary records.
int ufs_namei(uufsd_t *ufs, ino_t root_ino, ino_t cur_ino, const char *filename, ino_t *ino) {
    if (!filename)
        return -ENOENT;
    const char *p = filename;
    ino_t dir = cur_ino;
    if (*p == '/') {
        p++;
        dir = root_ino;
    }
    if (*p == '\0') {
        *ino = dir;
        return 0;
    }
    for (;;) {
        const char *slash = std::strchr(p, '/');
        ino_t found = 0;
        if (!slash) {
            size_t len = std::strlen(p);
            int ret = ufs_lookup(ufs, dir, p, len > (size_t)UFS_MAXNAMLEN ? UFS_MAXNAMLEN + 1 : (int)len, &found);
            if (ret != 0) {
                *ino = 0;
                return ret;
            }
            *ino = found;
            return 0;
        }
        size_t len = (size_t)(slash - p);
        int ret = ufs_lookup(ufs, dir, p, len > (size_t)UFS_MAXNAMLEN ? UFS_MAXNAMLEN + 1 : (int)len, &found);
        if (ret != 0)
            return ret;
        dir = found;
        p = slash + 1;
        if (*p == '\0') {
            *ino = dir;
            return 0;
        }
    }
}
