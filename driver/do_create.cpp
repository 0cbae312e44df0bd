// Creating files, device nodes and symbolic links (shared by create, mknod, symlink).
#include "tarvik.h"

// TODO: placeholder until the real body lands.
int do_create(uufsd_t *, const char *, mode_t, dev_t, const char *) { return -EIO; }
size_t max_symlinklen(const fs *f) { return (size_t)f->fs_maxsymlinklen; }
int do_modetoufslag(mode_t) { return 0; }
