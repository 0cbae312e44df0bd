// Inode allocation.
#include "tarvik.h"

// TODO: placeholders.
int ufs_valloc(ufs_vnode *, int, ufs_vnode **vnodepp) { *vnodepp = nullptr; return -ENOSPC; }
ino_t ufs_dirpref(struct inode *) { return 0; }
ufs2_daddr_t ufs_inode_alloc(struct inode *, int, ufs2_daddr_t, int) { return 0; }
