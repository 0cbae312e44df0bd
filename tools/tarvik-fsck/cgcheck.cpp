// tarvik-fsck cylinder-group checks: each group block's header and
// check-hash, its free-fragment, cluster and inode maps against what the
// inodes and the metadata hold, and its counts against the maps.
#include "fsck.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace fsck {

namespace {

// This limit applies per group and separately to the fragment-map, cluster-map and inode-map
// checks. Mismatches past it print no line of their own but are still added to ck.nproblems, so
// the problem total does not depend on it.
constexpr int MAX_MAP_LINES = 20;

// Reports header fields that disagree with the superblock and leaves its verdicts in g: inited and
// declared_inited say how far the inodes go, and imap_ok, fmap_ok and clus_ok say which maps lie
// inside the block. The map checks index straight into the block, so they depend on those flags.
// The header itself is not changed here.
void check_header(Checker &ck, int64_t c, Group &g, const cg *h) {
    const fs *f = ck.f;
    int64_t cgsize = f->fs_cgsize;
    if (h->cg_cgx != c)
        ck.report(Where::GROUP, c, "cg_cgx is %d", h->cg_cgx);
    if (ck.ufs1) {
        // The old field is 16 bits wide, so both sides are cut to 16 bits before comparing. An
        // fs_ipg of 40000 is stored as -25536, which reads as 40000 again once unsigned.
        if ((uint16_t)h->cg_old_niblk != (uint16_t)f->fs_ipg)
            ck.report(Where::GROUP, c, "cg_old_niblk is %d, fs_ipg is %d", h->cg_old_niblk, f->fs_ipg);
        // Zero is accepted because a UFS1 header made by fsck_cg_layout fills only cg_old_niblk
        // and leaves this word 0.
        if (h->cg_niblk != 0 && h->cg_niblk != f->fs_ipg)
            ck.report(Where::GROUP, c, "cg_niblk is %d, fs_ipg is %d", h->cg_niblk, f->fs_ipg);
        g.inited = f->fs_ipg;
    } else {
        if (h->cg_niblk != f->fs_ipg)
            ck.report(Where::GROUP, c, "cg_niblk is %d, fs_ipg is %d", h->cg_niblk, f->fs_ipg);
        int32_t ini = h->cg_initediblk;
        if (ini < 0 || ini > f->fs_ipg || ini % f->fs_inopb != 0) {
            ck.report(Where::GROUP, c, "cg_initediblk %d is not a multiple of fs_inopb %d from 0 to %d", ini,
                      f->fs_inopb, f->fs_ipg);
            // An unsound count is brought into range first and then rounded down to a whole inode
            // block. With fs_inopb 64 and fs_ipg 1024, 200 becomes 192, -5 becomes 0 and 9999
            // becomes 1024.
            ini = std::clamp(ini, 0, f->fs_ipg);
            ini -= ini % f->fs_inopb;
        }
        g.inited = ini;
    }
    if (h->cg_ndblk != g.ndblk)
        ck.report(Where::GROUP, c, "cg_ndblk is %d, the group holds %" PRId64 " fragments", h->cg_ndblk, g.ndblk);
    // A region must start after the fixed header and end within fs_cgsize. The sum is done in 64
    // bits, so a huge 32-bit offset cannot wrap around and appear to fit; a negative one fails the
    // first test.
    auto inside = [&](int64_t off, int64_t len) { return off >= (int64_t)sizeof(cg) && off + len <= cgsize; };
    g.imap_ok = inside(h->cg_iusedoff, (f->fs_ipg + 7) / 8);
    if (!g.imap_ok)
        ck.report(Where::GROUP, c, "inode map (cg_iusedoff %d, %d bytes) lies outside the %" PRId64 "-byte block",
                  h->cg_iusedoff, (f->fs_ipg + 7) / 8, cgsize);
    // Inodes the inode map marks in use past the initialised ones are read
    // too: whether the count left out inodes in use (and so their files)
    // is told by what they hold (fsck_scan_inodes).
    g.declared_inited = g.inited;
    if (!ck.ufs1 && g.imap_ok) {
        const uint8_t *imap = reinterpret_cast<const uint8_t *>(h) + h->cg_iusedoff;
        // The scan runs downwards, so the first set bit met is the highest one and the loop can
        // stop there.
        for (int64_t i = f->fs_ipg - 1; i >= g.inited; i--)
            if (ufs_isset(imap, i)) {
                // Rounds up to the end of the inode block that holds inode i. With fs_inopb 64, a
                // declared count of 128 and a highest set bit of 200, inited becomes (200 / 64 +
                // 1) * 64 = 256, while declared_inited stays 128.
                g.inited = (int32_t)std::min<int64_t>(f->fs_ipg, (i / f->fs_inopb + 1) * f->fs_inopb);
                break;
            }
    }
    g.fmap_ok = inside(h->cg_freeoff, (f->fs_fpg + 7) / 8);
    if (!g.fmap_ok)
        ck.report(Where::GROUP, c, "free-fragment map (cg_freeoff %d, %d bytes) lies outside the %" PRId64
                  "-byte block", h->cg_freeoff, (f->fs_fpg + 7) / 8, cgsize);
    g.clus_ok = true;
    if (ck.clusters) {
        // A cut last block is left out: 1003 fragments at 8 to a block give 125 whole blocks.
        int64_t nclus = g.ndblk / f->fs_frag;
        if (h->cg_nclusterblks != nclus)
            ck.report(Where::GROUP, c, "cg_nclusterblks is %d, the group holds %" PRId64 " whole blocks",
                      h->cg_nclusterblks, nclus);
        // The entries are 4 bytes each and are numbered 0 to fs_contigsumsize, hence the extra
        // one.
        int64_t tab = 4 * ((int64_t)f->fs_contigsumsize + 1);
        if (h->cg_clustersumoff % 4 != 0 || !inside(h->cg_clustersumoff, tab)) {
            ck.report(Where::GROUP, c, "cluster-count table (cg_clustersumoff %d) lies outside the block",
                      h->cg_clustersumoff);
            g.clus_ok = false;
        }
        // A count below nclus has been reported above but is still usable. One that is negative or
        // larger than nclus would send the cluster checks past the map and past the per-block
        // tally, so it turns them off.
        if (h->cg_nclusterblks < 0 || h->cg_nclusterblks > nclus ||
            !inside(h->cg_clusteroff, ((int64_t)h->cg_nclusterblks + 7) / 8)) {
            ck.report(Where::GROUP, c, "cluster map (cg_clusteroff %d, %d blocks) lies outside the block",
                      h->cg_clusteroff, h->cg_nclusterblks);
            g.clus_ok = false;
        }
    }
    if (h->cg_rotor < 0 || h->cg_rotor >= g.ndblk)
        ck.report(Where::GROUP, c, "cg_rotor %d lies outside the group's %" PRId64 " fragments", h->cg_rotor,
                  g.ndblk);
    if (h->cg_frotor < 0 || h->cg_frotor >= g.ndblk)
        ck.report(Where::GROUP, c, "cg_frotor %d lies outside the group's %" PRId64 " fragments", h->cg_frotor,
                  g.ndblk);
    if (h->cg_irotor < 0 || h->cg_irotor >= f->fs_ipg)
        ck.report(Where::GROUP, c, "cg_irotor %d lies outside the group's %d inodes", h->cg_irotor, f->fs_ipg);
}

// Accumulates consecutive fragments with the same kind of map mismatch.
struct RunAcc {
    int kind = 0;  // 0 none; 1 held by an inode but free; 2 metadata but free; 3 used but unheld
    // Absolute fragment numbers, both inclusive.
    int64_t first = 0, last = 0;
    // Name of the metadata for kind 2; a change of name ends the run.
    std::string meta;
    int lines = 0;
    int64_t suppressed = 0;
};

// Ends the current run and reports, queues or just counts it. The kind is cleared before anything
// else, so whichever way the function returns, the next mismatch starts a new run; calling it with
// no run open does nothing.
void flush_run(Checker &ck, int64_t c, RunAcc &r) {
    if (r.kind == 0)
        return;
    int kind = r.kind;
    r.kind = 0;
    // The owners of these fragments are not known yet, so the run is queued for fsck_report_owned
    // instead of being printed.
    if (kind == 1) {
        // This limit of 200 runs is shared by all groups, unlike the line limit below. A dropped
        // run still counts as a severe problem.
        if (ck.free_used.size() >= 200) {
            ck.free_used_dropped++;
            ck.nproblems++;
            ck.nsevere++;
            return;
        }
        ck.free_used.push_back(Checker::Range{c, r.first, r.last});
        // The empty list marks the run's first fragment as one whose owners are wanted. If the
        // table is too full to take it and has no entry for that fragment, the run is later shown
        // with owner "unknown".
        if (ck.owners.size() < 10000)
            ck.owners.emplace(r.first, std::vector<uint32_t>());
        return;
    }
    // Kinds 2 and 3 share this limit. Only kind 2 is added to nsevere, matching the split below
    // between report and the leak reports.
    if (r.lines >= MAX_MAP_LINES) {
        r.suppressed++;
        ck.nproblems++;
        ck.nsevere += kind == 2;
        return;
    }
    r.lines++;
    if (kind == 2) {
        ck.report(Where::GROUP, c, "fragments %" PRId64 "-%" PRId64 " lie in %s but are marked free", r.first, r.last,
                  r.meta.c_str());
        return;
    }
    // A used but unheld run that starts right after an inode's last fragment is put down to that
    // inode instead of to the group. If the file's last block ends at 1005 and 1006-1007 are
    // marked in use, the line names the file.
    if (uint32_t owner = ck.tail_owner(r.first); owner != 0) {
        ck.report_inode_leak(owner, "its last block ends at fragment %" PRId64 ", but fragments %" PRId64
                             "-%" PRId64 " after it are marked in use and held by nothing: the block may hold more "
                             "fragments than the file size needs", r.first - 1, r.first, r.last);
        return;
    }
    ck.report_leak(Where::GROUP, c, "fragments %" PRId64 "-%" PRId64 " are marked in use but nothing holds them",
                   r.first, r.last);
}

// Compares each fragment's free bit with what inodes and metadata claim, then compares the
// header's counts and the cluster map with the free map. Needs g.fmap_ok, which fsck_check_maps
// ensures by skipping groups that are not ok. The block and fragment counts found go into t.
void check_fragment_map(Checker &ck, int64_t c, Group &g, cg *h, csum &t) {
    const fs *f = ck.f;
    const uint8_t *map = cg_blksfree(h);
    RunAcc r;
    for (int64_t i = 0; i < g.ndblk; i++) {
        // The map is indexed from the group's start, while claims and metadata are looked up by
        // absolute fragment number.
        int64_t a = g.base + i;
        int64_t grp;
        bool held = ck.is_claimed(a);
        bool free = ufs_isset(map, i);
        // Named only for a run that is reported.
        const char *meta = ck.meta_kind(a, &grp, free);
        // Kind 0 covers both sound states: free with nothing holding it, or in use and held by an
        // inode or by metadata. A free fragment that is both held and metadata is treated as held.
        int kind = 0;
        if (free && held)
            kind = 1;
        else if (free && meta != nullptr)
            kind = 2;
        else if (!free && !held && meta == nullptr)
            kind = 3;
        // The name is compared only for kind 2, where meta cannot be null. If 100 and 101 are
        // unheld, 102 is sound and 103 is unheld, the runs come out as 100-101 and 103-103.
        if (kind != r.kind || (kind == 2 && r.meta != meta) || (kind != 0 && a != r.last + 1))
            flush_run(ck, c, r);
        if (kind == 0)
            continue;
        if (r.kind == 0) {
            r.kind = kind;
            r.first = a;
            r.meta = meta ? meta : "";
        }
        r.last = a;
    }
    // A run that reaches the group's last fragment has no following fragment to end it in the
    // loop.
    flush_run(ck, c, r);
    if (r.suppressed > 0)
        ck.note(Where::GROUP, c, "%" PRId64 " more free-fragment map mismatches", r.suppressed);

    // The map has fs_fpg bits in every group, but a short last group uses only the first ndblk of
    // them; the rest must be clear so that they are not taken for free space.
    int64_t beyond = 0;
    for (int64_t i = g.ndblk; i < f->fs_fpg; i++)
        beyond += ufs_isset(map, i);
    if (beyond > 0)
        ck.report(Where::GROUP, c, "free-fragment map marks %" PRId64 " fragments past the group's end as free",
                  beyond);

    // Counts recomputed from the map itself.
    const MapTally tally = tally_free_map(f, map, g.ndblk);
    const int64_t nbfree = tally.nbfree, nffree = tally.nffree;
    const int64_t *frsum = tally.frsum;
    const std::vector<uint8_t> &whole = tally.whole;
    // The truth is taken from the map, whatever the header says, so t is right for the map even
    // where a header count is reported below.
    t.cs_nbfree = (int32_t)nbfree;
    t.cs_nffree = (int32_t)nffree;
    if (h->cg_cs.cs_nbfree != nbfree)
        ck.report_leak(Where::GROUP, c, "cs_nbfree is %d, the free-fragment map holds %" PRId64 " free blocks",
                       h->cg_cs.cs_nbfree, nbfree);
    if (h->cg_cs.cs_nffree != nffree)
        ck.report_leak(Where::GROUP, c, "cs_nffree is %d, the free-fragment map holds %" PRId64
                       " free fragments outside free blocks", h->cg_cs.cs_nffree, nffree);
    // Runs of 1 to 7 fragments are the only ones counted here; eight free fragments that make up a
    // block belong to cs_nbfree.
    for (int n = 1; n < 8; n++)
        if (h->cg_frsum[n] != frsum[n])
            ck.report_leak(Where::GROUP, c, "cg_frsum[%d] is %d, the free-fragment map holds %" PRId64
                           " free runs of %d fragments", n, h->cg_frsum[n], frsum[n], n);

    if (!ck.clusters || !g.clus_ok)
        return;
    const uint8_t *cmap = cg_clustersfree(h);
    int64_t ncl = h->cg_nclusterblks;
    int64_t cbeyond = 0;
    // Looks at the bits between the group's block count and clus_bits, which is rounded up to
    // whole bytes. With 100 blocks in the group and clus_bits 128, bits 100 to 127 must be clear.
    for (int64_t b = ncl; b < g.clus_bits; b++)
        cbeyond += ufs_isset(cmap, b);
    if (cbeyond > 0)
        ck.report_leak(Where::GROUP, c, "cluster map marks %" PRId64 " blocks past the group's end as free", cbeyond);
    int lines = 0;
    for (int64_t b = 0; b < ncl;) {
        // The index stays within whole because clus_ok guarantees that ncl is at most ndblk /
        // fs_frag.
        bool want = whole[(size_t)b] != 0;
        if (ufs_isset(cmap, b) == want) {
            b++;
            continue;
        }
        int64_t e = b;
        // Extends the run only over blocks that are wrong in the same direction, so a single line
        // can say what both maps hold for all of it.
        while (e + 1 < ncl && ufs_isset(cmap, e + 1) != (whole[(size_t)(e + 1)] != 0) && ufs_isset(cmap, e + 1) == ufs_isset(cmap, b))
            e++;
        if (lines++ < MAX_MAP_LINES)
            ck.report_leak(Where::GROUP, c, "cluster map marks blocks %" PRId64 "-%" PRId64 " %s, the "
                           "free-fragment map says %s", b, e, want ? "in use" : "free", want ? "free" : "in use");
        else
            ck.nproblems++;
        b = e + 1;
    }
    int css = f->fs_contigsumsize;
    // The runs are counted in the cluster map as it stands, not in the free map, so a wrong
    // cluster bit reported above does not by itself cause a second complaint about the table.
    std::vector<int64_t> sums((size_t)css + 1, 0);
    for (int64_t b = 0; b < ncl;) {
        if (!ufs_isset(cmap, b)) {
            b++;
            continue;
        }
        int64_t e = b;
        while (e < ncl && ufs_isset(cmap, e))
            e++;
        // Every run of css blocks or more goes into the last entry. With css 7, free runs of 3 and
        // 12 blocks add one to sums[3] and one to sums[7].
        sums[(size_t)std::min<int64_t>(e - b, css)]++;
        b = e;
    }
    const int32_t *tab = cg_clustersum(h);
    for (int n = 1; n <= css; n++)
        if (tab[n] != sums[(size_t)n])
            ck.report_leak(Where::GROUP, c, "cluster-count entry %d is %d, the cluster map holds %" PRId64
                           " free runs of %s%d blocks", n, tab[n], sums[(size_t)n], n == css ? "at least " : "", n);
}

// Compares each bit of the inode map with the type the inode table recorded, then the header's
// inode and directory counts with the totals. It needs the inode scan's results in ck.itab and
// g.ndir, and fills the remaining two counts of t.
void check_inode_map(Checker &ck, int64_t c, Group &g, cg *h, csum &t) {
    const fs *f = ck.f;
    const uint8_t *map = cg_inosused(h);
    int64_t used = 0;
    int lines = 0;
    for (int64_t i = 0; i < f->fs_ipg; i++) {
        // Inode numbers run on across groups: with fs_ipg 1024, bit 5 of group 2 is inode 2053.
        uint64_t ino = (uint64_t)c * (uint64_t)f->fs_ipg + (uint64_t)i;
        bool set = ufs_isset(map, i);
        used += set;
        // The reserved inodes below ROOTINO have to be marked in use even though their type is 0.
        bool want = ck.itab.type(ino) != 0 || ino < ROOTINO;
        // Nothing can be said about an inode whose block could not be read, so its bit is left
        // unjudged, though it has already been counted in used.
        if (set == want || ck.inode_unread(ino))
            continue;
        // The counter keeps rising past the limit so that the note after the loop can give the
        // rest: 25 mismatches print 20 lines and "5 more".
        if (lines++ >= MAX_MAP_LINES) {
            ck.nproblems++;
            // An inode in use but marked free is severe, since it could be handed out again; the
            // reverse only wastes an inode.
            ck.nsevere += want;
            continue;
        }
        if (want)
            ck.report_inode(ino, "%s but marked free in the inode map",
                            ino < ROOTINO ? "reserved inode" : "in use");
        else
            ck.report_inode_leak(ino, "marked in use in the inode map but free%s",
                                 i >= g.inited ? " (not yet initialised)" : "");
    }
    if (lines > MAX_MAP_LINES)
        ck.note(Where::GROUP, c, "%d more inode map mismatches", lines - MAX_MAP_LINES);
    // Free inodes are counted from the map, but directories come from the inodes found in the
    // group, as the map does not tell types apart.
    t.cs_nifree = (int32_t)(f->fs_ipg - used);
    t.cs_ndir = (int32_t)g.ndir;
    if (h->cg_cs.cs_nifree != t.cs_nifree)
        ck.report_leak(Where::GROUP, c, "cs_nifree is %d, the inode map holds %d free inodes", h->cg_cs.cs_nifree,
                       t.cs_nifree);
    if (h->cg_cs.cs_ndir != t.cs_ndir)
        ck.report_leak(Where::GROUP, c, "cs_ndir is %d, the group holds %" PRId64 " directories", h->cg_cs.cs_ndir,
                       g.ndir);
}

// Gives a list such as "12 (/a/b), 15 (/c)", or "unknown" when no owner was recorded.
std::string owner_list(const Checker &ck, const std::vector<uint32_t> &o) {
    std::string s;
    for (size_t i = 0; i < o.size(); i++) {
        if (i > 0)
            s += ", ";
        s += std::to_string(o[i]) + " (" + ck.path_of(o[i]) + ")";
    }
    return s.empty() ? "unknown" : s;
}

}  // namespace

