// Truncation: releases the data runs and indirect blocks that lie past a
// file's new end (direct, single, double and triple trees), cuts the block
// that keeps the new end to the fragments it needs and zeroes its tail.
#include <cstdio>
#include <vector>

#include "tarvik.h"

namespace {

struct trunc_ctx {
    uufsd_t *ufs;
    ufs_vnode *vnode;
    struct inode *inode;
    fs *f;
    uint64_t first_gone;  // first logical block wholly past the new end
    int l0;               // data runs (and cut tails) released
    std::vector<ufs_run> *runs;  // released once the cleared pointers are on disk
};

// A run the file no longer holds: its sectors leave i_blocks now, so that
// the inode written next says what the file holds; the run itself goes
// back to its group only after that write.
void trunc_release(trunc_ctx *c, ufs2_daddr_t addr, long size) {
    c->runs->push_back(ufs_run{addr, size});
    uint64_t sectors = (uint64_t)size / 512;
    uint64_t &held = c->inode->i_blocks;
    held = held > sectors ? held - sectors : 0;
}

uint64_t trunc_pow(uint64_t n, int e) {
    uint64_t r = 1;
    while (e-- > 0)
        r *= n;
    return r;
}

// Release what lies at or past first_gone below the indirect block `addr`,
// which sits `lv` levels above the data (1: its entries address data
// blocks) and serves logical blocks from `base` on. When the whole block
// lies past the new end it is released too and *gone is set; the caller
// clears its entry. Otherwise the block is rewritten once with its cleared
// entries. Returns 0, -ENOMEM, or -EIO (a read failed; entries cleared so
// far are still written back, so no block on disk points at released space).
int trunc_tree(trunc_ctx *c, ufs2_daddr_t addr, int lv, uint64_t base, bool *gone) {
    *gone = false;
    const uint64_t n = (uint64_t)c->f->fs_nindir;
    const uint64_t span = trunc_pow(n, lv - 1);
    UfsBuf<ufs2_daddr_t> mem;
    if (mem.alloc(ufs_indir_bufsize(c->f)))
        return -ENOMEM;
    ufs2_daddr_t *ent = mem.get();
    if (int ret = ufs_read_indirect(c->ufs, addr, ent)) {
        debug_printf("Unable to read block %lld", (long long)addr);
        return ret;
    }
    bool changed = false;
    int ret = 0;
    for (uint64_t i = n; i-- > 0;) {
        ufs2_daddr_t e = ent[i];
        if (e == 0)
            continue;  // hole
        const uint64_t cbase = base + i * span;
        if (cbase + span <= c->first_gone)
            break;  // this entry and every lower one stay
        if (lv == 1) {
            trunc_release(c, e, c->f->fs_bsize);
            c->l0++;
            ent[i] = 0;
            changed = true;
            continue;
        }
        bool child_gone = false;
        ret = trunc_tree(c, e, lv - 1, cbase, &child_gone);
        if (child_gone) {
            ent[i] = 0;
            changed = true;
        }
        if (ret)
            break;
    }
    if (!ret && base >= c->first_gone) {
        trunc_release(c, addr, c->f->fs_bsize);
        *gone = true;
        return 0;
    }
    if (changed) {
        if (int wret = ufs_write_indirect(c->ufs, addr, ent)) {
            debug_printf("Unable to write block %lld", (long long)addr);
            if (!ret)
                ret = wret;
        }
    }
    return ret;
}

// Allocated size of direct block b. The runs on disk were allocated for
// the size last written to the inode (di_size), which is the basis here. A
// block mapped past that end breaks the block-size rule; only its first
// fragment is known to be the file's, so only that much is released.
int64_t trunc_direct_size(const fs *f, const struct inode *inode, uint64_t b) {
    const uint64_t basis = inode->i_din2.di_size;
    const uint64_t start = b << f->fs_bshift;
    if (basis <= start)
        return f->fs_fsize;
    return ufs_blksize(f, basis, b);
}

// Zero bytes [o, len) of the run at `addr` on disk (o, len are offsets into
// the block; only the fragments from the one holding o are transferred).
// The write is skipped when those bytes are zero already.
int trunc_zero_tail(uufsd_t *ufs, const fs *f, ufs2_daddr_t addr, int64_t o, int64_t len) {
    const int64_t fo = o & ~(int64_t)(f->fs_fsize - 1);
    if (len <= o)
        return 0;
    const int64_t n = len - fo;
    UfsBuf<char> mem;
    if (mem.alloc((size_t)n))
        return -ENOMEM;
    const ufs2_daddr_t frag = addr + fo / f->fs_fsize;
    if (int ret = buf_read(ufs, BufKind::DATA, frag, mem.get(), (size_t)n)) {
        debug_printf("Unable to read block %lld", (long long)addr);
        return ret;
    }
    char *tail = mem.get() + (o - fo);
    const int64_t tn = len - o;
    bool clean = true;
    for (int64_t i = 0; i < tn && clean; ++i)
        clean = tail[i] == 0;
    if (clean)
        return 0;
    std::memset(tail, 0, (size_t)tn);
    return buf_write(ufs, BufKind::DATA, frag, mem.get(), (size_t)n);
}

// The block that keeps the new end: a direct block keeps only the
// fragments that cover the new size (the rest is released, counted in L0),
// and the bytes past the new size in what it keeps are zeroed on disk, so
// that a later growth of the file reads zeros there.
int trunc_cut_kept(trunc_ctx *c, uint64_t newsize, bool release_tail) {
    const fs *f = c->f;
    const uint64_t b = newsize >> f->fs_bshift;
    const int64_t o = (int64_t)(newsize & (uint64_t)f->fs_qbmask);
    if (o == 0)
        return 0;
    // Through the map lookup for direct blocks too: it refuses a damaged
    // address, which must not be written.
    ufs2_daddr_t addr = 0;
    int ret = ufs_bmap(c->ufs, c->vnode, (blk_t)b, &addr);
    if (ret)
        return ret;
    if (addr == 0)
        return 0;
    int64_t have = f->fs_bsize;
    int64_t keep = f->fs_bsize;
    if (b < NDADDR) {
        have = trunc_direct_size(f, c->inode, b);
        keep = fragroundup(f, o);
        if (release_tail && keep < have) {
            trunc_release(c, addr + keep / f->fs_fsize, (long)(have - keep));
            c->l0++;
        }
    }
    return trunc_zero_tail(c->ufs, f, addr, o, keep < have ? keep : have);
}

// Whether both sizes end in the same fragment of the same direct block:
// then the map does not change and only bytes between the ends are cleared.
bool trunc_same_fragments(const fs *f, uint64_t old, uint64_t newsize) {
    return (old >> f->fs_bshift) == (newsize >> f->fs_bshift) && (old >> f->fs_bshift) < NDADDR &&
           fragroundup(f, (int64_t)old) / f->fs_fsize == fragroundup(f, (int64_t)newsize) / f->fs_fsize;
}

}  // namespace

