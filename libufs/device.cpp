// The one descriptor a program holds on its device for a whole run, the locks
// by which two programs meet whatever name reaches the same bytes (the image,
// a loop device over it, a partition of one), and the superblock read-back
// that lets a handle write only while no other program has.
#include "libufs.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstab.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <ctime>
#include <unistd.h>

namespace {

// One line of a sysfs attribute, without its line end; "" when it cannot be
// read.
std::string dev_sysfs_line(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return s;
    char buf[PATH_MAX + 2];
    if (fgets(buf, sizeof buf, f) != nullptr) {
        s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
    }
    fclose(f);
    return s;
}

bool dev_sysfs_u64(const std::string &path, uint64_t *v) {
    std::string s = dev_sysfs_line(path);
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *v = n;
    return true;
}

// The sysfs directory of the block device `rdev` (resolved, so that ".."
// of a partition is its whole disk), or "".
std::string dev_sysfs_dir(dev_t rdev) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
    char real[PATH_MAX];
    if (realpath(link, real) == nullptr)
        return "";
    return real;
}

// Where the bytes of a loop device (or of a partition of one) lie: the
// backing file's path and the byte range of it. false when `rdev` is no
// loop device or partition of one, or sysfs does not tell.
bool dev_loop_backing(dev_t rdev, std::string *file, uint64_t *off, uint64_t *len, bool *partition) {
    const std::string dir = dev_sysfs_dir(rdev);
    if (dir.empty())
        return false;
    std::string loop = dir;
    uint64_t part_start = 0, part_size = 0;
    *partition = false;
    if (access((dir + "/partition").c_str(), F_OK) == 0) {
        // start and size of a partition are in 512-byte sectors.
        if (!dev_sysfs_u64(dir + "/start", &part_start) || !dev_sysfs_u64(dir + "/size", &part_size))
            return false;
        loop = dir.substr(0, dir.rfind('/'));
        *partition = true;
    }
    std::string backing = dev_sysfs_line(loop + "/loop/backing_file");
    if (backing.empty())
        return false;
    uint64_t loop_off = 0, loop_size = 0;
    (void)dev_sysfs_u64(loop + "/loop/offset", &loop_off);
    (void)dev_sysfs_u64(loop + "/size", &loop_size);
    *file = backing;
    if (*partition) {
        *off = loop_off + part_start * 512;
        *len = part_size * 512;
    } else {
        *off = loop_off;
        *len = loop_size * 512;
    }
    return true;
}

// Takes (or, with `test`, only asks about) an open-file-description lock of
// `type` on [off, off+len) of `fd` (len 0: to the end and beyond). Returns 0,
// EBUSY when another holder's lock conflicts, or the errno of a lock that
// cannot be taken here at all.
int dev_range_lock(int fd, short type, uint64_t off, uint64_t len, bool test) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)off;
    fl.l_len = (off_t)len;
    fl.l_pid = 0;
    if (test) {
        if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
            return errno;
        return fl.l_type == F_UNLCK ? 0 : EBUSY;
    }
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
        return 0;
    return errno == EAGAIN || errno == EACCES ? EBUSY : errno;
}

}  // namespace

