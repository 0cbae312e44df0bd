// Directory entries: adding a name to a directory (first fit in directory
// order, growing the directory by one 512-byte chunk when nothing has room)
// and removing one (its space goes to the record before it in its chunk).
#include <cassert>

#include "tarvik.h"

namespace {

// One fresh 512-byte chunk at `chunk` holding the single record name -> ino
// that spans the whole chunk, in the filesystem's byte order.
void ufs_init_dir_block(uufsd_t *ufs, char *chunk, ino_t ino, int flags, const char *name) {
    std::memset(chunk, 0, DIRBLKSIZ);
    size_t len = std::strlen(name);
    if (len > UFS_MAXNAMLEN)
        len = UFS_MAXNAMLEN;
    ufs_dir_set_record(reinterpret_cast<direct *>(chunk), ino, (flags >> 12) & 0xf, name, (int)len, DIRBLKSIZ);
    if (ufs->d_is_BE)
        (void)dirblockswapen(chunk, DIRBLKSIZ, false);
}

// The new chunk of ufs_dir_append at byte old_bytes of logical block lbn,
// which holds old_alloc bytes now and needs new_alloc. When the block must
// grow (or is the first), it moves to a fresh run written in full before
// the map names it; the old run, in *release, goes back only after the
// inode naming the new one is on disk (its sectors leave i_blocks here).
int direntry_append_chunk(uufsd_t *ufs, ufs_vnode *vnode, blk_t lbn, int64_t old_bytes, int64_t old_alloc,
                          int64_t new_alloc, ino_t f_ino, int f_flags, const char *f_name, ufs_run *release) {
    struct inode *ip = vnode2inode(vnode);
    const ino_t d_ino = ip->i_number;
    BlockBuf blk;
    if (blk.alloc((size_t)new_alloc) != 0)
        return -ENOMEM;
    ufs2_daddr_t old_block = 0;
    if (old_bytes != 0) {
        if (ufs_bmap(ufs, vnode, lbn, &old_block) || old_block == 0) {
            debug_printf("Unable to map block %u of directory %lu", lbn, (unsigned long)d_ino);
            return -EIO;
        }
        if (int ret = buf_read(ufs, BufKind::DIRECTORY, old_block, blk.data(), (size_t)old_bytes))
            return ret;
    }
    ufs_init_dir_block(ufs, blk.data() + old_bytes, f_ino, f_flags, f_name);

    if (new_alloc <= old_alloc)
        return buf_write(ufs, BufKind::DIRECTORY, old_block, blk.data(), (size_t)(old_bytes + DIRBLKSIZ));

    ufs2_daddr_t new_block = 0;
    int ret = ufs_block_alloc(ufs, ip, (int)new_alloc, &new_block);
    if (ret) {
        debug_printf("ufs_block_alloc failed");
        return ret;
    }
    ret = blk.write_at(ufs, BufKind::DIRECTORY, new_block);
    if (ret == 0)
        ret = ufs_set_block(ufs, ip, lbn, new_block);
    if (ret) {
        // Nothing names the new run: give it back (this also takes its
        // sectors off the directory's i_blocks again).
        ufs_undo_status(ufs, d_ino, "giving back a directory's new block",
                        ufs_block_free(ufs, vnode, new_block, (long)new_alloc, d_ino));
        return ret;
    }
    if (old_alloc != 0) {
        *release = ufs_run{old_block, (long)old_alloc};
        const uint64_t sectors = (uint64_t)old_alloc / 512;
        ip->i_blocks = ip->i_blocks > sectors ? ip->i_blocks - sectors : 0;
    }
    return 0;
}

}  // namespace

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
    const int hret = dirhash_add(ufs, dir_ino, link_proc, &ls);
    if (hret <= 0)
        return hret;
    if (hret == DIRHASH_NONE) {
        int ret = ufs_dir_iterate(ufs, dir_ino, link_proc, &ls);
        if (ret)
            return ret;
        if (ls.done)
            return 0;
    }
    if (ufs_dir_append(ufs, dir_ino, ino, mode, name)) {
        debug_printf_as("ufs_addnamedir", "Failed to expand directory");
        return -ENOSPC;
    }
    return 0;
}


namespace {
struct rewrite_struct {
    const char *name;
    int namelen;
    ino_t inode;
    int type;
    int done;
};

int rewrite_proc(direct *dirent, int, char *, void *priv_data) {
    auto *rs = static_cast<rewrite_struct *>(priv_data);
    if (dirent->d_ino == 0 || dirent->d_namlen != rs->namelen ||
        std::memcmp(dirent->d_name, rs->name, (size_t)rs->namelen) != 0)
        return 0;
    dirent->d_ino = (uint32_t)rs->inode;
    dirent->d_type = (uint8_t)rs->type;
    rs->done++;
    return DIRWALK_CHANGED | DIRWALK_STOP;
}
}  // namespace

