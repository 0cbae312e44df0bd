// The superblock: the search over the standard locations, the byte-order
// conversion, the widening of old UFS1 superblocks, the check of its
// geometry, and the write-back to the primary location and every group's copy.
#include "libufs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// Candidate byte offsets, in the order they are tried.
static const int64_t superblocks[] = {65536, 8192, 0, 262144, -1};
// The only place a UFS1 superblock is ever written.
constexpr int64_t SBLOCK_UFS1 = 8192;

static void sb_swap32(uint8_t *base, size_t off, size_t count) {
    for (size_t i = 0; i < count; i++) {
        uint32_t v;
        memcpy(&v, base + off + 4 * i, 4);
        v = bswap32(v);
        memcpy(base + off + 4 * i, &v, 4);
    }
}

static void sb_swap64(uint8_t *base, size_t off, size_t count) {
    for (size_t i = 0; i < count; i++) {
        uint64_t v;
        memcpy(&v, base + off + 8 * i, 8);
        v = bswap64(v);
        memcpy(base + off + 8 * i, &v, 8);
    }
}

void sbswapen(fs *f) {
    auto *b = reinterpret_cast<uint8_t *>(f);
    // fs_firstfield .. fs_old_cstotal: all 32-bit.
    sb_swap32(b, offsetof(fs, fs_firstfield), offsetof(fs, fs_fmod) / 4);
    // fs_fmod, fs_clean, fs_ronly, fs_old_flags, fs_fsmnt, fs_volname: bytes.
    sb_swap64(b, offsetof(fs, fs_swuid), 1);
    sb_swap32(b, offsetof(fs, fs_pad), 2);  // fs_pad, fs_cgrotor
    // The pointer area is not converted.
    sb_swap32(b, offsetof(fs, fs_old_cpc), 2);  // fs_old_cpc, fs_maxbsize
    // fs_unrefs, fs_sparecon64[16], fs_sblockloc, fs_cstotal (8 words),
    // fs_time, fs_size, fs_dsize, fs_csaddr, fs_pendingblocks.
    sb_swap64(b, offsetof(fs, fs_unrefs), (offsetof(fs, fs_pendinginodes) - offsetof(fs, fs_unrefs)) / 8);
    // fs_pendinginodes .. fs_old_inodefmt: all 32-bit.
    sb_swap32(b, offsetof(fs, fs_pendinginodes),
              (offsetof(fs, fs_maxfilesize) - offsetof(fs, fs_pendinginodes)) / 4);
    sb_swap64(b, offsetof(fs, fs_maxfilesize), 3);  // fs_maxfilesize, fs_qbmask, fs_qfmask
    // fs_state, fs_old_postblformat, fs_old_nrpos, fs_spare5[2], fs_magic.
    sb_swap32(b, offsetof(fs, fs_state), (sizeof(fs) - offsetof(fs, fs_state)) / 4);
}
static_assert(offsetof(fs, fs_fmod) % 4 == 0);
static_assert((offsetof(fs, fs_pendinginodes) - offsetof(fs, fs_unrefs)) / 8 == 31);
static_assert((offsetof(fs, fs_maxfilesize) - offsetof(fs, fs_pendinginodes)) / 4 == 54);
static_assert((sizeof(fs) - offsetof(fs, fs_state)) / 4 == 6);

// Device block size the superblock implies, or 0 when its fragment geometry
// cannot address the device (it would divide by zero or shift out of range).
static int64_t sb_device_bsize(const fs *f) {
    if (f->fs_fsize <= 0 || f->fs_fsbtodb < 0 || f->fs_fsbtodb > 30)
        return 0;
    int64_t unit = (int64_t)1 << f->fs_fsbtodb;
    if (f->fs_fsize % unit != 0)
        return 0;
    return f->fs_fsize / unit;
}