// Every slot of the map past the new end is visited, whatever the old
// size: the trees are walked from their top blocks, so holes cost nothing
// (a sparse file of many GiB is released by reading only the indirect
// blocks it has). Partly cleared indirect blocks are written here; the
// runs to release are appended to *runs and nothing is released. The inode
// then needs writing unless the map is unchanged: only a cut inside the
// last fragments (or nothing at all) leaves it as it was.
int ufs_truncate_prepare(uufsd_t *ufs, ufs_vnode *vnode, uint64_t newsize, std::vector<ufs_run> *runs) {
    struct inode *inode = vnode2inode(vnode);
    fs *f = &ufs->d_fs;
    const uint64_t old = inode->i_size;
    const uint64_t bs = (uint64_t)f->fs_bsize;
    trunc_ctx c{ufs, vnode, inode, f, 0, 0, runs};
    // A directory's index describes its blocks as they were.
    dirhash_drop(ufs, inode->i_number);

    if (trunc_same_fragments(f, old, newsize)) {
        if (newsize >= old)
            return 0;
        return trunc_cut_kept(&c, newsize, false);
    }

    c.first_gone = (newsize + bs - 1) >> f->fs_bshift;
    int l1 = 0, l2 = 0, l3 = 0;
    int *counters[NIADDR] = {&l1, &l2, &l3};
    const uint64_t n = (uint64_t)f->fs_nindir;
    int ret = 0;

    // Trees from the triple down to the single one.
    for (int t = NIADDR - 1; t >= 0 && !ret; --t) {
        ufs2_daddr_t top = inode->i_din2.di_ib[t];
        if (top == 0)
            continue;
        uint64_t base = NDADDR;
        for (int k = 1; k <= t; ++k)
            base += trunc_pow(n, k);
        if (base + trunc_pow(n, t + 1) <= c.first_gone)
            continue;  // wholly before the new end
        bool gone = false;
        ret = trunc_tree(&c, top, t + 1, base, &gone);
        if (gone) {
            inode->i_din2.di_ib[t] = 0;
            (*counters[t])++;
        }
    }
    if (ret)
        return ret;

    // Direct blocks, from the highest down.
    for (uint64_t b = NDADDR; b-- > c.first_gone;) {
        ufs2_daddr_t a = inode->i_din2.di_db[b];
        if (a == 0)
            continue;
        trunc_release(&c, a, (long)trunc_direct_size(f, inode, b));
        c.l0++;
        inode->i_din2.di_db[b] = 0;
    }

    if (newsize < old) {
        ret = trunc_cut_kept(&c, newsize, true);
        if (ret)
            return ret;
    }

    // The account of what was released is a debug line: printed with -v or
    // debug only (the program's standard output is the user's terminal in
    // the foreground).
    if (const ufs_data *d = current_ufs_data(); d == nullptr || (d->debug && !d->silent)) {
        std::printf("inum %llu (size = %llu) : Freed %d L0s and %d L1_indirects %d L2_indirects %d L3_indirects\n",
                    (unsigned long long)inode->i_number, (unsigned long long)old, c.l0, l1, l2, l3);
        std::fflush(stdout);
    }

    inode->i_size = newsize;
    return 0;
}

