// create: make a regular file and open it.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int op_create(const char *, mode_t, struct fuse_file_info *) { return -EIO; }