// A UFS1 superblock written before the 64-bit fields existed keeps size,
// data size, summary address, totals and time only in the old 32-bit fields
// and its flags in fs_old_flags. Fill the fields the rest of the system uses
// from them, the way later systems do, so that the write-back carries both.
static void sb_widen_old_ufs1(fs *f, int64_t sblockloc) {
    f->fs_maxbsize = f->fs_bsize;
    f->fs_time = f->fs_old_time;
    f->fs_size = f->fs_old_size;
    f->fs_dsize = f->fs_old_dsize;
    f->fs_csaddr = f->fs_old_csaddr;
    f->fs_cstotal.cs_ndir = f->fs_old_cstotal.cs_ndir;
    f->fs_cstotal.cs_nbfree = f->fs_old_cstotal.cs_nbfree;
    f->fs_cstotal.cs_nifree = f->fs_old_cstotal.cs_nifree;
    f->fs_cstotal.cs_nffree = f->fs_old_cstotal.cs_nffree;
    f->fs_sblockloc = sblockloc;
    if ((f->fs_old_flags & FS_FLAGS_UPDATED) == 0) {
        f->fs_flags = (uint8_t)f->fs_old_flags;
        f->fs_old_flags |= FS_FLAGS_UPDATED;
    }
    // Superblocks older still lack the 64-bit masks; fragroundup needs them.
    if (f->fs_qbmask == 0)
        f->fs_qbmask = ~(int64_t)f->fs_bmask;
    if (f->fs_qfmask == 0)
        f->fs_qfmask = ~(int64_t)f->fs_fmask;
}

// Reads the 8192 bytes at byte offset `off` as a superblock. A UFS2 one is
// taken only where its fs_sblockloc names `off`, a UFS1 one only at 8192,
// unless `copy` is set: a group's copy lies elsewhere and still names the
// primary's place. 1 when taken (d_fs in host order, d_ufs, d_is_BE,
// d_bsize and d_sblock set), 0 when the bytes hold none, -1 when they
// cannot be read. Expects d_bsize 1.
static int sb_take(uufsd *disk, int64_t off, bool copy) {
    fs *f = &disk->d_fs;
    disk->d_ufs = 0;
    disk->d_is_BE = 0;
    if (bread(disk, off, disk->d_sb, SBLOCKSIZE) == -1)
        return -1;
    // As the device holds it, for the check that no other writer has been
    // there (ufs_sb_readback).
    memcpy(disk->d_sbseen, disk->d_sb, SBLOCKSIZE);
    disk->d_ffsv2ea = 0;
    bool swapped = false, ea = false;
    if (ufs_magic_kind(f->fs_magic, &swapped, &ea) == 2 && swapped) {
        sbswapen(f);
        disk->d_is_BE = 1;
    }
    // FFSv2ea is UFS2 for every layer; only the write-back restores its magic.
    if (ea)
        f->fs_magic = FS_UFS2_MAGIC;
    // A UFS1 superblock is accepted only at its one standard place: one
    // found elsewhere is file data (an image stored in the filesystem,
    // say), which must not be mistaken for the filesystem itself.
    if (f->fs_magic == FS_UFS1_MAGIC && (copy || off == SBLOCK_UFS1))
        disk->d_ufs = 1;
    else if (f->fs_magic == FS_UFS2_MAGIC && (copy || f->fs_sblockloc == off))
        disk->d_ufs = 2;
    int64_t dev_bsize = sb_device_bsize(f);
    if (disk->d_ufs == 0 || f->fs_bsize < SBLOCK_RECORD || f->fs_bsize > MAXBSIZE || dev_bsize <= 0 ||
        off % dev_bsize != 0) {
        disk->d_ufs = 0;
        disk->d_is_BE = 0;
        return 0;
    }
    disk->d_ffsv2ea = ea ? 1 : 0;
    memcpy(disk->d_sbptrs, disk->d_sb + FS_PTRAREA_OFF, FS_PTRAREA_LEN);
    // No address read from the device may pass for a pointer.
    memset(disk->d_sb + FS_PTRAREA_OFF, 0, FS_PTRAREA_LEN);
    if (disk->d_ufs == 1 && f->fs_maxbsize != f->fs_bsize)
        sb_widen_old_ufs1(f, copy ? SBLOCK_UFS1 : off);
    disk->d_bsize = dev_bsize;
    disk->d_sblock = off / dev_bsize;
    // A copy read from a group is checked against no later read: the run
    // that uses it rewrites the primary from it.
    disk->d_sbseen_valid = copy ? 0 : 1;
    return 1;
}

