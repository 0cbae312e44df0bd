// Cylinder-group block transfer for the allocators: load a group's block
// into a private buffer in host order, and store it back in disk order.
#include "tarvik.h"

// TODO: placeholder until the real transfer lands.
int ufs_cg_load(uufsd_t *, int, char *) { return -1; }
int ufs_cg_store(uufsd_t *, int, char *) { return -EIO; }
