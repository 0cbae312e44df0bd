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

namespace {

// Bytes of block b the disk holds for the file (the block-size rule under
// the recorded size), capped by the bytes of the file in it.
int64_t fileio_held(const fs *f, struct inode *ip, uint64_t b) {
    const uint64_t bs = (uint64_t)f->fs_bsize;
    int64_t e = ufs_inode_io_size(ip, b * bs, 0);
    if (e > (int64_t)bs)
        e = (int64_t)bs;
    if (e < 0)
        e = 0;
    const int64_t a = ufs_blksize(f, ip->i_din2.di_size, b);
    return a < e ? a : e;
}

// Whole blocks straight into the caller's memory, from block b on while at
// least a block is wanted: one device read for each run of blocks that lie
// one after another on the disk, zeros for holes. The bytes of the file
// past the last whole block are left to the caller. Returns 0 with the
// bytes copied in *done, or the failing step's status.
int fileio_read_blocks(ufs_file_t file, char *dst, uint64_t want, uint64_t *done) {
    uufsd_t *ufs = file->fs;
    const fs *f = &ufs->d_fs;
    struct inode *ip = vnode2inode(file->inode);
    const uint64_t bs = (uint64_t)f->fs_bsize;
    *done = 0;
    uint64_t b = file->pos >> f->fs_bshift;
    while (want - *done >= bs) {
        ufs2_daddr_t first = 0;
        if (int ret = ufs_bmap(ufs, file->inode, (blk_t)b, &first))
            return ret;
        if (first == 0 || fileio_held(f, ip, b) != (int64_t)bs) {
            if (first != 0)
                return 0;  // a short last block: the buffer's path
            std::memset(dst + *done, 0, (size_t)bs);
            *done += bs;
            b++;
            continue;
        }
        uint64_t n = 1;
        while (want - *done >= (n + 1) * bs) {
            ufs2_daddr_t next = 0;
            if (int ret = ufs_bmap(ufs, file->inode, (blk_t)(b + n), &next))
                return ret;
            if (next != first + (int64_t)n * f->fs_frag || fileio_held(f, ip, b + n) != (int64_t)bs)
                break;
            n++;
        }
        if (int ret = buf_read(ufs, BufKind::DATA, first, dst + *done, (size_t)(n * bs)))
            return ret;
        *done += n * bs;
        b += n;
    }
    return 0;
}

// The fragments that hold [off, off + len) of block b (len > 0, inside the
// block and the file), read into the object's buffer at their place and
// copied out; the buffer is left not valid. Zeros for a hole.
int fileio_read_frags(ufs_file_t file, uint64_t b, uint64_t off, uint64_t len, char *dst) {
    uufsd_t *ufs = file->fs;
    const fs *f = &ufs->d_fs;
    struct inode *ip = vnode2inode(file->inode);
    ufs2_daddr_t addr = 0;
    if (int ret = ufs_bmap(ufs, file->inode, (blk_t)b, &addr))
        return ret;
    const int64_t held = addr ? fileio_held(f, ip, b) : 0;
    const int64_t from = (int64_t)off & ~(int64_t)(f->fs_fsize - 1);
    int64_t to = fragroundup(f, (int64_t)(off + len));
    if (to > held)
        to = held;
    if (to <= from) {
        std::memset(dst, 0, (size_t)len);
        return 0;
    }
    if (int ret = ufs_file_buf_get(file))
        return ret;
    file->flags &= ~UFS_FILE_BUF_VALID;
    char *mem = file->buf;
    if (int ret = buf_read(ufs, BufKind::DATA, addr + from / f->fs_fsize, mem + from, (size_t)(to - from)))
        return ret;
    if ((int64_t)(off + len) > to)
        std::memset(mem + to, 0, (size_t)((int64_t)(off + len) - to));
    std::memcpy(dst, mem + off, (size_t)len);
    return 0;
}

}  // namespace

// A read that continues where the last one ended is sequential: it takes
// whole blocks (straight into the caller's memory where it wants whole
// blocks, one device read per run of adjacent ones). Any other read of part
// of a block the buffer does not hold reads only the fragments asked for.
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
    const bool sequential = file->pos == 0 || file->pos == (uint64_t)file->lread;

    while (total < wanted && file->pos < size) {
        const uint64_t off = file->pos & (bs - 1);
        uint64_t c = bs - off;
        if (c > (uint64_t)(wanted - total))
            c = wanted - total;
        if (c > size - file->pos)
            c = size - file->pos;
        const bool held = (file->flags & UFS_FILE_BUF_VALID) && file->blockno == (blk_t)(file->pos >> f->fs_bshift);
        const bool direct = !held && !(file->flags & UFS_FILE_BUF_DIRTY);
        if (file->pos >= fileio_mappable_end(f)) {
            // No block number reaches this far (a damaged or huge size).
            std::memset(dst + total, 0, (size_t)c);
        } else if (direct && off == 0 && c == bs) {
            uint64_t want = std::min<uint64_t>(wanted - total, size - file->pos);
            if (file->pos + want > fileio_mappable_end(f))
                want = fileio_mappable_end(f) - file->pos;
            uint64_t done = 0;
            ret = fileio_read_blocks(file, dst + total, want, &done);
            if (ret != 0)
                break;
            if (done > 0) {
                file->pos += done;
                total += (unsigned int)done;
                continue;
            }
            // A short last block: through the buffer below.
            ret = sync_buffer_position(file);
            if (ret == 0)
                ret = load_buffer(file, 0);
            if (ret != 0)
                break;
            std::memcpy(dst + total, file->buf + off, (size_t)c);
        } else if (direct && !sequential && c < bs) {
            ret = fileio_read_frags(file, file->pos >> f->fs_bshift, off, c, dst + total);
            if (ret != 0)
                break;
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
    file->lread = (size_t)file->pos;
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
