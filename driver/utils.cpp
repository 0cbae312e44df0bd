// Directory reading: the walk over every record of a directory (or of one
// chunk) with a callback and the read-only scan of its chunks. A damaged
// record ends a walk with -EIO and is never read past.
#include "tarvik.h"

#include <cinttypes>

namespace {
// What a walk calls when it changes a directory (dirhash_drop, registered
// when the mount opens): the index sits above these walks and hears of the
// change only through this pointer.
dir_changed_fn utils_dir_changed;
}  // namespace

namespace {
// A block of a filesystem in the other byte order, as a walk holds it: the
// records converted when it was read are marked (one byte per 4-byte
// offset), so that the copy written back converts them again even where a
// callback has made one dead (joined to the record before it), and leaves
// alone what a callback's new name now covers.
struct DirSwap {
    UfsBuf<uint8_t> marks;
    int64_t limit = 0;  // bytes converted: the first damaged record or n

    int read(char *buf, int64_t n) {
        if (marks.alloc_zero((size_t)(n / 4 + 1)) != 0)
            return -ENOMEM;
        limit = dirblockswapen(buf, n, true);
        // The records converted, followed again through their (now host
        // order) lengths up to where the conversion stopped.
        for (int64_t off = 0; off + 8 <= limit; off += reinterpret_cast<const direct *>(buf + off)->d_reclen)
            marks.get()[off / 4] = 1;
        return 0;
    }

    // `out` is a host-order copy of the walked block.
    void write(char *out) const {
        uint8_t *m = marks.get();
        // Walk the records as they are now: each live header is converted;
        // a marked header inside a record's used bytes is gone.
        int64_t off = 0;
        while (off + 8 <= limit) {
            const direct *d = reinterpret_cast<const direct *>(out + off);
            const int64_t reclen = d->d_reclen;
            if (!ufs_dir_record_ok(off, limit, (uint32_t)reclen, d->d_namlen))
                break;
            const int64_t used = d->d_ino != 0 || d->d_namlen != 0 ? DIRSIZ(d->d_namlen) : 8;
            for (int64_t o = off + 4; o < off + used && o < off + reclen; o += 4)
                m[o / 4] = 0;
            m[off / 4] = 1;
            off += reclen;
        }
        for (int64_t o = 0; o + 8 <= limit; o += 4)
            if (m[o / 4])
                ufs_dir_swap_header(reinterpret_cast<direct *>(out + o));
    }
};

// Write a walked block back: a copy goes to the disk in the filesystem's
// byte order, the block itself stays in host order for the rest of the walk.
int utils_write_dirblock(uufsd_t *ufs, ufs2_daddr_t blkno, const char *buf, int64_t n, const DirSwap *swap) {
    if (!swap)
        return buf_write(ufs, BufKind::DIRECTORY, blkno, buf, (size_t)n);
    UfsBuf<char> out;
    if (out.alloc((size_t)n) != 0)
        return -ENOMEM;
    std::memcpy(out.get(), buf, (size_t)n);
    swap->write(out.get());
    return buf_write(ufs, BufKind::DIRECTORY, blkno, out.get(), (size_t)n);
}

// A walked block's changes go to the disk once, when the walk leaves the
// block (stops, moves on, or meets damage): a callback that changes a block
// and lets the walk go on (link_proc splitting a record, then filling the
// free part) does no I/O of its own, so nothing is ordered between the two
// changes, and the disk goes from the old block to the final one in one
// write.
struct PendingDirWrite {
    uufsd_t *ufs;
    ufs2_daddr_t blkno;
    const char *buf;
    int64_t n;
    const DirSwap *swap;
    bool pending = false;
    int flush() {
        if (!pending)
            return 0;
        pending = false;
        if (int wret = utils_write_dirblock(ufs, blkno, buf, n, swap)) {
            debug_printf("Unable to write block %" PRId64 "", (int64_t)blkno);
            return wret;
        }
        return 0;
    }
};
}  // namespace

