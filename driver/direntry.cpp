// Directory entries: adding and removing names in directory chunks.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int ufs_link(uufsd_t *, ino_t, const char *, ufs_vnode *, int) { return -EIO; }
int ufs_unlink(uufsd_t *, ino_t, const char *, ino_t, int) { return -EIO; }
int ufs_dir_append(uufsd_t *, ino_t, ino_t, int, const char *) { return -EIO; }
int ufs_set_rec_len(uufsd_t *, unsigned int len, direct *dirent) { dirent->d_reclen = (uint16_t)len; return 0; }
int link_proc(direct *, int, char *, void *) { return 0; }
int unlink_proc(direct *, int, char *, void *) { return 0; }
