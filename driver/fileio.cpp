// The reading half of the open-file object: creation and closing, the
// position, reads through the one-block buffer (holes read as zeros), and
// the small pool the buffers come from.
#include "tarvik.h"

#include <malloc.h>

#include <algorithm>
#include <cinttypes>

namespace {

// An object holds a block buffer only while a call works on its data, or
// while the buffer holds changes not yet on disk (from ufs_file_write to
// the flush that ends every write request); an idle handle holds none, so
// the memory of open files does not grow with the block size. Buffers
// given back are kept here for the next call, so that a stream of requests
// allocates nothing: one request works on one object's buffer at a time (a
// truncation by path on its own object), and a second slot serves the
// disk of another block size in a process that has two open.
constexpr int FILEIO_POOL_KEEP = 2;

struct FileioPoolSlot {
    char *mem = nullptr;
    size_t size = 0;
};

FileioPoolSlot fileio_pool[FILEIO_POOL_KEEP];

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

// A flush does nothing unless the buffer is valid and dirty; testing that
// here keeps the read path from entering the write path at all.
int fileio_flush_if_dirty(ufs_file_t file) {
    const int both = UFS_FILE_BUF_VALID | UFS_FILE_BUF_DIRTY;
    if ((file->flags & both) != both)
        return 0;
    return ufs_file_flush(file);
}

// Keeps a buffer of `size` bytes for the next call; when both slots are
// taken, the one given back first is freed.
void fileio_pool_put(char *mem, size_t size) {
    for (FileioPoolSlot &slot : fileio_pool) {
        if (!slot.mem) {
            slot = FileioPoolSlot{mem, size};
            return;
        }
    }
    ufs_free_mem(&fileio_pool[0].mem);
    for (int i = 1; i < FILEIO_POOL_KEEP; i++)
        fileio_pool[i - 1] = fileio_pool[i];
    fileio_pool[FILEIO_POOL_KEEP - 1] = FileioPoolSlot{mem, size};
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
    file->lread = 0;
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
    int ret = fileio_flush_if_dirty(file);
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

// Returns 0 with a buffer of fs_bsize bytes in file->buf, or -ENOMEM. A
// buffer from the pool still holds another object's bytes: load_buffer
// writes every byte of it before any is read (a read fills the whole block,
// a write skips the read only when it covers the whole block).
int ufs_file_buf_get(ufs_file_t file) {
    if (file->buf)
        return 0;
    const size_t size = (size_t)file->fs->d_fs.fs_bsize;
    for (FileioPoolSlot &slot : fileio_pool) {
        if (slot.mem && slot.size == size) {
            file->buf = slot.mem;
            slot = FileioPoolSlot{};
            return 0;
        }
    }
    return ufs_get_mem(size, &file->buf) ? -ENOMEM : 0;
}

// A buffer whose changes are not on disk stays with its object (a later
// flush, write or close retries them); any other goes back to the pool and
// its contents are forgotten.
void ufs_file_buf_put(ufs_file_t file) {
    if (!file->buf || (file->flags & UFS_FILE_BUF_DIRTY))
        return;
    file->flags &= ~UFS_FILE_BUF_VALID;
    fileio_pool_put(file->buf, (size_t)file->fs->d_fs.fs_bsize);
    file->buf = nullptr;
}

void ufs_file_pool_clear() {
    for (FileioPoolSlot &slot : fileio_pool) {
        ufs_free_mem(&slot.mem);
        slot.size = 0;
    }
}

uufsd_t *ufs_file_get_fs(ufs_file_t file) {
    return fileio_valid(file) ? file->fs : nullptr;
}

int sync_buffer_position(ufs_file_t file) {
    const fs *f = &file->fs->d_fs;
    blk_t b = (blk_t)(file->pos >> f->fs_bshift);
    if (b != file->blockno) {
        int ret = fileio_flush_if_dirty(file);
        if (ret != 0)
            return ret;
        file->flags &= ~UFS_FILE_BUF_VALID;
    }
    file->blockno = b;
    return 0;
}

// Returns 0, -ENOMEM when no buffer can be had, the lookup's status
// (-ENOMEM or -EIO), or -EIO when the block read fails; the buffer is valid
// only after 0.
int load_buffer(ufs_file_t file, int dontfill) {
    if (file->flags & UFS_FILE_BUF_VALID)
        return 0;
    if (int r = ufs_file_buf_get(file))
        return r;
    const fs *f = &file->fs->d_fs;
    struct inode *ip = vnode2inode(file->inode);
    const uint64_t bs = (uint64_t)f->fs_bsize;
    const uint64_t blockstart = (uint64_t)file->blockno * bs;

    int ret = ufs_bmap(file->fs, file->inode, file->blockno, &file->physblock);
    int64_t e = ufs_inode_io_size(ip, blockstart, 0);
    debug_printf("Inum %" PRIu64 ": Reading %" PRId64 " at pos %" PRIu64 "\n", (uint64_t)file->ino, e,
                 file->pos);
    if (ret != 0)
        return ret;
    if (e > (int64_t)bs)
        e = (int64_t)bs;
    if (e < 0)
        e = 0;

    if (!dontfill) {
        int64_t got = 0;
        if (file->physblock != 0) {
            int64_t a = ufs_blksize(f, ip->i_din2.di_size, file->blockno);
            int64_t want = a < e ? a : e;
            if (want > 0) {
                if (int r = buf_read(file->fs, BufKind::DATA, file->physblock, file->buf, (size_t)want))
                    return r;
                got = want;
            }
        }
        // Zero the rest of the block, not only up to e: bytes past the end
        // of file never show through if the size grows later.
        std::memset(file->buf + got, 0, (size_t)(bs - (uint64_t)got));
    }
    file->flags |= UFS_FILE_BUF_VALID;
    return 0;
}

// Copies up to `wanted` bytes from the position, never past the current
// size. Reports the bytes copied in *got (also after a failure) and returns
// 0 or the failing step's status. A clean buffer goes back to the pool at
// the end: the next call reads the disk again in any case, since another
// object may have written the block meanwhile.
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
