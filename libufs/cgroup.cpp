// Cylinder-group blocks: the header's byte-order conversion (with the
// cluster-count table, which holds integers too), and the handle's own
// group reader and writer over d_cgunion.
#include "libufs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void cgswapen(cg *cgp) {
    swap_in_place(cgp->cg_firstfield);
    swap_in_place(cgp->cg_magic);
    swap_in_place(cgp->cg_old_time);
    swap_in_place(cgp->cg_cgx);
    swap_in_place(cgp->cg_old_ncyl);
    swap_in_place(cgp->cg_old_niblk);
    swap_in_place(cgp->cg_ndblk);
    swap_in_place(cgp->cg_cs.cs_ndir);
    swap_in_place(cgp->cg_cs.cs_nbfree);
    swap_in_place(cgp->cg_cs.cs_nifree);
    swap_in_place(cgp->cg_cs.cs_nffree);
    swap_in_place(cgp->cg_rotor);
    swap_in_place(cgp->cg_frotor);
    swap_in_place(cgp->cg_irotor);
    for (auto &v : cgp->cg_frsum)
        swap_in_place(v);
    swap_in_place(cgp->cg_old_btotoff);
    swap_in_place(cgp->cg_old_boff);
    swap_in_place(cgp->cg_iusedoff);
    swap_in_place(cgp->cg_freeoff);
    swap_in_place(cgp->cg_nextfreeoff);
    swap_in_place(cgp->cg_clustersumoff);
    swap_in_place(cgp->cg_clusteroff);
    swap_in_place(cgp->cg_nclusterblks);
    swap_in_place(cgp->cg_niblk);
    swap_in_place(cgp->cg_initediblk);
    swap_in_place(cgp->cg_unrefs);
    for (auto &v : cgp->cg_sparecon32)
        swap_in_place(v);
    swap_in_place(cgp->cg_time);
    for (auto &v : cgp->cg_sparecon64)
        swap_in_place(v);
}

// Convert entries 1 .. fs_contigsumsize of the cluster-count table, which
// the host-order header locates. Entry 0 is never used, and the table is laid
// out so that its slot overlaps the last bytes of the free-fragment map: it
// must not be touched. A table that does not lie inside the
// group's meaningful bytes (damaged header or superblock) is left alone: the
// allocator rejects such a group anyway, and nothing outside the block may
// be touched.
static void cg_swap_clustersum(const fs *f, cg *cgp) {
    if (f->fs_contigsumsize <= 0)
        return;
    int64_t limit = f->fs_cgsize < f->fs_bsize ? f->fs_cgsize : f->fs_bsize;
    if (limit > MAXBSIZE)
        limit = MAXBSIZE;
    int64_t off = cgp->cg_clustersumoff;
    int64_t len = ((int64_t)f->fs_contigsumsize + 1) * 4;
    if (off < (int64_t)sizeof(cg) || off + len > limit)
        return;
    auto *p = reinterpret_cast<uint8_t *>(cgp) + off;
    for (int64_t i = 4; i < len; i += 4) {
        uint32_t v;
        memcpy(&v, p + i, 4);
        v = bswap32(v);
        memcpy(p + i, &v, 4);
    }
}

void cg_swap_in(const fs *f, cg *cgp) {
    cgswapen(cgp);
    cg_swap_clustersum(f, cgp);
}

void cg_swap_out(const fs *f, cg *cgp) {
    cg_swap_clustersum(f, cgp);
    cgswapen(cgp);
}

int cgread1(uufsd *disk, int c) {
    fs *f = &disk->d_fs;
    if (c < 0 || c >= f->fs_ncg)
        return 0;
    if (bread(disk, fsbtodb(f, cgtod(f, c)), disk->d_buf, (size_t)f->fs_bsize) == -1) {
        libufs_error(disk, "cgread1", "unable to read cylinder group");
        return -1;
    }
    if (disk->d_is_BE)
        cg_swap_in(f, &disk->d_cg);
    disk->d_lcg = c;
    return 1;
}

int cgread(uufsd *disk) {
    int r = cgread1(disk, disk->d_ccg);
    disk->d_ccg++;
    return r;
}

int cgwrite1(uufsd *disk, int c) {
    static const char op[] = "cgwrite1";
    fs *f = &disk->d_fs;
    // A group the filesystem does not have has no block to write.
    if (c < 0 || c >= f->fs_ncg) {
        errno = EINVAL;
        libufs_error(disk, op, "unable to write cylinder group");
        return -1;
    }
    size_t size = (size_t)f->fs_bsize;
    bool keeps = ufs_keeps_ckhash(f, CK_CYLGRP);
    // The buffer stays in host order: a converted (and stamped) copy is what
    // goes to the device.
    const void *image = disk->d_buf;
    void *copy = nullptr;
    if (disk->d_is_BE || keeps) {
        if (posix_memalign(&copy, 64, size) != 0) {
            errno = ENOMEM;
            libufs_error(disk, op, "unable to write cylinder group");
            return -1;
        }
        memcpy(copy, disk->d_buf, size);
        if (disk->d_is_BE)
            cg_swap_out(f, static_cast<cg *>(copy));
        if (keeps)
            ufs_cg_ckhash_stamp(disk, copy);
        image = copy;
    }
    ssize_t n = bwrite(disk, fsbtodb(f, cgtod(f, c)), image, size);
    free(copy);
    if (n == -1) {
        libufs_error(disk, op, "unable to write cylinder group");
        return -1;
    }
    return 0;
}
