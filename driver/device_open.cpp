// The mount's device: its one descriptor opened (read-only, or for
// writing when the mount writes), the locks that keep a second writer out,
// and both given up again at unmount.
#include <cerrno>
#include <cstdio>
#include <cstring>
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
