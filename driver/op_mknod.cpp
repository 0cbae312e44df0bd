// mknod: make a file of any type without data.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int op_mknod(const char *, mode_t, dev_t) { return -EIO; }
