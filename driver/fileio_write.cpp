// The writing half of the open-file object: writes into the one-block
// buffer, flushes it to disk (allocating and moving runs), size changes.
#include "tarvik.h"

// TODO: placeholders until the real bodies land.
int ufs_file_write(ufs_file_t, const void *, unsigned int, unsigned int *) { return 30; }
int ufs_file_flush(ufs_file_t) { return -EIO; }
int ufs_file_set_size(ufs_file_t, uint64_t) { return -EIO; }
int64_t ufs_io_size(ufs_file_t file, uint64_t offset, int write) {
    return ufs_inode_io_size(vnode2inode(file->inode), offset, write);
}
