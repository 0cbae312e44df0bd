// Indirect blocks at the edge between device and memory: in memory an
// indirect block is fs_nindir host-order 64-bit entries whatever the format;
// on the device UFS1 keeps 32-bit entries, and either keeps its byte order.
#include "libufs.h"

#include <cstring>

void addrblockswapen(char *buf, int size) {
    for (int off = 0; off + 8 <= size; off += 8) {
        uint64_t v;
        std::memcpy(&v, buf + off, 8);
        v = bswap64(v);
        std::memcpy(buf + off, &v, 8);
    }
}

int64_t ufs_indir_get(const uufsd *disk, const void *raw, int i) {
    const auto *p = static_cast<const uint8_t *>(raw);
    if (disk->d_ufs == 1) {
        uint32_t v;
        std::memcpy(&v, p + 4 * (size_t)i, 4);
        return (int32_t)(disk->d_is_BE ? bswap32(v) : v);
    }
    uint64_t v;
    std::memcpy(&v, p + 8 * (size_t)i, 8);
    return (int64_t)(disk->d_is_BE ? bswap64(v) : v);
}

void ufs_indir_put(const uufsd *disk, void *raw, int i, int64_t v) {
    auto *p = static_cast<uint8_t *>(raw);
    if (disk->d_ufs == 1) {
        uint32_t w = (uint32_t)(int32_t)v;
        if (disk->d_is_BE)
            w = bswap32(w);
        std::memcpy(p + 4 * (size_t)i, &w, 4);
        return;
    }
    uint64_t w = (uint64_t)v;
    if (disk->d_is_BE)
        w = bswap64(w);
    std::memcpy(p + 8 * (size_t)i, &w, 8);
}

void ufs_indir_decode(const uufsd *disk, ufs2_daddr_t *entries) {
    // Entry i of the device form lies at or before slot i of the memory
    // form: converting from the last entry down reads each before it can be
    // overwritten (UFS1's 4-byte entries widen into 8-byte slots).
    for (int i = disk->d_fs.fs_nindir - 1; i >= 0; i--)
        entries[i] = ufs_indir_get(disk, entries, i);
}

void ufs_indir_encode(const uufsd *disk, const ufs2_daddr_t *entries, char *raw) {
    for (int i = 0; i < disk->d_fs.fs_nindir; i++)
        ufs_indir_put(disk, raw, i, entries[i]);
}
