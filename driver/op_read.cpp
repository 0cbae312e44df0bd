// read: file data through the open-file object named by the handle.
#include <algorithm>

#include "handlers.h"

// Returns the bytes read (fewer than asked at the end of the file, 0 at or
// past it), -EINVAL when the object cannot be positioned, -EIO when reading
// fails; bytes read before a failure are not reported.
int op_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    ufs_file_t file = reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh);
    debug_printf("enter");
    if (!file || offset < 0)
        return -EINVAL;
    if (ufs_file_lseek(file, (uint64_t)offset, SEEK_SET, nullptr) != 0)
        return -EINVAL;
    // Another handle on the same file may have written this block since the
    // buffer was filled: a clean buffer is read again rather than trusted.
    if ((file->flags & (UFS_FILE_BUF_VALID | UFS_FILE_BUF_DIRTY)) == UFS_FILE_BUF_VALID)
        file->flags &= ~UFS_FILE_BUF_VALID;
    // libfuse never asks for more than its buffer (far below 4 GiB), and the
    // result has to fit an int.
    unsigned int wanted = (unsigned int)std::min<size_t>(size, 0x7fffffff);
    unsigned int got = 0;
    if (ufs_file_read(file, buf, wanted, &got) != 0)
        return -EIO;
    debug_printf("leave");
    return (int)got;
}
