// The disk handle: filling it out from a descriptor (or by name) and
// closing it.
#include "libufs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Openings so far (d_opening).
static uint64_t type_openings = 0;

uint64_t ufs_fd_bytes(int fd);

// A nonzero disk->now overrides the clock, so every caller that passes this handle sees the same
// fixed time; a null handle or a zero there falls back to the system time.
time_t ufs_now(const uufsd *disk) {
    if (disk != nullptr && disk->now != 0)
        return disk->now;
    return time(nullptr);
}

static uint64_t type_device_size(int fd) { return ufs_fd_bytes(fd); }

// Zero means the size is unknown: a failed fstat, a failed ioctl and a character device all give
// it, as does an empty regular file. Code that bounds a transfer by this value treats zero as no
// bound.
uint64_t ufs_fd_bytes(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return (uint64_t)st.st_size;
    uint64_t bytes = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0)
        return bytes;
    return 0;
}

// Overwrites d_inoblock and d_cg_reported without freeing them, so a handle already in use has to
// go through ufs_disk_close first.
static void type_reset(uufsd *disk, int fd, const char *name) {
    disk->d_bsize = 1;
    disk->d_fd = fd;
    disk->d_inoblock = nullptr;
    disk->d_inomin = 0;
    disk->d_inomax = 0;
    disk->d_ufs = 0;
    disk->d_ccg = 0;
    disk->d_lcg = 0;
    disk->d_error = nullptr;
    // Ownership starts as borrowed, so ufs_disk_close leaves the descriptor open unless the opener
    // replaces this value afterwards.
    disk->d_mine = MINE_BORROWED;
    disk->d_is_BE = 0;
    disk->d_ffsv2ea = 0;
    disk->d_devsize = type_device_size(fd);
    disk->d_was_clean = 0;
    disk->d_marked_unclean = 0;
    disk->d_cg_reported = nullptr;
    disk->d_opening = ++type_openings;
    disk->d_name = name;
    disk->d_rw_errno = 0;
    disk->d_sbseen_valid = 0;
    disk->d_foreign = 0;
    disk->d_sbfail = SBFAIL_NONE;
    disk->d_offset = 0;
}

// The name is kept as a pointer, not copied, so the caller's string must outlive the handle's use
// of it.
int ufs_disk_fillout_blank_fd(uufsd *disk, int fd, const char *name) {
    libufs_trace("ufs_disk_fillout_blank");
    type_reset(disk, fd, name);
    return 0;
}

int ufs_disk_window(uufsd *disk, uint64_t off, uint64_t len) {
    const uint64_t dev = type_device_size(disk->d_fd);
    // The test of off against INT64_MAX comes before the subtraction, which would otherwise wrap
    // and let an oversized len through.
    if (off % 512 != 0 || off > (uint64_t)INT64_MAX || len > (uint64_t)INT64_MAX - off ||
        (dev != 0 && off >= dev)) {
        errno = EINVAL;
        libufs_error(disk, "ufs_disk_window", "the partition does not lie on the device");
        return -1;
    }
    // Bounded by the device as well as by the window: a partition that the
    // device holds only in part is a truncated one.
    uint64_t bytes = dev != 0 ? dev - off : 0;
    // With 1000 sectors on the device and off at sector 600, 400 remain: a len of 300 sectors
    // gives 300, a len of 500 stays at 400, and a len of 0 runs to the device's end. If the device
    // size is unknown, len alone is the bound.
    if (len != 0 && (bytes == 0 || len < bytes))
        bytes = len;
    disk->d_offset = off;
    disk->d_devsize = bytes;
    return 0;
}

// Needs d_fs filled in already. It only narrows a known bound, or supplies one where none was
// known: 1000 fragments of 4096 bytes cut a 5000000-byte window to 4096000.
void ufs_disk_window_fs(uufsd *disk) {
    if (disk->d_offset == 0 && disk->d_devsize == ufs_fd_bytes(disk->d_fd))
        return;  // the whole device: its end is the bound, as always
    uint64_t fs_bytes;
    // Non-positive values are turned away before the casts, which would make a negative size
    // enormous.
    if (disk->d_fs.fs_size <= 0 || disk->d_fs.fs_fsize <= 0 ||
        __builtin_mul_overflow((uint64_t)disk->d_fs.fs_size, (uint64_t)disk->d_fs.fs_fsize, &fs_bytes))
        return;
    if (disk->d_devsize == 0 || fs_bytes < disk->d_devsize)
        disk->d_devsize = fs_bytes;
}

