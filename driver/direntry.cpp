// Directory entries: adding a name to a directory (first fit in directory
// order, growing the directory by one 512-byte chunk when nothing has room)
// and removing one (its space goes to the record before it in its chunk).
#include <cassert>

#include "tarvik.h"

namespace {

// Records other than the one a walk callback is handed are in the
// filesystem's byte order, and may sit at any 4-byte (or, in a damaged
// block, any) offset: read and write their two wide fields through memcpy.
uint32_t direntry_get_ino(const uufsd_t *ufs, const char *rec) {
    uint32_t v;
    std::memcpy(&v, rec + offsetof(direct, d_ino), sizeof v);
    return ufs->d_is_BE ? bswap32(v) : v;
}

uint16_t direntry_get_reclen(const uufsd_t *ufs, const char *rec) {
    uint16_t v;
    std::memcpy(&v, rec + offsetof(direct, d_reclen), sizeof v);
    return ufs->d_is_BE ? bswap16(v) : v;
}

void direntry_put_ino(const uufsd_t *ufs, char *rec, uint32_t v) {
    if (ufs->d_is_BE)
        v = bswap32(v);
    std::memcpy(rec + offsetof(direct, d_ino), &v, sizeof v);
}

void direntry_put_reclen(const uufsd_t *ufs, char *rec, uint16_t v) {
    if (ufs->d_is_BE)
        v = bswap16(v);
    std::memcpy(rec + offsetof(direct, d_reclen), &v, sizeof v);
}

// One fresh 512-byte chunk at `chunk` holding the single record name -> ino
// that spans the whole chunk; wide fields in the filesystem's byte order.
void ufs_init_dir_block(uufsd_t *ufs, char *chunk, ino_t ino, int flags, const char *name) {
    std::memset(chunk, 0, DIRBLKSIZ);
    size_t len = std::strlen(name);
    if (len > UFS_MAXNAMLEN)
        len = UFS_MAXNAMLEN;
    direntry_put_ino(ufs, chunk, (uint32_t)ino);
    direntry_put_reclen(ufs, chunk, DIRBLKSIZ);
    chunk[offsetof(direct, d_type)] = (char)((flags >> 12) & 0xf);
    chunk[offsetof(direct, d_namlen)] = (char)len;
    std::memcpy(chunk + offsetof(direct, d_name), name, len);
}

// Enter name -> ino in directory dir_ino: first fit over the existing
// records, else one new chunk at the end. Returns 0, the walk's error, or
// -ENOSPC when the directory cannot grow.
int ufs_addnamedir(uufsd_t *ufs, ino_t dir_ino, const char *name, ino_t ino, int mode) {
    link_struct ls{};
    ls.ufs = ufs;
    ls.name = name;
    ls.namelen = (int)std::strlen(name);
    ls.inode = ino;
    ls.flags = mode;
    ls.done = 0;
    ls.blocksize = DIRBLKSIZ;
    ls.err = 0;
    int ret = ufs_dir_iterate(ufs, dir_ino, link_proc, &ls);
    if (ret)
        return ret;
    if (ls.done)
        return 0;
    if (ufs_dir_append(ufs, dir_ino, ino, mode, name)) {
        debug_printf_as("ufs_addnamedir", "Failed to expand directory");
        return -ENOSPC;
    }
    return 0;
}

}  // namespace

int ufs_set_rec_len(uufsd_t *, unsigned int len, direct *dirent) {
    dirent->d_reclen = (uint16_t)len;
    return 0;
}

int ufs_link(uufsd_t *ufs, ino_t dir_ino, const char *r_dest, ufs_vnode *vnode, int mode) {
    struct inode *ip = vnode2inode(vnode);
    size_t namelen = std::strlen(r_dest);
    // A record holds 1 to 255 name bytes; callers split paths with
    // do_check_split, so this only guards against a caller's mistake.
    if (namelen == 0)
        return -EINVAL;
    if (namelen > UFS_MAXNAMLEN)
        return -ENAMETOOLONG;
    // At most 127 links: 126 is the last count at which a name may be added.
    if ((uint16_t)ip->i_nlink > 126)
        return -EMLINK;
    ip->i_nlink++;
    ip->i_effnlink++;
    if (ufs->d_fs.fs_ronly) {
        ip->i_nlink--;
        ip->i_effnlink--;
        return -EROFS;
    }
    int ret = ufs_addnamedir(ufs, dir_ino, r_dest, ip->i_number, mode);
    if (ret) {
        ip->i_nlink--;
        ip->i_effnlink--;
        return ret;
    }
    return 0;
}

