// Block map update: records (or clears) the fragment address of one logical
// block of a file, creating indirect blocks as the address needs them.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int ufs_set_block(uufsd_t *, struct inode *, blk_t, ufs2_daddr_t) { return -EIO; }
