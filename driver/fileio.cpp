// The reading half of the open-file object: creation and closing, the
// position, and reads through the one-block buffer (holes read as zeros).
#include "tarvik.h"

#include <cinttypes>

namespace {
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
    // Zero-filled, so that no byte of the heap can ever be copied out of a
    // buffer that another object's write made stale.
    if (ufs_get_memzero((size_t)fs->d_fs.fs_bsize, &file->buf) != 0) {
        ufs_free_mem(&file);
        return -ENOMEM;
    }
    file->magic = UFS_FILE_MAGIC;
    file->fs = fs;
    file->ino = ino;
    file->inode = vnode;
    file->flags = flags & 0x80FF;
    file->pos = 0;
    file->blockno = 0;
    file->physblock = 0;
    file->lread = 0;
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
    ufs_free_mem(&file->buf);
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
    return ret ? ret : put;
}

int ufs_file_close(ufs_file_t file) {
    return ufs_file_close2(file, nullptr);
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

// Returns 0, the lookup's status (-ENOMEM or -EIO), or -EIO when the block
// read fails; the buffer is valid only after 0.
int load_buffer(ufs_file_t file, int dontfill) {
    if (file->flags & UFS_FILE_BUF_VALID)
        return 0;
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
// 0 or the failing step's status.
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
