// One write request on an open-file object: the size raised first, the
// bytes written block by block with one inode write at the end, and a
// failure part way brought back to what reached the disk.
#include <climits>

#include "tarvik.h"

namespace {

// A request failed part way. The bytes that reached the disk are those
// before the block still held dirty in the buffer (or, when the buffer is
// clean, before the position). That block's new bytes are dropped, the
// size raised for the request is brought back to cover only what was
// written, and the count written is returned when there is one (a short
// write), else the failure.
ssize_t write_failed(ufs_file_t efile, uint64_t offset, uint64_t end, uint64_t oldsize, bool raised, int ret) {
    const fs *f = &efile->fs->d_fs;
    uint64_t durable = (efile->flags & UFS_FILE_BUF_DIRTY) ? (uint64_t)efile->blockno << f->fs_bshift : efile->pos;
    if (durable < offset)
        durable = offset;
    if (durable > end)
        durable = end;
    efile->flags &= ~(UFS_FILE_BUF_VALID | UFS_FILE_BUF_DIRTY);
    ufs_file_buf_put(efile);
    if (raised) {
        // Nothing written: the size goes back all the way, not to the
        // offset of the request.
        uint64_t keep = durable > offset && durable > oldsize ? durable : oldsize;
        if (ufs_file_set_size(efile, keep) != 0)
            debug_printf("ufs_file_set_size(efile, %lld); failed", (long long)keep);
    }
    if (durable > offset)
        return (ssize_t)(durable - offset);
    return ret;
}

}  // namespace

namespace {
ssize_t write_request(ufs_file_t efile, const char *buf, size_t size, off_t offset);
}  // namespace

// Returns the bytes written (all of `size` unless the disk fails or fills
// part way: then the bytes that reached it, a short write) or a negated
// errno: -EROFS (not opened for writing), -EPERM (an immutable file, or an
// append-only one written anywhere but at its end), -EFBIG (past the largest size the
// filesystem can hold), -ENOSPC, -EIO, -ENOMEM, -EINVAL.
//
// The whole request is one metadata batch: the group blocks its
// allocations change and the indirect blocks that name its new blocks are
// each written once, after the data and before the inode.
ssize_t do_write(ufs_file_t efile, const char *buf, size_t size, off_t offset) {
    if (!efile || efile->magic != UFS_FILE_MAGIC || !efile->fs)
        return -EINVAL;
    uufsd_t *ufs = efile->fs;
    buf_batch_begin(ufs);
    const ssize_t ret = write_request(efile, buf, size, offset);
    if (int bret = buf_batch_end(ufs); bret != 0 && ret >= 0) {
        debug_printf("the request's metadata could not be written");
        return bret;
    }
    return ret;
}

namespace {

ssize_t write_request(ufs_file_t efile, const char *buf, size_t size, off_t offset) {
    if (offset < 0)
        return -EINVAL;
    uint64_t fsize = 0;
    int ret = ufs_file_get_size(efile, &fsize);
    if (ret != 0) {
        debug_printf("ufs_file_get_size(efile, &fsize); failed");
        return ret;
    }
    if (!(efile->flags & UFS_FILE_WRITE)) {
        debug_printf("ufs_file_write(edile, tmp, size, &wr); failed");
        return -EROFS;
    }
    if (int fret = do_check_write(vnode2inode(efile->inode), (uint64_t)offset))
        return fret;
    // A clean buffer left from an earlier request may be stale (another
    // handle on the same file may have written that block since): every
    // request starts from the disk's contents.
    if (!(efile->flags & UFS_FILE_BUF_DIRTY))
        efile->flags &= ~UFS_FILE_BUF_VALID;

    const uint64_t end = (uint64_t)offset + size;
    bool raised = false;
    if (end > fsize) {
        ret = ufs_file_set_size(efile, end);
        if (ret != 0) {
            debug_printf("ufs_file_set_size(efile, %lld); failed", (long long)end);
            return ret;
        }
        raised = true;
    }
    ret = ufs_file_lseek(efile, (uint64_t)offset, SEEK_SET, nullptr);
    if (ret != 0) {
        debug_printf("ufs_file_lseek(efile, %lld, SEEK_SET, &npos); failed", (long long)offset);
        return ret;
    }
    if (size > 0) {
        struct inode *ip = vnode2inode(efile->inode);
        ufs_touch(ip, TOUCH_M | TOUCH_C);
    }

    size_t done = 0;
    unsigned int wr = 0;
    // The blocks this request fills before its last one owe their inode
    // write to the last flush below (or to the failure path).
    efile->flags |= UFS_FILE_DEFER_INODE;
    while (done < size) {
        debug_printf("size: %u, written: %u", (unsigned int)(size - done), wr);
        size_t left = size - done;
        unsigned int chunk = left > UINT_MAX ? UINT_MAX : (unsigned int)left;
        wr = 0;
        ret = ufs_file_write(efile, buf + done, chunk, &wr);
        done += wr;
        if (ret != 0) {
            debug_printf("ufs_file_write(edile, tmp, size, &wr); failed");
            efile->flags &= ~UFS_FILE_DEFER_INODE;
            // The blocks already flushed are the file's only once the
            // inode names them: without that write nothing of the request
            // is durable.
            if (int iret = ufs_file_write_owed_inode(efile)) {
                ret = iret;
                efile->flags &= ~UFS_FILE_BUF_DIRTY;
                efile->pos = (uint64_t)offset;
            }
            return write_failed(efile, (uint64_t)offset, end, fsize, raised, ret);
        }
    }
    efile->flags &= ~UFS_FILE_DEFER_INODE;
    ret = ufs_file_flush(efile);
    if (ret != 0) {
        debug_printf("ufs_file_flush(efile); failed");
        return write_failed(efile, (uint64_t)offset, end, fsize, raised, ret);
    }
    debug_printf("leave");
    return (ssize_t)done;
}

}  // namespace
