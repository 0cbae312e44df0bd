// rename: move a name, replacing an existing target, repairing .. of a moved directory.
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int fix_dotdot_proc(direct *, int, char *, void *) { return 0; }
int do_fix_dotdot(uufsd_t *, ino_t, ino_t) { return -EIO; }
int op_rename(const char *, const char *) { return -EIO; }
