// The disk handle: opening a device or image by name, switching it to
// read-write at the first write, closing it, and the layer's trace and error
// lines on standard error.
#include "libufs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstab.h>
#include <string>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

// Whether the trace lines can be seen: not when standard error is
// /dev/null (a daemon's), where formatting and writing a line per block
// transfer would cost the daemon time for nothing. Probed at the first line
// and again after libufs_trace_probe (the daemon redirects standard error
// after the filesystem is opened). -1: not probed yet.
static int type_trace_visible = -1;

void libufs_trace_probe() { type_trace_visible = -1; }

static bool type_trace_on() {
    if (type_trace_visible < 0) {
        struct stat err, null;
        const bool to_null = fstat(STDERR_FILENO, &err) == 0 && stat("/dev/null", &null) == 0 &&
                             err.st_dev == null.st_dev && err.st_ino == null.st_ino;
        type_trace_visible = to_null ? 0 : 1;
    }
    return type_trace_visible != 0;
}

// Openings so far (d_opening).
static uint64_t type_openings = 0;

// The trace line opens a main operation: it names no errno (nothing has
// failed yet) and clears errno, so that an error line later in the same
// operation names an errno only when one of its own calls failed.
void libufs_trace(const char *op) {
    if (type_trace_on())
        fprintf(stderr, "libufs in %s\n", op);
    errno = 0;
}

// Keeps errno as it found it: callers report it afterwards.
void libufs_error(uufsd *disk, const char *op, const char *text) {
    int saved = errno;
    if (disk != nullptr)
        disk->d_error = text;
    if (saved != 0)
        fprintf(stderr, "libufs in %s: %s: %s\n", op, text, strerror(saved));
    else
        fprintf(stderr, "libufs in %s: %s\n", op, text);
    errno = saved;
}

time_t ufs_now(const uufsd *disk) {
    if (disk != nullptr && disk->now != 0)
        return disk->now;
    return time(nullptr);
}

// The special device of the fstab entry mounted on `dir`, or "" (the
// getfsfile record is static, so the string is copied out at once).
static std::string type_fstab_special(const char *dir) {
    std::string special;
    const struct fstab *fe = getfsfile(dir);
    if (fe != nullptr && fe->fs_spec != nullptr)
        special = fe->fs_spec;
    endfsent();
    return special;
}

// Bytes an open device or image holds, 0 when it cannot tell.
static uint64_t type_device_size(int fd) {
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

int ufs_disk_fillout_blank(uufsd *disk, const char *name) {
    static const char op[] = "ufs_disk_fillout_blank";
    libufs_trace(op);
    disk->d_error = nullptr;

    // `path` holds a name other than the caller's once one was chosen.
    std::string path;
    bool own = false;
    const char *p = name;
    struct stat st;
    for (;;) {
        if (stat(p, &st) == 0)
            break;
        if (p[0] != '/') {
            char buf[4096];
            snprintf(buf, sizeof buf, "%s%s", "/dev/", p);
            path = buf;
            own = true;
            p = path.c_str();
            continue;
        }
        std::string special = type_fstab_special(name);
        if (!special.empty()) {
            path = special;
            own = true;
            p = path.c_str();
        } else {
            own = false;
            p = name;
        }
        goto open_it;
    }
    if (!S_ISCHR(st.st_mode)) {
        std::string special = type_fstab_special(p);
        if (!special.empty()) {
            path = special;
            own = true;
            p = path.c_str();
        } else if (S_ISDIR(st.st_mode)) {
            struct statfs sfs;
            if (statfs(p, &sfs) != 0) {
                libufs_error(disk, op, "could not find special device");
                return -1;
            }
        }
    }

open_it:
    int fd = open(p, O_RDONLY);
    if (fd < 0) {
        libufs_error(disk, op, "could not open special device");
        return -1;
    }
    disk->d_bsize = 1;
    disk->d_fd = fd;
    disk->d_inoblock = nullptr;
    disk->d_inomin = 0;
    disk->d_inomax = 0;
    disk->d_ufs = 0;
    disk->d_ccg = 0;
    disk->d_lcg = 0;
    disk->d_error = nullptr;
    disk->d_mine = 0;
    disk->d_is_BE = 0;
    disk->d_devsize = type_device_size(fd);
    disk->d_was_clean = 0;
    disk->d_marked_unclean = 0;
    disk->d_cg_reported = nullptr;
    disk->d_opening = ++type_openings;
    if (own && strcmp(p, name) != 0) {
        char *copy = strdup(p);
        if (copy == nullptr) {
            close(fd);
            disk->d_fd = -1;
            libufs_error(disk, op, "could not allocate memory for disk name");
            return -1;
        }
        disk->d_name = copy;
        disk->d_mine |= MINE_NAME;
    } else {
        disk->d_name = name;
    }
    return 0;
}

int ufs_disk_fillout(uufsd *disk, const char *name) {
    if (ufs_disk_fillout_blank(disk, name) == -1)
        return -1;
    if (sbread(disk) == -1) {
        libufs_error(disk, "ufs_disk_fillout", "could not read superblock to fill out disk");
        return -1;
    }
    return 0;
}

int ufs_disk_close(uufsd *disk) {
    libufs_trace("ufs_disk_close");
    disk->d_error = nullptr;
    if (disk->d_fd >= 0)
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
    disk->d_mine = 0;
    return 0;
}

int ufs_disk_write(uufsd *disk) {
    static const char op[] = "ufs_disk_write";
    libufs_trace(op);
    disk->d_error = nullptr;
    if (disk->d_mine & MINE_WRITE)
        return 0;
    if (disk->d_fd >= 0)
        close(disk->d_fd);
    // Until the reopen succeeds the handle has no descriptor at all, so a
    // failure here makes every later read fail too instead of reading
    // through a descriptor that can no longer be trusted.
    disk->d_fd = -1;
    int fd = disk->d_name != nullptr ? open(disk->d_name, O_RDWR) : -1;
    if (fd < 0) {
        if (disk->d_name == nullptr)
            errno = EBADF;
        libufs_error(disk, op, "failed to open disk for writing");
        return -1;
    }
    disk->d_fd = fd;
    disk->d_mine |= MINE_WRITE;
    return 0;
}
