// The truncate handler: sets a file's size by path.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int op_truncate(const char *, off_t) { return -EIO; }
