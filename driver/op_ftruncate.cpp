// The ftruncate handler: sets a file's size through an open handle.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int op_ftruncate(const char *, off_t, struct fuse_file_info *) { return -EIO; }
