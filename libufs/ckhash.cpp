// FreeBSD metadata check-hashes: CRC-32C (reflected polynomial 0x82F63B78)
// started at 0xFFFFFFFF and stored without the final inversion, stamped into
// superblock, cylinder-group and UFS2 inode images already in the
// filesystem's byte order.
#include "libufs.h"

#include <array>
#include <cstring>

namespace {
constexpr std::array<uint32_t, 256> ckhash_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> CRC32C_TABLE = ckhash_table();
}  // namespace

uint32_t ffs_calc_crc32c(uint32_t crc, const void *buf, size_t size) {
    const auto *p = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < size; i++)
        crc = CRC32C_TABLE[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

bool ufs_keeps_ckhash(const fs *f, int32_t which) {
    if ((f->fs_flags & FS_METACKHASH) == 0)
        return false;
    if ((f->fs_sparecon32[FS_METACKHASH_IDX] & which) == 0)
        return false;
    // Only the UFS2 inode has room for a hash.
    if (which == CK_INODE && f->fs_magic != FS_UFS2_MAGIC)
        return false;
    return true;
}

uint32_t ufs_ckhash_compute(const void *image_bytes, size_t off, size_t len) {
    static const uint8_t zero[4] = {0, 0, 0, 0};
    const auto *image = static_cast<const uint8_t *>(image_bytes);
    uint32_t h = ffs_calc_crc32c(0xFFFFFFFFu, image, off);
    h = ffs_calc_crc32c(h, zero, 4);
    return ffs_calc_crc32c(h, image + off + 4, len - off - 4);
}

uint32_t ufs_ckhash_stored(const uufsd *disk, const void *image_bytes, size_t off) {
    uint32_t stored;
    memcpy(&stored, static_cast<const uint8_t *>(image_bytes) + off, 4);
    return disk->d_is_BE ? bswap32(stored) : stored;
}

// The hash in the filesystem's byte order (as it is stored).
static uint32_t ckhash_of(const uufsd *disk, const uint8_t *image, size_t off, size_t len) {
    const uint32_t h = ufs_ckhash_compute(image, off, len);
    return disk->d_is_BE ? bswap32(h) : h;
}

bool ufs_ckhash_matches(const uufsd *disk, const void *image_bytes, size_t off, size_t len) {
    const auto *image = static_cast<const uint8_t *>(image_bytes);
    uint32_t stored;
    memcpy(&stored, image + off, 4);
    return ckhash_of(disk, image, off, len) == stored;
}

// Zero the 32-bit hash word at `off`, hash `len` bytes and store the value in
// the filesystem's byte order.
static void ckhash_stamp(const uufsd *disk, uint8_t *image, size_t off, size_t len) {
    uint32_t zero = 0;
    memcpy(image + off, &zero, 4);
    uint32_t h = ffs_calc_crc32c(0xFFFFFFFFu, image, len);
    if (disk->d_is_BE)
        h = bswap32(h);
    memcpy(image + off, &h, 4);
}

void ufs_cg_ckhash_stamp(const uufsd *disk, void *cg_disk_image) {
    const fs *f = &disk->d_fs;
    if (!ufs_keeps_ckhash(f, CK_CYLGRP))
        return;
    // A group size that cannot hold the hash word or exceeds the block is a
    // damaged superblock; nothing sensible can be stamped then.
    if (f->fs_cgsize < CG_CKHASH_OFF + 4 || f->fs_cgsize > f->fs_bsize || f->fs_cgsize > MAXBSIZE)
        return;
    ckhash_stamp(disk, static_cast<uint8_t *>(cg_disk_image), CG_CKHASH_OFF, (size_t)f->fs_cgsize);
}

void ufs_inode_ckhash_stamp(const uufsd *disk, void *ufs2_dinode_disk_image) {
    if (!ufs_keeps_ckhash(&disk->d_fs, CK_INODE))
        return;
    auto *image = static_cast<uint8_t *>(ufs2_dinode_disk_image);
    uint16_t mode;
    memcpy(&mode, image, 2);
    if (disk->d_is_BE)
        mode = bswap16(mode);
    if (mode == 0)
        return;
    ckhash_stamp(disk, image, DI_CKHASH_OFF, sizeof(ufs2_dinode));
}

void ufs_sb_ckhash_stamp(const uufsd *disk, void *sb_disk_image) {
    const fs *f = &disk->d_fs;
    if (!ufs_keeps_ckhash(f, CK_SUPERBLOCK))
        return;
    constexpr int hash_off = (int)offsetof(fs, fs_sparecon32) + 4 * FS_CKHASH_IDX;
    if (f->fs_sbsize < hash_off + 4 || f->fs_sbsize > SBLOCKSIZE)
        return;
    ckhash_stamp(disk, static_cast<uint8_t *>(sb_disk_image), (size_t)hash_off, (size_t)f->fs_sbsize);
}

bool ufs_cg_ckhash_ok(const uufsd *disk, const void *cg_disk_image) {
    const fs *f = &disk->d_fs;
    if (!ufs_keeps_ckhash(f, CK_CYLGRP))
        return true;
    if (f->fs_cgsize < CG_CKHASH_OFF + 4 || f->fs_cgsize > f->fs_bsize || f->fs_cgsize > MAXBSIZE)
        return false;
    return ufs_ckhash_matches(disk, static_cast<const uint8_t *>(cg_disk_image), CG_CKHASH_OFF, (size_t)f->fs_cgsize);
}

bool ufs_inode_ckhash_ok(const uufsd *disk, const void *ufs2_dinode_disk_image) {
    if (!ufs_keeps_ckhash(&disk->d_fs, CK_INODE))
        return true;
    const auto *image = static_cast<const uint8_t *>(ufs2_dinode_disk_image);
    uint16_t mode;
    memcpy(&mode, image, 2);
    if (mode == 0)  // the same in either byte order
        return true;
    return ufs_ckhash_matches(disk, image, DI_CKHASH_OFF, sizeof(ufs2_dinode));
}
