// The benchmark's reference point: a minimal libfuse 2 passthrough of one
// folder (a tmpfs folder in the benchmark), path-based like tarvik, so that
// what it costs is what FUSE itself costs. Not part of tarvik.
//   passthrough ROOT MOUNTPOINT [fuse options]
#define FUSE_USE_VERSION 26
#include <fuse.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Set once in main before fuse_main starts and only read afterwards, so handlers running on
// several threads need no lock for it.
std::string root;

// FUSE paths start with a slash, so joining needs no separator: root "/tmp/a" and path "/x" give
// "/tmp/a/x".
std::string real(const char *path) { return root + path; }

// Turns the -1 of a system call into the negative errno that libfuse expects. The call sits in the
// argument, so errno is read before the temporary path strings are destroyed.
int err(int r) { return r < 0 ? -errno : 0; }

// lstat, so a symbolic link is reported as itself and not as its target.
int pt_getattr(const char *path, struct stat *st) { return err(lstat(real(path).c_str(), st)); }
int pt_fgetattr(const char *, struct stat *st, struct fuse_file_info *fi) { return err(fstat((int)fi->fh, st)); }
int pt_access(const char *path, int mask) { return err(access(real(path).c_str(), mask)); }
int pt_readlink(const char *path, char *buf, size_t size) {
    // readlink adds no terminator, so one byte is kept back: with size 4096 at most 4095 bytes
    // arrive and the NUL fits at index 4095. A longer target is cut short.
    ssize_t n = readlink(real(path).c_str(), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}
int pt_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *) {
    DIR *d = opendir(real(path).c_str());
    if (d == nullptr)
        return -errno;
    // The whole folder is listed in one call: passing offset 0 to fill makes libfuse buffer the
    // entries, which is why the offset parameter is ignored.
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        // The d_type values are the file type bits of st_mode shifted down by 12: DT_DIR is 4, and
        // 4 << 12 is 0040000, S_IFDIR.
        st.st_mode = (mode_t)(e->d_type << 12);
        if (fill(buf, e->d_name, &st, 0))
            break;
    }
    closedir(d);
    return 0;
}
int pt_mknod(const char *path, mode_t mode, dev_t rdev) { return err(mknod(real(path).c_str(), mode, rdev)); }
int pt_mkdir(const char *path, mode_t mode) { return err(mkdir(real(path).c_str(), mode)); }
int pt_unlink(const char *path) { return err(unlink(real(path).c_str())); }
int pt_rmdir(const char *path) { return err(rmdir(real(path).c_str())); }
// Only the new name lies under root; from is the link's text and is stored unchanged.
int pt_symlink(const char *from, const char *to) { return err(symlink(from, real(to).c_str())); }
int pt_rename(const char *from, const char *to) { return err(rename(real(from).c_str(), real(to).c_str())); }
int pt_link(const char *from, const char *to) { return err(link(real(from).c_str(), real(to).c_str())); }
int pt_chmod(const char *path, mode_t mode) { return err(chmod(real(path).c_str(), mode)); }
int pt_chown(const char *path, uid_t uid, gid_t gid) { return err(lchown(real(path).c_str(), uid, gid)); }
int pt_truncate(const char *path, off_t size) { return err(truncate(real(path).c_str(), size)); }
int pt_ftruncate(const char *, off_t size, struct fuse_file_info *fi) { return err(ftruncate((int)fi->fh, size)); }
int pt_utimens(const char *path, const struct timespec ts[2]) {
    return err(utimensat(AT_FDCWD, real(path).c_str(), ts, AT_SYMLINK_NOFOLLOW));
}
int pt_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    int fd = open(real(path).c_str(), fi->flags, mode);
    if (fd < 0)
        return -errno;
    // The descriptor travels in fh: the read, write, fgetattr, ftruncate and fsync handlers use it
    // without a path lookup, and pt_release closes it.
    fi->fh = (uint64_t)fd;
    return 0;
}
int pt_open(const char *path, struct fuse_file_info *fi) {
    int fd = open(real(path).c_str(), fi->flags);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}
int pt_read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    // pread takes its own offset, so parallel requests on one handle do not disturb a shared file
    // position.
    ssize_t n = pread((int)fi->fh, buf, size, off);
    return n < 0 ? -errno : (int)n;
}
int pt_write(const char *, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    ssize_t n = pwrite((int)fi->fh, buf, size, off);
    return n < 0 ? -errno : (int)n;
}
int pt_statfs(const char *path, struct statvfs *st) { return err(statvfs(real(path).c_str(), st)); }
int pt_release(const char *, struct fuse_file_info *fi) {
    close((int)fi->fh);
    return 0;
}
int pt_fsync(const char *, int datasync, struct fuse_file_info *fi) {
    return err(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

// Writes of up to max_write bytes, as tarvik and fuse2fs ask for.
void *pt_init(struct fuse_conn_info *conn) {
    // Requested only where the kernel offers it; without it libfuse 2 receives writes one page at
    // a time.
    if (conn->capable & FUSE_CAP_BIG_WRITES)
        conn->want |= FUSE_CAP_BIG_WRITES;
    return nullptr;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROOT MOUNTPOINT [fuse options]\n", argv[0]);
        return 2;
    }
    char resolved[PATH_MAX];
    // The root must be absolute, since fuse_main changes the working directory to "/" when it goes
    // to the background.
    if (realpath(argv[1], resolved) == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    root = resolved;
    // The mode in a request already has the calling process's umask applied; this process's own
    // mask would otherwise remove further bits.
    umask(0);
    struct fuse_operations ops;
    // Operations left null count as not implemented.
    std::memset(&ops, 0, sizeof ops);
    ops.init = pt_init;
    ops.getattr = pt_getattr;
    ops.fgetattr = pt_fgetattr;
    ops.access = pt_access;
    ops.readlink = pt_readlink;
    ops.readdir = pt_readdir;
    ops.mknod = pt_mknod;
    ops.mkdir = pt_mkdir;
    ops.symlink = pt_symlink;
    ops.unlink = pt_unlink;
    ops.rmdir = pt_rmdir;
    ops.rename = pt_rename;
    ops.link = pt_link;
    ops.chmod = pt_chmod;
    ops.chown = pt_chown;
    ops.truncate = pt_truncate;
    ops.ftruncate = pt_ftruncate;
    ops.utimens = pt_utimens;
    ops.create = pt_create;
    ops.open = pt_open;
    ops.read = pt_read;
    ops.write = pt_write;
    ops.statfs = pt_statfs;
    ops.release = pt_release;
    ops.fsync = pt_fsync;
    // The remaining arguments go to libfuse, the root folder taken out.
    argv[1] = argv[0];
    // With "passthrough ROOT MNT -f", argc 4 becomes 3 and libfuse sees "passthrough MNT -f".
    return fuse_main(argc - 1, argv + 1, &ops, nullptr);
}
