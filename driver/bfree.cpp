// Block release.
#include "tarvik.h"

// TODO: placeholder.
void ufs_block_free(uufsd_t *, ufs_vnode *, ufs2_daddr_t, long, ino_t) {}
