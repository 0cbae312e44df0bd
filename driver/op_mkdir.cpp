// mkdir: a new directory with its first fragment holding . and ..
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int ufs_mkdir(uufsd_t *, ino_t, ino_t, const char *) { return -EIO; }
int ufs_new_dir_block(uufsd_t *, ino_t, ufs_vnode *, char **) { return -ENOMEM; }
int op_mkdir(const char *, mode_t) { return -EIO; }
