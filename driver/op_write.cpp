// The write handler and its core do_write, shared with symbolic links.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
ssize_t do_write(ufs_file_t, const char *, size_t, off_t) { return -EIO; }
int op_write(const char *, const char *, size_t, off_t, struct fuse_file_info *) { return -EIO; }
