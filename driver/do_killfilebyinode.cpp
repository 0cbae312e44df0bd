// File deletion: the last step of an inode whose links and users are gone.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int do_killfilebyinode(uufsd_t *, ino_t, ufs_vnode *) { return -EIO; }
void ufs_clear_inode(ufs_vnode *) {}