namespace {
// Map, read and convert logical block i (at byte pos) of a directory: the
// bytes the walk reads for it in *n (0: nothing to walk), its address in
// *blkno (0 for a hole, which is not read). Returns 0, -EIO or -ENOMEM.
int utils_load_dirblock(uufsd_t *ufs, ufs_vnode *vnode, uint64_t i, uint64_t pos, char *buf, ufs2_daddr_t *blkno,
                        int64_t *n, DirSwap *swap) {
    const int64_t bs = ufs->d_fs.fs_bsize;
    *blkno = 0;
    if (ufs_bmap(ufs, vnode, (blk_t)i, blkno) != 0)
        return -EIO;
    *n = ufs_inode_io_size(&vnode->inode, pos, 0);
    if (*n > bs)
        *n = bs;
    if (*n <= 0 || *blkno == 0)
        return 0;
    if (buf_read(ufs, BufKind::DIRECTORY, *blkno, buf, (size_t)*n) != 0) {
        debug_printf("Unable to read block %" PRId64 "", (int64_t)*blkno);
        return -EIO;
    }
    if (ufs->d_is_BE && swap->read(buf, *n) != 0)
        return -ENOMEM;
    return 0;
}

// Whether the records of the 512-byte chunk at `from` of a loaded block
// (n bytes, the first `swapped` of them converted) are all sound.
bool utils_chunk_ok(const char *buf, int64_t n, int64_t swapped, int64_t from) {
    if (from + DIRBLKSIZ > n)
        return false;
    int64_t off = from;
    while (off < from + DIRBLKSIZ) {
        const direct *d = reinterpret_cast<const direct *>(buf + off);
        if (off >= swapped || !ufs_dir_record_ok(off, n, d->d_reclen, d->d_namlen))
            return false;
        off += d->d_reclen;
    }
    return true;
}

// The directory's holder, when it is one and its size is sane for a walk.
int utils_dir_size_ok(uufsd_t *ufs, ufs_vnode *vnode) {
    if ((vnode->inode.i_mode & S_IFMT) != S_IFDIR)
        return -ENOTDIR;
    const fs *f = &ufs->d_fs;
    if (vnode->inode.i_size / (uint64_t)f->fs_fsize > (uint64_t)f->fs_size + (uint64_t)(uint32_t)f->fs_old_size)
        return -EIO;
    return 0;
}
}  // namespace

int ufs_dir_iterate_chunk(uufsd_t *ufs, ufs_vnode *vnode, uint64_t chunk_pos, dir_iterate_fn func, void *priv_data,
                          char *before, char *after, bool *wrote) {
    *wrote = false;
    if (int ret = utils_dir_size_ok(ufs, vnode))
        return ret;
    const fs *f = &ufs->d_fs;
    const uint64_t bs = (uint64_t)f->fs_bsize;
    if (chunk_pos % DIRBLKSIZ != 0 || chunk_pos + DIRBLKSIZ > vnode->inode.i_size)
        return -EIO;
    UfsBuf<char> buf;
    if (buf.alloc((size_t)bs) != 0)
        return -ENOMEM;
    const uint64_t i = chunk_pos / bs, pos = i * bs;
    const int64_t from = (int64_t)(chunk_pos - pos);
    ufs2_daddr_t blkno = 0;
    int64_t n = 0;
    DirSwap swap;
    if (int ret = utils_load_dirblock(ufs, vnode, i, pos, buf.get(), &blkno, &n, &swap))
        return ret;
    if (blkno == 0 || !utils_chunk_ok(buf.get(), n, ufs->d_is_BE ? swap.limit : n, from))
        return -EIO;
    char *chunk = buf.get() + from;
    if (before)
        std::memcpy(before, chunk, DIRBLKSIZ);
    PendingDirWrite out{ufs, blkno, buf.get(), n, ufs->d_is_BE ? &swap : nullptr};
    int64_t off = 0;
    while (off < DIRBLKSIZ) {
        direct *d = reinterpret_cast<direct *>(chunk + off);
        if (!ufs_dir_record_ok(from + off, n, d->d_reclen, d->d_namlen)) {
            if (int wret = out.flush())
                return wret;
            return -EIO;
        }
        const int ret = func(d, (int)off, chunk, priv_data);
        if (ret & DIRWALK_CHANGED) {
            if (f->fs_ronly)
                return -EROFS;
            *wrote = true;
            out.pending = true;
        }
        if (ret & DIRWALK_STOP)
            break;
        off += d->d_reclen;
    }
    if (int wret = out.flush())
        return wret;
    if (after)
        std::memcpy(after, chunk, DIRBLKSIZ);
    return 0;
}

