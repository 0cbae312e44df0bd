// The writing half of the open-file object: writes into its one-block
// buffer, the flush that gives a block its disk space (allocating a run or
// moving a fragment run to a larger one), and size changes, which keep the
// block-size rule and make every byte a growth adds read as zero.
#include "tarvik.h"

namespace {

constexpr int FW_BUF_STATE = UFS_FILE_BUF_VALID | UFS_FILE_BUF_DIRTY;

// Bytes of block b that a file of `size` bytes holds on disk (the
// block-size rule); 0 when the block lies wholly past the end.
int64_t fw_need(const fs *f, uint64_t size, uint64_t b) {
    if (size <= (b << f->fs_bshift))
        return 0;
    return ufs_blksize(f, size, b);
}

// Bytes of mapped block b as the disk holds them: the runs were allocated
// for the size last written to the inode (di_size; every step here that
// changes the map writes the inode). A block mapped past that end breaks
// the rule; only its first fragment is surely the file's.
int64_t fw_have(const fs *f, const struct inode *ip, uint64_t b) {
    int64_t s = fw_need(f, ip->i_din2.di_size, b);
    return s ? s : f->fs_fsize;
}

// Largest size the block map (and the 32-bit logical block numbers) can
// serve, capped by the superblock's own limit when it states one: a size
// beyond fs_maxfilesize is one the BSD checkers clear the inode for.
uint64_t fw_max_size(const fs *f) {
    const uint64_t n = (uint64_t)f->fs_nindir;
    uint64_t blocks = NDADDR + n + n * n + n * n * n;
    if (blocks > (1ULL << 32))
        blocks = 1ULL << 32;
    uint64_t lim = blocks << f->fs_bshift;
    if (f->fs_maxfilesize != 0 && f->fs_maxfilesize < lim)
        lim = f->fs_maxfilesize;
    return lim;
}

// Give block b a new run of `need` bytes holding the first `need` bytes of
// `data`, in place of the run `old` of `have` bytes (0: none). The order
// keeps the disk sound at every step: allocate, write the data, record the
// new address, and only then release the old run. On failure the map and
// the old run are as they were and the new run is released again (this
// also covers a block the map cannot record, past the triple tree). The
// old run leaves i_blocks here but goes back to its group only through
// fw_settle, after the inode that no longer names it is on disk. A run that
// can grow where it lies (ufs_frag_extend) does so instead: the new bytes
// are written in place and nothing is released.
int fw_place(uufsd_t *ufs, ufs_vnode *vn, uint64_t b, ufs2_daddr_t old, int64_t have, int64_t need,
             const char *data, ufs2_daddr_t *placed, ufs_run *release) {
    struct inode *ip = vnode2inode(vn);
    ufs2_daddr_t nb = 0;
    *release = ufs_run{0, 0};
    // First where it lies: a fragment run followed by free fragments grows
    // into them, and only the bytes past the old run are new on the disk.
    if (old && have < need) {
        const int grown = ufs_frag_extend(ufs, ip, old, have, need);
        if (grown < 0)
            return grown;
        if (grown == 0) {
            int ret = buf_write(ufs, BufKind::DATA, old, data, (size_t)need);
            if (ret) {
                // The run goes back to its old size (should that release
                // fail too, the fragments stay in use, named by nothing:
                // space a check gives back).
                (void)ufs_block_free(ufs, vn, old + have / ufs->d_fs.fs_fsize, (long)(need - have), ip->i_number);
                return ret;
            }
            *placed = old;
            return 0;
        }
    }
    int ret = ufs_block_alloc(ufs, ip, (int)need, &nb);
    if (ret)
        return ret;
    ret = buf_write(ufs, BufKind::DATA, nb, data, (size_t)need);
    if (ret == 0)
        ret = ufs_set_block(ufs, ip, (blk_t)b, nb);
    if (ret) {
        (void)ufs_block_free(ufs, vn, nb, (long)need, ip->i_number);
        return ret;
    }
    *placed = nb;
    if (old) {
        *release = ufs_run{old, (long)have};
        const uint64_t sectors = (uint64_t)have / 512;
        ip->i_blocks = ip->i_blocks > sectors ? ip->i_blocks - sectors : 0;
    }
    return 0;
}

// The inode write a deferred flush owes (UFS_FILE_INODE_PENDING), once
// the request no longer defers it; 0 when none is owed.
int fw_owed_inode(ufs_file_t file) {
    if (!(file->flags & UFS_FILE_INODE_PENDING) || (file->flags & UFS_FILE_DEFER_INODE))
        return 0;
    file->flags &= ~UFS_FILE_INODE_PENDING;
    return ufs_write_inode(file->fs, file->ino, file->inode);
}

// Write the inode that names a moved block, then give the old run back. A
// release that fails leaves the run allocated and unnamed (space a checker
// gives back); its status is returned.
int fw_settle(uufsd_t *ufs, ufs_vnode *vn, const ufs_run &release) {
    struct inode *ip = vnode2inode(vn);
    if (int ret = ufs_write_inode(ufs, ip->i_number, vn))
        return ret;
    if (release.addr == 0)
        return 0;
    uint64_t freed = 0;
    return ufs_runs_free(ufs, &release, 1, ip->i_number, &freed);
}

// Growth from the current size to `newsize`. Only the old last block
// matters, when the old end lies inside it and it has storage: its bytes
// past the old end are made zero on disk, and a fragment run is brought to
// the size the new end requires (a full block when the file now extends
// past it) by moving it to a new run. The inode is written after a move.
int fw_grow(ufs_file_t file, uint64_t newsize) {
    uufsd_t *ufs = file->fs;
    fs *f = &ufs->d_fs;
    ufs_vnode *vn = file->inode;
    struct inode *ip = vnode2inode(vn);
    const uint64_t old = ip->i_size;
    const int64_t off = (int64_t)(old & (uint64_t)f->fs_qbmask);
    if (off == 0)
        return 0;
    const uint64_t b = old >> f->fs_bshift;
    ufs2_daddr_t addr = 0;
    int ret = ufs_bmap(ufs, vn, (blk_t)b, &addr);
    if (ret)
        return ret;
    if (addr == 0)
        return 0;  // a hole reads as zeros whatever the size
    const int64_t have = fw_have(f, ip, b);
    const int64_t need = fw_need(f, newsize, b);
    // The object's own buffer, not valid here (the flush before a size
    // change gave it back, and ufs_file_set_size gives it back again):
    // past the bytes read it holds another block's, so it is zeroed there.
    if ((ret = ufs_file_buf_get(file)))
        return ret;
    char *buf = file->buf;
    if ((ret = buf_read(ufs, BufKind::DATA, addr, buf, (size_t)have)))
        return ret;
    std::memset(buf + have, 0, (size_t)(f->fs_bsize - have));
    if (need > have) {
        std::memset(buf + off, 0, (size_t)(f->fs_bsize - off));
        ufs2_daddr_t nb = 0;
        ufs_run release;
        ret = fw_place(ufs, vn, b, addr, have, need, buf, &nb, &release);
        if (ret)
            return ret;
        ip->i_size = newsize;
        return fw_settle(ufs, vn, release);
    }
    if (off >= have)
        return 0;
    bool clean = true;
    for (int64_t i = off; i < have && clean; ++i)
        clean = buf[i] == 0;
    if (clean)
        return 0;
    // Rewrite the fragments from the one holding the old end.
    const int64_t fo = off & ~(int64_t)(f->fs_fsize - 1);
    std::memset(buf + off, 0, (size_t)(have - off));
    return buf_write(ufs, BufKind::DATA, addr + fo / f->fs_fsize, buf + fo, (size_t)(have - fo));
}

}  // namespace

