// Inode release.
#include "tarvik.h"

// TODO: placeholder.
int ufs_free_inode(uufsd_t *, ufs_vnode *, ino_t, int) { return -EIO; }