// Builds in out the header that the superblock's geometry implies, placing each region directly
// after the previous one: header, UFS1's old tables, inode map, free-fragment map, then cluster
// table and cluster map. Counts, rotors and cg_initediblk stay zero. When it returns false, out is
// only partly filled or describes a layout that does not fit, and must not be used.
bool fsck_cg_layout(const Checker &ck, int64_t c, int64_t ndblk, cg *out) {
    const fs *f = ck.f;
    memset(out, 0, sizeof *out);
    out->cg_magic = CG_MAGIC;
    out->cg_cgx = (int32_t)c;
    out->cg_ndblk = (int32_t)ndblk;
    const int64_t ipg = f->fs_ipg, fpg = f->fs_fpg, frag = f->fs_frag;
    int64_t at = (int64_t)sizeof(cg);
    if (ck.ufs1) {
        // The old rotational tables come first: a block count per cylinder,
        // then fs_old_nrpos position counts per cylinder.
        const int64_t cpg = f->fs_old_cpg, nrpos = f->fs_old_nrpos;
        // Keeps the table sizes below within 64-bit range. A layout that is merely too large gets
        // through here and is refused by the size test at the end.
        if (cpg < 0 || cpg > 65535 || nrpos < 0 || nrpos > 65535)
            return false;
        int64_t ncyl = cpg;
        // The last group may have fewer cylinders: with 100 cylinders at 16 to a group, group 6
        // has 100 - 96 = 4. The tables are still sized for the full cpg, so offsets are the same
        // in each group.
        if (c == f->fs_ncg - 1 && f->fs_old_ncyl > 0)
            ncyl = std::clamp<int64_t>((int64_t)f->fs_old_ncyl - c * cpg, 0, cpg);
        out->cg_old_ncyl = (int16_t)ncyl;
        out->cg_old_niblk = (int16_t)ipg;
        out->cg_old_btotoff = (int32_t)at;
        at += 4 * cpg;
        out->cg_old_boff = (int32_t)at;
        at += 2 * cpg * nrpos;
    } else {
        out->cg_niblk = (int32_t)ipg;
    }
    // Both maps are sized by the full fs_ipg and fs_fpg and not by ndblk, so a short last group
    // has the same offsets as the others.
    out->cg_iusedoff = (int32_t)at;
    at += (ipg + 7) / 8;
    out->cg_freeoff = (int32_t)at;
    at += (fpg + 7) / 8;
    if (ck.clusters) {
        // Entry 0 of the cluster-count table is never used: the table
        // starts one entry before the first aligned word past the map.
        at = (at + 3) / 4 * 4 - 4;
        // If the free-fragment map ends just before byte 1001, the table starts at 1000: entry 1
        // is aligned at 1004, and entry 0 shares byte 1000 with the map. Writing entry 0 would
        // therefore damage the map.
        out->cg_clustersumoff = (int32_t)at;
        at += 4 * ((int64_t)f->fs_contigsumsize + 1);
        out->cg_clusteroff = (int32_t)at;
        // The count follows the group's real size, while the map below keeps room for a full
        // group.
        out->cg_nclusterblks = (int32_t)(ndblk / frag);
        at += (fpg / frag + 7) / 8;
    }
    out->cg_nextfreeoff = (int32_t)at;
    return at <= f->fs_cgsize;
}

