// Whole blocks in a group's free-fragment map: the fragments of block h
// tested, cleared and set together. Nothing here reads or writes a device.
#include "libufs.h"

namespace {

// Byte of the map holding block h, and the bits of that byte that are the
// block's fragments. False when fs_frag is not a valid block layout.
bool bitmap_locate(const fs *f, int32_t h, int32_t *byte, unsigned *mask) {
    switch (f->fs_frag) {
    case 8:
        *byte = h;
        *mask = 0xff;
        return true;
    case 4:
        *byte = h >> 1;
        *mask = 0x0fu << ((h & 0x1) << 2);
        return true;
    case 2:
        *byte = h >> 2;
        *mask = 0x03u << ((h & 0x3) << 1);
        return true;
    case 1:
        *byte = h >> 3;
        *mask = 0x01u << (h & 0x7);
        return true;
    default:
        return false;
    }
}

}  // namespace

int ffs_isblock(const fs *f, const uint8_t *cp, int32_t h) {
    int32_t byte;
    unsigned mask;
    if (!bitmap_locate(f, h, &byte, &mask))
        return 0;
    return (cp[byte] & mask) == mask;
}

int ffs_isfreeblock(const fs *f, const uint8_t *cp, int32_t h) {
    int32_t byte;
    unsigned mask;
    if (!bitmap_locate(f, h, &byte, &mask))
        return 0;
    return (cp[byte] & mask) == 0;
}

void ffs_clrblock(const fs *f, uint8_t *cp, int32_t h) {
    int32_t byte;
    unsigned mask;
    if (bitmap_locate(f, h, &byte, &mask))
        cp[byte] &= (uint8_t)~mask;
}

void ffs_setblock(const fs *f, uint8_t *cp, int32_t h) {
    int32_t byte;
    unsigned mask;
    if (bitmap_locate(f, h, &byte, &mask))
        cp[byte] |= (uint8_t)mask;
}
