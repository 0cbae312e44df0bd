// unlink: remove the name of a non-directory. The inode is deleted when its
// last link and its last user are gone, which for a file nobody holds open
// is the release at the end of this call.
#include "handlers.h"

int op_unlink(const char *path) { return do_unlink(path); }
