// The handle's window on its device: where a transfer of the handle's
// device blocks lands in the device's bytes. Every transfer and the
// superblock read-back get their offset here, and nowhere else.
#include "libufs.h"

#include <cstdint>

// Byte offset of a device block; -1 when it cannot be represented (a
// negative or absurd block number), 1 when the transfer of `size` bytes would
// reach past the end of the device (or of the partition the handle is
// limited to), in which case no transfer is made: a read there cannot
// succeed, and a write there would grow an image or reach past the
// partition into its neighbour. 0 otherwise, with *off set.
int ufs_disk_offset(const uufsd *disk, ufs2_daddr_t blockno, size_t size, off_t *off) {
    int64_t o, end, dev;
    if (blockno < 0 || disk->d_bsize <= 0 || __builtin_mul_overflow(blockno, disk->d_bsize, &o) ||
        __builtin_add_overflow(o, (int64_t)size, &end) || disk->d_offset > (uint64_t)INT64_MAX ||
        __builtin_add_overflow(o, (int64_t)disk->d_offset, &dev) ||
        __builtin_add_overflow(dev, (int64_t)size, &end))
        return -1;
    if (disk->d_devsize != 0 && (uint64_t)(end - (int64_t)disk->d_offset) > disk->d_devsize)
        return 1;
    *off = (off_t)dev;
    return 0;
}
