// Directory reading: the walk over every record of a directory with a
// callback, the lookup of one name, and path resolution from a start
// directory. Damaged records end the walk with -EIO; they are never
// repeated or read past.
#include "tarvik.h"

#include <cinttypes>

namespace {
// Whether the record at `off` of a buffer of n bytes may be handed to a
// callback: its header lies inside the buffer, its length (host order) is a
// multiple of 4, at least a header long, and stays inside its 512-byte chunk
// and the buffer, and its name fits in it.
bool utils_record_ok(int64_t off, int64_t n, uint32_t reclen, uint8_t namlen) {
    if (off + 8 > n)
        return false;
    if (reclen < 8 || reclen % 4 != 0)
        return false;
    if (off % DIRBLKSIZ + reclen > DIRBLKSIZ || off + reclen > n)
        return false;
    return (uint32_t)namlen + 8 <= reclen;
}
}  // namespace

// Returns 0 (walked to the end, or a callback stopped it), -ENOMEM, -EIO
// (a block could not be mapped, read or written, or a record is damaged),
// -ENOTDIR when dirino is not a directory, or -EROFS when a callback changed
// a block on a read-only mount.
int ufs_dir_iterate(uufsd_t *ufs, ino_t dirino, dir_iterate_fn func, void *priv_data) {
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
    uint64_t pos = 0;
    for (uint64_t i = 0; i < nblocks; i++) {
        ufs2_daddr_t blkno = 0;
        if (ufs_bmap(ufs, vnode, (blk_t)i, &blkno) != 0)
            return -EIO;
        int64_t n = ufs_inode_io_size(&vnode->inode, pos, 0);
        if (n > bs)
            n = bs;
        if (n <= 0)
            break;
        if (blkno == 0) {
            // Directories have no holes; a hole holds no records and is
            // never read from or written to sector 0.
            debug_printf("directory inode %" PRIu64 ": block %" PRIu64 " is a hole, skipped", (uint64_t)dirino, i);
            pos += (uint64_t)n;
            continue;
        }
        const ufs2_daddr_t dblk = fsbtodb(f, blkno);
        if (blkread(ufs, dblk, buf.get(), (size_t)n) != (int)n) {
            debug_printf("Unable to read block %" PRId64 "\n", (int64_t)blkno);
            return -EIO;
        }
        int64_t off = 0;
        while (off < n && pos + (uint64_t)off < size) {
            direct *d = reinterpret_cast<direct *>(buf.get() + off);
            uint32_t reclen = 0;
            uint8_t namlen = 0;
            if (off + 8 <= n) {
                reclen = ufs->d_is_BE ? bswap16(d->d_reclen) : d->d_reclen;
                namlen = d->d_namlen;
            }
            if (!utils_record_ok(off, n, reclen, namlen)) {
                debug_printf("directory inode %" PRIu64 ": damaged record at offset %" PRId64
                             " of block %" PRIu64 " (fragment %" PRId64 "), length %u, name length %u",
                             (uint64_t)dirino, off, i, (int64_t)blkno, reclen, (unsigned)namlen);
                return -EIO;
            }
            if (ufs->d_is_BE) {
                d->d_ino = bswap32(d->d_ino);
                d->d_reclen = bswap16(d->d_reclen);
            }
            const int chunk_off = (int)(off % DIRBLKSIZ);
            int ret = func(d, chunk_off, buf.get() + off - chunk_off, priv_data);
            reclen = d->d_reclen;
            if (ufs->d_is_BE) {
                d->d_ino = bswap32(d->d_ino);
                d->d_reclen = bswap16(d->d_reclen);
            }
            if (ret & DIRWALK_CHANGED) {
                if (f->fs_ronly) {
                    debug_printf("directory inode %" PRIu64 ": block %" PRId64 " not written: read-only mount",
                                 (uint64_t)dirino, (int64_t)blkno);
                    return -EROFS;
                }
                if (blkwrite(ufs, dblk, buf.get(), (size_t)n) != (int)n) {
                    debug_printf("Unable to write block %" PRId64 "\n", (int64_t)blkno);
                    return -EIO;
                }
            }
            if (ret & DIRWALK_STOP)
                return 0;
            // A length the callback left at 0 is caught as damage on the
            // next round, at the same offset.
            off += reclen;
        }
        pos += (uint64_t)n;
    }
    return 0;
}

int lookup_proc(direct *dirent, int, char *, void *priv_data) {
    lookup_struct *ls = static_cast<lookup_struct *>(priv_data);
    if (dirent->d_ino == 0)
        return 0;
    if (dirent->d_namlen != ls->len || std::memcmp(dirent->d_name, ls->name, (size_t)ls->len) != 0)
        return 0;
    *ls->inode = dirent->d_ino;
    ls->found++;
    return DIRWALK_STOP;
}

// Returns 0 with *ino set, ENOENT (positive) when there is no such name, or
// the walk's negative error.
int ufs_lookup(uufsd_t *ufs, ino_t dir, const char *name, int namelen, ino_t *ino) {
    *ino = 0;
    // No record carries an empty or over-long name.
    if (namelen <= 0 || namelen > UFS_MAXNAMLEN)
        return ENOENT;
    lookup_struct ls{name, namelen, ino, 0};
    int ret = ufs_dir_iterate(ufs, dir, lookup_proc, &ls);
    if (ret != 0)
        return ret;
    return ls.found ? 0 : ENOENT;
}

// No symbolic link is followed; "." and ".." are the ordinary records.
int ufs_namei(uufsd_t *ufs, ino_t root_ino, ino_t cur_ino, const char *filename, ino_t *ino) {
    if (!filename)
        return ENOENT;
    const char *p = filename;
    ino_t dir = cur_ino;
    if (*p == '/') {
        p++;
        dir = root_ino;
    }
    if (*p == '\0') {
        *ino = dir;
        return 0;
    }
    for (;;) {
        const char *slash = std::strchr(p, '/');
        ino_t found = 0;
        if (!slash) {
            size_t len = std::strlen(p);
            int ret = ufs_lookup(ufs, dir, p, len > (size_t)UFS_MAXNAMLEN ? UFS_MAXNAMLEN + 1 : (int)len, &found);
            if (ret != 0) {
                *ino = 0;
                return ret;
            }
            *ino = found;
            return 0;
        }
        size_t len = (size_t)(slash - p);
        int ret = ufs_lookup(ufs, dir, p, len > (size_t)UFS_MAXNAMLEN ? UFS_MAXNAMLEN + 1 : (int)len, &found);
        if (ret != 0)
            return ret;
        dir = found;
        p = slash + 1;
        if (*p == '\0') {
            *ino = dir;
            return 0;
        }
    }
}
