// One fuzz input through the handler seam: a memory file as the device, the
// start-up probe, op_init, the bounded walk (after the fixed changes on a
// read-write mount), op_destroy.
#include "fuzz_walk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "handlers.h"

// Under the fuzzer the program's own standard error is closed (the disk
// layer's trace lines would drown its output); the sanitizers' report
// channel stays open, so a broken rule is told there as well.
extern "C" void __sanitizer_report_error_summary(const char *summary) __attribute__((weak));

namespace fuzz_walk {

namespace {

// Bounds that keep one run short whatever the image claims.
constexpr int WALK_MAX_DEPTH = 8;
constexpr int WALK_MAX_PATHS = 400;
constexpr uint64_t WALK_MAX_BYTES = 8ull << 20;  // read per walk
constexpr size_t WALK_MAX_NAMES = 2000;          // per directory

struct Walk {
    int paths = 0;
    uint64_t bytes = 0;
    uint64_t bsize = 0, nindir = 0;
    std::string some_file, some_dir;  // the first ones met, for the changes
};

[[noreturn]] void walk_broken(const char *op, const std::string &path, const std::string &what) {
    const std::string line = "fuzz_walk: " + std::string(op) + "(" + path + ") " + what;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (__sanitizer_report_error_summary)
        __sanitizer_report_error_summary(line.c_str());
    std::abort();
}

// A status is 0 or a negative errno, or (where `count_max` is given) a byte
// count up to it; afterwards exactly `open_handles` inode references are
// held (an open file holds one).
long walk_check(const char *op, const std::string &path, long ret, long count_max = 0, int open_handles = 0) {
    if (ret > count_max || ret < -4095)
        walk_broken(op, path, "returned " + std::to_string(ret));
    int h = vnode_table_holders();
    if (h != open_handles)
        walk_broken(op, path, "left " + std::to_string(h) + " inode references held");
    return ret;
}

int walk_collect(void *buf, const char *name, const struct stat *, off_t) {
    auto *v = static_cast<std::vector<std::string> *>(buf);
    v->push_back(name);
    return v->size() >= WALK_MAX_NAMES ? 1 : 0;
}

std::string walk_join(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Reads at the places where the block map changes hands (the last direct
// block, the first single and double indirect ones), the middle and the end,
// and far beyond the end.
void walk_file(Walk &w, const std::string &p, uint64_t size) {
    struct fuse_file_info fi = {};
    fi.flags = O_RDONLY;
    int r = op_open(p.c_str(), &fi);
    walk_check("open", p, r, 0, r == 0 ? 1 : 0);
    if (r != 0)
        return;
    const uint64_t b = w.bsize;
    const uint64_t offs[] = {0, 12 * b - 10, (12 + w.nindir) * b - 10, size / 2, size > 100 ? size - 100 : 0,
                             (uint64_t)1 << 40};
    const size_t n = (size_t)std::min<uint64_t>(65536, 2 * b + 20);
    std::vector<char> buf(n);
    for (uint64_t o : offs) {
        if (w.bytes >= WALK_MAX_BYTES || o > (uint64_t)INT64_MAX)
            break;
        w.bytes += n;
        walk_check("read", p, op_read(p.c_str(), buf.data(), n, (off_t)o, &fi), (long)n, 1);
    }
    walk_check("release", p, op_release(p.c_str(), &fi));
}

void walk_dir(Walk &w, const std::string &dir, int depth) {
    std::vector<std::string> names;
    walk_check("readdir", dir, op_readdir(dir.c_str(), &names, walk_collect, 0, nullptr));
    struct fuse_file_info fi = {};
    int r = op_open(dir.c_str(), &fi);
    walk_check("opendir", dir, r, 0, r == 0 ? 1 : 0);
    if (r == 0)
        walk_check("releasedir", dir, op_release(dir.c_str(), &fi));
    for (auto &n : names) {
        if (n == "." || n == ".." || ++w.paths > WALK_MAX_PATHS)
            continue;
        std::string p = walk_join(dir, n);
        struct stat st;
        r = op_getattr(p.c_str(), &st);
        walk_check("getattr", p, r);
        if (r != 0)
            continue;
        char link[4096];
        walk_check("readlink", p, op_readlink(p.c_str(), link, sizeof link));
        walk_check("readlink", p, op_readlink(p.c_str(), link, 3));
        if (S_ISDIR(st.st_mode)) {
            if (w.some_dir.empty())
                w.some_dir = p;
            if (depth < WALK_MAX_DEPTH)
                walk_dir(w, p, depth + 1);
        } else {
            if (S_ISREG(st.st_mode) && w.some_file.empty())
                w.some_file = p;
            walk_file(w, p, (uint64_t)st.st_size);
        }
    }
}

void walk_all(Walk &w) {
    struct statvfs sv;
    walk_check("statfs", "/", op_statfs("/", &sv));
    struct stat st;
    walk_check("getattr", "/", op_getattr("/", &st));
    walk_dir(w, "/", 0);
}

void change_write(const Walk &w, const std::string &p, bool create) {
    struct fuse_file_info fi = {};
    fi.flags = O_RDWR;
    int r = create ? op_create(p.c_str(), S_IFREG | 0644, &fi) : op_open(p.c_str(), &fi);
    walk_check(create ? "create" : "open", p, r, 0, r == 0 ? 1 : 0);
    if (r != 0)
        return;
    // Across the first block boundary, then across the end of the direct
    // blocks into the first indirect one.
    std::vector<char> buf(2 * w.bsize, 'w');
    const uint64_t offs[] = {w.bsize - 100, 12 * w.bsize - 50};
    for (uint64_t o : offs)
        walk_check("write", p, op_write(p.c_str(), buf.data(), 200, (off_t)o, &fi), 200, 1);
    walk_check("flush", p, op_flush(p.c_str(), &fi), 0, 1);
    walk_check("release", p, op_release(p.c_str(), &fi));
}

// The fixed changes of a read-write run: on new names, then on the first
// file and directory the walk met in the image itself.
void change_tree(const Walk &w) {
    change_write(w, "/fz-new", true);
    walk_check("mkdir", "/fz-dir", op_mkdir("/fz-dir", 0755));
    walk_check("rename", "/fz-new", op_rename("/fz-new", "/fz-dir/moved"));
    walk_check("truncate", "/fz-dir/moved", op_truncate("/fz-dir/moved", (off_t)(w.bsize + 1)));
    change_write(w, "/fz-gone", true);
    walk_check("unlink", "/fz-gone", op_unlink("/fz-gone"));
    if (!w.some_file.empty()) {
        const std::string &f = w.some_file;
        change_write(w, f, false);
        walk_check("truncate", f, op_truncate(f.c_str(), (off_t)(3 * w.bsize / 2)));
        walk_check("rename", f, op_rename(f.c_str(), "/fz-dir/old"));
        walk_check("unlink", "/fz-dir/old", op_unlink("/fz-dir/old"));
    }
    if (!w.some_dir.empty())
        walk_check("rename", w.some_dir, op_rename(w.some_dir.c_str(), "/fz-dir/olddir"));
}

// The memory file that holds the current input; made once per process.
int device_fd() {
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("tarvik-fuzz", MFD_CLOEXEC);
        if (fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
    }
    return fd;
}

bool device_load(int fd, const uint8_t *data, size_t size) {
    if (ftruncate(fd, 0) != 0)
        return false;
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, data + done, size - done, (off_t)done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

}  // namespace

Outcome run_input(const uint8_t *data, size_t size, Mode mode) {
    if (size > MAX_DEVICE_BYTES)
        return Outcome::REFUSED;
    const int fd = device_fd();
    if (!device_load(fd, data, size))
        return Outcome::REFUSED;
    std::string device = "/proc/self/fd/" + std::to_string(fd);

    // The start-up checks the real program makes before libfuse mounts:
    // op_init ends the process on a superblock they refuse.
    {
        ufs_data probe = {};
        probe.device = device.data();
        int r = do_probe(&probe);
        ufs_free_mem(&probe.volname);
        if (r != 0)
            return Outcome::REFUSED;
        // op_init also ends the process when the summary area cannot be
        // read: the device must hold it.
        const fs *f = &probe.ufs.d_fs;
        const uint64_t fsize = (uint64_t)f->fs_fsize;
        const uint64_t end = (uint64_t)f->fs_csaddr * fsize + ((uint64_t)f->fs_cssize + fsize - 1) / fsize * fsize;
        if (end > size)
            return Outcome::REFUSED;
    }

    auto d = std::make_unique<ufs_data>();
    d->readonly = mode == Mode::READ ? 1 : 0;
    d->device = device.data();
    d->mnt_point = "/nonexistent";
    set_test_context(d.get(), 0, 0);
    if (op_init(nullptr) != d.get())
        walk_broken("init", device, "did not return the private record");
    Walk w;
    const fs *f = &d->ufs.d_fs;
    w.bsize = (uint64_t)f->fs_bsize;
    w.nindir = (uint64_t)std::max(f->fs_nindir, 0);
    const uint64_t fs_end = (uint64_t)f->fs_size * (uint64_t)f->fs_fsize;
    walk_all(w);
    if (mode == Mode::WRITE) {
        change_tree(w);
        Walk again = w;
        again.paths = 0;
        again.bytes = 0;
        walk_all(again);
    }
    op_destroy(d.get());
    set_test_context(nullptr, 0, 0);
    if (vnode_table_holders() != 0)
        walk_broken("destroy", device, "left inode references held");

    struct stat st;
    if (fstat(fd, &st) == 0 && (uint64_t)st.st_size > std::max<uint64_t>(size, fs_end))
        walk_broken("write", device, "grew the device past the end of the filesystem to " +
                                         std::to_string(st.st_size) + " bytes");
    return Outcome::MOUNTED;
}

}  // namespace fuzz_walk