int link_proc(direct *dirent, int offset, char *buf, void *priv_data) {
    auto *ls = static_cast<link_struct *>(priv_data);
    const int need = DIRSIZ(ls->namelen);
    int cur = dirent->d_reclen;
    int result = 0;

    // A free record right behind this one becomes part of it.
    if (offset + cur < DIRBLKSIZ - 8) {
        const char *next = buf + offset + cur;
        if (direntry_get_ino(ls->ufs, next) == 0) {
            int nlen = direntry_get_reclen(ls->ufs, next);
            if (offset + cur + nlen <= DIRBLKSIZ) {
                cur += nlen;
                ufs_set_rec_len(ls->ufs, (unsigned)cur, dirent);
                result = DIRWALK_CHANGED;
            }
        }
    }

    if (dirent->d_ino != 0) {
        const int min = DIRSIZ(dirent->d_namlen);
        if (need + min > cur)
            return result;
        // Split: this record keeps what its own name needs; the rest becomes
        // a free record, which the walk hands to the next call to fill.
        ufs_set_rec_len(ls->ufs, (unsigned)min, dirent);
        char *rest = buf + offset + min;
        direntry_put_ino(ls->ufs, rest, 0);
        direntry_put_reclen(ls->ufs, rest, (uint16_t)(cur - min));
        rest[offsetof(direct, d_type)] = 0;
        rest[offsetof(direct, d_namlen)] = 0;
        return DIRWALK_CHANGED;
    }

    if (need > cur)
        return result;
    dirent->d_ino = (uint32_t)ls->inode;
    dirent->d_namlen = (uint8_t)ls->namelen;
    dirent->d_type = (uint8_t)((ls->flags >> 12) & 0xf);
    std::memcpy(dirent->d_name, ls->name, (size_t)ls->namelen);
    dirent->d_name[ls->namelen] = '\0';
    ls->done++;
    return DIRWALK_CHANGED | DIRWALK_STOP;
}

