// Block allocation: the group probe sequence and the per-group allocators.
#include "tarvik.h"

// TODO: placeholders.
int ufs_block_alloc(uufsd_t *, struct inode *, int, ufs2_daddr_t *blkno) { *blkno = -1; return -ENOSPC; }
ufs2_daddr_t ufs_hashalloc(struct inode *, int, ufs2_daddr_t, int, allocfunc_t) { return 0; }
ufs2_daddr_t ufs_alloccg(struct inode *, int, ufs2_daddr_t, int) { return 0; }
ufs2_daddr_t ufs_alloccgblk(struct inode *, char *, ufs2_daddr_t) { return 0; }