int ufs_dir_rewrite(uufsd_t *ufs, ino_t dir_ino, const char *name, ino_t ino, int mode) {
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    rewrite_struct rs{name, (int)std::strlen(name), ino, (mode >> 12) & 0xf, 0};
    int ret = dirhash_named(ufs, dir_ino, rs.name, rs.namelen, rewrite_proc, &rs, &rs.done);
    if (ret == DIRHASH_NONE)
        ret = ufs_dir_iterate(ufs, dir_ino, rewrite_proc, &rs);
    if (ret)
        return ret;
    return rs.done ? 0 : -ENOENT;
}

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
    // At most UFS_LINK_MAX names, the count NetBSD and OpenBSD allow and
    // that the signed 16-bit field holds; a negative (damaged) count takes
    // none either.
    if (ip->i_nlink < 0 || ip->i_nlink >= UFS_LINK_MAX)
        return -EMLINK;
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    // The FFS order: the raised count (and, for a new inode, its type and
    // generation) is on disk before the entry that needs it.
    ip->i_nlink++;
    const int wret = ufs_write_inode(ufs, ip->i_number, vnode);
    const int ret = wret ? wret : ufs_addnamedir(ufs, dir_ino, r_dest, ip->i_number, mode);
    if (ret) {
        // Undone on disk too; should that write fail as well, the count
        // stays one too high and the filesystem is marked damaged.
        ufs_drop_link(ip);
        if (wret == 0)
            ufs_undo_status(ufs, ip->i_number, "taking back a new link's count",
                            ufs_write_inode(ufs, ip->i_number, vnode));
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
        const direct *next = reinterpret_cast<const direct *>(buf + offset + cur);
        if (next->d_ino == 0) {
            int nlen = next->d_reclen;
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
        ufs_dir_set_record(reinterpret_cast<direct *>(buf + offset + min), 0, 0, nullptr, 0, cur - min);
        return DIRWALK_CHANGED;
    }

    if (need > cur)
        return result;
    ufs_dir_set_record(dirent, ls->inode, (ls->flags >> 12) & 0xf, ls->name, ls->namelen, dirent->d_reclen);
    ls->done++;
    return DIRWALK_CHANGED | DIRWALK_STOP;
}

int ufs_dir_append(uufsd_t *ufs, ino_t d_ino, ino_t f_ino, int f_flags, const char *f_name) {
    VnodeRef vref(vnode_get(ufs, d_ino));
    if (!vref)
        return -ENOMEM;
    ufs_vnode *vnode = vref.get();
    struct inode *ip = vnode2inode(vnode);
    fs *f = &ufs->d_fs;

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

    if (old_size % DIRBLKSIZ != 0) {
        debug_printf("directory %lu has size %llu, not a multiple of %d", (unsigned long)d_ino,
                     (unsigned long long)old_size, DIRBLKSIZ);
        ufs_undo_status(ufs, d_ino, "writing back a directory after a failed growth", vref.reset(1));
        return -EIO;
    }
    ufs_run release{0, 0};
    int ret = direntry_append_chunk(ufs, vnode, lbn, old_bytes, old_alloc, new_alloc, f_ino, f_flags, f_name,
                                    &release);
    if (ret) {
        dirhash_drop(ufs, d_ino);
        ufs_undo_status(ufs, d_ino, "writing back a directory after a failed growth", vref.reset(1));
        return ret;
    }
    ip->i_size = old_size + DIRBLKSIZ;
    ret = ufs_write_inode(ufs, d_ino, vnode);
    if (ret == 0)
        dirhash_appended(ufs, vnode, old_size, f_name);
    else
        dirhash_drop(ufs, d_ino);
    // The chunk is in place; an old run that cannot be given back stays
    // allocated and unnamed, space a checker reclaims.
    uint64_t freed = 0;
    if (ret == 0 && release.addr != 0 && ufs_runs_free(ufs, &release, 1, d_ino, &freed) != 0)
        debug_printf("directory %lu: old run at %lld not released", (unsigned long)d_ino, (long long)release.addr);
    const int pret = vref.reset(0);
    return ret ? ret : pret;
}

int ufs_unlink(uufsd_t *ufs, ino_t dir_ino, const char *name, ino_t file_ino, int) {
    if (!name && file_ino == 0)
        return -EINVAL;
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    unlink_struct ls{};
    ls.name = name;
    ls.namelen = name ? (int)std::strlen(name) : 0;
    ls.inode = file_ino;
    ls.prev_dirent = nullptr;
    ls.done = 0;
    if (name && ls.namelen > 0 && ls.namelen <= UFS_MAXNAMLEN) {
        const int ret = dirhash_named(ufs, dir_ino, name, ls.namelen, unlink_proc, &ls, &ls.done);
        if (ret != DIRHASH_NONE)
            return ret;
    }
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

    if (offset != 0 && prev)  // the previous record of this chunk takes over the space
        prev->d_reclen = (uint16_t)(prev->d_reclen + dirent->d_reclen);
    dirent->d_ino = 0;
    ls->done++;
    return DIRWALK_CHANGED | DIRWALK_STOP;
}
