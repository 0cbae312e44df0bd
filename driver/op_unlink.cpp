// unlink: remove the name of a non-directory.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int op_unlink(const char *) { return -EIO; }