// Copies only what the geometry determines. Free counts, rotors, times and cg_initediblk keep the
// values read from disk, so the later checks can still judge the counts against the maps.
void fsck_cg_take_geometry(cg *h, const cg &want) {
    h->cg_magic = want.cg_magic;
    h->cg_cgx = want.cg_cgx;
    h->cg_ndblk = want.cg_ndblk;
    h->cg_old_ncyl = want.cg_old_ncyl;
    h->cg_old_niblk = want.cg_old_niblk;
    h->cg_niblk = want.cg_niblk;
    h->cg_old_btotoff = want.cg_old_btotoff;
    h->cg_old_boff = want.cg_old_boff;
    h->cg_iusedoff = want.cg_iusedoff;
    h->cg_freeoff = want.cg_freeoff;
    h->cg_nextfreeoff = want.cg_nextfreeoff;
    h->cg_clustersumoff = want.cg_clustersumoff;
    h->cg_clusteroff = want.cg_clusteroff;
    h->cg_nclusterblks = want.cg_nclusterblks;
}

// Compares only the places and the cluster block count. The magic, group number, fragment count
// and inode count are left out because they are checked and reported separately.
bool fsck_cg_same_layout(const cg &h, const cg &want) {
    return h.cg_old_btotoff == want.cg_old_btotoff && h.cg_old_boff == want.cg_old_boff &&
           h.cg_iusedoff == want.cg_iusedoff && h.cg_freeoff == want.cg_freeoff &&
           h.cg_nextfreeoff == want.cg_nextfreeoff && h.cg_clustersumoff == want.cg_clustersumoff &&
           h.cg_clusteroff == want.cg_clusteroff && h.cg_nclusterblks == want.cg_nclusterblks;
}