int sbread(uufsd *disk) {
    static const char op[] = "sbread";
    libufs_trace(op);
    disk->d_error = nullptr;
    // The search works in bytes. A place inside the device that cannot be
    // read is gone past (d_sbunread says which): it may be a data block of
    // a filesystem whose superblock lies at a later place. One past the end
    // of the device (or of one whose size is not known) ends the search: the
    // device is too short for what it should hold.
    disk->d_bsize = 1;
    disk->d_sbunread = 0;
    for (int i = 0; superblocks[i] != -1; i++) {
        int r = sb_take(disk, superblocks[i], false);
        if (r == 1)
            return 0;
        if (r == -1 && (disk->d_devsize == 0 || (uint64_t)superblocks[i] + SBLOCKSIZE > disk->d_devsize)) {
            libufs_error(disk, op, "non-existent or truncated superblock");
            return -1;
        }
        if (r == -1)
            disk->d_sbunread |= 1 << i;
    }
    if (disk->d_sbunread != 0) {
        libufs_error(disk, op, "a superblock place cannot be read, and no other holds a superblock");
        return -1;
    }
    errno = ENOENT;
    libufs_error(disk, op, "no usable known superblock found");
    return -1;
}

int sbread_copy(uufsd *disk, int64_t off) {
    static const char op[] = "sbread_copy";
    libufs_trace(op);
    disk->d_error = nullptr;
    disk->d_bsize = 1;
    int r = off >= 0 ? sb_take(disk, off, true) : 0;
    if (r == 1)
        return 0;
    if (r == -1) {
        libufs_error(disk, op, "non-existent or truncated superblock");
        return -1;
    }
    errno = ENOENT;
    libufs_error(disk, op, "no superblock at that offset");
    return -1;
}

int sbwrite(uufsd *disk, int all) {
    static const char op[] = "sbwrite";
    libufs_trace(op);
    disk->d_error = nullptr;
    const fs *f = &disk->d_fs;

    if (disk->d_sblock == 0 && disk->d_bsize > 0)
        disk->d_sblock = f->fs_sblockloc / disk->d_bsize;

    alignas(64) uint8_t image[SBLOCKSIZE];
    memcpy(image, disk->d_sb, SBLOCKSIZE);
    // The pointer area goes back exactly as it was read.
    memcpy(image + FS_PTRAREA_OFF, disk->d_sbptrs, FS_PTRAREA_LEN);
    auto *img = reinterpret_cast<fs *>(image);
    if (f->fs_magic == FS_UFS1_MAGIC) {
        // Older systems read UFS1 totals and time from the 32-bit fields.
        img->fs_old_cstotal.cs_ndir = (int32_t)f->fs_cstotal.cs_ndir;
        img->fs_old_cstotal.cs_nbfree = (int32_t)f->fs_cstotal.cs_nbfree;
        img->fs_old_cstotal.cs_nifree = (int32_t)f->fs_cstotal.cs_nifree;
        img->fs_old_cstotal.cs_nffree = (int32_t)f->fs_cstotal.cs_nffree;
        img->fs_old_time = (int32_t)f->fs_time;
    }
    img->fs_magic = ufs_sb_magic(disk);
    if (disk->d_is_BE)
        sbswapen(img);
    ufs_sb_ckhash_stamp(disk, image);

    disk->d_sbfail = SBFAIL_NONE;
    if (bwrite(disk, disk->d_sblock, image, SBLOCKSIZE) == -1) {
        disk->d_sbfail = SBFAIL_PRIMARY;
        libufs_error(disk, op, "failed to write superblock");
        return -1;
    }
    if (all) {
        for (int32_t c = 0; c < f->fs_ncg; c++) {
            if (bwrite(disk, fsbtodb(f, cg_start(f, c) + f->fs_sblkno), image, SBLOCKSIZE) == -1) {
                disk->d_sbfail = c;
                libufs_error(disk, op, "failed to update a superblock");
                return -1;
            }
        }
    }
    return 0;
}

int32_t ufs_sb_magic(const uufsd *disk) {
    return disk->d_ffsv2ea && disk->d_fs.fs_magic == FS_UFS2_MAGIC ? FS_UFS2EA_MAGIC : disk->d_fs.fs_magic;
}

int ufs_magic_kind(int32_t raw_magic, bool *swapped, bool *ea) {
    int kind = 0;
    bool sw = false, e = false;
    switch (raw_magic) {
    case FS_UFS1_MAGIC:
        kind = 1;
        break;
    case FS_UFS2_MAGIC:
        kind = 2;
        break;
    case FS_UFS2_MAGIC_SWAPPED:
        kind = 2, sw = true;
        break;
    case FS_UFS2EA_MAGIC:
        kind = 2, e = true;
        break;
    case FS_UFS2EA_MAGIC_SWAPPED:
        kind = 2, sw = true, e = true;
        break;
    }
    if (swapped)
        *swapped = sw;
    if (ea)
        *ea = e;
    return kind;
}