// The special device of the fstab entry mounted on `dir`, or "" (the
// getfsfile record is static, so the string is copied out at once).
static std::string dev_fstab_special(const char *dir) {
    std::string special;
    const struct fstab *fe = getfsfile(dir);
    if (fe != nullptr && fe->fs_spec != nullptr)
        special = fe->fs_spec;
    endfsent();
    return special;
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
        std::string special = dev_fstab_special(name);
        *path = special.empty() ? std::string(name) : special;
        return 0;
    }
    if (!S_ISCHR(st.st_mode)) {
        std::string special = dev_fstab_special(p);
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

int ufs_device_open(ufs_device *dev, const char *name, int mode) {
    memset(static_cast<void *>(dev), 0, sizeof *dev);
    dev->fd = -1;
    dev->hold_fd = -1;
    std::string path;
    if (ufs_disk_resolve(name, &path) != 0)
        return errno ? errno : ENOENT;
    // A descriptor this process already holds (/dev/fd/N) is its own file,
    // named by no directory anyone else can change: it is opened through its
    // link. A symbolic link that root owns (/dev/disk/by-uuid/..., /dev/mapper/...)
    // is resolved here, once. Any other name is opened with O_NOFOLLOW: a
    // symbolic link that someone else made (or swapped in) is refused with
    // ELOOP rather than followed by root.
    const bool own_fd = path.rfind("/proc/self/fd/", 0) == 0 || path.rfind("/dev/fd/", 0) == 0;
    struct stat lst;
    char real[PATH_MAX];
    if (!own_fd && lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && lst.st_uid == 0 &&
        realpath(path.c_str(), real) != nullptr)
        path = real;
    if (path.size() >= UFS_DEV_PATHLEN)
        return ENAMETOOLONG;
    const bool rw = (mode & UFS_DEV_RW) != 0;
    int flags = (rw ? O_RDWR : O_RDONLY) | (own_fd ? 0 : O_NOFOLLOW) | O_CLOEXEC;
    struct stat st;
    // A block device is claimed exclusively by a writer (and by a check that
    // asks for it): the kernel then refuses a second claim, and a partition
    // together with its whole disk.
    const bool blk = stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    if (blk && (rw || (mode & UFS_DEV_EXCL)))
        flags |= O_EXCL;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == EBUSY && !rw && (mode & UFS_DEV_EXCL)) {
        // A reader that only asked: held exclusively elsewhere, it reads
        // anyway and says so.
        dev->busy = true;
        fd = open(path.c_str(), flags & ~O_EXCL);
    }
    if (fd < 0)
        return errno;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return e;
    }
    if (rw && S_ISBLK(st.st_mode)) {
        int ro = 0;
        if (ioctl(fd, BLKROGET, &ro) == 0 && ro) {
            close(fd);
            return EROFS;
        }
    }
    dev->fd = fd;
    dev->rw = rw;
    dev->blk = S_ISBLK(st.st_mode);
    dev->rdev = st.st_rdev;
    memcpy(dev->path, path.c_str(), path.size() + 1);
    return 0;
}

void ufs_device_window(ufs_device *dev, uint64_t off, uint64_t len) {
    dev->win_off = off;
    dev->win_len = len;
}

