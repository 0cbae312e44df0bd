// symlink: fast links in the inode, slow links as file data.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int op_symlink(const char *, const char *) { return -EIO; }
