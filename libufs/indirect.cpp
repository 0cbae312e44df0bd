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

void ufs_indir_decode(const uufsd *disk, ufs2_daddr_t *entries) {
    const int n = disk->d_fs.fs_nindir;
    char *raw = reinterpret_cast<char *>(entries);
    if (disk->d_ufs == 1) {
        // fs_nindir 4-byte entries at the front of a buffer of fs_nindir
        // 8-byte slots: widen from the last one down, so that no entry is
        // overwritten before it is read.
        for (int i = n - 1; i >= 0; i--) {
            uint32_t v;
            std::memcpy(&v, raw + 4 * (size_t)i, 4);
            if (disk->d_is_BE)
                v = bswap32(v);
            entries[i] = (ufs2_daddr_t)(int32_t)v;
        }
        return;
    }
    if (disk->d_is_BE)
        addrblockswapen(raw, n * 8);
}

void ufs_indir_encode(const uufsd *disk, const ufs2_daddr_t *entries, char *raw) {
    const int n = disk->d_fs.fs_nindir;
    if (disk->d_ufs == 1) {
        for (int i = 0; i < n; i++) {
            uint32_t v = (uint32_t)(int32_t)entries[i];
            if (disk->d_is_BE)
                v = bswap32(v);
            std::memcpy(raw + 4 * (size_t)i, &v, 4);
        }
        return;
    }
    std::memcpy(raw, entries, (size_t)n * 8);
    if (disk->d_is_BE)
        addrblockswapen(raw, n * 8);
}