namespace {

// The places of the maps and tables against the geometry. A header that
// names others is damaged there: the check goes on with the geometry's
// places (where the maps lie on every filesystem made by newfs or
// makefs), and the repair writes a header made from the geometry.
void check_layout(Checker &ck, int64_t c, Group &g, cg *h, const cg &want) {
    if (fsck_cg_same_layout(*h, want))
        return;
    // Each entry points into the live header, so the loop can report a field and correct it in the
    // same pass.
    struct {
        const char *name;
        int32_t *have;
        int32_t want;
    } fields[] = {
        {"cg_old_btotoff", &h->cg_old_btotoff, want.cg_old_btotoff},
        {"cg_old_boff", &h->cg_old_boff, want.cg_old_boff},
        {"cg_iusedoff", &h->cg_iusedoff, want.cg_iusedoff},
        {"cg_freeoff", &h->cg_freeoff, want.cg_freeoff},
        {"cg_nextfreeoff", &h->cg_nextfreeoff, want.cg_nextfreeoff},
        {"cg_clustersumoff", &h->cg_clustersumoff, want.cg_clustersumoff},
        {"cg_clusteroff", &h->cg_clusteroff, want.cg_clusteroff},
        {"cg_nclusterblks", &h->cg_nclusterblks, want.cg_nclusterblks},
    };
    for (auto &x : fields) {
        if (*x.have == x.want)
            continue;
        ck.report(Where::GROUP, c, "%s is %d, the geometry gives %d", x.name, *x.have, x.want);
        *x.have = x.want;
    }
    g.rebuild = true;
}

// Words a freshly made group holds as zero: BSD checkers build their own
// header with them zero and call any difference bad summary information.
// (The check-hash word is the check-hash's, kept or not.)
void check_reserved(Checker &ck, int64_t c, const cg *h) {
    struct {
        const char *name;
        int64_t v;
    } words[] = {
        {"cg_firstfield", h->cg_firstfield},
        {"cg_sparecon32[0]", h->cg_sparecon32[0]},
        {"cg_sparecon64[0]", h->cg_sparecon64[0]},
        {"cg_sparecon64[1]", h->cg_sparecon64[1]},
        {"cg_sparecon64[2]", h->cg_sparecon64[2]},
    };
    for (auto &w : words)
        if (w.v != 0)
            ck.report_leak(Where::GROUP, c, "reserved word %s is %#" PRIx64 ", a freshly made group holds 0", w.name,
                           (uint64_t)w.v);
}

}  // namespace

