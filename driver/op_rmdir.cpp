// rmdir: remove an empty directory.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int op_rmdir(const char *) { return -EIO; }