// Returns 0, -EROFS (not opened for writing; `written` untouched), -EINVAL
// (not a valid object), or the status of moving or filling the buffer; `written`
// gets the bytes taken into the buffer, also after a failure.
int ufs_file_write(ufs_file_t file, const void *buf, unsigned int nbytes, unsigned int *written) {
    if (!file || file->magic != UFS_FILE_MAGIC)
        return -EINVAL;
    if (!(file->flags & UFS_FILE_WRITE))
        return -EROFS;
    const fs *f = &file->fs->d_fs;
    const uint64_t bs = (uint64_t)f->fs_bsize;
    const char *src = static_cast<const char *>(buf);
    unsigned int done = 0;
    int ret = 0;
    while (done < nbytes) {
        ret = sync_buffer_position(file);
        if (ret)
            break;
        const uint64_t start = file->pos & (uint64_t)f->fs_qbmask;
        uint64_t c = bs - start;
        if (c > nbytes - done)
            c = nbytes - done;
        ret = load_buffer(file, c == bs);
        if (ret)
            break;
        file->flags |= UFS_FILE_BUF_DIRTY;
        std::memcpy(file->buf + start, src + done, (size_t)c);
        file->pos += c;
        done += (unsigned int)c;
    }
    ufs_file_buf_put(file);  // only when a failure left it clean
    if (written)
        *written = done;
    return ret;
}

int ufs_file_write_owed_inode(ufs_file_t file) {
    if (!file || file->magic != UFS_FILE_MAGIC)
        return -EINVAL;
    return fw_owed_inode(file);
}

