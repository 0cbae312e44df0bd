// The buffer layer: the one way the driver moves blocks between memory and
// the device. Every transfer names what it holds, is counted per kind, and
// comes back as 0 or a negative errno; a read-only mount is refused here
// before anything reaches the device.
#include "tarvik.h"

#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

buf_stats ufs_buf_stats;

const char *buf_kind_name(BufKind kind) {
    switch (kind) {
    case BufKind::SUPER: return "superblock";
    case BufKind::SUMMARY: return "summary";
    case BufKind::GROUP: return "group";
    case BufKind::INODE: return "inode";
    case BufKind::INDIRECT: return "indirect";
    case BufKind::DIRECTORY: return "directory";
    case BufKind::DATA: return "data";
    }
    return "?";
}

int buf_read(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, void *data, size_t size) {
    const int k = (int)kind;
    ufs_buf_stats.reads[k]++;
    ufs_buf_stats.read_bytes[k] += size;
    if (bread(ufs, fsbtodb(&ufs->d_fs, frag), data, size) != (ssize_t)size) {
        debug_printf("%s block at fragment %" PRId64 ": read of %zu bytes failed", buf_kind_name(kind),
                     (int64_t)frag, size);
        return -EIO;
    }
    return 0;
}

namespace {

// The superblock copies in every group, and the primary one.
uint64_t buf_super_copies(const uufsd_t *ufs, int all) { return 1 + (all ? (uint64_t)ufs->d_fs.fs_ncg : 0); }

int buf_super_out(uufsd_t *ufs, int all) {
    const uint64_t copies = buf_super_copies(ufs, all);
    ufs_buf_stats.writes[(int)BufKind::SUPER] += copies;
    ufs_buf_stats.written_bytes[(int)BufKind::SUPER] += copies * SBLOCKSIZE;
    if (sbwrite(ufs, all) != 0) {
        debug_printf("superblock not written: %s", ufs->d_error ? ufs->d_error : "write failed");
        return -EIO;
    }
    return 0;
}

// Before the first write of a mount reaches the device, the primary
// superblock says the filesystem is in use (fs_clean 0) and since when
// (fs_mtime, fs_time), and is on stable storage: a crash from then on leaves
// a filesystem that every BSD checks before trusting it, and a soft-updates
// journal older than fs_mtime is known to be stale.
int buf_mark_in_use(uufsd_t *ufs) {
    if (ufs->d_marked_unclean)
        return 0;
    fs *f = &ufs->d_fs;
    const int8_t clean = f->fs_clean;
    const int64_t time = f->fs_time, mtime = ufs_sb_mtime(ufs);
    const time_t now = ufs_now(ufs);
    f->fs_clean = 0;
    f->fs_time = now;
    ufs_sb_set_mtime(ufs, now);
    int ret = buf_super_out(ufs, 0);
    if (ret == 0 && fdatasync(ufs->d_fd) != 0) {
        debug_printf("device sync failed: %s", std::strerror(errno));
        ret = -EIO;
    }
    if (ret != 0) {
        // Nothing else is written until the mark is on the device.
        f->fs_clean = clean;
        f->fs_time = time;
        ufs_sb_set_mtime(ufs, mtime);
        return ret;
    }
    ufs->d_marked_unclean = 1;
    return 0;
}

}  // namespace

int buf_write(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, const void *data, size_t size) {
    if (ufs->d_fs.fs_ronly) {
        debug_printf("%s block at fragment %" PRId64 " not written: read-only mount", buf_kind_name(kind),
                     (int64_t)frag);
        return -EROFS;
    }
    if (int ret = buf_mark_in_use(ufs))
        return ret;
    const int k = (int)kind;
    ufs_buf_stats.writes[k]++;
    ufs_buf_stats.written_bytes[k] += size;
    if (bwrite(ufs, fsbtodb(&ufs->d_fs, frag), data, size) != (ssize_t)size) {
        debug_printf("%s block at fragment %" PRId64 ": write of %zu bytes failed", buf_kind_name(kind),
                     (int64_t)frag, size);
        return -EIO;
    }
    return 0;
}

int buf_getino(uufsd_t *ufs, ino_t ino, void **dinop) {
    const uint64_t before = libufs_read_count;
    const int ret = getino(ufs, dinop, ino, nullptr);
    if (libufs_read_count != before) {
        ufs_buf_stats.reads[(int)BufKind::INODE]++;
        ufs_buf_stats.read_bytes[(int)BufKind::INODE] += (uint64_t)ufs->d_fs.fs_bsize;
    }
    if (ret != 0) {
        debug_printf("inode %" PRIu64 ": its inode block could not be read", (uint64_t)ino);
        return -EIO;
    }
    return 0;
}

