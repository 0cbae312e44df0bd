// Block release: gives a whole block or a run of fragments back to its
// cylinder group, reassembling a wholly free block when the release completes
// one, and keeps the free-space counters equal at the three levels.
#include "tarvik.h"

namespace {

void bfree_refused(const char *why, ino_t inum, ufs2_daddr_t bno, long size) {
    debug_printf("%s", why);
    debug_printf("inum = %lu, bno = %jd, size = %ld: release refused", (unsigned long)inum, (intmax_t)bno, size);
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
    fs *f = &ufs->d_fs;
    if (f->fs_ronly) {
        bfree_refused("ufs_block_free: read-only mount", inum, bno, size);
        return -EROFS;
    }
    if (f->fs_fsize <= 0 || f->fs_frag <= 0 || f->fs_fpg <= 0) {
        bfree_refused("ffs_blkfree: bad size", inum, bno, size);
        return -EIO;
    }
    if (size <= 0 || size > f->fs_bsize || size % f->fs_fsize != 0 ||
        (bno >= 0 && (bno % f->fs_frag) + size / f->fs_fsize > f->fs_frag)) {
        bfree_refused("ffs_blkfree: bad size", inum, bno, size);
        return -EIO;
    }
    const int64_t frags = size / f->fs_fsize;
    if (bno <= 0 || bno + frags > f->fs_size || bno / f->fs_fpg >= f->fs_ncg || ufs_hits_metadata(f, bno, frags)) {
        debug_printf("inum %lu :bad block", (unsigned long)inum);
        debug_printf("inum = %lu, bno = %jd, size = %ld: release refused", (unsigned long)inum, (intmax_t)bno, size);
        return -EIO;
    }
    if (!f->fs_csp)
        return -EIO;
    const int c = (int)(bno / f->fs_fpg);
    UfsBuf<char> buf;
    if (buf.alloc((size_t)f->fs_bsize) != 0) {
        debug_printf("unable to allocate memory\n");
        return -ENOMEM;
    }
    if (int ret = ufs_cg_load(ufs, c, buf.get()))
        return ret;
    struct cg *cgp = reinterpret_cast<struct cg *>(buf.get());
    uint8_t *map = cg_blksfree(cgp);
    const time_t now = ufs_now(ufs);
    cgp->cg_time = (int64_t)now;
    cgp->cg_old_time = (int32_t)now;
    const int64_t cgbno = bno % f->fs_fpg;

    const csum_total saved_total = f->fs_cstotal;
    const csum saved_group = f->fs_csp[c];

    if (size == f->fs_bsize) {
        const int32_t blkno = (int32_t)(cgbno / f->fs_frag);
        if (!ffs_isfreeblock(f, map, blkno)) {
            bfree_refused("ffs_blkfree: freeing free block", inum, bno, size);
            return -EIO;
        }
        ffs_setblock(f, map, blkno);
        if (f->fs_contigsumsize > 0)
            ffs_clusteracct(f, cgp, blkno, 1);
        cgp->cg_cs.cs_nbfree++;
        f->fs_cstotal.cs_nbfree++;
        f->fs_csp[c].cs_nbfree++;
    } else {
        // Every fragment must be in use before anything changes.
        for (int64_t i = 0; i < frags; i++) {
            if (ufs_isset(map, cgbno + i)) {
                bfree_refused("ffs_blkfree: freeing free frag", inum, bno, size);
                return -EIO;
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
            if (f->fs_contigsumsize > 0)
                ffs_clusteracct(f, cgp, blkno, 1);
            cgp->cg_cs.cs_nbfree++;
            f->fs_cstotal.cs_nbfree++;
            f->fs_csp[c].cs_nbfree++;
        }
    }
    f->fs_fmod = 1;
    if (int ret = ufs_cg_store(ufs, c, buf.get())) {
        debug_printf("cylinder group %d not written back; inum %lu, bno %jd stays allocated", c,
                     (unsigned long)inum, (intmax_t)bno);
        f->fs_cstotal = saved_total;
        f->fs_csp[c] = saved_group;
        return ret;
    }
    if (vnode) {
        uint64_t sectors = (uint64_t)size / 512;
        uint64_t &held = vnode->inode.i_blocks;
        held = held > sectors ? held - sectors : 0;
    }
    return 0;
}