int ufs_dir_append(uufsd_t *ufs, ino_t d_ino, ino_t f_ino, int f_flags, const char *f_name) {
    ufs_vnode *vnode = vnode_get(ufs, d_ino);
    if (!vnode)
        return -ENOMEM;
    struct inode *ip = vnode2inode(vnode);
    fs *f = &ufs->d_fs;
    int ret = 0;
    char *buf = nullptr;

    const uint64_t old_size = ip->i_size;
    const blk_t lbn = (blk_t)(old_size >> f->fs_bshift);
    const int64_t old_bytes = (int64_t)(old_size & (uint64_t)f->fs_qbmask);
    const int64_t new_bytes = old_bytes + DIRBLKSIZ;
    // Space the block holds now and needs afterwards. A direct block that
    // ends the file holds only the fragments its bytes need; from the
    // thirteenth block on every block is a whole block.
    const bool whole = lbn >= (blk_t)NDADDR;
    const int64_t old_alloc = old_bytes == 0 ? 0 : whole ? f->fs_bsize : fragroundup(f, old_bytes);
    const int64_t new_alloc = whole ? f->fs_bsize : fragroundup(f, new_bytes);
    ufs2_daddr_t old_block = 0;
    ufs2_daddr_t new_block = 0;
    ufs2_daddr_t target;

    if (old_size % DIRBLKSIZ != 0) {
        debug_printf("directory %lu has size %llu, not a multiple of %d", (unsigned long)d_ino,
                     (unsigned long long)old_size, DIRBLKSIZ);
        ret = -EIO;
        goto out;
    }
    if (ufs_get_memzero((size_t)new_alloc, &buf)) {
        ret = -ENOMEM;
        goto out;
    }
    if (old_bytes != 0) {
        if (ufs_bmap(ufs, vnode, lbn, &old_block) || old_block == 0) {
            debug_printf("Unable to map block %u of directory %lu", lbn, (unsigned long)d_ino);
            ret = -EIO;
            goto out;
        }
        if (blkread(ufs, fsbtodb(f, old_block), buf, (size_t)old_bytes) != (int)old_bytes) {
            debug_printf("Unable to read block %lld\n", (long long)old_block);
            ret = -EIO;
            goto out;
        }
    }
    ufs_init_dir_block(ufs, buf + old_bytes, f_ino, f_flags, f_name);

    if (new_alloc > old_alloc) {
        // The chunk needs a larger run (or a first one): the block moves to a
        // fresh run written in full before the map names it; the old run is
        // given back only after that.
        ret = ufs_block_alloc(ufs, ip, (int)new_alloc, &new_block);
        if (ret) {
            debug_printf("ufs_block_alloc failed");
            new_block = 0;
            goto out;
        }
        if (blkwrite(ufs, fsbtodb(f, new_block), buf, (size_t)new_alloc) != (int)new_alloc) {
            debug_printf("Unable to write block %lld\n", (long long)new_block);
            ret = -EIO;
            goto undo_alloc;
        }
        ret = ufs_set_block(ufs, ip, lbn, new_block);
        if (ret) {
            debug_printf("ufs_set_block failed");
            ret = ret > 0 ? -ret : ret;
            goto undo_alloc;
        }
        if (old_alloc != 0)
            ufs_block_free(ufs, vnode, old_block, (long)old_alloc, d_ino);
        target = new_block;
    } else {
        target = old_block;
        if (blkwrite(ufs, fsbtodb(f, target), buf, (size_t)new_bytes) != (int)new_bytes) {
            debug_printf("Unable to write block %lld\n", (long long)target);
            ret = -EIO;
            goto out;
        }
    }
    ip->i_size = old_size + DIRBLKSIZ;
    goto out;

undo_alloc:
    // Nothing names the new run: give it back (this also takes its sectors
    // off the directory's i_blocks again).
    ufs_block_free(ufs, vnode, new_block, (long)new_alloc, d_ino);
out:
    ufs_free_mem(&buf);
    int pret = vnode_put(vnode, 1);
    if (ret == 0 && pret != 0)
        ret = pret;
    return ret;
}

int ufs_unlink(uufsd_t *ufs, ino_t dir_ino, const char *name, ino_t file_ino, int) {
    if (!name && file_ino == 0)
        return -EINVAL;
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    unlink_struct ls{};
    ls.ufs = ufs;
    ls.name = name;
    ls.namelen = name ? (int)std::strlen(name) : 0;
    ls.inode = file_ino;
    ls.flags = 0;
    ls.prev_dirent = nullptr;
    ls.done = 0;
    return ufs_dir_iterate(ufs, dir_ino, unlink_proc, &ls);
}

int unlink_proc(direct *dirent, int offset, char *, void *priv_data) {
    auto *ls = static_cast<unlink_struct *>(priv_data);
    direct *prev = ls->prev_dirent;
    ls->prev_dirent = dirent;

    if (dirent->d_ino == 0)
        return 0;
    if (ls->name) {
        if (dirent->d_namlen != ls->namelen ||
            std::memcmp(dirent->d_name, ls->name, (size_t)ls->namelen) != 0)
            return 0;
    }
    if (ls->inode != 0 && dirent->d_ino != ls->inode)
        return 0;

    if (offset != 0 && prev) {
        // The previous record of this chunk (in the filesystem's byte order)
        // takes over the removed record's space.
        char *p = reinterpret_cast<char *>(prev);
        uint32_t len = direntry_get_reclen(ls->ufs, p) + (uint32_t)dirent->d_reclen;
        direntry_put_reclen(ls->ufs, p, (uint16_t)len);
    }
    dirent->d_ino = 0;
    ls->done++;
    return DIRWALK_CHANGED | DIRWALK_STOP;
}