int ufs_dir_scan(uufsd_t *ufs, ufs_vnode *vnode, dir_scan_fn func, void *priv_data) {
    if (int ret = utils_dir_size_ok(ufs, vnode))
        return ret;
    const uint64_t bs = (uint64_t)ufs->d_fs.fs_bsize;
    const uint64_t size = vnode->inode.i_size;
    if (size % DIRBLKSIZ != 0)
        return -EIO;
    UfsBuf<char> buf;
    if (buf.alloc((size_t)bs) != 0)
        return -ENOMEM;
    for (uint64_t pos = 0; pos < size; pos += bs) {
        ufs2_daddr_t blkno = 0;
        int64_t n = 0;
        DirSwap swap;
        if (int ret = utils_load_dirblock(ufs, vnode, pos / bs, pos, buf.get(), &blkno, &n, &swap))
            return ret;
        if (blkno == 0)
            return -EIO;
        for (int64_t from = 0; from < n && pos + (uint64_t)from < size; from += DIRBLKSIZ) {
            if (!utils_chunk_ok(buf.get(), n, ufs->d_is_BE ? swap.limit : n, from))
                return -EIO;
            if (int ret = func(buf.get() + from, pos + (uint64_t)from, priv_data))
                return ret;
        }
    }
    return 0;
}

void ufs_dir_set_record(direct *d, ino_t ino, int type, const char *name, int namelen, int reclen) {
    d->d_ino = (uint32_t)ino;
    d->d_reclen = (uint16_t)reclen;
    d->d_type = (uint8_t)type;
    d->d_namlen = (uint8_t)namelen;
    if (namelen > 0) {
        std::memcpy(d->d_name, name, (size_t)namelen);
        d->d_name[namelen] = '\0';
    }
}

// Returns 0 (walked to the end, or a callback stopped it), -ENOMEM, -EIO
// (a block could not be mapped, read or written, or a record is damaged),
// -ENOTDIR when dirino is not a directory, or -EROFS when a callback changed
// a block on a read-only mount.
int ufs_dir_iterate(uufsd_t *ufs, ino_t dirino, dir_iterate_fn func, void *priv_data) {
    return ufs_dir_iterate_from(ufs, dirino, 0, func, priv_data, nullptr);
}