// Reads each group's block into g.blk in host byte order, checks its header and decides through
// g.ok whether its maps can be used. g.ndblk must be set beforehand, and fsck_check_maps relies on
// the outcome. Each group starts out as not ok, so one that is abandoned early stays excluded.
void fsck_read_groups(Checker &ck) {
    const fs *f = ck.f;
    ck.progress("checking %d cylinder-group headers", f->fs_ncg);
    // Reads are made in whole fragments: an fs_cgsize of 6000 with 2048-byte fragments reads 6144
    // bytes.
    size_t bytes = (size_t)fragroundup(f, f->fs_cgsize);
    AlignedBuf raw(bytes);
    bool hashed = !ck.ufs1 && ufs_keeps_ckhash(f, CK_CYLGRP);
    for (int64_t c = 0; c < f->fs_ncg; c++) {
        Group &g = ck.groups[(size_t)c];
        g.ok = false;
        // On UFS2 the number of initialised inodes is known only from the header, so it stays 0
        // until one has been accepted.
        g.inited = ck.ufs1 ? f->fs_ipg : 0;
        int64_t at = cgtod(f, c);
        if (!ck.read_frags(at, raw.data(), bytes)) {
            ck.report(Where::GROUP, c, "cannot read the cylinder-group block at fragment %" PRId64 ": %s", at,
                      ck.disk->d_error ? ck.disk->d_error : "read error");
            // A UFS1 group's inodes are all initialised: the header is made
            // again from the geometry, the maps from what the inodes hold.
            // A UFS2 group's count of initialised inodes is lost with it:
            // its inodes are not known.
            cg want;
            if (!ck.ufs1 || !fsck_cg_layout(ck, c, g.ndblk, &want)) {
                // The pair holds the group's first inode and the first inode of the next group:
                // 2048 and 3072 for group 2 with fs_ipg 1024.
                ck.unread_inodes.emplace_back((uint64_t)c * (uint64_t)f->fs_ipg,
                                              (uint64_t)(c + 1) * (uint64_t)f->fs_ipg);
                continue;
            }
            // The block is all zero apart from the header, so its maps show every inode as free
            // and every fragment as in use. They hold no evidence from disk, which g.unreadable
            // records.
            g.blk.assign(bytes, 0);
            memcpy(g.blk.data(), &want, sizeof want);
            g.rebuild = true;
            g.unreadable = true;
            // Run here mainly for what it stores in g: inited, the map flags and clus_ok.
            check_header(ck, c, g, reinterpret_cast<cg *>(g.blk.data()));
            g.clus_bits = (f->fs_fpg / f->fs_frag + 7) / 8 * 8;
            g.ok = g.imap_ok && g.fmap_ok;
            continue;
        }
        // A copy is taken so that raw keeps the bytes exactly as on disk; the check-hash below
        // needs them, while the copy is swapped and corrected.
        g.blk.assign(raw.data(), raw.data() + bytes);
        cg *h = reinterpret_cast<cg *>(g.blk.data());
        // Header and cluster-count table (entries 1 .. fs_contigsumsize;
        // entry 0 overlaps the end of the free-fragment map) to host order.
        if (ck.disk->d_is_BE)
            cg_swap_in(f, h);
        cg want;
        const bool geometry = fsck_cg_layout(ck, c, g.ndblk, &want);
        if (h->cg_magic != CG_MAGIC) {
            // With neither a valid magic nor a usable geometry there is nothing to locate the maps
            // by, so the group stays not ok.
            if (!geometry) {
                ck.report(Where::GROUP, c, "cg_magic is %#x, not %#x: group not checked%s", (unsigned)h->cg_magic,
                          (unsigned)CG_MAGIC, ck.ufs1 ? "" : " and its inodes not read");
                continue;
            }
            // What the geometry fixes is taken from it, the maps read where
            // it puts them; the counts are checked against the maps as
            // ever, and a count of initialised inodes that is not sound
            // becomes all of them.
            ck.report(Where::GROUP, c, "cg_magic is %#x, not %#x: the header is checked as the geometry makes it",
                      (unsigned)h->cg_magic, (unsigned)CG_MAGIC);
            // Zero counts as unsound here, although check_header accepts it: after a bad magic, a
            // zero count could hide a whole group of inodes.
            int32_t ini = h->cg_initediblk;
            if (!ck.ufs1 && (ini <= 0 || ini > f->fs_ipg || ini % f->fs_inopb != 0))
                h->cg_initediblk = f->fs_ipg;
            fsck_cg_take_geometry(h, want);
            g.rebuild = true;
        }
        if (hashed) {
            // Covers fs_cgsize bytes, not the rounded read size, and uses raw because g.blk may
            // already be swapped or hold geometry values.
            const uint32_t want_hash = ufs_ckhash_compute(raw.data(), CG_CKHASH_OFF, (size_t)f->fs_cgsize);
            const uint32_t stored = ufs_ckhash_stored(ck.disk.get(), raw.data(), CG_CKHASH_OFF);
            if (stored != want_hash)
                ck.report(Where::GROUP, c, "cylinder-group check-hash is %#x, the block's contents give %#x", stored,
                          want_hash);
        }
        if (geometry) {
            // Must come before check_header, which tests the offsets against the block's bounds
            // and should see the corrected ones.
            check_layout(ck, c, g, h, want);
            check_reserved(ck, c, h);
            // The old cylinder counts: UFS1's from the geometry, zero on UFS2.
            if (h->cg_old_ncyl != want.cg_old_ncyl)
                ck.report_leak(Where::GROUP, c, "cg_old_ncyl is %d, the geometry gives %d", h->cg_old_ncyl,
                               want.cg_old_ncyl);
            if (!ck.ufs1 && h->cg_old_niblk != 0)
                ck.report_leak(Where::GROUP, c, "cg_old_niblk is %d, a UFS2 group holds 0", h->cg_old_niblk);
        }
        check_header(ck, c, g, h);
        // Rounds the number of cluster-map bits up to whole bytes, 125 to 128. Without a geometry,
        // only the header's own count is available.
        g.clus_bits = geometry ? (f->fs_fpg / f->fs_frag + 7) / 8 * 8 : ((int64_t)h->cg_nclusterblks + 7) / 8 * 8;
        // A bad cluster table does not exclude the group; clus_ok only makes check_fragment_map
        // skip its cluster part.
        g.ok = g.imap_ok && g.fmap_ok;
    }
}

