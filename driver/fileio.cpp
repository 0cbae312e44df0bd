// The reading half of the open-file object: creation and closing, the
// position, and reads through the one-block buffer (holes read as zeros).
#include "tarvik.h"

#include <malloc.h>

#include <algorithm>
#include <cinttypes>

namespace {

// What many open handles took goes back to the system as they close: the
// objects themselves, and libfuse's reply buffers of directory handles
// (freed as each handle is released). glibc keeps freed small blocks in the
// heap, so the heap is trimmed whenever the number of open objects has
// fallen to half its peak since the last trim, a few times in a drain of
// any size, never for a handful of handles.
constexpr size_t FILEIO_TRIM_PEAK = 1024;
size_t fileio_open_now;
size_t fileio_open_peak;

void fileio_count_close() {
    fileio_open_now--;
    if (fileio_open_peak >= FILEIO_TRIM_PEAK && fileio_open_now <= fileio_open_peak / 2) {
        (void)malloc_trim(0);
        fileio_open_peak = fileio_open_now;
    }
}

bool fileio_valid(const ufs_file *file) {
    return file && file->magic == UFS_FILE_MAGIC;
}

// The largest file position that a logical block number can reach; bytes
// at or past it are outside every block map and read as zeros.
uint64_t fileio_mappable_end(const fs *f) {
    return ((uint64_t)UINT32_MAX + 1) << f->fs_bshift;
}
}  // namespace

// Returns 0 with the new object in *ret, -EROFS for a write mode on a
// read-only mount, -ENOMEM. The caller's reference on vnode passes to the
// object.
int ufs_file_open2(uufsd_t *fs, ino_t ino, ufs_vnode *vnode, int flags, ufs_file_t *ret) {
    if ((flags & 0x0003) && fs->d_fs.fs_ronly)
        return -EROFS;
    ufs_file *file;
    if (ufs_get_memzero(sizeof(*file), &file) != 0)
        return -ENOMEM;
    // No buffer yet: load_buffer takes one when a call needs it.
    file->buf = nullptr;
    file->magic = UFS_FILE_MAGIC;
    file->fs = fs;
    file->ino = ino;
    file->inode = vnode;
    file->flags = flags & 0x80FF;
    file->pos = 0;
    file->blockno = 0;
    file->physblock = 0;
    fileio_open_now++;
    fileio_open_peak = std::max(fileio_open_peak, fileio_open_now);
    *ret = file;
    return 0;
}

// Returns the status of the final flush, else that of giving the inode
// back (its write, or the deletion it ends), -EINVAL for a handle that is
// not valid. The object is gone in every case.
int ufs_file_close2(ufs_file_t file, ufs_close_callback callback) {
    debug_printf("enter");
    if (!fileio_valid(file))
        return -EINVAL;
    int ret = ufs_file_flush_if_dirty(file);
    // Given back also when the flush failed: the object is gone, and its
    // changes with it (the status says so).
    file->flags &= ~(UFS_FILE_BUF_VALID | UFS_FILE_BUF_DIRTY);
    ufs_file_buf_put(file);
    int put = 0;
    if (!(file->flags & UFS_FILE_CALLER_INODE)) {
        // A handle opened for writing writes the inode back at close; one
        // that could only read changed nothing, and a mount that was only
        // read leaves the device untouched.
        put = vnode_put(file->inode, !file->fs->d_fs.fs_ronly && (file->flags & UFS_FILE_WRITE));
    } else if (callback) {
        put = callback(file->inode, file->flags & 0xFF);
    }
    file->magic = 0;
    ufs_free_mem(&file);
    fileio_count_close();
    return ret ? ret : put;
}

int ufs_file_close(ufs_file_t file) {
    return ufs_file_close2(file, nullptr);
}

uufsd_t *ufs_file_get_fs(ufs_file_t file) {
    return fileio_valid(file) ? file->fs : nullptr;
}

int ufs_file_read(ufs_file_t file, void *buf, unsigned int wanted, unsigned int *got) {
    debug_printf("enter");
    if (!fileio_valid(file))
        return -EINVAL;
    const fs *f = &file->fs->d_fs;
    const uint64_t bs = (uint64_t)f->fs_bsize;
    const uint64_t size = vnode2inode(file->inode)->i_size;
    char *dst = static_cast<char *>(buf);
    unsigned int total = 0;
    int ret = 0;

    while (total < wanted && file->pos < size) {
        const uint64_t off = file->pos & (bs - 1);
        uint64_t c = bs - off;
        if (c > (uint64_t)(wanted - total))
            c = wanted - total;
        if (c > size - file->pos)
            c = size - file->pos;
        if (file->pos >= fileio_mappable_end(f)) {
            // No block number reaches this far (a damaged or huge size).
            std::memset(dst + total, 0, (size_t)c);
        } else {
            ret = sync_buffer_position(file);
            if (ret != 0)
                break;
            ret = load_buffer(file, 0);
            if (ret != 0)
                break;
            std::memcpy(dst + total, file->buf + off, (size_t)c);
        }
        file->pos += c;
        total += (unsigned int)c;
    }
    ufs_file_buf_put(file);
    if (got)
        *got = total;
    return ret;
}

// Unsigned 64-bit arithmetic: an offset of 2^64 - d moves back by d. The
// position is not compared with the size and the buffer is not touched.
int ufs_file_lseek(ufs_file_t file, uint64_t offset, int whence, uint64_t *ret_pos) {
    switch (whence) {
    case SEEK_SET:
        file->pos = offset;
        break;
    case SEEK_CUR:
        file->pos += offset;
        break;
    case SEEK_END:
        file->pos = vnode2inode(file->inode)->i_size + offset;
        break;
    default:
        return -EINVAL;
    }
    if (ret_pos)
        *ret_pos = file->pos;
    return 0;
}

int ufs_file_get_size(ufs_file_t file, uint64_t *ret_size) {
    if (!fileio_valid(file))
        return -EINVAL;
    *ret_size = vnode2inode(file->inode)->i_size;
    return 0;
}