// Returns the first failure (-ENOMEM, -EIO from the walk; the inode write;
// a release), else 0. The FFS order: the inode with its cleared pointers
// (and the indirect blocks before it) reaches the disk before any run it
// no longer holds is given back, one group write per group. After a
// failure part way the inode is still written, holding what was not
// cleared; a run that cannot be released stays allocated, unnamed.
int ufs_truncate(uufsd_t *ufs, ufs_vnode *vnode, uint64_t newsize) {
    struct inode *inode = vnode2inode(vnode);
    const uint64_t old = inode->i_size;
    std::vector<ufs_run> runs;
    int ret = ufs_truncate_prepare(ufs, vnode, newsize, &runs);
    if (trunc_same_fragments(&ufs->d_fs, old, newsize) || (ret != 0 && runs.empty()))
        return ret;  // nothing cleared: the map on disk is as it was
    if (int wret = ufs_write_inode(ufs, inode->i_number, vnode))
        return wret;  // the old inode still names the runs: none is released
    uint64_t freed = 0;
    int rret = ufs_runs_free(ufs, runs.data(), runs.size(), inode->i_number, &freed);
    return ret ? ret : rret;
}

// Release the lowest-level block of the double tree that serves logical
// blocks from fbn on (fbn = 12 + k * fs_nindir, k >= 1) and clear its entry
// in the double indirect block. The data blocks below it must have been
// released already. Returns 0 (also when there is nothing to do), -ENOMEM,
// -EIO (the double indirect block could not be read, or written back: the
// lower block is then kept, since the disk still points at it), or the
// status of the release.
int ufs_clear_indirect(uufsd_t *fs, struct inode *inode, blk_t fbn) {
    struct fs *f = &fs->d_fs;
    const uint64_t n = (uint64_t)f->fs_nindir;
    const uint64_t r = (uint64_t)fbn - NDADDR;
    if (fbn < NDADDR || r == 0 || r % n != 0)
        return 0;
    const uint64_t k = r / n;  // >= 1
    if (k > n)
        return 0;  // past the double tree
    UfsBuf<ufs2_daddr_t> mem;
    if (mem.alloc(ufs_indir_bufsize(f)))
        return -ENOMEM;
    const ufs2_daddr_t dbl = inode->i_din2.di_ib[1];
    if (dbl == 0)
        return 0;
    ufs2_daddr_t *ent = mem.get();
    if (int ret = ufs_read_indirect(fs, dbl, ent)) {
        debug_printf("Unable to read block %lld", (long long)dbl);
        return ret;
    }
    const ufs2_daddr_t l = ent[k - 1];
    if (l == 0)
        return 0;
    ent[k - 1] = 0;
    if (int ret = ufs_write_indirect(fs, dbl, ent)) {
        debug_printf("Unable to write block %lld", (long long)dbl);
        return ret;
    }
    return ufs_block_free(fs, inode->i_vnode, l, f->fs_bsize, inode->i_number);
}