// Must run after the inodes have been scanned and their fragments claimed. It fills truth with one
// entry per group and prepares the lists that fsck_report_owned prints.
void fsck_check_maps(Checker &ck, std::vector<csum> &truth) {
    const fs *f = ck.f;
    ck.progress("checking free-space and inode maps");
    // A group that is not ok keeps an all-zero entry.
    truth.assign((size_t)f->fs_ncg, csum{});
    for (int64_t c = 0; c < f->fs_ncg; c++) {
        ck.meter(5, "maps", (uint64_t)c + 1, (uint64_t)f->fs_ncg);
        Group &g = ck.groups[(size_t)c];
        if (!g.ok)
            continue;
        cg *h = reinterpret_cast<cg *>(g.blk.data());
        check_fragment_map(ck, c, g, h, truth[(size_t)c]);
        check_inode_map(ck, c, g, h, truth[(size_t)c]);
    }
    ck.meter_end();
    // Sorting and removing repeats lets fsck_report_owned join neighbouring fragments into runs.
    std::sort(ck.dups.begin(), ck.dups.end());
    ck.dups.erase(std::unique(ck.dups.begin(), ck.dups.end()), ck.dups.end());
    // Asks for the owners of each doubly claimed fragment, up to the limit; emplace leaves an
    // entry that already exists as it is.
    for (int64_t d : ck.dups)
        if (ck.owners.size() < 20000)
            ck.owners.emplace(d, std::vector<uint32_t>());
}