int buf_write_super(uufsd_t *ufs, int all) {
    if (ufs->d_fs.fs_ronly)
        return -EROFS;
    if (int ret = buf_mark_in_use(ufs))
        return ret;
    return buf_super_out(ufs, all);
}

int buf_write_clean(uufsd_t *ufs) {
    fs *f = &ufs->d_fs;
    if (f->fs_ronly || !ufs->d_marked_unclean)
        return 0;
    // A filesystem that was not clean when mounted is not known to be
    // consistent now either: it keeps fs_clean 0 for the next check.
    f->fs_clean = ufs->d_was_clean ? 1 : 0;
    f->fs_time = ufs_now(ufs);
    if (int ret = buf_super_out(ufs, 1)) {
        f->fs_clean = 0;
        return ret;
    }
    return buf_sync(ufs, 0);
}

void ufs_mark_damaged(uufsd_t *ufs, ino_t ino, const char *step) {
    debug_main_printf("inode %" PRIu64 ": %s failed and could not be undone; no further writes on this mount",
                      (uint64_t)ino, step);
    ufs->d_fs.fs_ronly = 1;
}

int buf_sync(uufsd_t *ufs, int datasync) {
    if (ufs->d_fs.fs_ronly)
        return 0;  // nothing was written
    if ((datasync ? fdatasync(ufs->d_fd) : fsync(ufs->d_fd)) != 0) {
        debug_printf("device sync failed: %s", std::strerror(errno));
        return -EIO;
    }
    return 0;
}

int BlockBuf::read(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag, size_t size) {
    if (int ret = alloc(size))
        return ret;
    ufs_ = ufs;
    kind_ = kind;
    frag_ = frag;
    return buf_read(ufs, kind, frag, mem_.get(), size);
}

int BlockBuf::alloc(size_t size) {
    if (mem_.get() == nullptr || size_ < size) {
        if (mem_.alloc_zero(size) != 0)
            return -ENOMEM;
    }
    size_ = size;
    return 0;
}

int BlockBuf::write() {
    assert(ufs_ != nullptr);
    return buf_write(ufs_, kind_, frag_, mem_.get(), size_);
}

int BlockBuf::write_at(uufsd_t *ufs, BufKind kind, ufs2_daddr_t frag) {
    ufs_ = ufs;
    kind_ = kind;
    frag_ = frag;
    return write();
}

namespace {

int buf_stats_fd = -1;
volatile sig_atomic_t buf_stats_seq = 0;

// Decimal digits of v appended at *p (async-signal-safe: no stdio).
void buf_stats_put(char **p, const char *end, uint64_t v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0 && *p < end)
        *(*p)++ = digits[--n];
}

void buf_stats_text(char **p, const char *end, const char *text) {
    while (*text && *p < end)
        *(*p)++ = *text++;
}

void buf_stats_on_signal(int) {
    const int saved = errno;
    buf_stats_dump();
    errno = saved;
}

}  // namespace

void buf_stats_dump() {
    if (buf_stats_fd < 0)
        return;
    char out[1024];
    char *p = out;
    const char *end = out + sizeof out;
    buf_stats_seq = buf_stats_seq + 1;
    buf_stats_text(&p, end, "seq ");
    buf_stats_put(&p, end, (uint64_t)buf_stats_seq);
    buf_stats_text(&p, end, "\nkind reads writes read_bytes written_bytes\n");
    uint64_t total[4] = {0, 0, 0, 0};
    for (int k = 0; k < BUF_NKINDS; k++) {
        const uint64_t v[4] = {ufs_buf_stats.reads[k], ufs_buf_stats.writes[k], ufs_buf_stats.read_bytes[k],
                               ufs_buf_stats.written_bytes[k]};
        buf_stats_text(&p, end, buf_kind_name((BufKind)k));
        for (int i = 0; i < 4; i++) {
            buf_stats_text(&p, end, " ");
            buf_stats_put(&p, end, v[i]);
            total[i] += v[i];
        }
        buf_stats_text(&p, end, "\n");
    }
    buf_stats_text(&p, end, "total");
    for (uint64_t v : total) {
        buf_stats_text(&p, end, " ");
        buf_stats_put(&p, end, v);
    }
    buf_stats_text(&p, end, "\n");
    const size_t len = (size_t)(p - out);
    if (pwrite(buf_stats_fd, out, len, 0) == (ssize_t)len)
        (void)ftruncate(buf_stats_fd, (off_t)len);
}

void buf_stats_start() {
    const char *path = std::getenv("TARVIK_STATS");
    if (path == nullptr || *path == '\0' || buf_stats_fd >= 0)
        return;
    buf_stats_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (buf_stats_fd < 0) {
        debug_main_printf("TARVIK_STATS: cannot open %s: %s", path, std::strerror(errno));
        return;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = buf_stats_on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    buf_stats_dump();
}
