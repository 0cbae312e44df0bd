// tarvik-fsck superblock checks: geometry, the summary area and the totals,
// the superblock's check-hash, and the state it records.
#include "fsck.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <unistd.h>

namespace fsck {

namespace {

// Subtracting one flips the lowest set bit and all bits below it, so the AND is zero only when a
// single bit was set: 4096 & 4095 is 0, 6144 & 6143 is 4096. Zero would pass that test, hence the
// check for v > 0.
bool pow2(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Rounds down, and gives 0 for 1 or less. The callers pass only powers of two that super_sizes has
// accepted, or their quotient, so the result is exact: 32768 gives 15.
int log2i(int64_t v) {
    int n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

}  // namespace

// A short read counts as a failure, so on true the whole buffer has been filled.
bool Checker::read_frags(int64_t frag, void *buf, size_t bytes) {
    // The upper bound leaves 20 bits of headroom for the left shift in fsbtodb.
    if (frag < 0 || frag > (INT64_MAX >> 20))
        return false;
    return bread(disk.get(), fsbtodb(f, frag), buf, bytes) == (ssize_t)bytes;
}

const char *Checker::meta_kind(int64_t frag, int64_t *group, bool named) const {
    static thread_local char text[96];
    *group = -1;
    if (frag < 0 || frag >= fsize_frags)
        return "space outside the filesystem";
    int64_t c = frag / f->fs_fpg;
    if (c >= (int64_t)groups.size())
        return "space outside the filesystem";
    *group = c;
    const Group &g = groups[(size_t)c];
    if (frag >= g.base + g.ndblk) {
        if (!named)
            return "space beyond the end of a group";
        snprintf(text, sizeof text, "space beyond the end of group %" PRId64, c);
        return text;
    }
    if (c == 0 && frag < f->fs_sblkno)
        return "the boot area and primary superblock";
    int64_t rel = frag - g.start;
    const char *what = nullptr;
    if (rel >= f->fs_sblkno && rel < f->fs_cblkno)
        what = "the superblock copy";
    else if (rel >= f->fs_cblkno && rel < f->fs_iblkno)
        what = "the cylinder-group block";
    else if (rel >= f->fs_iblkno && rel < dblkno)
        what = "the inode table";
    if (what != nullptr) {
        if (!named)
            return what;
        snprintf(text, sizeof text, "%s of group %" PRId64, what, c);
        return text;
    }
    if (csfrags > 0 && frag >= f->fs_csaddr && frag < f->fs_csaddr + csfrags)
        return "the summary area";
    return nullptr;
}

namespace {

// The superblock pass: its problems, and whether one of them was fatal (it
// leaves nothing that the later steps, or passes, can check).
struct SbPass {
    Checker &ck;
    const fs *f;
    bool fatal = false;
    int nbad = 0;
    // The attribute's positions count the implicit this, so fmt is argument 3 and the values start
    // at 4.
    void bad(bool is_fatal, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
};

void SbPass::bad(bool is_fatal, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ck.vreport(Kind::SEVERE, Where::SUPERBLOCK, 0, fmt, ap);
    va_end(ap);
    fatal = fatal || is_fatal;
    nbad++;
}

}  // namespace

// The superblock as it lies on the device, kept for the check-hash and for
// the fields that libufs adjusts in memory; false when it cannot be read.
static bool super_read(SbPass &s) {
    Checker &ck = s.ck;
    ck.ufs1 = ck.disk->d_ufs == 1;
    // The inode size follows the format, 128 bytes for UFS1 and 256 for UFS2; super_derived
    // divides the block size by it.
    ck.inode_size = ck.ufs1 ? (int)sizeof(ufs1_dinode) : (int)sizeof(ufs2_dinode);
    ck.rawsb.resize(SBLOCKSIZE);
    if (bread(ck.disk.get(), ck.disk->d_sblock, ck.rawsb.data(), SBLOCKSIZE) != SBLOCKSIZE) {
        s.bad(true, "cannot read the superblock again: %s", ck.disk->d_error ? ck.disk->d_error : "read error");
        return false;
    }
    // The byte swap works on this copy. rawsb has to keep the bytes as they are on the device,
    // because the check-hash is computed over them.
    fs raw;
    memcpy(&raw, ck.rawsb.data(), sizeof raw);
    if (ck.disk->d_is_BE)
        sbswapen(&raw);
    // For such a UFS1 superblock, super_recorded and fsck_check_summaries do not compare the
    // old-format copies of the size and total fields.
    ck.old_sb = ck.ufs1 && raw.fs_maxbsize != raw.fs_bsize;
    return true;
}

// Block and fragment sizes, which every later check divides by.
static void super_sizes(SbPass &s) {
    // Passing both tests means 512 <= fs_fsize <= fs_bsize with both powers of two, so the
    // quotient in super_derived is at least 1 and also a power of two.
    int64_t bsize = s.f->fs_bsize, fsize = s.f->fs_fsize;
    if (!pow2(bsize) || bsize < 4096 || bsize > MAXBSIZE)
        s.bad(true, "fs_bsize %" PRId64 " is not a power of two from 4096 to %d", bsize, MAXBSIZE);
    if (!pow2(fsize) || fsize < 512 || fsize > bsize)
        s.bad(true, "fs_fsize %" PRId64 " is not a power of two from 512 to fs_bsize", fsize);
}

// The fields derived from the sizes (shifts, masks, per-block counts) and the
// group counts.
static void super_derived(SbPass &s) {
    const fs *f = s.f;
    int64_t bsize = f->fs_bsize, fsize = f->fs_fsize;
    // With 32768-byte blocks and 4096-byte fragments this is 8, the largest accepted; fs_bshift
    // must then be 15, fs_fshift 12 and fs_fragshift 3.
    int64_t frag = bsize / fsize;
    if (frag > 8)
        s.bad(true, "a block of %" PRId64 " fragments (fs_bsize %" PRId64 ", fs_fsize %" PRId64 ") exceeds 8", frag,
              bsize, fsize);
    if (f->fs_frag != frag)
        s.bad(true, "fs_frag is %d, fs_bsize / fs_fsize is %" PRId64, f->fs_frag, frag);
    if (f->fs_bshift != log2i(bsize))
        s.bad(true, "fs_bshift is %d, expected %d", f->fs_bshift, log2i(bsize));
    if (f->fs_fshift != log2i(fsize))
        s.bad(true, "fs_fshift is %d, expected %d", f->fs_fshift, log2i(fsize));
    if (f->fs_fragshift != log2i(frag))
        s.bad(true, "fs_fragshift is %d, expected %d", f->fs_fragshift, log2i(frag));
    // The masks clear the offset within a block or fragment, while the fs_q masks below keep it.
    // For 32768-byte blocks these are 0xffff8000 and 0x7fff.
    if (f->fs_bmask != (int32_t)~(bsize - 1))
        s.bad(true, "fs_bmask is %#x, expected %#x", (unsigned)f->fs_bmask, (unsigned)~(bsize - 1));
    if (f->fs_fmask != (int32_t)~(fsize - 1))
        s.bad(true, "fs_fmask is %#x, expected %#x", (unsigned)f->fs_fmask, (unsigned)~(fsize - 1));
    if (f->fs_qbmask != bsize - 1)
        s.bad(true, "fs_qbmask is %#" PRIx64 ", expected %#" PRIx64, (uint64_t)f->fs_qbmask, (uint64_t)(bsize - 1));
    if (f->fs_qfmask != fsize - 1)
        s.bad(true, "fs_qfmask is %#" PRIx64 ", expected %#" PRIx64, (uint64_t)f->fs_qfmask, (uint64_t)(fsize - 1));
    // The range is tested first because shifting by a negative or oversized count is undefined.
    // For 4096-byte fragments the right value is 3, as 4096 >> 3 is 512.
    if (f->fs_fsbtodb < 0 || f->fs_fsbtodb > 7 || (fsize >> f->fs_fsbtodb) != 512)
        s.bad(false, "fs_fsbtodb %d does not make 512-byte device blocks of %" PRId64 "-byte fragments",
              f->fs_fsbtodb, fsize);
    // Block pointers take 4 bytes in UFS1 and 8 in UFS2, so a 32768-byte block holds 8192 or 4096
    // of them.
    int64_t nindir = bsize / (s.ck.ufs1 ? 4 : 8);
    if (f->fs_nindir != nindir)
        s.bad(true, "fs_nindir is %d, expected %" PRId64, f->fs_nindir, nindir);
    int64_t inopb = bsize / s.ck.inode_size;
    if (f->fs_inopb != inopb)
        s.bad(true, "fs_inopb is %d, expected %" PRId64, f->fs_inopb, inopb);
    if (f->fs_ncg < 1)
        s.bad(true, "fs_ncg is %d", f->fs_ncg);
    // This also keeps fs_fpg above zero, which meta_kind needs when it divides by it.
    if (f->fs_fpg < frag || f->fs_fpg % frag != 0)
        s.bad(true, "fs_fpg %d is not a positive multiple of fs_frag", f->fs_fpg);
    // A whole number of inode blocks per group makes the division in super_groups exact.
    if (f->fs_ipg < inopb || f->fs_ipg % inopb != 0)
        s.bad(true, "fs_ipg %d is not a positive multiple of fs_inopb", f->fs_ipg);
}

// The inode count, the filesystem's size against its groups, and the order
// and room of a group's superblock copy, group block and inode table.
static void super_extent(SbPass &s) {
    Checker &ck = s.ck;
    const fs *f = s.f;
    ck.ninodes = (uint64_t)f->fs_ncg * (uint64_t)f->fs_ipg;
    if (ck.ninodes > UINT32_MAX)
        s.bad(true, "fs_ncg %d x fs_ipg %d inodes exceed 32-bit inode numbers", f->fs_ncg, f->fs_ipg);
    int64_t span = (int64_t)f->fs_ncg * f->fs_fpg;
    ck.fsize_frags = f->fs_size;
    if (f->fs_size <= span - f->fs_fpg || f->fs_size > span)
        s.bad(true, "fs_size %" PRId64 " does not fit fs_ncg %d groups of fs_fpg %d fragments", f->fs_size,
              f->fs_ncg, f->fs_fpg);
    if (f->fs_sblkno < 0 || f->fs_sblkno >= f->fs_cblkno || f->fs_cblkno >= f->fs_iblkno)
        s.bad(true, "group layout out of order: fs_sblkno %d, fs_cblkno %d, fs_iblkno %d", f->fs_sblkno,
              f->fs_cblkno, f->fs_iblkno);
    else if (((int64_t)f->fs_cblkno - f->fs_sblkno) * f->fs_fsize < SBLOCKSIZE)
        s.bad(true, "superblock copy (fs_sblkno %d to fs_cblkno %d) is smaller than %d bytes", f->fs_sblkno,
              f->fs_cblkno, SBLOCKSIZE);
    if (f->fs_cgsize < (int32_t)sizeof(cg) || f->fs_cgsize > f->fs_bsize)
        s.bad(true, "fs_cgsize %d is outside %zu .. fs_bsize", f->fs_cgsize, sizeof(cg));
    else if (((int64_t)f->fs_iblkno - f->fs_cblkno) * f->fs_fsize < f->fs_cgsize)
        s.bad(true, "cylinder-group block (fs_cgsize %d) does not fit before the inode table", f->fs_cgsize);
}

// Where the inode table ends, and that each group has room for its metadata.
static void super_groups(SbPass &s) {
    Checker &ck = s.ck;
    const fs *f = s.f;
    ck.dblkno = f->fs_iblkno + (int64_t)(f->fs_ipg / f->fs_inopb) * f->fs_frag;
    if (f->fs_dblkno != ck.dblkno)
        s.bad(false, "fs_dblkno is %d, the inode table ends at %" PRId64, f->fs_dblkno, ck.dblkno);
    // The records below are sized by fs_ncg, so a claim is held to the
    // device first: a few bytes of superblock must not make gigabytes.
    const off_t end = ufs_disk_end(ck.disk.get());
    if (end >= 0 && f->fs_size > (int64_t)end / f->fs_fsize) {
        s.bad(true, "the image is truncated: it holds %jd bytes, the filesystem needs %" PRId64 " fragments of %d",
              (intmax_t)end, f->fs_size, f->fs_fsize);
        return;
    }
    ck.groups.resize((size_t)f->fs_ncg);
    for (int64_t c = 0; c < f->fs_ncg; c++) {
        Group &g = ck.groups[(size_t)c];
        g.base = c * f->fs_fpg;
        g.start = cg_start(f, c);
        g.ndblk = std::min<int64_t>(f->fs_fpg, f->fs_size - g.base);
        if (g.start < g.base || g.start + ck.dblkno > g.base + g.ndblk) {
            s.bad(true, "group %" PRId64 " (%" PRId64 " fragments from %" PRId64 ") cannot hold its metadata "
                  "ending at %" PRId64, c, g.ndblk, g.base, g.start + ck.dblkno);
            return;
        }
    }
}

// The record's size, the directory and symbolic-link formats, and the
// cluster summary size, none of which stops the check.
static void super_formats(SbPass &s) {
    Checker &ck = s.ck;
    const fs *f = s.f;
    if (f->fs_sbsize < SBLOCK_RECORD || f->fs_sbsize > SBLOCKSIZE)
        s.bad(false, "fs_sbsize %d is outside %d .. %d", f->fs_sbsize, SBLOCK_RECORD, SBLOCKSIZE);
    ck.old_dirfmt = ck.ufs1 && f->fs_old_inodefmt < 2;
    int want_symlen = ck.ufs1 ? (ck.old_dirfmt ? 0 : 60) : 120;
    if (f->fs_maxsymlinklen != want_symlen)
        s.bad(false, "fs_maxsymlinklen is %d, expected %d", f->fs_maxsymlinklen, want_symlen);
    if (f->fs_contigsumsize < 0 || f->fs_contigsumsize > FS_MAXCONTIG)
        s.bad(false, "fs_contigsumsize %d is outside 0 .. %d; cluster maps not checked", f->fs_contigsumsize,
              FS_MAXCONTIG);
    ck.clusters = f->fs_contigsumsize > 0 && f->fs_contigsumsize <= FS_MAXCONTIG;
    // A percentage of the data space kept back.
    if (f->fs_minfree < 0 || f->fs_minfree > 99)
        s.bad(false, "fs_minfree %d is outside 0 .. 99", f->fs_minfree);
}

// That the summary area can hold every group's entry and lies in data space;
// when it does not, the summaries are not read (cs_ok false).
static void super_summary_area(SbPass &s) {
    Checker &ck = s.ck;
    const fs *f = s.f;
    int64_t fsize = f->fs_fsize;
    ck.csfrags = ((int64_t)f->fs_cssize + fsize - 1) / fsize;
    ck.cs_ok = true;
    // One record a group in whole fragments, no more: the area is read
    // into memory whole.
    const int64_t want = fragroundup(f, (int64_t)f->fs_ncg * (int64_t)sizeof(csum));
    if (f->fs_cssize != want) {
        s.bad(false, "fs_cssize is %d, the summaries of %d groups take %" PRId64 " bytes", f->fs_cssize, f->fs_ncg,
              want);
        ck.cs_ok = false;
    } else if (f->fs_csaddr <= 0 || f->fs_csaddr >= f->fs_size || ck.csfrags > f->fs_size - f->fs_csaddr) {
        s.bad(false, "summary area (fs_csaddr %" PRId64 ", %" PRId64 " fragments) lies outside the filesystem",
              f->fs_csaddr, ck.csfrags);
        ck.cs_ok = false;
    } else {
        // It must lie in data space; meta_kind names the summary area itself
        // last, so anything else it names is an overlap.
        for (int64_t i = 0; i < ck.csfrags; i++) {
            int64_t g;
            const char *m = ck.meta_kind(f->fs_csaddr + i, &g);
            if (m != nullptr && strcmp(m, "the summary area") != 0) {
                s.bad(false, "summary area fragment %" PRId64 " lies in %s", f->fs_csaddr + i, m);
                ck.cs_ok = false;
                break;
            }
        }
    }
    if (!ck.cs_ok)
        ck.csfrags = 0;
}

// What the superblock records of the layout: the data size it leaves, the
// UFS1 copies of the 64-bit fields, and where the superblock itself lies.
static void super_recorded(SbPass &s) {
    Checker &ck = s.ck;
    const fs *f = s.f;
    int64_t fsize = f->fs_fsize;
    int64_t want_dsize = f->fs_size - f->fs_sblkno - (int64_t)f->fs_ncg * (ck.dblkno - f->fs_sblkno) -
                         (f->fs_cssize + fsize - 1) / fsize;
    if (f->fs_dsize != want_dsize)
        s.bad(false, "fs_dsize is %" PRId64 ", the layout leaves %" PRId64 " data fragments", f->fs_dsize,
              want_dsize);
    if (ck.ufs1 && !ck.old_sb) {
        if (f->fs_old_size != f->fs_size)
            s.bad(false, "fs_old_size %d differs from fs_size %" PRId64, f->fs_old_size, f->fs_size);
        if (f->fs_old_dsize != f->fs_dsize)
            s.bad(false, "fs_old_dsize %d differs from fs_dsize %" PRId64, f->fs_old_dsize, f->fs_dsize);
        if (f->fs_old_csaddr != f->fs_csaddr)
            s.bad(false, "fs_old_csaddr %d differs from fs_csaddr %" PRId64, f->fs_old_csaddr, f->fs_csaddr);
    }
    if (ck.disk->d_ufs == 2 && ck.sb_copy < 0 && f->fs_sblockloc != ck.disk->d_sblock * ck.disk->d_bsize)
        s.bad(false, "fs_sblockloc %" PRId64 " is not where the superblock lies", f->fs_sblockloc);
}

namespace {

// Reserved words of the superblock that a freshly made filesystem holds
// zero and that no BSD gives a meaning: byte offset, length, name. Words
// some BSD does use are left out: fs_spare1 and fs_spare2 (old cylinder
// geometry on 4.4BSD-era UFS1), fs_sparecon64[0..6] (FreeBSD's provider
// size, metadata space and saved file size; NetBSD's journal and quota
// fields), fs_sparecon64[15] (FreeBSD's actual superblock location),
// fs_sparecon32[0..1] (fs_mtime) and [24..25] (the check-hash words).
struct SbReserved {
    size_t off, len;
    const char *name;
};
constexpr SbReserved SB_RESERVED[] = {
    {offsetof(fs, fs_sparecon64) + 7 * 8, 8 * 8, "fs_sparecon64[7..14]"},
    {offsetof(fs, fs_sparecon32) + 2 * 4, 22 * 4, "fs_sparecon32[2..23]"},
    {offsetof(fs, fs_spare5), sizeof(fs::fs_spare5), "fs_spare5"},
    {offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_spare), sizeof(csum_total::cs_spare), "cs_spare of fs_cstotal"},
};

bool super_nonzero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return true;
    return false;
}

// Reserved words hold zero (an old-format UFS1 superblock, whose tail held
// rotational tables, is not judged).
void super_reserved(SbPass &s) {
    if (s.ck.old_sb)
        return;
    const auto *b = reinterpret_cast<const uint8_t *>(s.f);
    for (const SbReserved &r : SB_RESERVED)
        if (super_nonzero(b + r.off, r.len))
            s.bad(false, "reserved words %s are not zero, as a freshly made filesystem holds them", r.name);
}

}  // namespace

int fsck_sb_clear_reserved(Checker &ck, fs *f) {
    if (ck.old_sb)
        return 0;
    auto *b = reinterpret_cast<uint8_t *>(f);
    int n = 0;
    for (const SbReserved &r : SB_RESERVED) {
        if (!super_nonzero(b + r.off, r.len))
            continue;
        memset(b + r.off, 0, r.len);
        n++;
    }
    return n;
}

bool fsck_check_superblock(Checker &ck) {
    SbPass s{ck, ck.f};
    if (!super_read(s))
        return false;
    // Each of these steps relies on the fields the ones before it checked.
    for (void (*step)(SbPass &) : {super_sizes, super_derived, super_extent, super_groups}) {
        step(s);
        if (s.fatal)
            return false;
    }
    super_formats(s);
    super_summary_area(s);
    super_recorded(s);
    super_reserved(s);
    // What tarvik refuses to mount is never called clean: its own check of
    // the geometry has the last word when these steps found nothing.
    const char *why = nullptr;
    if (s.nbad == 0 && ufs_check_geometry(ck.f, &why) != 0)
        s.bad(false, "the superblock cannot be mounted: %s", why);
    return true;
}

namespace {

// The group whose superblock copy lies at byte `off` by the geometry of f,
// or -1 when no group's does. UFS1 staggers a group's copy by less than a
// group, so only the group the offset falls in and its neighbours can hold it.
int64_t super_copy_group(const fs *f, int64_t off) {
    if (off % f->fs_fsize != 0)
        return -1;
    const int64_t frag = off / f->fs_fsize;
    const int64_t c0 = (frag - f->fs_sblkno) / f->fs_fpg;
    for (int64_t c = std::max<int64_t>(0, c0 - 1); c <= c0 + 1 && c < f->fs_ncg; c++)
        if (cg_start(f, c) + f->fs_sblkno == frag)
            return c;
    return -1;
}

// What the copy of group c says of the superblock in the handle: the same
// fields that fix the layout and name the filesystem, others, or no
// superblock at all there.
enum class CopyVote { AGREES, DIFFERS, ABSENT };

CopyVote super_copy_vote(uufsd *disk, int64_t c) {
    const fs *f = &disk->d_fs;
    alignas(64) uint8_t raw[SBLOCKSIZE];
    if (bread(disk, fsbtodb(f, cg_start(f, c) + f->fs_sblkno), raw, SBLOCKSIZE) != SBLOCKSIZE)
        return CopyVote::ABSENT;
    fs o;
    memcpy(&o, raw, sizeof o);
    if (disk->d_is_BE)
        sbswapen(&o);
    // NetBSD's FFSv2ea is UFS2 under a magic of its own. A copy in the
    // other byte order is none of this filesystem's.
    bool swapped = false;
    const int kind = ufs_magic_kind(o.fs_magic, &swapped, nullptr);
    if (kind == 0 || swapped)
        return CopyVote::ABSENT;
    o.fs_magic = kind == 1 ? FS_UFS1_MAGIC : FS_UFS2_MAGIC;
    const bool ufs1 = f->fs_magic == FS_UFS1_MAGIC;
    // An old UFS1 superblock keeps its size and summary address in the
    // 32-bit fields only; both copies of one filesystem keep them alike.
    const bool same =
        o.fs_magic == f->fs_magic && o.fs_ncg == f->fs_ncg && o.fs_bsize == f->fs_bsize &&
        o.fs_fsize == f->fs_fsize && o.fs_fpg == f->fs_fpg && o.fs_ipg == f->fs_ipg && o.fs_sblkno == f->fs_sblkno &&
        o.fs_cblkno == f->fs_cblkno && o.fs_iblkno == f->fs_iblkno && o.fs_dblkno == f->fs_dblkno &&
        o.fs_cssize == f->fs_cssize && o.fs_id[0] == f->fs_id[0] && o.fs_id[1] == f->fs_id[1] &&
        o.fs_old_size == f->fs_old_size && o.fs_old_csaddr == f->fs_old_csaddr &&
        (ufs1 || (o.fs_size == f->fs_size && o.fs_csaddr == f->fs_csaddr));
    return same ? CopyVote::AGREES : CopyVote::DIFFERS;
}

struct SbCopy {
    int64_t off = -1;
    int64_t group = -1;   // whose copy it is by its own geometry; -1 for one named by hand elsewhere
    int64_t agrees = -1;  // the group whose copy it was checked against, or -1
};

// Takes the superblock at byte `off` into the handle when it is usable: a
// sound geometry, at the place of a group's copy by that geometry, and no
// other group's copy saying otherwise. One named by hand needs only the
// geometry.
bool super_try_copy(uufsd *disk, int64_t off, bool by_hand, SbCopy *out) {
    if (sbread_copy(disk, off) != 0 || ufs_check_geometry(&disk->d_fs, nullptr) != 0)
        return false;
    const fs *f = &disk->d_fs;
    SbCopy c;
    c.off = off;
    c.group = super_copy_group(f, off);
    if (c.group < 0 && !by_hand)
        return false;
    // The next groups' copies, then the ones before: the first that holds a
    // superblock decides. One that differs rejects this copy; when no other
    // copy survives there is nothing to compare.
    if (c.group >= 0) {
        constexpr int64_t VOTERS = 8;
        for (int64_t d = 1; d <= VOTERS && c.agrees < 0; d++) {
            for (int64_t other : {c.group + d, c.group - d}) {
                if (other < 0 || other >= f->fs_ncg)
                    continue;
                const CopyVote v = super_copy_vote(disk, other);
                if (v == CopyVote::DIFFERS && !by_hand)
                    return false;
                if (v == CopyVote::AGREES) {
                    c.agrees = other;
                    break;
                }
            }
        }
    }
    *out = c;
    return true;
}

// The first usable copy from the start of the device: group 0's copy,
// right after the boot area, unless it is damaged too. Reads the device in
// large pieces and looks at the magic of every 512-byte sector, in the
// first SCAN_LIMIT bytes only: group 1's copy lies within the first group,
// which holds at most a few GiB, and a device that holds no UFS at all is
// not read to its end. -b names a copy further in.
constexpr int64_t SCAN_LIMIT = (int64_t)8 << 30;

bool super_find_copy(uufsd *disk, SbCopy *out) {
    constexpr int64_t CHUNK = 1 << 20, SECTOR = 512;
    const off_t end = std::min<int64_t>(ufs_disk_end(disk), SCAN_LIMIT);
    if (end <= 0)
        return false;
    AlignedBuf buf((size_t)CHUNK);
    for (int64_t pos = 0; pos + SBLOCKSIZE <= end; pos += CHUNK - SBLOCKSIZE) {
        const int64_t n = std::min<int64_t>(CHUNK, end - pos);
        disk->d_bsize = 1;
        // A piece that cannot be read holds no copy that can be used.
        if (bread(disk, pos, buf.data(), (size_t)n) != n)
            continue;
        // Superblocks starting in the first n - 8192 bytes; the next piece
        // starts with the rest.
        const int64_t last = pos + n >= end ? n - SBLOCKSIZE : n - SBLOCKSIZE - 1;
        for (int64_t k = 0; k <= last; k += SECTOR) {
            int32_t magic;
            memcpy(&magic, buf.data() + k + offsetof(fs, fs_magic), sizeof magic);
            if (ufs_magic_kind(magic, nullptr, nullptr) == 0)
                continue;
            if (super_try_copy(disk, pos + k, false, out))
                return true;
        }
    }
    return false;
}

}  // namespace

int fsck_sb_from_copy(Checker &ck, int64_t by_hand, bool restore) {
    uufsd *disk = ck.disk.get();
    SbCopy c;
    if (by_hand >= 0 ? !super_try_copy(disk, by_hand, true, &c) : !super_find_copy(disk, &c))
        return -1;
    char whose[96] = "";
    if (c.group >= 0)
        snprintf(whose, sizeof whose, " (group %" PRId64 "'s)", c.group);
    char agrees[64] = ", no other copy to compare it with";
    if (c.agrees >= 0)
        snprintf(agrees, sizeof agrees, ", which agrees with group %" PRId64 "'s", c.agrees);
    printf("tarvik-fsck: %s: %s; using the superblock copy at byte %" PRId64 "%s%s\n", ck.image,
           by_hand >= 0 ? "superblock named by -b" : "no usable superblock at byte 65536, 8192, 0 or 262144",
           c.off, whose, agrees);
    const fs *f = &disk->d_fs;
    // Where the primary belongs: UFS1 keeps it at 8192, UFS2 where the copy
    // says, if that is one of the standard places, else at 65536.
    int64_t primary = disk->d_ufs == 2 ? 65536 : 8192;
    if (disk->d_ufs == 2)
        for (int64_t loc : {65536, 8192, 0, 262144})
            if (f->fs_sblockloc == loc)
                primary = loc;
    if (!restore || primary == c.off) {
        ck.sb_copy = primary == c.off ? -1 : c.off;
        if (by_hand < 0)
            ck.report(Where::SUPERBLOCK, 0, "no usable superblock at byte %" PRId64 "; the copy at byte %" PRId64
                      " can replace it", primary, c.off);
        return 0;
    }
    alignas(64) uint8_t raw[SBLOCKSIZE];
    const int64_t dev = disk->d_bsize;
    if (bread(disk, c.off / dev, raw, SBLOCKSIZE) != SBLOCKSIZE || bwrite(disk, primary / dev, raw, SBLOCKSIZE) != SBLOCKSIZE) {
        printf("tarvik-fsck: %s: cannot write the superblock at byte %" PRId64 ": %s\n", ck.image, primary,
               disk->d_error ? disk->d_error : "write error");
        return -1;
    }
    if (sbread(disk) != 0 || disk->d_sblock * disk->d_bsize != primary) {
        printf("tarvik-fsck: %s: the superblock written at byte %" PRId64 " does not read back\n", ck.image, primary);
        return -1;
    }
    printf("repaired: superblock: rewritten at byte %" PRId64 " from the copy at byte %" PRId64 "\n", primary, c.off);
    ck.sb_restored = true;
    return 0;
}

void fsck_check_sb_hash(Checker &ck) {
    const fs *f = ck.f;
    if (ck.ufs1 || !ufs_keeps_ckhash(f, CK_SUPERBLOCK))
        return;
    int32_t sbsize = f->fs_sbsize;
    // super_formats has already reported a size outside this range. Here the test keeps the copy
    // within rawsb.
    if (sbsize < SBLOCK_RECORD || sbsize > SBLOCKSIZE)
        return;
    // A copy of the device bytes is hashed, since parts of it are zeroed below and rawsb must stay
    // intact.
    std::vector<uint8_t> img(ck.rawsb.data(), ck.rawsb.data() + sbsize);
    constexpr size_t off = offsetof(fs, fs_sparecon32) + 4 * FS_CKHASH_IDX;
    uint32_t stored = (uint32_t)f->fs_sparecon32[FS_CKHASH_IDX];
    // The hash field lies inside the hashed record, so it has to be zero while the hash is
    // computed.
    memset(img.data() + off, 0, 4);
    uint32_t want = ffs_calc_crc32c(0xFFFFFFFFu, img.data(), img.size());
    if (want == stored)
        return;
    // The hash is taken with the in-memory pointer fs_si (at 736) zero; a
    // writer that left it set on the device still hashed it as zero.
    memset(img.data() + 736, 0, 8);
    uint32_t want2 = ffs_calc_crc32c(0xFFFFFFFFu, img.data(), img.size());
    if (want2 == stored)
        return;
    // The value shown is the first one, computed with fs_si as found on the device.
    ck.report(Where::SUPERBLOCK, 0, "superblock check-hash is %#x, its contents give %#x", stored, want);
}

// A filesystem not unmounted cleanly, or marked as needing a check, is what
// a preen clears after its check: LEAK, so that a disk left by a crash with
// nothing else wrong reads as repairable. Flags or check-hash kinds that no
// known system defines mean the filesystem may hold what this checker
// cannot see: SEVERE. Journals and snapshots are no fault: one state line
// each. A wrong superblock check-hash is fsck_check_sb_hash's line, with the
// two values, and is not reported here a second time.
void fsck_check_sb_state(Checker &ck) {
    const uufsd *disk = ck.disk.get();
    const uint32_t st = ufs_sb_state(disk);
    for (uint32_t bit : {SB_UNCLEAN, SB_NEEDSFSCK})
        if (st & bit) {
            ck.report_leak(Where::SUPERBLOCK, 0, "%s", ufs_sb_state_text(&disk->d_fs, bit).c_str());
            ck.nstate++;
        }
    for (uint32_t bit : {SB_UNKNOWN_FLAGS, SB_UNKNOWN_CKHASH})
        if (st & bit)
            ck.report(Where::SUPERBLOCK, 0, "%s", ufs_sb_state_text(&disk->d_fs, bit).c_str());
    for (uint32_t bit : {SB_SUJ, SB_GJOURNAL, SB_SNAPSHOT, SB_WAPBL})
        if (st & bit)
            ck.state("superblock: %s", ufs_sb_state_text(&disk->d_fs, bit).c_str());
}

void fsck_check_summaries(Checker &ck, const std::vector<csum> &truth) {
    const fs *f = ck.f;
    bool all_known = true;
    for (size_t c = 0; c < ck.groups.size(); c++)
        all_known = all_known && ck.groups[c].ok;
    if (ck.cs_ok) {
        size_t bytes = (size_t)(ck.csfrags * f->fs_fsize);
        AlignedBuf area(bytes);
        if (!ck.read_frags(f->fs_csaddr, area.data(), bytes)) {
            ck.report(Where::SUMMARY, 0, "cannot read the summary area at fragment %" PRId64 ": %s", f->fs_csaddr,
                      ck.disk->d_error ? ck.disk->d_error : "read error");
        } else {
            for (size_t c = 0; c < ck.groups.size(); c++) {
                const Group &g = ck.groups[c];
                if (!g.ok)
                    continue;
                const csum e = ufs_csum_get(ck.disk.get(), area.data(), c);
                const cg *h = reinterpret_cast<const cg *>(g.blk.data());
                const int32_t have[4] = {e.cs_ndir, e.cs_nbfree, e.cs_nifree, e.cs_nffree};
                const int32_t want[4] = {h->cg_cs.cs_ndir, h->cg_cs.cs_nbfree, h->cg_cs.cs_nifree,
                                         h->cg_cs.cs_nffree};
                static const char *names[4] = {"cs_ndir", "cs_nbfree", "cs_nifree", "cs_nffree"};
                for (int i = 0; i < 4; i++)
                    if (have[i] != want[i])
                        ck.report_leak(Where::SUMMARY, 0, "entry of group %zu: %s is %d, the group block says %d",
                                       c, names[i], have[i], want[i]);
            }
        }
    }
    if (!all_known)
        return;
    int64_t sum[4] = {0, 0, 0, 0};
    for (const csum &t : truth) {
        sum[0] += t.cs_ndir;
        sum[1] += t.cs_nbfree;
        sum[2] += t.cs_nifree;
        sum[3] += t.cs_nffree;
    }
    static const char *names[4] = {"cs_ndir", "cs_nbfree", "cs_nifree", "cs_nffree"};
    const int64_t tot[4] = {f->fs_cstotal.cs_ndir, f->fs_cstotal.cs_nbfree, f->fs_cstotal.cs_nifree,
                            f->fs_cstotal.cs_nffree};
    for (int i = 0; i < 4; i++)
        if (tot[i] != sum[i])
            ck.report_leak(Where::SUPERBLOCK, 0, "fs_cstotal.%s is %" PRId64 ", the groups' maps give %" PRId64,
                           names[i], tot[i], sum[i]);
    if (ck.ufs1 && !ck.old_sb) {
        const int64_t old[4] = {f->fs_old_cstotal.cs_ndir, f->fs_old_cstotal.cs_nbfree, f->fs_old_cstotal.cs_nifree,
                                f->fs_old_cstotal.cs_nffree};
        for (int i = 0; i < 4; i++)
            if (old[i] != sum[i])
                ck.report_leak(Where::SUPERBLOCK, 0, "fs_old_cstotal.%s is %" PRId64 ", the groups' maps give %" PRId64,
                               names[i], old[i], sum[i]);
    }
}

}  // namespace fsck