// Prints the problems that need owner names, so it has to run once the lists in ck.owners have
// been filled. Before that each line would say "unknown".
void fsck_report_owned(Checker &ck) {
    const fs *f = ck.f;
    // Distinct owners in the order they claimed the fragment.
    auto owners_of = [&](int64_t fr) -> std::vector<uint32_t> {
        std::vector<uint32_t> o;
        auto it = ck.owners.find(fr);
        if (it != ck.owners.end())
            for (uint32_t ino : it->second)
                if (std::find(o.begin(), o.end(), ino) == o.end())
                    o.push_back(ino);
        return o;
    };
    for (size_t i = 0; i < ck.dups.size();) {
        size_t j = i;
        std::vector<uint32_t> o = owners_of(ck.dups[i]);
        // Neighbours are joined only if their owner lists match, order included. Fragments 500 and
        // 501 owned by 12 and 15, and 502 by 12 and 20, give the runs 500-501 and 502-502.
        while (j + 1 < ck.dups.size() && ck.dups[j + 1] == ck.dups[j] + 1 && owners_of(ck.dups[j + 1]) == o)
            j++;
        // A single distinct owner means one inode claims the fragment twice. A run is filed under
        // the group of its first fragment.
        if (o.size() == 1)
            ck.report(Where::GROUP, ck.dups[i] / f->fs_fpg, "fragments %" PRId64 "-%" PRId64
                      " are claimed more than once by inode %s", ck.dups[i], ck.dups[j], owner_list(ck, o).c_str());
        else
            ck.report(Where::GROUP, ck.dups[i] / f->fs_fpg, "fragments %" PRId64 "-%" PRId64
                      " are claimed by more than one inode: %s", ck.dups[i], ck.dups[j], owner_list(ck, o).c_str());
        i = j + 1;
    }
    for (const Checker::Range &r : ck.free_used) {
        // Owners were recorded only for the run's first fragment, so the line names those even if
        // later fragments belong to other inodes.
        std::vector<uint32_t> o = owners_of(r.first);
        ck.report(Where::GROUP, r.group, "fragments %" PRId64 "-%" PRId64 " are held by inode %s but marked free in "
                  "the free-fragment map", r.first, r.last, owner_list(ck, o).c_str());
    }
    if (ck.free_used_dropped > 0)
        ck.note(Where::SUPERBLOCK, 0, "%" PRId64 " more runs of held fragments marked free", ck.free_used_dropped);
}

