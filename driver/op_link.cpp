// link: a second name for an existing inode.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int op_link(const char *, const char *) { return -EIO; }
