// Cylinder-group block transfer for the allocators: a group's block loaded
// into a private buffer in host order once its header is found trustworthy,
// and stored back in the filesystem's byte order with its check-hash.
#include "tarvik.h"

namespace {

// Bytes moved for a group block: fs_cgsize rounded up to whole fragments, so
// that transfers stay sector-aligned; never more than the block reserved.
int64_t cgio_transfer_size(const fs *f) {
    int64_t n = ((int64_t)f->fs_cgsize + f->fs_fsize - 1) / f->fs_fsize * f->fs_fsize;
    return n > f->fs_bsize ? f->fs_bsize : n;
}

bool cgio_range_ok(int64_t off, int64_t len, int64_t limit) {
    return off >= (int64_t)sizeof(cg) && len >= 0 && off + len <= limit;
}

// Whether the superblock allows group blocks to be used at all.
bool cgio_fs_ok(const fs *f) {
    return (f->fs_frag == 1 || f->fs_frag == 2 || f->fs_frag == 4 || f->fs_frag == 8) &&
           f->fs_cgsize >= (int32_t)sizeof(cg) && f->fs_cgsize <= f->fs_bsize && f->fs_bsize <= MAXBSIZE &&
           f->fs_fsize > 0 && f->fs_fpg > 0 && f->fs_ipg > 0 && f->fs_ncg > 0 && f->fs_contigsumsize >= 0;
}

// Every map and table the allocators touch lies inside fs_cgsize bytes,
// the group number matches, and the inode-block counts are in range.
// Rotors are not checked here: their users bring them back into range.
bool cgio_header_ok(const fs *f, const cg *cgp, int c) {
    const int64_t size = f->fs_cgsize;
    if (cgp->cg_magic != CG_MAGIC || cgp->cg_cgx != c)
        return false;
    if (!cgio_range_ok(cgp->cg_iusedoff, ((int64_t)f->fs_ipg + 7) / 8, size))
        return false;
    if (!cgio_range_ok(cgp->cg_freeoff, ((int64_t)f->fs_fpg + 7) / 8, size))
        return false;
    if (f->fs_contigsumsize > 0) {
        if (cgp->cg_clustersumoff % 4 != 0 ||
            !cgio_range_ok(cgp->cg_clustersumoff, ((int64_t)f->fs_contigsumsize + 1) * 4, size))
            return false;
        if (cgp->cg_nclusterblks < 0 || cgp->cg_nclusterblks > f->fs_fpg / f->fs_frag ||
            !cgio_range_ok(cgp->cg_clusteroff, ((int64_t)cgp->cg_nclusterblks + 7) / 8, size))
            return false;
    }
    if (f->fs_magic == FS_UFS2_MAGIC &&
        (cgp->cg_niblk < 0 || cgp->cg_niblk > f->fs_ipg || cgp->cg_initediblk < 0 ||
         cgp->cg_initediblk > cgp->cg_niblk))
        return false;
    // The counters the allocators move up and down: a value no group can
    // hold is damage (and could overflow).
    const csum &cs = cgp->cg_cs;
    if (cs.cs_nbfree < 0 || cs.cs_nbfree > f->fs_fpg / f->fs_frag || cs.cs_nffree < 0 ||
        cs.cs_nffree > f->fs_fpg || cs.cs_nifree < 0 || cs.cs_nifree > f->fs_ipg || cs.cs_ndir < 0 ||
        cs.cs_ndir > f->fs_ipg)
        return false;
    for (int32_t n : cgp->cg_frsum)
        if (n < 0 || n > f->fs_fpg)
            return false;
    // Cluster accounting moves each run-length counter by one: none can
    // count more runs than the group has blocks.
    if (f->fs_contigsumsize > 0) {
        const uint8_t *sum = reinterpret_cast<const uint8_t *>(cgp) + cgp->cg_clustersumoff;
        for (int32_t i = 1; i <= f->fs_contigsumsize; i++) {
            int32_t n;
            std::memcpy(&n, sum + 4 * i, sizeof n);
            if (n < 0 || n > cgp->cg_nclusterblks)
                return false;
        }
    }
    return true;
}

// One line per damaged group and mount, however often it is asked for.
void cgio_report_hash(uufsd_t *ufs, int c) {
    const fs *f = &ufs->d_fs;
    if (!ufs->d_cg_reported)
        ufs->d_cg_reported = static_cast<uint8_t *>(calloc((size_t)f->fs_ncg, 1));
    if (ufs->d_cg_reported) {
        if (ufs->d_cg_reported[c])
            return;
        ufs->d_cg_reported[c] = 1;
    }
    debug_main_printf("cylinder group %d: check-hash failed; the group is left as it is and not used", c);
}

}  // namespace