namespace {

// The flush of ufs_file_flush, which gives the buffer back afterwards.
int fw_flush(ufs_file_t file) {
    if ((file->flags & FW_BUF_STATE) != FW_BUF_STATE)
        return fw_owed_inode(file);
    uufsd_t *ufs = file->fs;
    fs *f = &ufs->d_fs;
    ufs_vnode *vn = file->inode;
    struct inode *ip = vnode2inode(vn);
    const uint64_t b = file->blockno;
    const uint64_t start = b << f->fs_bshift;
    const int64_t need = fw_need(f, ip->i_size, b);
    if (need == 0) {
        // Nothing of this block is part of the file any more.
        file->flags &= ~UFS_FILE_BUF_DIRTY;
        return fw_owed_inode(file);
    }
    const uint64_t eof = ip->i_size - start;
    if (eof < (uint64_t)need)
        std::memset(file->buf + eof, 0, (size_t)((uint64_t)need - eof));

    // Look the block up again: another object on the same file may have
    // changed the map since this buffer was filled.
    ufs2_daddr_t cur = 0;
    int ret = ufs_bmap(ufs, vn, (blk_t)b, &cur);
    if (ret)
        return ret;
    const int64_t have = cur ? fw_have(f, ip, b) : 0;
    if (cur && need <= have) {
        int64_t w = need;
        if (file->pos > start && file->pos <= start + (uint64_t)f->fs_bsize) {
            w = fragroundup(f, (int64_t)(file->pos - start));
            if (w > need)
                w = need;
        }
        if ((ret = buf_write(ufs, BufKind::DATA, cur, file->buf, (size_t)w)))
            return ret;
        file->physblock = cur;
    } else {
        ufs2_daddr_t nb = 0;
        ufs_run release;
        ret = fw_place(ufs, vn, b, cur, have, need, file->buf, &nb, &release);
        if (ret)
            return ret;
        file->physblock = nb;
        file->flags &= ~UFS_FILE_BUF_DIRTY;
        // A run that moved is released only after the inode that no longer
        // names it: that write is never put off.
        if (file->ino && release.addr == 0 && (file->flags & UFS_FILE_DEFER_INODE)) {
            file->flags |= UFS_FILE_INODE_PENDING;
            return 0;
        }
        if (file->ino || release.addr != 0) {
            file->flags &= ~UFS_FILE_INODE_PENDING;
            return fw_settle(ufs, vn, release);
        }
        return 0;
    }
    file->flags &= ~UFS_FILE_BUF_DIRTY;
    if (file->ino && (file->flags & UFS_FILE_DEFER_INODE)) {
        file->flags |= UFS_FILE_INODE_PENDING;
        return 0;
    }
    file->flags &= ~UFS_FILE_INODE_PENDING;
    if (file->ino)
        return ufs_write_inode(ufs, file->ino, vn);
    return 0;
}

}  // namespace

// Returns 0, -EINVAL (not a valid object), -ENOMEM, -EIO (a block could
// not be looked up, read or written), -EFBIG (the block lies past what the
// map can hold), -ENOSPC and the other allocator statuses, or the status
// of the inode write. After a failure the buffer stays dirty (with its
// object) and the map as it was; after success it is back in the pool.
//
// The block gets the space the block-size rule gives it under the current
// size (a full block unless it is the last of at most twelve). A run that
// is large enough is rewritten in place, only up to the fragment holding
// the position when the position lies inside the block; otherwise the
// block moves to a new run written in full. The bytes past the end of the
// file are zero in whatever reaches the disk.
int ufs_file_flush(ufs_file_t file) {
    if (!file || file->magic != UFS_FILE_MAGIC)
        return -EINVAL;
    const int ret = fw_flush(file);
    ufs_file_buf_put(file);
    return ret;
}

// Returns 0, -EINVAL (not a valid object), -EFBIG (more than the map can
// hold), the status of the flush of the buffer, or that of the growth or
// of the truncation. The buffer is always left not valid, so no byte it
// held past a new end can reach the disk later.
int ufs_file_set_size(ufs_file_t file, uint64_t size) {
    if (!file || file->magic != UFS_FILE_MAGIC)
        return -EINVAL;
    int ret = ufs_file_flush(file);
    uufsd_t *ufs = file->fs;
    struct inode *ip = vnode2inode(file->inode);
    if (ret) {
        file->flags &= ~FW_BUF_STATE;
        ufs_file_buf_put(file);
        return ret;  // the held block could not be written; the size stays
    }
    if (size > fw_max_size(&ufs->d_fs)) {
        ret = -EFBIG;
    } else if (size >= ip->i_size) {
        if (size > ip->i_size)
            ret = fw_grow(file, size);
        if (!ret)
            ip->i_size = size;
    } else if (ip->i_blocks == 0) {
        ip->i_size = size;
    } else {
        ret = ufs_truncate(ufs, file->inode, size);
        ip->i_size = size;
    }
    file->flags &= ~FW_BUF_STATE;
    ufs_file_buf_put(file);
    return ret;
}

int64_t ufs_io_size(ufs_file_t file, uint64_t offset, int write) {
    return ufs_inode_io_size(vnode2inode(file->inode), offset, write);
}
