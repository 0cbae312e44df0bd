// Block release: gives a whole block or a run of fragments back to its
// cylinder group, reassembling a wholly free block when the release completes
// one, and keeps the free-space counters equal at the three levels.
#include <vector>

#include "tarvik.h"

namespace {

void bfree_refused(const char *why, ino_t inum, ufs2_daddr_t bno, long size) {
    debug_printf("%s", why);
    debug_printf("inum = %lu, bno = %jd, size = %ld: release refused", (unsigned long)inum, (intmax_t)bno, size);
}

// Whether a release of `size` bytes at bno may go ahead at all (one log
// line when not): its size is whole fragments inside one block, it lies in
// the filesystem's data space.
bool bfree_check(const fs *f, ufs2_daddr_t bno, long size, ino_t inum) {
    if (f->fs_fsize <= 0 || f->fs_frag <= 0 || f->fs_fpg <= 0 || size <= 0 || size > f->fs_bsize ||
        size % f->fs_fsize != 0 || (bno >= 0 && (bno % f->fs_frag) + size / f->fs_fsize > f->fs_frag)) {
        bfree_refused("ffs_blkfree: bad size", inum, bno, size);
        return false;
    }
    const int64_t frags = size / f->fs_fsize;
    if (bno <= 0 || bno + frags > f->fs_size || bno / f->fs_fpg >= f->fs_ncg || ufs_hits_metadata(f, bno, frags)) {
        debug_printf("inum %lu :bad block", (unsigned long)inum);
        debug_printf("inum = %lu, bno = %jd, size = %ld: release refused", (unsigned long)inum, (intmax_t)bno, size);
        return false;
    }
    return true;
}

// A block of group c that has become wholly free: its cluster bit and the
// free-block counters at the three levels.
void bfree_count_block(fs *f, cg *cgp, int c, int32_t blkno) {
    if (f->fs_contigsumsize > 0)
        ffs_clusteracct(f, cgp, blkno, 1);
    cgp->cg_cs.cs_nbfree++;
    f->fs_cstotal.cs_nbfree++;
    f->fs_csp[c].cs_nbfree++;
}

// Mark one run free in the loaded group block of group c and move the
// counters at the three levels. False (nothing changed) when any of its
// fragments is free already.
bool bfree_apply(fs *f, cg *cgp, int c, ufs2_daddr_t bno, long size, ino_t inum) {
    uint8_t *map = cg_blksfree(cgp);
    const int64_t cgbno = bno % f->fs_fpg;
    const int64_t frags = size / f->fs_fsize;
    if (size == f->fs_bsize) {
        const int32_t blkno = (int32_t)(cgbno / f->fs_frag);
        if (!ffs_isfreeblock(f, map, blkno)) {
            bfree_refused("ffs_blkfree: freeing free block", inum, bno, size);
            return false;
        }
        ffs_setblock(f, map, blkno);
        bfree_count_block(f, cgp, c, blkno);
        return true;
    }
    // Every fragment must be in use before anything changes.
    for (int64_t i = 0; i < frags; i++) {
        if (ufs_isset(map, cgbno + i)) {
            bfree_refused("ffs_blkfree: freeing free frag", inum, bno, size);
            return false;
        }
    }
    const int64_t bbase = cgbno - cgbno % f->fs_frag;
    ffs_fragacct(f, ffs_fragpattern(f, map, bbase), cgp->cg_frsum, -1);
    for (int64_t i = 0; i < frags; i++)
        ufs_setbit(map, cgbno + i);
    cgp->cg_cs.cs_nffree += (int32_t)frags;
    f->fs_cstotal.cs_nffree += frags;
    f->fs_csp[c].cs_nffree += (int32_t)frags;
    ffs_fragacct(f, ffs_fragpattern(f, map, bbase), cgp->cg_frsum, 1);
    const int32_t blkno = (int32_t)(bbase / f->fs_frag);
    if (ffs_isblock(f, map, blkno)) {
        cgp->cg_cs.cs_nffree -= f->fs_frag;
        f->fs_cstotal.cs_nffree -= f->fs_frag;
        f->fs_csp[c].cs_nffree -= f->fs_frag;
        bfree_count_block(f, cgp, c, blkno);
    }
    return true;
}

// The runs of one group, applied to one load of its block and written back
// with one write. Returns 0, or the first failure: a refused run (the
// others still go back), or a group block that could not be read or
// written (then none of them, and the counters stay as they were).
int bfree_group(uufsd_t *ufs, int c, const ufs_run *runs, size_t n, ino_t inum, uint64_t *freed) {
    fs *f = &ufs->d_fs;
    UfsBuf<char> buf;
    if (buf.alloc((size_t)f->fs_bsize) != 0) {
        debug_printf("unable to allocate memory");
        return -ENOMEM;
    }
    if (int ret = ufs_cg_load(ufs, c, buf.get()))
        return ret;
    struct cg *cgp = reinterpret_cast<struct cg *>(buf.get());
    const time_t now = ufs_now(ufs);
    cgp->cg_time = (int64_t)now;
    cgp->cg_old_time = (int32_t)now;

    const csum_total saved_total = f->fs_cstotal;
    const csum saved_group = f->fs_csp[c];
    int ret = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; i++) {
        if (bfree_apply(f, cgp, c, runs[i].addr, runs[i].size, inum))
            bytes += (uint64_t)runs[i].size;
        else if (ret == 0)
            ret = -EIO;
    }
    if (bytes == 0)
        return ret;
    f->fs_fmod = 1;
    if (int wret = ufs_cg_store(ufs, c, buf.get())) {
        debug_printf("cylinder group %d not written back; inum %lu, bno %jd stays allocated", c,
                     (unsigned long)inum, (intmax_t)runs[0].addr);
        f->fs_cstotal = saved_total;
        f->fs_csp[c] = saved_group;
        return wret;
    }
    *freed += bytes;
    return ret;
}

}  // namespace