// Counts free blocks, loose free fragments and free runs by length from the map alone, and marks
// in whole the blocks that are entirely free. The header's counts, the cluster map and the truth
// totals are all measured against this result.
MapTally tally_free_map(const fs *f, const uint8_t *map, int64_t ndblk) {
    MapTally t;
    const int frag = f->fs_frag;
    // Rounded up so that a cut last block is counted as well: 1003 fragments at 8 to a block give
    // 126 blocks, the last with 3 fragments.
    const int64_t nblk = (ndblk + frag - 1) / frag;
    t.whole.assign((size_t)nblk, 0);
    for (int64_t b = 0; b < nblk; b++) {
        // A block wholly free counts as a block only where the group holds
        // all of it; the fragments of a cut last block count one by one.
        if (ffs_isblock(f, map, (int32_t)b) && (b + 1) * frag <= ndblk) {
            t.nbfree++;
            t.whole[(size_t)b] = 1;
            continue;
        }
        const int pattern = ffs_fragpattern(f, map, b * frag);
        int run = 0;
        // The extra step at k == frag closes a run that reaches the block's last fragment. For the
        // pattern 01100111 the runs are bits 0-2 and 5-6, adding 5 to nffree and one each to
        // frsum[3] and frsum[2].
        for (int k = 0; k <= frag; k++) {
            if (k < frag && (pattern >> k) & 1) {
                run++;
                continue;
            }
            if (run > 0) {
                t.nffree += run;
                // A run of 8 has no entry in the run counts, so it adds to nffree only.
                if (run < 8)
                    t.frsum[run]++;
            }
            run = 0;
        }
    }
    return t;
}

}  // namespace fsck
