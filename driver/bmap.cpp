// Block maps: the lookup of a file's logical block through its direct and
// indirect addresses, the extent rule, and the one place that reads and
// writes indirect blocks (UFS1's 32-bit entries, the big-endian byte order).
#include "tarvik.h"

#include <cinttypes>

namespace {
// Fragments in the filesystem; UFS1 superblocks may keep the size only in
// the old 32-bit field.
int64_t bmap_nfrags(const uufsd_t *ufs) {
    const fs *f = &ufs->d_fs;
    int64_t nfrags = f->fs_size;
    if (ufs->d_ufs == 1 && (int64_t)f->fs_old_size > nfrags)
        nfrags = f->fs_old_size;
    return nfrags;
}

// Whether the run of `frags` fragments at addr overlaps the filesystem's own
// metadata: the boot area and primary superblock before group 0's superblock
// copy, a group's superblock copy, group block and inode table, or the
// summary area. No file block ever lies there.
}  // namespace

bool ufs_hits_metadata(const fs *f, ufs2_daddr_t addr, int64_t frags) {
    if (f->fs_fpg <= 0 || f->fs_fsize <= 0)
        return true;
    const int64_t c = addr / f->fs_fpg;
    const ufs2_daddr_t lo = c == 0 ? 0 : cg_start(f, c) + f->fs_sblkno;
    const ufs2_daddr_t hi = cg_start(f, c) + f->fs_dblkno;
    if (addr < hi && addr + frags > lo)
        return true;
    const int64_t csfrags = ((int64_t)f->fs_cssize + f->fs_fsize - 1) / f->fs_fsize;
    return addr < f->fs_csaddr + csfrags && addr + frags > f->fs_csaddr;
}

namespace {

// An indirect block must lie inside the filesystem, block-aligned and
// outside its metadata; anything else is a damaged address and is neither
// read nor written.
bool bmap_indirect_addr_ok(const uufsd_t *ufs, ufs2_daddr_t addr) {
    const fs *f = &ufs->d_fs;
    return addr > 0 && addr % f->fs_frag == 0 && addr + f->fs_frag <= bmap_nfrags(ufs) &&
           !ufs_hits_metadata(f, addr, f->fs_frag);
}

// The same for the address of a data block (any fragment of a block).
bool bmap_data_addr_ok(const uufsd_t *ufs, ufs2_daddr_t addr) {
    return addr > 0 && addr < bmap_nfrags(ufs) && !ufs_hits_metadata(&ufs->d_fs, addr, 1);
}

// The address a map lookup found: 0 (a hole) or a usable data address.
// Anything else is damage: -EIO with one line naming the inode and block.
int bmap_result(uufsd_t *ufs, const ufs_vnode *vnode, blk_t fbn, ufs2_daddr_t addr) {
    if (addr == 0 || bmap_data_addr_ok(ufs, addr))
        return 0;
    debug_printf("inode %" PRIu64 ": block %u maps to fragment %" PRId64 ", outside the file space",
                 (uint64_t)vnode->ino, fbn, (int64_t)addr);
    return -EIO;
}
}  // namespace

int ufs_read_indirect(uufsd_t *ufs, ufs2_daddr_t addr, ufs2_daddr_t *entries) {
    const fs *f = &ufs->d_fs;
    if (!bmap_indirect_addr_ok(ufs, addr)) {
        debug_printf("indirect block address %" PRId64 " is outside the filesystem", (int64_t)addr);
        return -EIO;
    }
    if (int ret = buf_read(ufs, BufKind::INDIRECT, addr, entries, (size_t)f->fs_bsize))
        return ret;
    ufs_indir_decode(ufs, entries);
    return 0;
}

// Returns 0, -EIO (write failed or damaged address), -ENOMEM, or -EROFS on a
// read-only mount. Indirect blocks carry no check-hash.
int ufs_write_indirect(uufsd_t *ufs, ufs2_daddr_t addr, const ufs2_daddr_t *entries) {
    return ufs_stage_indirect(ufs, addr, entries, -1);
}

// rank < 0: written at once.
int ufs_stage_indirect(uufsd_t *ufs, ufs2_daddr_t addr, const ufs2_daddr_t *entries, int rank) {
    const fs *f = &ufs->d_fs;
    if (f->fs_ronly) {
        debug_printf("indirect block %" PRId64 " not written: read-only mount", (int64_t)addr);
        return -EROFS;
    }
    if (!bmap_indirect_addr_ok(ufs, addr)) {
        debug_printf("indirect block address %" PRId64 " is outside the filesystem", (int64_t)addr);
        return -EIO;
    }
    UfsBuf<char> out;
    if (out.alloc((size_t)f->fs_bsize) != 0)
        return -ENOMEM;
    char *raw = out.get();
    ufs_indir_encode(ufs, entries, raw);
    if (rank < 0)
        return buf_write(ufs, BufKind::INDIRECT, addr, raw, (size_t)f->fs_bsize);
    return buf_stage(ufs, BufKind::INDIRECT, addr, raw, (size_t)f->fs_bsize, rank);
}

