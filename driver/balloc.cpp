// Block allocation: the group probe sequence shared with inode allocation, the
// per-group block and fragment allocator, and whole-block allocation inside a
// group block, keeping cg_cs/cg_frsum, fs_cstotal and fs_csp equal.
#include <algorithm>
#include <cinttypes>

#include "tarvik.h"

namespace {

// Whether the group-relative run rel .. rel+frags-1 of group c may be handed
// out: inside the group and the filesystem, not address 0, and free in the
// map. A map that says otherwise is damaged; the group is then skipped.
bool balloc_run_ok(const fs *f, cg *cgp, int c, int64_t rel, int frags) {
    if (rel < 0 || rel + frags > f->fs_fpg)
        return false;
    int64_t addr = (int64_t)c * f->fs_fpg + rel;
    if (addr <= 0 || addr + frags > f->fs_size)
        return false;
    const uint8_t *map = cg_blksfree(cgp);
    for (int i = 0; i < frags; i++)
        if (!ufs_isset(map, rel + i))
            return false;
    return true;
}

}  // namespace

// size: fs_bsize for a whole block, or whole fragments below it. On success
// the inode is charged the sectors it now holds (i_blocks). Returns 0,
// -EINVAL (size out of range; *blkno = -1), -EROFS (read-only mount),
// -ENOSPC (*blkno = -1 when no whole block exists at all, 0 when no group
// could serve the request), -EIO (no group served, and one could not be
// read or written: the device failed, not the space).
int64_t ufs_free_frags(const fs *f) {
    const int64_t nfrags = f->fs_size;
    const int64_t nbfree = std::clamp<int64_t>(f->fs_cstotal.cs_nbfree, 0, nfrags >> f->fs_fragshift);
    const int64_t nffree = std::clamp<int64_t>(f->fs_cstotal.cs_nffree, 0, nfrags);
    return std::min<int64_t>((nbfree << f->fs_fragshift) + nffree, nfrags);
}

int64_t ufs_reserved_frags(const fs *f) {
    const int64_t dsize = std::clamp<int64_t>(f->fs_dsize, 0, f->fs_size);
    const int64_t minfree = std::clamp<int32_t>(f->fs_minfree, 0, 100);
    // minfree * dsize / 100, without the product.
    return dsize / 100 * minfree + dsize % 100 * minfree / 100;
}

bool ufs_reserve_allows(const fs *f, int64_t frags) {
    // The fs_minfree reserve is the superuser's, as on the BSDs: anyone
    // else finds the filesystem full once only the reserve is left.
    return current_uid() == 0 || ufs_free_frags(f) - ufs_reserved_frags(f) >= frags;
}

int ufs_block_alloc(uufsd_t *ufs, struct inode *inode, int size, ufs2_daddr_t *blkno) {
    fs *f = &ufs->d_fs;
    // A request below one fragment would take no fragment at all and hand
    // out an address that nothing marks in use.
    if (size > f->fs_bsize || size < f->fs_fsize || f->fs_fsize <= 0 || !inode) {
        *blkno = -1;
        return -EINVAL;
    }
    if (f->fs_ronly) {
        *blkno = -1;
        return -EROFS;
    }
    if (size == f->fs_bsize && f->fs_cstotal.cs_nbfree <= 0) {
        *blkno = -1;
        return -ENOSPC;
    }
    if (!inode->i_dev)
        inode->i_dev = ufs;
    if (!inode->i_fs)
        inode->i_fs = f;
    if (!ufs_reserve_allows(f, size / f->fs_fsize)) {
        *blkno = -1;
        return -ENOSPC;
    }
    uint64_t cg = f->fs_ipg > 0 ? inode->i_number / (uint64_t)f->fs_ipg : 0;
    if (cg >= (uint64_t)(f->fs_ncg > 0 ? f->fs_ncg : 1))
        cg = 0;
    ufs2_daddr_t bno = ufs_hashalloc(inode, (int)cg, 0, size, ufs_alloccg);
    if (bno <= 0) {
        *blkno = 0;
        return ufs->d_alloc_ioerr ? (ufs->d_foreign ? -EROFS : -EIO) : -ENOSPC;
    }
    int64_t bytes = size == f->fs_bsize ? f->fs_bsize : (int64_t)(size / f->fs_fsize) * f->fs_fsize;
    inode->i_blocks += (uint64_t)bytes / 512;
    *blkno = bno;
    return 0;
}