// Releases `size` bytes at fragment address bno (fs_bsize for a whole block,
// else whole fragments inside one block). A refused release (bad size, bad
// address, space already free, read-only mount) is logged with the inode
// number and changes nothing. When the release is carried out and vnode is
// not null, the sectors are taken off its i_blocks. If the group block
// cannot be written back, the counters are left as they were, matching the
// disk. Returns 0, -EROFS (read-only mount), -EIO (a refused release, or
// the group block could not be read or written) or -ENOMEM.
int ufs_block_free(uufsd_t *ufs, ufs_vnode *vnode, ufs2_daddr_t bno, long size, ino_t inum) {
    const ufs_run run{bno, size};
    uint64_t freed = 0;
    int ret = ufs_runs_free(ufs, &run, 1, inum, &freed);
    if (vnode) {
        uint64_t sectors = freed / 512;
        uint64_t &held = vnode->inode.i_blocks;
        held = held > sectors ? held - sectors : 0;
    }
    return ret;
}

int ufs_runs_free(uufsd_t *ufs, const ufs_run *runs, size_t n, ino_t inum, uint64_t *freed) {
    fs *f = &ufs->d_fs;
    *freed = 0;
    if (f->fs_ronly) {
        for (size_t i = 0; i < n; i++)
            bfree_refused("ufs_block_free: read-only mount", inum, runs[i].addr, runs[i].size);
        return -EROFS;
    }
    // Group by group, in the order the runs were given: each group block is
    // read and written once for all its runs.
    int ret = 0;
    std::vector<bool> done(n, false);
    std::vector<ufs_run> group;
    for (size_t i = 0; i < n; i++) {
        if (done[i])
            continue;
        if (!bfree_check(f, runs[i].addr, runs[i].size, inum) || !f->fs_csp) {
            done[i] = true;
            if (ret == 0)
                ret = -EIO;
            continue;
        }
        const int64_t c = runs[i].addr / f->fs_fpg;
        group.clear();
        for (size_t j = i; j < n; j++) {
            if (done[j] || runs[j].addr <= 0 || runs[j].addr / f->fs_fpg != c)
                continue;
            if (j != i && !bfree_check(f, runs[j].addr, runs[j].size, inum))
                continue;  // refused when its turn comes
            group.push_back(runs[j]);
            done[j] = true;
        }
        int r = bfree_group(ufs, (int)c, group.data(), group.size(), inum, freed);
        if (ret == 0)
            ret = r;
    }
    return ret;
}
