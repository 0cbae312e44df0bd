// The emptiness test of a directory, shared by rmdir and rename.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int rmdir_proc(direct *, int, char *, void *) { return 0; }
int do_check_empty_dir(uufsd_t *, ino_t) { return -EIO; }