// Grows the fragment run at bprev from osize to nsize bytes where it lies,
// when the fragments after it, up to the end of its block, are free (what
// FFS's realloccg tries first): the group block marks them in use and is
// written, and the inode is charged them. The run's address and its
// contents do not change, so the caller writes the new bytes and then the
// inode with the larger size; a crash in between leaves fragments in use
// that nothing names, which a check gives back. Returns 0 when grown, 1
// when it cannot be done here (the caller moves the run instead; nothing
// changed), or a negative errno from the group block's transfer (nothing
// changed either).
int ufs_frag_extend(uufsd_t *ufs, struct inode *inode, ufs2_daddr_t bprev, int64_t osize, int64_t nsize) {
    fs *f = &ufs->d_fs;
    if (f->fs_ronly || !inode || !f->fs_csp || f->fs_fsize <= 0 || f->fs_fpg <= 0 || osize <= 0 ||
        nsize <= osize || nsize > f->fs_bsize || osize % f->fs_fsize != 0 || nsize % f->fs_fsize != 0)
        return 1;
    const int ofrags = (int)(osize / f->fs_fsize), frags = (int)(nsize / f->fs_fsize);
    const int64_t c = bprev / f->fs_fpg;
    const int64_t rel = bprev % f->fs_fpg;
    if (bprev <= 0 || c >= f->fs_ncg || rel % f->fs_frag + frags > f->fs_frag || bprev + frags > f->fs_size)
        return 1;
    // The superuser's reserve, as for a fresh allocation.
    if (!ufs_reserve_allows(f, frags - ofrags))
        return 1;
    if (f->fs_csp[c].cs_nffree < frags - ofrags)
        return 1;
    UfsBuf<char> buf;
    if (buf.alloc((size_t)f->fs_bsize) != 0)
        return 1;
    if (ufs_cg_load(ufs, (int)c, buf.get()) != 0)
        return -EIO;
    struct cg *cgp = reinterpret_cast<struct cg *>(buf.get());
    uint8_t *map = cg_blksfree(cgp);
    // The free run that starts right after the old one, within its block.
    int end = ofrags;
    while (rel + end < f->fs_fpg && (rel % f->fs_frag) + end < f->fs_frag && ufs_isset(map, rel + end))
        end++;
    if (end < frags || cgp->cg_cs.cs_nffree < frags - ofrags || cgp->cg_frsum[end - ofrags] <= 0)
        return 1;
    const csum_total saved_total = f->fs_cstotal;
    const csum saved_group = f->fs_csp[c];
    const time_t now = ufs_now(ufs);
    cgp->cg_time = (int64_t)now;
    cgp->cg_old_time = (int32_t)now;
    cgp->cg_frsum[end - ofrags]--;
    if (end != frags)
        cgp->cg_frsum[end - frags]++;
    for (int i = ofrags; i < frags; i++)
        ufs_clrbit(map, rel + i);
    cgp->cg_cs.cs_nffree -= frags - ofrags;
    f->fs_cstotal.cs_nffree -= frags - ofrags;
    f->fs_csp[c].cs_nffree -= frags - ofrags;
    if (int ret = ufs_cg_stage(ufs, (int)c, buf.get())) {
        debug_printf("cylinder group %" PRId64 " not written back; the run at %" PRId64 " is not grown", c,
                     (int64_t)bprev);
        f->fs_cstotal = saved_total;
        f->fs_csp[c] = saved_group;
        return ret;
    }
    f->fs_fmod = 1;
    inode->i_blocks += (uint64_t)(nsize - osize) / 512;
    return 0;
}

// Runs `allocator` over the groups: the first group with the caller's
// preference, then a quadratic rehash (cg+1, cg+3, cg+7, ...) and a brute
// force pass over the rest with preference 0. The first non-zero result
// ends the search (a negative one too); 0 when every group failed. A first
// group outside the filesystem is replaced by group 0.
ufs2_daddr_t ufs_hashalloc(struct inode *ip, int cg, ufs2_daddr_t pref, int size, allocfunc_t allocator) {
    const fs *f = ip->i_fs;
    if (ip->i_dev)
        ip->i_dev->d_alloc_ioerr = 0;
    if (f->fs_ncg <= 0)
        return 0;
    if (cg < 0 || cg >= f->fs_ncg)
        cg = 0;
    const int icg = cg;
    ufs2_daddr_t result = allocator(ip, cg, pref, size);
    if (result)
        return result;
    if (f->fs_ncg <= 1)
        return 0;
    for (int64_t i = 1; i < f->fs_ncg; i *= 2) {
        cg += (int)i;
        if (cg >= f->fs_ncg)
            cg -= f->fs_ncg;
        result = allocator(ip, cg, 0, size);
        if (result)
            return result;
    }
    if (f->fs_ncg <= 2)
        return 0;
    cg = (icg + 2) % f->fs_ncg;
    for (int i = 2; i < f->fs_ncg; i++) {
        result = allocator(ip, cg, 0, size);
        if (result)
            return result;
        cg++;
        if (cg >= f->fs_ncg)
            cg = 0;
    }
    return 0;
}