namespace {
size_t bmap_entry_size(const uufsd_t *ufs) { return ufs->d_ufs == 1 ? 4 : 8; }
}  // namespace

int ufs_indirect_entry(uufsd_t *ufs, ufs2_daddr_t addr, uint64_t i, ufs2_daddr_t *value) {
    const fs *f = &ufs->d_fs;
    if (!bmap_indirect_addr_ok(ufs, addr) || i >= (uint64_t)f->fs_nindir) {
        debug_printf("indirect block address %" PRId64 " is outside the filesystem", (int64_t)addr);
        return -EIO;
    }
    const size_t es = bmap_entry_size(ufs);
    char raw[8];
    if (int ret = buf_read_part(ufs, BufKind::INDIRECT, addr, (size_t)f->fs_bsize, (size_t)i * es, raw, es))
        return ret;
    *value = ufs_indir_get(ufs, raw, 0);
    return 0;
}

int ufs_indirect_set_entry(uufsd_t *ufs, ufs2_daddr_t addr, uint64_t i, ufs2_daddr_t value, int rank) {
    const fs *f = &ufs->d_fs;
    if (f->fs_ronly)
        return -EROFS;
    if (!bmap_indirect_addr_ok(ufs, addr) || i >= (uint64_t)f->fs_nindir) {
        debug_printf("indirect block address %" PRId64 " is outside the filesystem", (int64_t)addr);
        return -EIO;
    }
    const size_t es = bmap_entry_size(ufs);
    char raw[8];
    ufs_indir_put(ufs, raw, 0, value);
    return buf_update(ufs, BufKind::INDIRECT, addr, (size_t)f->fs_bsize, (size_t)i * es, raw, es, rank);
}

// Returns 0 (also for a hole: *pbno 0), -ENOMEM when no scratch buffer can
// be had, -EIO when an indirect block cannot be read or the address found is damaged
// (outside the filesystem or in its metadata; *pbno holds it then).
int ufs_bmap(uufsd_t *fs, ufs_vnode *vnode, blk_t fbn, ufs2_daddr_t *pbno) {
    debug_printf("Enter");
    const struct fs *f = &fs->d_fs;
    const ufs2_dinode *din = &vnode->inode.i_din2;

    if (fbn < NDADDR) {
        *pbno = din->di_db[fbn];
        debug_printf("Leave");
        return bmap_result(fs, vnode, fbn, *pbno);
    }

    // Choose the level and the entry index at each level, all in 64 bits:
    // n^3 overflows 32 bits for every block size.
    const uint64_t n = (uint64_t)f->fs_nindir;
    uint64_t r = (uint64_t)fbn - NDADDR;
    uint64_t idx[3];
    int levels;
    if (r < n) {
        levels = 1;
        idx[0] = r;
    } else if ((r -= n) < n * n) {
        levels = 2;
        idx[0] = r / n;
        idx[1] = r % n;
    } else if ((r -= n * n) < n * n * n) {
        levels = 3;
        idx[0] = r / (n * n);
        idx[1] = (r / n) % n;
        idx[2] = r % n;
    } else {
        // Past the triple range nothing can map the block: a hole.
        *pbno = 0;
        return 0;
    }

    // Only the one entry of each indirect block is read.
    *pbno = 0;
    ufs2_daddr_t p = din->di_ib[levels - 1];
    for (int l = 0; l < levels; l++) {
        *pbno = p;
        if (p == 0)
            return 0;
        ufs2_daddr_t next = 0;
        if (int ret = ufs_indirect_entry(fs, p, idx[l], &next)) {
            debug_printf("Unable to read block %" PRId64 "", (int64_t)p);
            return ret;
        }
        p = next;
    }
    *pbno = p;
    if (p == 0)
        return 0;
    debug_printf("Leave");
    return bmap_result(fs, vnode, fbn, p);
}

int64_t ufs_inode_io_size(struct inode *inode, uint64_t offset, int write) {
    const fs *f = inode->i_fs;
    const uint64_t bs = (uint64_t)f->fs_bsize;
    const uint64_t recorded = inode->i_din2.di_size;
    if (recorded >= NDADDR * bs || offset >= NDADDR * bs)
        return (int64_t)bs;
    if (!write) {
        if (inode->i_size <= offset)
            return 0;
        uint64_t rest = (uint64_t)fragroundup(f, (int64_t)(inode->i_size - offset));
        return (int64_t)(rest < bs ? rest : bs);
    }
    const uint64_t k = (uint64_t)fragroundup(f, (int64_t)offset) >> f->fs_fshift;
    if (k == 0)
        return 0;
    const uint64_t frag = (uint64_t)f->fs_frag;
    if (k % frag == 0)
        return (int64_t)bs;
    return (int64_t)((k % frag) * (uint64_t)f->fs_fsize);
}

int64_t ufs_blksize(const fs *f, uint64_t size, uint64_t b) {
    const uint64_t bs = (uint64_t)f->fs_bsize;
    if (b >= NDADDR || size >= (b + 1) * bs)
        return (int64_t)bs;
    if (size <= b * bs)
        return 0;  // the block lies past the end of the file
    return fragroundup(f, (int64_t)(size - b * bs));
}
