// The disk handle: filling it out from a descriptor (or by name), letting it
// write at the first write, closing it, and the layer's trace and error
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

int ufs_disk_resolve(const char *name, std::string *path) {
    const char *p = name;
    std::string chosen;
    struct stat st;
    for (;;) {
        if (stat(p, &st) == 0)
            break;
        if (p[0] != '/') {
            char buf[4096];
            snprintf(buf, sizeof buf, "%s%s", "/dev/", p);
            chosen = buf;
            p = chosen.c_str();
            continue;
        }
        std::string special = type_fstab_special(name);
        *path = special.empty() ? std::string(name) : special;
        return 0;
    }
    if (!S_ISCHR(st.st_mode)) {
        std::string special = type_fstab_special(p);
        if (!special.empty()) {
            *path = special;
            return 0;
        }
        if (S_ISDIR(st.st_mode)) {
            struct statfs sfs;
            if (statfs(p, &sfs) != 0)
                return -1;
        }
    }
    *path = p;
    return 0;
}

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
    disk->d_mine = MINE_BORROWED;
    disk->d_is_BE = 0;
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
}

int ufs_disk_fillout_blank_fd(uufsd *disk, int fd, const char *name) {
    libufs_trace("ufs_disk_fillout_blank");
    type_reset(disk, fd, name);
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
    const int rw_errno = fd < 0 ? errno : 0;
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
    type_reset(disk, fd, keep);
    disk->d_mine = keep != name ? MINE_NAME : 0;
    disk->d_rw_errno = rw_errno;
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
    disk->d_mine = 0;
    return 0;
}

int ufs_disk_write(uufsd *disk) {
    static const char op[] = "ufs_disk_write";
    libufs_trace(op);
    disk->d_error = nullptr;
    if (disk->d_mine & MINE_WRITE)
        return 0;
    if (disk->d_foreign) {
        errno = EROFS;
        libufs_error(disk, op, "another program has written the filesystem: no more writes");
        return -1;
    }
    // The descriptor is never reopened by name: what the name points at now
    // need not be what was opened, probed and locked. A handle whose
    // descriptor is read-only stays read-only.
    const int fl = disk->d_fd >= 0 ? fcntl(disk->d_fd, F_GETFL) : -1;
    if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY) {
        errno = fl < 0 ? EBADF : disk->d_rw_errno != 0 ? disk->d_rw_errno : EBADF;
        libufs_error(disk, op, "failed to open disk for writing");
        return -1;
    }
    // The disk itself says whether it is in use: a primary superblock that
    // is not what this handle read means that another program (by another
    // name of the same bytes, say) has written the filesystem since. Then
    // nothing is written through this handle at all.
    if (int r = ufs_sb_readback(disk); r != 0) {
        if (r > 0) {
            disk->d_foreign = 1;
            libufs_log("%s: the superblock on the device is not the one this program read: another program has "
                       "written the filesystem since; every write is refused",
                       disk->d_name ? disk->d_name : "the device");
            errno = EROFS;
        }
        libufs_error(disk, op, r > 0 ? "another program has written the filesystem: no more writes"
                                     : "cannot read the superblock back");
        return -1;
    }
    disk->d_mine |= MINE_WRITE;
    return 0;
}
