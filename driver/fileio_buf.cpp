// The block buffers of open-file objects: the one buffer an object holds
// while it works on its data, and the small pool buffers go back to, used
// by the reading and the writing half alike.
#include "tarvik.h"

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

}  // namespace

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
    debug_printf("Inum %" PRIu64 ": Reading %" PRId64 " at pos %" PRIu64 "", (uint64_t)file->ino, e,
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