// Allocates a whole block (size = fs_bsize) or size / fs_fsize fragments in
// group cg: the fragment address, or 0 when the group cannot serve. The
// group block is written back before returning; if that write fails the
// in-memory counters are put back as they were and the group counts as
// unable to serve, so that no space is handed out that the disk still marks
// free.
ufs2_daddr_t ufs_alloccg(struct inode *ip, int cg, ufs2_daddr_t bpref, int size) {
    uufsd_t *ufs = ip->i_dev;
    fs *f = ip->i_fs;
    if (!ufs || !f || cg < 0 || cg >= f->fs_ncg || !f->fs_csp)
        return 0;
    if (size == f->fs_bsize && f->fs_csp[cg].cs_nbfree == 0)
        return 0;
    UfsBuf<char> buf;
    if (buf.alloc((size_t)f->fs_bsize) != 0)
        return 0;
    if (ufs_cg_load(ufs, cg, buf.get()) != 0) {
        ufs->d_alloc_ioerr = 1;
        return 0;
    }
    struct cg *cgp = reinterpret_cast<struct cg *>(buf.get());
    if (size == f->fs_bsize && cgp->cg_cs.cs_nbfree <= 0)
        return 0;

    const csum_total saved_total = f->fs_cstotal;
    const csum saved_group = f->fs_csp[cg];
    auto undo = [&] {
        f->fs_cstotal = saved_total;
        f->fs_csp[cg] = saved_group;
    };
    const time_t now = ufs_now(ufs);
    cgp->cg_time = (int64_t)now;
    cgp->cg_old_time = (int32_t)now;

    ufs2_daddr_t result;
    if (size == f->fs_bsize) {
        result = ufs_alloccgblk(ip, buf.get(), bpref);
    } else {
        const int frags = size >> f->fs_fshift;
        if (frags < 1 || frags >= f->fs_frag)
            return 0;
        int allocsiz;
        for (allocsiz = frags; allocsiz < f->fs_frag; allocsiz++)
            if (cgp->cg_frsum[allocsiz] != 0)
                break;
        uint8_t *map = cg_blksfree(cgp);
        if (allocsiz == f->fs_frag) {
            // No run long enough: break a whole block and keep its tail free.
            if (cgp->cg_cs.cs_nbfree <= 0)
                return 0;
            result = ufs_alloccgblk(ip, buf.get(), bpref);
            if (result == 0) {
                undo();
                return 0;
            }
            const int64_t rel = result - (int64_t)cg * f->fs_fpg;
            for (int i = frags; i < f->fs_frag; i++)
                ufs_setbit(map, rel + i);
            const int rest = f->fs_frag - frags;
            cgp->cg_cs.cs_nffree += rest;
            f->fs_cstotal.cs_nffree += rest;
            f->fs_csp[cg].cs_nffree += rest;
            cgp->cg_frsum[rest]++;
            f->fs_fmod = 1;
        } else {
            const int32_t rel = ffs_mapsearch(f, cgp, bpref, allocsiz);
            if (rel < 0 || !balloc_run_ok(f, cgp, cg, rel, frags))
                return 0;
            for (int i = 0; i < frags; i++)
                ufs_clrbit(map, (int64_t)rel + i);
            cgp->cg_cs.cs_nffree -= frags;
            cgp->cg_frsum[allocsiz]--;
            if (frags != allocsiz)
                cgp->cg_frsum[allocsiz - frags]++;
            f->fs_cstotal.cs_nffree -= frags;
            f->fs_csp[cg].cs_nffree -= frags;
            f->fs_fmod = 1;
            result = (int64_t)cg * f->fs_fpg + rel;
        }
    }
    // Nothing was taken: the block is left as it is on disk.
    if (result == 0)
        return 0;
    if (ufs_cg_stage(ufs, cg, buf.get()) != 0) {
        debug_printf("cylinder group %d not written back; its space is not handed out", cg);
        undo();
        ufs->d_alloc_ioerr = 1;
        return 0;
    }
    return result;
}

// Takes one whole block out of the group block held in blockbuf, searching
// from the block rotor (bpref is not used: block addresses are never steered
// by a preference). Returns the block's fragment address, or 0 with nothing
// changed.
ufs2_daddr_t ufs_alloccgblk(struct inode *ip, char *blockbuf, ufs2_daddr_t bpref) {
    (void)bpref;
    fs *f = ip->i_fs;
    cg *cgp = reinterpret_cast<struct cg *>(blockbuf);
    const int c = cgp->cg_cgx;
    if (c < 0 || c >= f->fs_ncg)
        return 0;
    int32_t rotor = cgp->cg_rotor;
    if (rotor < 0 || rotor >= f->fs_fpg)
        rotor = 0;
    const int32_t bno = ffs_mapsearch(f, cgp, rotor, f->fs_frag);
    if (bno < 0)
        return 0;
    if (bno % f->fs_frag != 0 || !balloc_run_ok(f, cgp, c, bno, f->fs_frag)) {
        debug_printf("cylinder group %d: block at %d is not a free block; map damaged", c, bno);
        return 0;
    }
    cgp->cg_rotor = bno;
    const int32_t blkno = bno / f->fs_frag;
    ffs_clrblock(f, cg_blksfree(cgp), blkno);
    if (f->fs_contigsumsize > 0)
        ffs_clusteracct(f, cgp, blkno, -1);
    cgp->cg_cs.cs_nbfree--;
    f->fs_cstotal.cs_nbfree--;
    if (f->fs_csp)
        f->fs_csp[c].cs_nbfree--;
    f->fs_fmod = 1;
    return (int64_t)c * f->fs_fpg + bno;
}
