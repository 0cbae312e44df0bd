// fallocate: give a byte range of a file real blocks (mode 0, and
// FALLOC_FL_KEEP_SIZE), all read as zeros; every other mode is refused.
#include <algorithm>
#include <climits>
#include <linux/falloc.h>

#include "handlers.h"

namespace {

// Zeros written per step of the range past the old end.
constexpr size_t FALLOC_CHUNK = 1 << 20;

// Full blocks that filling the range [a, b) may take at most: every hole
// block within the old size, every block from the old size on, one for the
// fragment run of the old last block that must grow to a full block, and
// the indirect blocks that may come new (one per fs_nindir data blocks at
// each level, plus one per level for the ends). Counting stops once more
// than `limit` are needed. Returns 0 or the status of a block-map lookup.
int falloc_blocks_needed(uufsd_t *ufs, ufs_vnode *vn, uint64_t a, uint64_t b, uint64_t limit, uint64_t *need) {
    const fs *f = &ufs->d_fs;
    const struct inode *ip = vnode2inode(vn);
    const uint64_t size = ip->i_size;
    const uint64_t bs = (uint64_t)f->fs_bsize;
    uint64_t data = 0;
    const uint64_t first = a / bs, last = (b - 1) / bs;
    // Blocks from the old size on: all holes.
    const uint64_t inside_end = size < b ? size : b;
    if (b > size) {
        const uint64_t from = (size > a ? size : a) / bs;
        data += last - from + 1;
    }
    // Blocks inside the old size: only the holes.
    for (uint64_t lbn = first; a < inside_end && lbn <= (inside_end - 1) / bs && data <= limit; lbn++) {
        if (b > size && lbn == size / bs && size % bs != 0)
            continue;  // counted above, as the block the growth fills
        ufs2_daddr_t addr = 0;
        if (int ret = ufs_bmap(ufs, vn, (blk_t)lbn, &addr))
            return ret;
        if (addr == 0)
            data++;
    }
    // The old last block, a fragment run among the direct blocks, moves to
    // a full block when the file grows past it.
    if (b > size && size % bs != 0 && size / bs < NDADDR)
        data++;
    const uint64_t n = (uint64_t)(f->fs_nindir > 0 ? f->fs_nindir : 1);
    uint64_t ind = 0;
    if (last >= NDADDR)
        ind = data / n + data / (n * n) + 6;
    *need = data + ind;
    return 0;
}

// Whether `blocks` full blocks can be had now by this caller: the
// allocator's own rules (whole free blocks; the fs_minfree reserve kept
// for the superuser).
bool falloc_room(const fs *f, uint64_t blocks) {
    const int64_t nbfree = f->fs_cstotal.cs_nbfree;
    if (nbfree < 0 || blocks > (uint64_t)nbfree)
        return false;
    return ufs_reserve_allows(f, (int64_t)blocks * f->fs_frag);
}

}  // namespace

// Returns 0 or a negated errno: -EBADF (no handle, or one not open for
// writing), -EOPNOTSUPP (any mode but 0 and FALLOC_FL_KEEP_SIZE; nothing is
// done), -EINVAL (a negative offset, a length not above 0), -EFBIG (past the
// largest file), -EPERM (an immutable file), -ENOSPC (not room for the
// whole range: nothing is changed), -EIO and the other write statuses.
//
// The blocks are written full of zeros, through the same path as file data,
// before the inode names them (allocate, write the block, record it, write
// the inode). Mode 0 then leaves the size at the range's end when that lies
// past it. FALLOC_FL_KEEP_SIZE fills only the part of the range inside the
// file: a UFS file holds no block past its size (a BSD checker takes one
// for damage), so the part past the end stays unallocated and reads as
// zeros once the file grows over it.
int op_fallocate(const char *path, int mode, off_t offset, off_t length, struct fuse_file_info *fi) {
    debug_printf("enter");
    debug_printf("path = %s, mode = %d, offset = %lld, length = %lld", path_text(path), mode, (long long)offset,
                 (long long)length);
    if (mode & ~FALLOC_FL_KEEP_SIZE)
        return -EOPNOTSUPP;
    ufs_file_t efile = fi ? reinterpret_cast<ufs_file_t>((uintptr_t)fi->fh) : nullptr;
    if (!efile || efile->magic != UFS_FILE_MAGIC || !(efile->flags & UFS_FILE_WRITE))
        return -EBADF;
    if (offset < 0 || length <= 0)
        return -EINVAL;
    uint64_t end = 0;
    if (__builtin_add_overflow((uint64_t)offset, (uint64_t)length, &end) || end > (uint64_t)LLONG_MAX)
        return -EFBIG;
    uufsd_t *ufs = efile->fs;
    const fs *f = &ufs->d_fs;
    struct inode *ip = vnode2inode(efile->inode);
    if (int fret = do_check_write(ip, ip->i_size))
        return fret;
    uint64_t size = 0;
    if (int ret = ufs_file_flush(efile))
        return ret;
    if (int ret = ufs_file_get_size(efile, &size))
        return ret;
    const bool keep = (mode & FALLOC_FL_KEEP_SIZE) != 0;
    const uint64_t a = (uint64_t)offset;
    const uint64_t b = keep ? std::min(end, size) : end;
    if (a >= b)
        return 0;  // KEEP_SIZE wholly past the end: nothing to hold

    // Room for all of it first, so that running out leaves nothing behind.
    const int64_t nbfree = f->fs_cstotal.cs_nbfree;
    uint64_t need = 0;
    if (int ret = falloc_blocks_needed(ufs, efile->inode, a, b, nbfree > 0 ? (uint64_t)nbfree : 0, &need))
        return ret;
    if (!falloc_room(f, need))
        return -ENOSPC;

    UfsBuf<char> zeros;
    if (zeros.alloc_zero(FALLOC_CHUNK))
        return -ENOMEM;
    const uint64_t bs = (uint64_t)f->fs_bsize;
    // The holes inside the old size, a whole block (up to the size) each.
    const uint64_t inside_end = std::min(size, b);
    for (uint64_t lbn = a / bs; a < inside_end && lbn <= (inside_end - 1) / bs; lbn++) {
        ufs2_daddr_t addr = 0;
        if (int ret = ufs_bmap(ufs, efile->inode, (blk_t)lbn, &addr))
            return ret;
        if (addr != 0)
            continue;
        const uint64_t from = lbn * bs;
        const uint64_t to = std::min(from + bs, size);
        ssize_t w = do_write(efile, zeros.get(), (size_t)(to - from), (off_t)from);
        if (w < 0)
            return (int)w;
        if ((uint64_t)w != to - from)
            return -EIO;
    }
    // Past the old size: zeros up to the end, then the size stays there.
    if (b > size) {
        for (uint64_t pos = std::max(a, size); pos < b;) {
            const size_t n = (size_t)std::min<uint64_t>(b - pos, FALLOC_CHUNK);
            ssize_t w = do_write(efile, zeros.get(), n, (off_t)pos);
            if (w < 0 || (size_t)w != n) {
                // What was added goes again: the file keeps its old size
                // and the space its blocks held.
                const int ret = w < 0 ? (int)w : -EIO;
                if (ufs_file_set_size(efile, size) != 0)
                    debug_printf("ufs_file_set_size(efile, %llu); failed", (unsigned long long)size);
                return ret;
            }
            pos += n;
        }
    }
    if (efile->flags & UFS_FILE_SYNC) {
        if (int sret = buf_sync(efile->fs, 0))
            return sret;
    }
    debug_printf("leave");
    return 0;
}
