// The mount's device: its one descriptor opened (read-only, or for
// writing when the mount writes), the locks that keep a second writer out,
// and both given up again at unmount.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "tarvik.h"

namespace {

// Why the last device_open failed, for start-up's failure line.
std::string device_cause_text;

// Why a device cannot be opened for writing, in words a user can act on.
std::string device_rw_why(int e) {
    switch (e) {
    case EROFS:
        return "the file or device is read-only";
    case EPERM:
        return "the file is immutable or append-only (lsattr shows it)";
    case EACCES:
        return "permission denied";
    case ELOOP:
        return "it is a symbolic link that root does not own (name the file it points to)";
    default:
        return std::strerror(e);
    }
}

}  // namespace

const char *device_cause() { return device_cause_text.c_str(); }

int device_open(ufs_data *opts) {
    if (opts->dev_open)
        return 0;
    device_cause_text.clear();
    const int e = ufs_device_open(&opts->dev, opts->device, opts->readonly ? 0 : UFS_DEV_RW);
    if (e == 0) {
        opts->dev_open = 1;
        return 0;
    }
    if (e == EBUSY) {
        std::fprintf(stderr, "tarvik: %s is already in use: it is mounted, or opened exclusively elsewhere\n",
                     opts->device);
        return STARTUP_BUSY;
    }
    if (!opts->readonly) {
        // A device that cannot be written is refused here, before anything
        // is mounted.
        std::fprintf(stderr, "Unable to open disk for Read-Write: %s: %s\n", opts->device, device_rw_why(e).c_str());
        device_cause_text = std::strerror(e);
        return STARTUP_ROFS;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", opts->device, e == ELOOP ? device_rw_why(e).c_str() : std::strerror(e));
    device_cause_text = std::strerror(e);
    return STARTUP_NXIO;
}

int device_select(ufs_data *opts) {
    if (!opts->dev_open)
        return 0;
    const int fd = opts->dev.fd;
    const uint64_t bytes = ufs_fd_bytes(fd);
    if (opts->offset_set) {
        if (bytes != 0 && opts->offset >= bytes) {
            std::fprintf(stderr, "tarvik: %s: offset=%llu lies past the end of the device (%llu bytes)\n",
                         opts->device, (unsigned long long)opts->offset, (unsigned long long)bytes);
            device_cause_text = "the offset lies past the end of the device";
            return STARTUP_NXIO;
        }
        ufs_device_window(&opts->dev, opts->offset, 0);
        std::snprintf(opts->part_chosen, sizeof opts->part_chosen, "offset=%llu", (unsigned long long)opts->offset);
        return 0;
    }
    ufs_part_choice c;
    std::string why;
    int e;
    try {
        e = ufs_part_select(fd, bytes, opts->device, opts->part[0] ? opts->part : nullptr, &c, &why);
    } catch (const std::bad_alloc &) {
        e = ENOMEM;
    }
    if (e == ENOMEM) {
        device_cause_text = std::strerror(ENOMEM);
        return STARTUP_NOMEM;
    }
    if (e != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "tarvik: %s\n", why.c_str());
        device_cause_text = e == EEXIST   ? "several UFS partitions: choose one with -o part="
                            : e == EINVAL ? "the partition cannot be mounted"
                            : opts->part[0] ? "no such partition"
                                            : "no UFS filesystem or partition found";
        return STARTUP_NXIO;
    }
    if (!c.chosen)
        return 0;
    ufs_device_window(&opts->dev, c.off, c.len);
    std::snprintf(opts->part_chosen, sizeof opts->part_chosen, "%s", c.name.c_str());
    if (!c.notice.empty())
        std::fprintf(stderr, "tarvik: %s\n", c.notice.c_str());
    return 0;
}

int device_list(ufs_data *opts) {
    if (int st = device_open(opts); st != 0)
        return st;
    std::string text;
    try {
        text = ufs_ptable_listing(opts->dev.fd, ufs_fd_bytes(opts->dev.fd), opts->device);
    } catch (const std::bad_alloc &) {
        device_unlock(opts);
        device_cause_text = std::strerror(ENOMEM);
        return STARTUP_NOMEM;
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    device_unlock(opts);
    return 0;
}

int device_lock(ufs_data *opts) {
    if (!opts->dev_open)
        return 0;
    std::string what;
    const int e = ufs_device_hold(&opts->dev, !opts->readonly, &what);
    if (e == EBUSY) {
        if (what == opts->dev.path)
            std::fprintf(stderr, "tarvik: %s is already in use by another mount%s\n", opts->device,
                         opts->readonly ? " that writes it" : "");
        else
            std::fprintf(stderr, "tarvik: %s is already in use: the bytes it reaches in %s are held by another %s\n",
                         opts->device, what.c_str(), opts->readonly ? "mount that writes them" : "mount or check");
        return STARTUP_BUSY;
    }
    if (e != 0) {
        // A filesystem that keeps no locks (some network filesystems), or a
        // loop device whose backing file cannot be reached by its name,
        // cannot tell; the mount goes ahead with a warning.
        std::fprintf(stderr, "tarvik: warning: %s cannot be locked (%s); nothing keeps a second mount out\n",
                     what.c_str(), e == ESTALE ? "the loop device holds another file by that name" : std::strerror(e));
    }
    return 0;
}

void device_unlock(ufs_data *opts) {
    if (!opts->dev_open)
        return;
    ufs_device_close(&opts->dev);
    opts->dev_open = 0;
}
