// Truncation: releases the data and indirect blocks past a file's new end.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int ufs_truncate(uufsd_t *, ufs_vnode *, uint64_t) { return -EIO; }
int ufs_clear_indirect(uufsd_t *, struct inode *, blk_t) { return -1; }
