// Device block transfer: one positioned read or write per call, in device
// blocks of d_bsize bytes, through a 64-byte aligned bounce buffer when the
// caller's buffer is not aligned.
#include "libufs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

uint64_t libufs_read_count = 0;
ufs_io_tap *libufs_io_tap = nullptr;

// What the tap (if any) makes of a transfer of `size` bytes: the bytes to
// move (size, or fewer for a short transfer), 0 for a write that is lost,
// or -1 for a transfer that fails without reaching the device.
static ssize_t block_tap(uufsd *disk, int write, ufs2_daddr_t blockno, const void *data, size_t size) {
    if (libufs_io_tap == nullptr)
        return (ssize_t)size;
    ssize_t n = libufs_io_tap->before(libufs_io_tap->arg, disk, write, blockno, data, size);
    if (n == UFS_IO_PASS || n > (ssize_t)size)
        return (ssize_t)size;
    return n;
}

static bool block_aligned(const void *p) { return ((uintptr_t)p & 63) == 0; }

// The kernel may move fewer bytes than asked (block devices, network
// files, a signal): both transfers go on from where the last one stopped
// until all `size` bytes are moved, the device reports an error (-1) or,
// for a read, its end (the bytes moved so far). `first` bytes at most go in
// the first call (the tap's short transfer).
template <typename Xfer>
static ssize_t block_full(Xfer xfer, size_t size, size_t first) {
    size_t done = 0;
    size_t chunk = first;
    while (done < size) {
        ssize_t n = xfer(done, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += (size_t)n;
        chunk = size - done;
    }
    return (ssize_t)done;
}

// 64-byte aligned buffer of at least size bytes, or null.
static void *block_bounce(size_t size) {
    void *p = nullptr;
    size_t len = (size + 63) & ~(size_t)63;
    if (len == 0)
        len = 64;
    if (posix_memalign(&p, 64, len) != 0)
        return nullptr;
    return p;
}

// The transfer's device byte offset (ufs_disk_offset, window.cpp): 0, or
// BLOCK_BAD for an impossible request, or 1 for one past the end; no
// transfer is made past the end.
constexpr int BLOCK_BAD = -1;
static int block_offset(const uufsd *disk, ufs2_daddr_t blockno, size_t size, off_t *off) {
    return ufs_disk_offset(disk, blockno, size, off);
}

// The primary superblock's bytes as this handle wrote them, kept for the
// check that no other writer has been there (ufs_sb_readback).
static void block_seen(uufsd *disk, off_t off, const void *buf, size_t size) {
    if (!disk->d_sbseen_valid)
        return;
    const int64_t sb = disk->d_sblock * disk->d_bsize + (int64_t)disk->d_offset;
    const int64_t lo = std::max<int64_t>(sb, off), hi = std::min<int64_t>(sb + SBLOCKSIZE, off + (int64_t)size);
    if (lo < hi)
        memcpy(disk->d_sbseen + (lo - sb), (const char *)buf + (lo - off), (size_t)(hi - lo));
}

ssize_t bread(uufsd *disk, ufs2_daddr_t blockno, void *data, size_t size) {
    static const char op[] = "bread";
    libufs_trace(op);
    disk->d_error = nullptr;

    void *buf = data;
    if (!block_aligned(data)) {
        buf = block_bounce(size);
        if (buf == nullptr) {
            memset(data, 0, size);
            libufs_error(disk, op, "allocate bounce buffer");
            return -1;
        }
    }
    ssize_t n;
    off_t off;
    if (int where = block_offset(disk, blockno, size, &off); where != 0) {
        // Past the end: the end of the device, known before reading.
        errno = where == BLOCK_BAD ? EINVAL : 0;
        n = where == BLOCK_BAD ? -1 : 0;
    } else if (ssize_t want = block_tap(disk, 0, blockno, data, size); want < 0) {
        errno = EIO;
        n = -1;
    } else {
        libufs_read_count++;
        n = want == 0 ? 0  // the tap's end of the device
                      : block_full(
                            [&](size_t at, size_t len) {
                                return pread(disk->d_fd, (char *)buf + at, len, off + (off_t)at);
                            },
                            size, (size_t)want);
    }
    if (n == (ssize_t)size) {
        if (buf != data) {
            memcpy(data, buf, size);
            free(buf);
        }
        return (ssize_t)size;
    }
    const char *text;
    if (n == -1)
        text = "read error from block device";
    else if (n == 0)
        text = "end of file from block device";
    else
        text = "short read or read error from block device";
    memset(data, 0, size);
    if (buf != data)
        free(buf);
    libufs_error(disk, op, text);
    return -1;
}

ssize_t bwrite(uufsd *disk, ufs2_daddr_t blockno, const void *data, size_t size) {
    static const char op[] = "bwrite";
    libufs_trace(op);
    disk->d_error = nullptr;

    if (ufs_disk_write(disk) == -1) {
        libufs_error(disk, op, "failed to open disk for writing");
        return -1;
    }
    const void *buf = data;
    void *bounce = nullptr;
    if (!block_aligned(data)) {
        bounce = block_bounce(size);
        if (bounce == nullptr) {
            libufs_error(disk, op, "allocate bounce buffer");
            return -1;
        }
        memcpy(bounce, data, size);
        buf = bounce;
    }
    ssize_t n;
    off_t off;
    if (int where = block_offset(disk, blockno, size, &off); where != 0) {
        free(bounce);
        errno = where == BLOCK_BAD ? EINVAL : EIO;
        libufs_error(disk, op, where == BLOCK_BAD ? "write error to block device" : "write past the end of the device");
        return -1;
    }
    const ssize_t want = block_tap(disk, 1, blockno, data, size);
    if (want < 0) {
        errno = EIO;
        n = -1;
    } else if (want == UFS_IO_LOST) {
        n = (ssize_t)size;  // reported written, never reaches the device
    } else {
        n = block_full(
            [&](size_t at, size_t len) { return pwrite(disk->d_fd, (const char *)buf + at, len, off + (off_t)at); },
            size, (size_t)want);
    }
    const int err = errno;
    if (n == (ssize_t)size && want != UFS_IO_LOST)
        block_seen(disk, off, buf, size);
    free(bounce);
    if (n != (ssize_t)size) {
        // Said on the program's log as well: the caller sees only EIO.
        libufs_log_write_failure(disk, (int64_t)off, size, n == -1 ? err : 0);
        errno = err;
        libufs_error(disk, op, n == -1 ? "write error to block device" : "short write to block device");
        return -1;
    }
    return (ssize_t)size;
}

int blkread(uufsd *disk, ufs2_daddr_t blockno, void *data, size_t size) {
    return (int)bread(disk, blockno, data, size);
}

int blkwrite(uufsd *disk, ufs2_daddr_t blockno, const void *data, size_t size) {
    return (int)bwrite(disk, blockno, data, size);
}