// Reads group c into buf (fs_bsize bytes, 8-byte aligned), host order.
// 0: loaded and checked; -EIO: the read failed, its check-hash is wrong, or
// the group number, the superblock geometry or the block's header is
// unusable (one log line).
int ufs_cg_load(uufsd_t *ufs, int c, char *buf) {
    const fs *f = &ufs->d_fs;
    if (!cgio_fs_ok(f) || c < 0 || c >= f->fs_ncg) {
        debug_printf("cylinder group %d: not usable with this superblock", c);
        return -EIO;
    }
    const int64_t n = cgio_transfer_size(f);
    std::memset(buf + n, 0, (size_t)(f->fs_bsize - n));
    if (buf_read(ufs, BufKind::GROUP, cgtod(f, c), buf, (size_t)n) != 0) {
        debug_printf("cylinder group %d: read failed", c);
        return -EIO;
    }
    // A group whose stored hash is wrong is damaged in a way that cannot be
    // seen otherwise: it serves nothing, and is never written back (which
    // would stamp a fresh hash over the damage).
    if (!ufs_cg_ckhash_ok(ufs, buf)) {
        cgio_report_hash(ufs, c);
        return -EIO;
    }
    cg *cgp = reinterpret_cast<cg *>(buf);
    if (ufs->d_is_BE)
        cg_swap_in(f, cgp);
    if (!cgio_header_ok(f, cgp, c)) {
        debug_printf("cylinder group %d: bad magic or header", c);
        return -EIO;
    }
    return 0;
}

namespace {

int cgio_store(uufsd_t *ufs, int c, char *buf, bool staged) {
    const fs *f = &ufs->d_fs;
    if (f->fs_ronly) {
        debug_printf("cylinder group %d: not written on a read-only mount", c);
        return -EIO;
    }
    if (!cgio_fs_ok(f) || c < 0 || c >= f->fs_ncg)
        return -EIO;
    const int64_t n = cgio_transfer_size(f);
    UfsBuf<char> image;
    if (image.alloc((size_t)n) != 0) {
        debug_printf("cylinder group %d: no memory to write it", c);
        return -ENOMEM;
    }
    std::memcpy(image.get(), buf, (size_t)n);
    if (ufs->d_is_BE)
        cg_swap_out(f, reinterpret_cast<cg *>(image.get()));
    if (ufs_keeps_ckhash(f, CK_CYLGRP))
        ufs_cg_ckhash_stamp(ufs, image.get());
    const int ret = staged ? buf_stage(ufs, BufKind::GROUP, cgtod(f, c), image.get(), (size_t)n, 0)
                           : buf_write(ufs, BufKind::GROUP, cgtod(f, c), image.get(), (size_t)n);
    if (ret)
        debug_printf("cylinder group %d: write failed", c);
    return ret;
}

}  // namespace

// Writes the host-order group block buf back as group c; buf itself is left
// in host order. 0, or -EIO when the write fails or the mount is read-only
// (a read-only mount never writes), -ENOMEM.
int ufs_cg_store(uufsd_t *ufs, int c, char *buf) { return cgio_store(ufs, c, buf, false); }

int ufs_cg_stage(uufsd_t *ufs, int c, char *buf) { return cgio_store(ufs, c, buf, true); }