// The result counts from the start of the window, not of the device; -1 means that the end cannot
// be found.
int64_t ufs_disk_end(const uufsd *disk) {
    if (disk->d_devsize != 0)
        return (int64_t)disk->d_devsize;
    const off_t end = disk->d_fd >= 0 ? lseek(disk->d_fd, 0, SEEK_END) : -1;
    if (end < 0)
        return -1;
    return (uint64_t)end > disk->d_offset ? end - (int64_t)disk->d_offset : 0;
}

int ufs_disk_fillout_blank_dev(uufsd *disk, const ufs_device *dev, const char *name) {
    (void)ufs_disk_fillout_blank_fd(disk, dev->fd, name);
    // An offset of 0 with a nonzero length is still a window and goes through the checks.
    if (dev->win_off == 0 && dev->win_len == 0)
        return 0;
    return ufs_disk_window(disk, dev->win_off, dev->win_len);
}

// Failure does not close dev->fd; the descriptor stays the caller's either way.
int ufs_disk_fillout_dev(uufsd *disk, const ufs_device *dev, const char *name) {
    if (ufs_disk_fillout_blank_dev(disk, dev, name) != 0)
        return -1;
    if (sbread(disk) == -1) {
        libufs_error(disk, "ufs_disk_fillout", "could not read superblock to fill out disk");
        return -1;
    }
    return 0;
}

int ufs_disk_fillout_fd(uufsd *disk, int fd, const char *name) {
    (void)ufs_disk_fillout_blank_fd(disk, fd, name);
    if (sbread(disk) == -1) {
        libufs_error(disk, "ufs_disk_fillout", "could not read superblock to fill out disk");
        return -1;
    }
    return 0;
}

// By name, for tools and tests that keep no descriptor of their own: the
// handle owns the one descriptor it opens, read-write where the device
// allows it (the handle still writes nothing until asked), read-only
// otherwise, remembering why.
int ufs_disk_fillout_blank(uufsd *disk, const char *name) {
    static const char op[] = "ufs_disk_fillout_blank";
    libufs_trace(op);
    disk->d_error = nullptr;
    std::string path;
    if (ufs_disk_resolve(name, &path) != 0) {
        libufs_error(disk, op, "could not find special device");
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, because the second open may overwrite errno.
    const int rw_errno = fd < 0 ? errno : 0;
    // With O_NOFOLLOW, ELOOP means the path ends in a symbolic link, which a read-only open would
    // refuse as well.
    if (fd < 0 && rw_errno != ELOOP)
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        libufs_error(disk, op, "could not open special device");
        return -1;
    }
    const char *keep = name;
    if (path != name) {
        char *copy = strdup(path.c_str());
        if (copy == nullptr) {
            close(fd);
            libufs_error(disk, op, "could not allocate memory for disk name");
            return -1;
        }
        keep = copy;
    }
    // Must precede the two assignments below, since it resets both fields. Leaving MINE_BORROWED
    // out of d_mine is what makes ufs_disk_close close this descriptor.
    type_reset(disk, fd, keep);
    disk->d_mine = keep != name ? MINE_NAME : 0;
    disk->d_rw_errno = rw_errno;
    return 0;
}

int ufs_disk_fillout(uufsd *disk, const char *name) {
    if (ufs_disk_fillout_blank(disk, name) == -1)
        return -1;
    // The descriptor is still open and owned by the handle if this fails, so ufs_disk_close is
    // needed then too.
    if (sbread(disk) == -1) {
        libufs_error(disk, "ufs_disk_fillout", "could not read superblock to fill out disk");
        return -1;
    }
    return 0;
}

// Each released field is reset, so a second call finds nothing left to close or free.
int ufs_disk_close(uufsd *disk) {
    libufs_trace("ufs_disk_close");
    disk->d_error = nullptr;
    if (disk->d_fd >= 0 && !(disk->d_mine & MINE_BORROWED))
        close(disk->d_fd);
    disk->d_fd = -1;
    free(disk->d_inoblock);
    disk->d_inoblock = nullptr;
    free(disk->d_cg_reported);
    disk->d_cg_reported = nullptr;
    disk->d_inomin = 0;
    disk->d_inomax = 0;
    if (disk->d_mine & MINE_NAME) {
        free(const_cast<char *>(disk->d_name));
        disk->d_name = nullptr;
    }
    // Cleared last, as both ownership tests above read it.
    disk->d_mine = 0;
    return 0;
}