// The walk starts in the 512-byte chunk that holds `start` (a chunk always
// begins with a record) and follows the records from there; only those at
// `start` or later reach the callback.
int ufs_dir_iterate_from(uufsd_t *ufs, ino_t dirino, uint64_t start, dir_iterate_fn func, void *priv_data,
                         uint64_t *recpos) {
    VnodeRef ref(vnode_get(ufs, dirino));
    if (!ref)
        return -ENOMEM;
    ufs_vnode *vnode = ref.get();
    // Only directories hold records; a file's data is never parsed as such.
    if ((vnode->inode.i_mode & S_IFMT) != S_IFDIR)
        return -ENOTDIR;
    const fs *f = &ufs->d_fs;
    const int64_t bs = f->fs_bsize;
    UfsBuf<char> buf;
    if (buf.alloc((size_t)bs) != 0)
        return -ENOMEM;

    const uint64_t size = vnode->inode.i_size;
    // A directory can be no larger than the filesystem; a larger size is
    // damage, and walking it (hole after hole) would never end.
    if (size / (uint64_t)f->fs_fsize > (uint64_t)f->fs_size + (uint64_t)(uint32_t)f->fs_old_size) {
        debug_printf("directory inode %" PRIu64 ": size %" PRIu64 " is larger than the filesystem",
                     (uint64_t)dirino, size);
        return -EIO;
    }
    const uint64_t nblocks = (size + (uint64_t)bs - 1) / (uint64_t)bs;
    const uint64_t first = start / (uint64_t)bs;
    uint64_t pos = first * (uint64_t)bs;
    for (uint64_t i = first; i < nblocks; i++) {
        ufs2_daddr_t blkno = 0;
        int64_t n = 0;
        // Callbacks see every record of the block in host order.
        DirSwap swap;
        if (int ret = utils_load_dirblock(ufs, vnode, i, pos, buf.get(), &blkno, &n, &swap))
            return ret;
        if (n <= 0)
            break;
        if (blkno == 0) {
            // Directories have no holes; a hole holds no records and is
            // never read from or written to sector 0.
            debug_printf("directory inode %" PRIu64 ": block %" PRIu64 " is a hole, skipped", (uint64_t)dirino, i);
            pos += (uint64_t)n;
            continue;
        }
        const int64_t swapped = ufs->d_is_BE ? swap.limit : n;
        PendingDirWrite out{ufs, blkno, buf.get(), n, ufs->d_is_BE ? &swap : nullptr};
        int64_t off = i == first ? (int64_t)((start - pos) & ~(uint64_t)(DIRBLKSIZ - 1)) : 0;
        while (off < n && pos + (uint64_t)off < size) {
            direct *d = reinterpret_cast<direct *>(buf.get() + off);
            uint32_t reclen = 0;
            uint8_t namlen = 0;
            if (off + 8 <= n && off < swapped) {
                reclen = d->d_reclen;
                namlen = d->d_namlen;
            }
            if (!ufs_dir_record_ok(off, n, reclen, namlen)) {
                debug_printf("directory inode %" PRIu64 ": damaged record at offset %" PRId64
                             " of block %" PRIu64 " (fragment %" PRId64 "), length %u, name length %u",
                             (uint64_t)dirino, off, i, (int64_t)blkno, reclen, (unsigned)namlen);
                if (int wret = out.flush())
                    return wret;
                return -EIO;
            }
            if (pos + (uint64_t)off < start) {
                off += reclen;
                continue;
            }
            if (recpos)
                *recpos = pos + (uint64_t)off;
            const int chunk_off = (int)(off % DIRBLKSIZ);
            int ret = func(d, chunk_off, buf.get() + off - chunk_off, priv_data);
            reclen = d->d_reclen;
            if (ret & DIRWALK_CHANGED) {
                if (f->fs_ronly) {
                    debug_printf("directory inode %" PRIu64 ": block %" PRId64 " not written: read-only mount",
                                 (uint64_t)dirino, (int64_t)blkno);
                    return -EROFS;
                }
                // A walk that is not the index's own keeps no index of the
                // directory up to date: it goes, whatever the write's outcome.
                if (utils_dir_changed)
                    utils_dir_changed(ufs, dirino);
                out.pending = true;
            }
            if (ret & DIRWALK_STOP)
                return out.flush();
            // A length the callback left at 0 is caught as damage on the
            // next round, at the same offset.
            off += reclen;
        }
        if (int wret = out.flush())
            return wret;
        pos += (uint64_t)n;
    }
    return 0;
}

dir_changed_fn ufs_dir_set_changed(dir_changed_fn hook) {
    const dir_changed_fn old = utils_dir_changed;
    utils_dir_changed = hook;
    return old;
}
