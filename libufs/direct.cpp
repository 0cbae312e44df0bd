// Directory records at the edge between device and memory: whether a record
// may be followed, and the conversion of a block's record headers between
// the filesystem's byte order and host order.
#include "libufs.h"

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