int ufs_device_hold(ufs_device *dev, bool exclusive, std::string *what) {
    what->clear();
    const short type = exclusive ? F_WRLCK : F_RDLCK;
    // The device node or image itself: whole, or the window's bytes of it
    // for a run on one partition.
    const bool windowed = dev->win_off != 0 || dev->win_len != 0;
    const uint64_t woff = dev->win_off;
    // A window to the device's end is locked to the end and beyond (len 0).
    const uint64_t wlen = dev->win_len;
    int ret = dev_range_lock(dev->fd, dev->rw ? type : (short)F_RDLCK, woff, wlen, false);
    if (ret == 0 && exclusive && !dev->rw) {
        // A descriptor opened read-only can only hold a shared lock; an
        // exclusive holder that cannot write only asks whether any other is
        // there.
        ret = dev_range_lock(dev->fd, F_WRLCK, woff, wlen, true);
    }
    // The same, as flock(2) sees it, for the tools that wait on the image
    // with flock(1) until a mount has let go of it. flock(2) knows no
    // ranges: a run on one partition holds it shared, so that runs on two
    // partitions can go on together while a whole-image writer (and
    // flock -x) still meets them; the range lock above keeps two writers of
    // one partition apart.
    const int how = exclusive && dev->rw && !windowed ? LOCK_EX : LOCK_SH;
    if (ret == 0 && flock(dev->fd, how | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        ret = EBUSY;
    if (ret != 0) {
        *what = dev->path;
        return ret;
    }
    if (!dev->blk)
        return 0;
    std::string file;
    uint64_t off = 0, len = 0;
    bool partition = false;
    if (!dev_loop_backing(dev->rdev, &file, &off, &len, &partition))
        return 0;
    if (windowed) {
        // The window's bytes of the loop device's range (a range of unknown
        // length, or a window past its end, is locked to the end).
        const uint64_t avail = len == 0 ? UINT64_MAX : woff < len ? len - woff : 0;
        off += woff;
        len = avail == 0 ? 0 : wlen == 0 ? (len == 0 ? 0 : avail) : std::min(wlen, avail);
    }
    // The backing file's bytes under this loop device: the same lock on them
    // meets every other name that reaches them (the file itself, another
    // loop device over it at an overlapping offset). A writer that cannot
    // open the file for writing holds a shared lock, which still keeps out
    // every writer that holds the exclusive one.
    // The descriptor is only ever locked, never read or written; O_NONBLOCK
    // keeps an open of something that is no file from waiting.
    constexpr int LOCK_ONLY = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int bfd = open(file.c_str(), (exclusive ? O_RDWR : O_RDONLY) | LOCK_ONLY);
    bool shared_only = !exclusive;
    if (bfd < 0 && exclusive) {
        bfd = open(file.c_str(), O_RDONLY | LOCK_ONLY);
        shared_only = true;
    }
    if (bfd < 0) {
        *what = file;
        return errno;
    }
    // The name in sysfs is only what the file was called when it was
    // attached: the file opened by it must be the one the loop device holds.
    // (A partition's whole disk is not open here to ask; its name stands.)
    struct stat st;
    struct loop_info64 li {};
    if (fstat(bfd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        ret = ESTALE;  // a loop device is backed by a file or a block device only
    } else if (!partition && ioctl(dev->fd, LOOP_GET_STATUS64, &li) == 0 &&
               (li.lo_inode != st.st_ino || li.lo_device != (uint64_t)st.st_dev)) {
        ret = ESTALE;
    } else {
        ret = dev_range_lock(bfd, shared_only ? F_RDLCK : type, off, len, false);
        if (ret == 0 && exclusive && shared_only)
            ret = dev_range_lock(bfd, F_WRLCK, off, len, true);
    }
    if (ret != 0) {
        close(bfd);
        *what = file;
        return ret;
    }
    dev->hold_fd = bfd;
    dev->hold_off = off;
    dev->hold_len = len;
    return 0;
}

bool ufs_device_writer_present(const ufs_device *dev) {
    if (dev->busy)
        return true;
    if (dev_range_lock(dev->fd, F_RDLCK, 0, 0, true) == EBUSY)
        return true;
    return dev->hold_fd >= 0 && dev_range_lock(dev->hold_fd, F_RDLCK, dev->hold_off, dev->hold_len, true) == EBUSY;
}

void ufs_device_close(ufs_device *dev) {
    if (dev->hold_fd >= 0)
        close(dev->hold_fd);
    if (dev->fd >= 0)
        close(dev->fd);
    dev->hold_fd = -1;
    dev->fd = -1;
}

int ufs_sb_readback(uufsd *disk) {
    if (!disk->d_sbseen_valid || disk->d_fd < 0)
        return 0;
    off_t off;
    if (ufs_disk_offset(disk, disk->d_sblock, SBLOCKSIZE, &off) != 0) {
        errno = EIO;
        return -1;
    }
    void *buf = nullptr;
    // O_DIRECT wants the buffer, offset and length aligned to the device's
    // logical block; 4096 covers every device (the superblock lies at a
    // multiple of 8192, and is 8192 bytes).
    if (posix_memalign(&buf, 4096, SBLOCKSIZE) != 0) {
        errno = ENOMEM;
        return -1;
    }
    // Two device nodes over the same bytes (a loop device and its file, two
    // loop devices) do not share a cache: the read goes past it. The one
    // descriptor is switched to O_DIRECT for this read and back; where the
    // filesystem of an image file has no O_DIRECT, its page cache is the
    // file's own, which every opener of the file shares.
    const int fl = fcntl(disk->d_fd, F_GETFL);
    const bool direct = fl >= 0 && fcntl(disk->d_fd, F_SETFL, fl | O_DIRECT) == 0;
    ssize_t n = pread(disk->d_fd, buf, SBLOCKSIZE, off);
    int e = errno;
    if (n != SBLOCKSIZE && direct && (e == EINVAL || n >= 0)) {
        (void)fcntl(disk->d_fd, F_SETFL, fl);
        n = pread(disk->d_fd, buf, SBLOCKSIZE, off);
        e = errno;
    } else if (direct) {
        (void)fcntl(disk->d_fd, F_SETFL, fl);
    }
    if (n != SBLOCKSIZE) {
        free(buf);
        errno = n < 0 ? e : EIO;
        return -1;
    }
    const bool same = memcmp(buf, disk->d_sbseen, SBLOCKSIZE) == 0;
    free(buf);
    return same ? 0 : 1;
}

// The gate of the first write through a handle (bwrite calls it before
// each write): the descriptor must be open for writing, and the superblock
// on the device must still be the one this handle read.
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

// A UFS1 superblock lives at byte 8192 only; fs_magic is at 1372 of it.
bool ufs_is_ufs1_be(int fd, uint64_t off) {
    int32_t magic = 0;
    return off <= (uint64_t)INT64_MAX - 16384 &&
           pread(fd, &magic, sizeof magic, (off_t)(off + 8192 + 1372)) == (ssize_t)sizeof magic &&
           magic == (int32_t)bswap32((uint32_t)FS_UFS1_MAGIC);
}

std::string ufs_truncated_text(uint64_t dev_bytes, uint64_t fs_bytes) {
    char buf[160];
    snprintf(buf, sizeof buf, "the file holds %" PRIu64 " bytes but the filesystem needs %" PRIu64 " (truncated copy?)",
             dev_bytes, fs_bytes);
    return buf;
}
