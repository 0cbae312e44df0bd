// Fragment-map primitives beside libufs's whole-block tests and changes:
// fragment-run accounting, the run search and cluster accounting, on a group
// block already in memory. No I/O; the summary counters are the callers'
// business.
#include <cstdio>

#include "tarvik.h"

// Add cnt to fraglist[n] for every maximal run of n free fragments
// (1 <= n < fs_frag) in one block's pattern. A wholly free block is no run.
void ffs_fragacct(const fs *f, int fragmap, int32_t fraglist[], int cnt) {
    int frag = f->fs_frag;
    if (frag < 1 || frag > 8 || !fragtbl[frag])
        return;
    fragmap &= 0xff >> (8 - frag);
    int inblk = (int)fragtbl[frag][fragmap] << 1;
    fragmap <<= 1;
    for (int siz = 1; siz < frag; siz++) {
        if ((inblk & (1 << (siz + (frag % 8)))) == 0)
            continue;
        int field = around[siz];
        int subfield = inside[siz];
        for (int pos = siz; pos <= frag; pos++) {
            if ((fragmap & field) == subfield) {
                fraglist[siz] += cnt;
                pos += siz;
                field <<= siz;
                subfield <<= siz;
            }
            field <<= 1;
            subfield <<= 1;
        }
    }
}

// Bytes from the first byte b of cp[0..size-1] with table[b] & mask set to
// the end of the range, or 0 when there is none.
int scanc(unsigned int size, const uint8_t *cp, const unsigned char table[], int mask) {
    for (unsigned int i = 0; i < size; i++)
        if (table[cp[i]] & mask)
            return (int)(size - i);
    return 0;
}

// First fragment (group-relative) of a maximal free run of exactly allocsiz
// fragments, searched from the map byte of bpref (or of cg_frotor when bpref
// is 0) to the end of the map and then from its start; -1 when none. Sets
// cg_frotor to the first fragment of the byte where the run was found.
int32_t ffs_mapsearch(fs *f, cg *cgp, ufs2_daddr_t bpref, int allocsiz) {
    int frag = f->fs_frag;
    if (frag < 1 || frag > 8 || !fragtbl[frag] || allocsiz < 1 || allocsiz > frag || f->fs_fpg <= 0)
        return -1;
    const uint8_t *map = cg_blksfree(cgp);
    const int mapbytes = (f->fs_fpg + 7) / 8;
    int start;
    if (bpref)
        start = (int)((bpref % f->fs_fpg) / 8);
    else
        start = cgp->cg_frotor / 8;
    // A rotor from a damaged block must not send the scan outside the map.
    if (start < 0 || start >= mapbytes)
        start = 0;
    const unsigned char *table = fragtbl[frag];
    const int mask = 1 << (allocsiz - 1 + (frag % 8));

    int len = mapbytes - start;
    int loc = scanc((unsigned)len, map + start, table, mask);
    if (loc == 0) {
        len = start + 1;
        start = 0;
        loc = scanc((unsigned)len, map, table, mask);
        if (loc == 0) {
            std::printf("start = %d, len = %d, fs = %.*s\n", 0, len, (int)sizeof f->fs_fsmnt, f->fs_fsmnt);
            std::fflush(stdout);
            debug_printf("ffs_alloccg: map corrupted");
            // The byte just after the second range holds no run either in a
            // consistent map; it is not read, so that the search never leaves
            // the map.
            std::printf("bno = %lu, fs = %.*s\n", (unsigned long)((start + len) * 8 + 8),
                        (int)sizeof f->fs_fsmnt, f->fs_fsmnt);
            std::fflush(stdout);
            debug_printf("ffs_alloccg: block not in map");
            return -1;
        }
    }
    int32_t bno = (start + len - loc) * 8;
    cgp->cg_frotor = bno;

    int32_t i;
    for (i = bno; i < bno + 8; i += frag) {
        int blk = ffs_fragpattern(f, map, i) << 1;
        int field = around[allocsiz];
        int subfield = inside[allocsiz];
        for (int pos = 0; pos <= frag - allocsiz; pos++) {
            if ((blk & field) == subfield)
                return i + pos;
            field <<= 1;
            subfield <<= 1;
        }
    }
    std::printf("bno = %lu, fs = %.*s\n", (unsigned long)i, (int)sizeof f->fs_fsmnt, f->fs_fsmnt);
    std::fflush(stdout);
    debug_printf("ffs_alloccg: block not in map");
    return -1;
}

// Record block blkno of the group free (cnt > 0) or in use (cnt <= 0) in the
// cluster map and move the cluster counts: freeing joins the free runs on
// either side into one, allocating splits one run into two. Looks at no more
// than fs_contigsumsize blocks on each side.
void ffs_clusteracct(const fs *f, cg *cgp, int32_t blkno, int cnt) {
    const int32_t csz = f->fs_contigsumsize;
    if (csz <= 0)
        return;
    const int32_t nblks = cgp->cg_nclusterblks;
    if (blkno < 0 || blkno >= nblks)
        return;
    uint8_t *freemap = cg_clustersfree(cgp);
    if (cnt > 0)
        ufs_setbit(freemap, blkno);
    else
        ufs_clrbit(freemap, blkno);

    int32_t end = blkno + 1 + csz;
    if (end > nblks)
        end = nblks;
    int32_t i = blkno + 1;
    while (i < end && ufs_isset(freemap, i))
        i++;
    const int32_t forw = i - (blkno + 1);

    int32_t stop = blkno - 1 - csz;
    if (stop < -1)
        stop = -1;
    i = blkno - 1;
    while (i > stop && ufs_isset(freemap, i))
        i--;
    const int32_t back = (blkno - 1) - i;

    int32_t *sum = cg_clustersum(cgp);
    int32_t joined = back + forw + 1;
    if (joined > csz)
        joined = csz;
    sum[joined] += cnt;
    if (back > 0)
        sum[back] -= cnt;
    if (forw > 0)
        sum[forw] -= cnt;
}