const char *ufs_format_name(const uufsd *disk) {
    if (disk->d_ufs == 1)
        return "UFS1";
    return disk->d_ffsv2ea ? "UFS2 (FFSv2ea)" : "UFS2";
}

void csumswapen(void *area, size_t bytes) {
    auto *w = static_cast<uint32_t *>(area);
    for (size_t k = 0; k < bytes / sizeof(uint32_t); k++)
        w[k] = bswap32(w[k]);
}

void ufs_csum_to_host(const uufsd *disk, void *area, size_t bytes) {
    if (disk->d_is_BE)
        csumswapen(area, bytes);
}

void ufs_csum_to_disk(const uufsd *disk, void *area, size_t bytes) {
    if (disk->d_is_BE)
        csumswapen(area, bytes);
}

csum ufs_csum_get(const uufsd *disk, const void *area, size_t c) {
    csum e;
    memcpy(&e, static_cast<const uint8_t *>(area) + c * sizeof(csum), sizeof e);
    ufs_csum_to_host(disk, &e, sizeof e);
    return e;
}

namespace {

bool sb_is_pow2(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Values every filesystem derives from its block and fragment sizes; the
// layers use them as they are (indirect buffers are fs_nindir entries, inode
// blocks fs_inopb records), so a damaged one would overrun a buffer.
// Expects the sizes themselves checked already.
bool sb_derived_bad(const fs *f) {
    const bool ufs1 = f->fs_magic == FS_UFS1_MAGIC;
    const int32_t entry = ufs1 ? 4 : 8;
    const int32_t isize = ufs1 ? (int32_t)sizeof(ufs1_dinode) : (int32_t)sizeof(ufs2_dinode);
    return f->fs_nindir != f->fs_bsize / entry || f->fs_inopb != f->fs_bsize / isize ||
           f->fs_bmask != ~(f->fs_bsize - 1) || f->fs_fmask != ~(f->fs_fsize - 1) ||
           f->fs_qbmask != (int64_t)f->fs_bsize - 1 || f->fs_qfmask != (int64_t)f->fs_fsize - 1;
}

// The group counts against the block and the group block: inodes come in
// whole inode blocks, fragments in whole blocks, and the inode and
// free-fragment maps (one bit each) must fit in fs_cgsize, which a group's
// block transfer moves and which fits in one block. Inode numbers are 32-bit
// on disk, and every byte address of the filesystem fits in 64 bits.
bool sb_groups_bad(const fs *f) {
    if (f->fs_fpg < f->fs_frag || f->fs_fpg % f->fs_frag != 0 || f->fs_ipg < f->fs_inopb ||
        f->fs_ipg % f->fs_inopb != 0 || f->fs_size < 1 || f->fs_size > (INT64_MAX >> f->fs_fshift))
        return true;
    if ((int64_t)f->fs_ncg * f->fs_ipg > (int64_t)UINT32_MAX)
        return true;
    const int64_t maps = (int64_t)sizeof(cg) + ((int64_t)f->fs_ipg + 7) / 8 + ((int64_t)f->fs_fpg + 7) / 8;
    return f->fs_cgsize < (int32_t)sizeof(cg) || f->fs_cgsize > f->fs_bsize || maps > f->fs_cgsize;
}

// The groups must cover the filesystem exactly (the last one may be
// short), and each group's superblock copy, group block and inode table
// must lie in that order before its data, inside the group and, for the
// last group, inside the filesystem: the superblock write-back puts a copy
// in every group, and inode and group addresses are computed from these
// offsets alone. Expects the sizes and counts checked already.
bool sb_layout_bad(const fs *f) {
    const int64_t fsize = f->fs_fsize;
    const int64_t isize = f->fs_magic == FS_UFS1_MAGIC ? (int64_t)sizeof(ufs1_dinode) : (int64_t)sizeof(ufs2_dinode);
    const int64_t itable = ((int64_t)f->fs_ipg * isize + fsize - 1) / fsize;
    if ((f->fs_size + f->fs_fpg - 1) / f->fs_fpg != f->fs_ncg)
        return true;
    if (f->fs_sblkno < 0 || (int64_t)f->fs_sblkno * fsize + SBLOCKSIZE > (int64_t)f->fs_cblkno * fsize ||
        (int64_t)f->fs_cblkno * fsize + f->fs_cgsize > (int64_t)f->fs_iblkno * fsize ||
        (int64_t)f->fs_iblkno + itable > f->fs_dblkno || f->fs_dblkno > f->fs_fpg)
        return true;
    if (cg_start(f, f->fs_ncg - 1) + f->fs_dblkno > f->fs_size)
        return true;
    // UFS1 may stagger a group's metadata by fs_old_cgoffset: then every
    // group's must start inside the group and end inside the group and the
    // filesystem. Without a stagger the tests above cover every group.
    const bool staggered = f->fs_magic != FS_UFS2_MAGIC && f->fs_old_cgoffset != 0 && f->fs_old_cgmask != -1;
    for (int64_t c = 0; staggered && c < f->fs_ncg; c++) {
        const int64_t base = c * f->fs_fpg, start = cg_start(f, c);
        const int64_t end = std::min<int64_t>(base + f->fs_fpg, f->fs_size);
        if (start < base || start + f->fs_dblkno > end)
            return true;
    }
    return false;
}

// The summary area is exactly one csum record a group, rounded up to whole
// fragments (the mount allocates and reads fs_cssize bytes); it lies inside
// the filesystem and outside every group's metadata: group 0's boot area,
// every superblock copy, group block and inode table.
const char *sb_summary_bad(const fs *f) {
    if ((int64_t)f->fs_cssize != fragroundup(f, (int64_t)f->fs_ncg * (int64_t)sizeof(csum)))
        return "fs_cssize is not the size of one summary record a cylinder group";
    const int64_t frags = (int64_t)f->fs_cssize >> f->fs_fshift;
    if (f->fs_csaddr < 0 || f->fs_csaddr > f->fs_size - frags)
        return "summary area outside the filesystem";
    // Only the groups the area falls in can overlap it: a group's metadata
    // lies inside the group.
    const int64_t first = std::max<int64_t>(0, f->fs_csaddr / f->fs_fpg - 1);
    const int64_t last = std::min<int64_t>(f->fs_ncg - 1, (f->fs_csaddr + frags) / f->fs_fpg + 1);
    for (int64_t c = first; c <= last; c++) {
        const int64_t from = c == 0 ? 0 : cg_start(f, c) + f->fs_sblkno;
        const int64_t to = cg_start(f, c) + f->fs_dblkno;
        if (f->fs_csaddr < to && f->fs_csaddr + frags > from)
            return "summary area overlaps the boot area, a superblock, a cylinder-group block or an inode table";
    }
    return nullptr;
}

}  // namespace

// The superblock search only checks the magic and the block size. Everything
// that sizes or addresses memory at mount time, and the basic block geometry
// every later layer divides and shifts by, is checked here, each field held
// to what the others imply, so that a damaged superblock ends in an error
// instead of a wild allocation or access. The order matters: each test
// relies on the fields the ones before it checked.
int ufs_check_geometry(const fs *f, const char **why) {
    const char *w = nullptr;
    if (f->fs_ncg < 1)
        w = "no cylinder groups";
    else if (!sb_is_pow2(f->fs_bsize) || f->fs_bsize < MINBSIZE || f->fs_bsize > MAXBSIZE ||
             f->fs_bshift < 0 || f->fs_bshift > 16 || (1 << f->fs_bshift) != f->fs_bsize)
        w = "bad block size";
    else if (!sb_is_pow2(f->fs_fsize) || f->fs_fsize < 512 || f->fs_fsize > f->fs_bsize ||
             f->fs_fshift < 0 || f->fs_fshift > 16 || (1 << f->fs_fshift) != f->fs_fsize)
        w = "bad fragment size";
    else if (f->fs_frag != f->fs_bsize / f->fs_fsize || f->fs_frag > 8 || f->fs_fragshift < 0 ||
             f->fs_fragshift > 3 || (1 << f->fs_fragshift) != f->fs_frag)
        w = "bad fragments per block";
    else if (f->fs_fsbtodb < 0 || f->fs_fsbtodb > f->fs_fshift)
        w = "bad device block shift";
    else if (sb_derived_bad(f))
        w = "block masks or per-block counts do not match the block size";
    else if (sb_groups_bad(f))
        w = "bad group geometry";
    else if (f->fs_contigsumsize < 0 || f->fs_contigsumsize > FS_MAXCONTIG)
        w = "bad cluster summary size";
    else if (f->fs_sbsize < SBLOCK_RECORD || f->fs_sbsize > SBLOCKSIZE)
        w = "bad superblock size";
    else if (sb_layout_bad(f))
        w = "cylinder groups do not match the filesystem size or their own layout";
    else
        w = sb_summary_bad(f);
    if (!w)
        return 0;
    if (why)
        *why = w;
    return -1;
}
