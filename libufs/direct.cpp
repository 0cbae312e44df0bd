// Directory records at the edge between device and memory: whether a record
// may be followed, and the conversion of a block's record headers between
// the filesystem's byte order and host order.
#include "libufs.h"

#include <cstddef>
#include <cstring>

namespace {
// The 16-bit word at `off` of a record in the filesystem's byte order.
uint16_t direct_get16(const uufsd *disk, const void *rec, int off) {
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(rec) + off, 2);
    return disk->d_is_BE ? bswap16(v) : v;
}

void direct_set16(const uufsd *disk, void *rec, int off, uint16_t v) {
    if (disk->d_is_BE)
        v = bswap16(v);
    std::memcpy(static_cast<uint8_t *>(rec) + off, &v, 2);
}

// The old directory format has no d_type: d_namlen is 16 bits at byte 6.
constexpr int DIRECT_OLD_NAMLEN_OFF = 6;
}  // namespace

bool ufs_dir_record_ok(int64_t off, int64_t n, uint32_t reclen, uint8_t namlen) {
    if (off < 0 || off + 8 > n)
        return false;
    if (reclen < 8 || reclen % 4 != 0)
        return false;
    if (off % DIRBLKSIZ + reclen > DIRBLKSIZ || off + reclen > n)
        return false;
    return (uint32_t)namlen + 8 <= reclen;
}

void ufs_dir_swap_header(direct *d) {
    swap_in_place(d->d_ino);
    swap_in_place(d->d_reclen);
}

// Only the two wide fields of a record have a byte order. The records are
// followed through their lengths; the first one that is damaged (and
// everything after it) is left as it is, and its offset returned, so that
// the conversion back stops at the same place.
int64_t dirblockswapen(char *buf, int64_t n, bool to_host) {
    int64_t off = 0;
    while (off + 8 <= n) {
        direct *d = reinterpret_cast<direct *>(buf + off);
        const uint16_t reclen = to_host ? bswap16(d->d_reclen) : d->d_reclen;
        if (!ufs_dir_record_ok(off, n, reclen, d->d_namlen))
            return off;
        ufs_dir_swap_header(d);
        off += reclen;
    }
    return off;
}

uint32_t ufs_dir_get_ino(const uufsd *disk, const void *rec) {
    uint32_t v;
    std::memcpy(&v, rec, 4);
    return disk->d_is_BE ? bswap32(v) : v;
}

void ufs_dir_set_ino(const uufsd *disk, void *rec, uint32_t ino) {
    if (disk->d_is_BE)
        ino = bswap32(ino);
    std::memcpy(rec, &ino, 4);
}

uint16_t ufs_dir_get_reclen(const uufsd *disk, const void *rec) {
    return direct_get16(disk, rec, offsetof(direct, d_reclen));
}

void ufs_dir_set_reclen(const uufsd *disk, void *rec, uint16_t reclen) {
    direct_set16(disk, rec, offsetof(direct, d_reclen), reclen);
}

uint16_t ufs_dir_get_old_namlen(const uufsd *disk, const void *rec) {
    return direct_get16(disk, rec, DIRECT_OLD_NAMLEN_OFF);
}

void ufs_dir_set_old_namlen(const uufsd *disk, void *rec, uint16_t namlen) {
    direct_set16(disk, rec, DIRECT_OLD_NAMLEN_OFF, namlen);
}
