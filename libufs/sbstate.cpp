// The state the superblock records: whether the filesystem was unmounted
// cleanly, and the journals, snapshots and flags that decide whether a
// writer which keeps none of them may write it safely.
#include "libufs.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

bool ufs_sb_ckhash_ok(const uufsd *disk) {
    const fs *f = &disk->d_fs;
    if (disk->d_ufs != 2 || !ufs_keeps_ckhash(f, CK_SUPERBLOCK))
        return true;
    constexpr size_t hash_off = offsetof(fs, fs_sparecon32) + 4 * FS_CKHASH_IDX;
    if (f->fs_sbsize < (int32_t)(hash_off + 4) || f->fs_sbsize > SBLOCKSIZE)
        return false;
    // The record as it lies on the device: the pointer area as read, every
    // field back in the filesystem's byte order.
    alignas(64) uint8_t image[SBLOCKSIZE];
    memcpy(image, disk->d_sb, SBLOCKSIZE);
    memcpy(image + FS_PTRAREA_OFF, disk->d_sbptrs, FS_PTRAREA_LEN);
    reinterpret_cast<fs *>(image)->fs_magic = ufs_sb_magic(disk);
    if (disk->d_is_BE)
        sbswapen(reinterpret_cast<fs *>(image));
    if (ufs_ckhash_matches(disk, image, hash_off, (size_t)f->fs_sbsize))
        return true;
    // The hash is taken with the in-memory pointer fs_si zero; a writer that
    // left it set on the device still hashed it as zero.
    memset(image + FS_SI_OFF, 0, 8);
    return ufs_ckhash_matches(disk, image, hash_off, (size_t)f->fs_sbsize);
}

namespace {

// fs_mtime is 8 bytes at offset 1208, inside fs_sparecon32[0..1]; sbswapen
// converted each 32-bit half on its own, so on a big-endian filesystem the
// high half is the first word.
constexpr int MTIME_WORD = 0;

// The 8 bytes of fs_unrefs as they lie on the device. On NetBSD they are
// the WAPBL fields: version (byte 0) and log location (byte 1).
void sb_unrefs_raw(const uufsd *disk, uint8_t out[8]) {
    uint64_t v = (uint64_t)disk->d_fs.fs_unrefs;
    if (disk->d_is_BE)
        v = bswap64(v);
    memcpy(out, &v, 8);
}

// A NetBSD WAPBL log: the flag (which FreeBSD uses for NFSv4 ACLs) together
// with a version-1 log at one of the two known locations. FreeBSD keeps an
// inode count in those bytes, which never looks like that on its own.
bool sb_has_wapbl(const uufsd *disk) {
    if ((disk->d_fs.fs_flags & FS_NETBSD_WAPBL) == 0)
        return false;
    uint8_t raw[8];
    sb_unrefs_raw(disk, raw);
    return raw[0] == 1 && (raw[1] == 1 || raw[1] == 2);
}

}  // namespace

uint32_t ufs_sb_state(const uufsd *disk) {
    const fs *f = &disk->d_fs;
    uint32_t s = 0;
    // FreeBSD writes 1 for clean; NetBSD adds 0x2 ("was clean"); both test
    // the low bit. FreeBSD also keeps FS_UNCLEAN set while a filesystem it
    // mounted unclean has not been checked.
    if ((f->fs_clean & 1) == 0 || (f->fs_flags & FS_UNCLEAN))
        s |= SB_UNCLEAN;
    if (f->fs_flags & FS_NEEDSFSCK)
        s |= SB_NEEDSFSCK;
    if (f->fs_flags & FS_GJOURNAL)
        s |= SB_GJOURNAL;
    if (f->fs_snapinum[0] != 0)
        s |= SB_SNAPSHOT;
    if (sb_has_wapbl(disk))
        s |= SB_WAPBL;
    if (f->fs_flags & ~FS_KNOWN_FLAGS)
        s |= SB_UNKNOWN_FLAGS;
    if ((f->fs_flags & FS_METACKHASH) && (f->fs_sparecon32[FS_METACKHASH_IDX] & ~(CK_SUPERBLOCK | CK_CYLGRP | CK_INODE)))
        s |= SB_UNKNOWN_CKHASH;
    if (!ufs_sb_ckhash_ok(disk))
        s |= SB_BAD_SBHASH;
    if ((f->fs_flags & (FS_DOSOFTDEP | FS_SUJ)) == (FS_DOSOFTDEP | FS_SUJ))
        s |= SB_SUJ;
    return s;
}

std::string ufs_sb_state_text(const fs *f, uint32_t bit) {
    char buf[160];
    switch (bit) {
    case SB_UNCLEAN:
        return "the filesystem was not unmounted cleanly";
    case SB_NEEDSFSCK:
        return "the filesystem is marked as needing a check";
    case SB_GJOURNAL:
        return "the filesystem uses gjournal, whose journal only FreeBSD replays";
    case SB_SNAPSHOT:
        snprintf(buf, sizeof buf, "the filesystem has a live snapshot (inode %" PRId32 ")", f->fs_snapinum[0]);
        return buf;
    case SB_WAPBL:
        return "the filesystem carries a WAPBL log, which only NetBSD replays";
    case SB_UNKNOWN_FLAGS:
        snprintf(buf, sizeof buf, "the superblock carries flags that no known system defines (%#" PRIx32 ")",
                 (uint32_t)(f->fs_flags & ~FS_KNOWN_FLAGS));
        return buf;
    case SB_UNKNOWN_CKHASH:
        snprintf(buf, sizeof buf, "the superblock asks for check-hashes of unknown kinds (fs_metackhash %#" PRIx32 ")",
                 (uint32_t)f->fs_sparecon32[FS_METACKHASH_IDX]);
        return buf;
    case SB_BAD_SBHASH:
        return "the superblock check-hash is wrong";
    case SB_SUJ:
        return "the filesystem uses a soft-updates journal";
    }
    return "unknown superblock state";
}

int64_t ufs_sb_mtime(const uufsd *disk) {
    const int32_t *w = &disk->d_fs.fs_sparecon32[MTIME_WORD];
    const uint64_t a = (uint32_t)w[0], b = (uint32_t)w[1];
    return (int64_t)(disk->d_is_BE ? (a << 32) | b : (b << 32) | a);
}

void ufs_sb_set_mtime(uufsd *disk, int64_t t) {
    int32_t *w = &disk->d_fs.fs_sparecon32[MTIME_WORD];
    const uint32_t hi = (uint32_t)((uint64_t)t >> 32), lo = (uint32_t)t;
    w[0] = (int32_t)(disk->d_is_BE ? hi : lo);
    w[1] = (int32_t)(disk->d_is_BE ? lo : hi);
}
