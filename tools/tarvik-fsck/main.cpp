// tarvik-fsck: read-only consistency checker for UFS1/UFS2 filesystems.
// Prints first a line when a read-write mount holds the device, then one
// line per problem, then a summary line. Exit status 0 clean, 1 problems
// found, 2 the filesystem could not be checked at all.
#include "fsck.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The real standard error. The stream `stderr` itself is pointed at
// /dev/null so that the disk layer's trace lines never reach the checker's
// output; descriptor 2 stays as it was for everything else.
FILE *err_out = stderr;

void fsck_usage() { fprintf(err_out, "usage: tarvik-fsck [-v] <device|image_file>\n"); }

int fsck_cannot(const char *image, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int fsck_cannot(const char *image, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fflush(stdout);
    fprintf(err_out, "tarvik-fsck: cannot check %s: ", image);
    vfprintf(err_out, fmt, ap);
    fprintf(err_out, "\n");
    fflush(err_out);
    va_end(ap);
    return 2;
}

// Whether a read-write mount holds the device at this moment. tarvik's
// read-write mount holds an exclusive flock(2) lock on the image file or
// device node, and opens a block device with O_EXCL; a read-only mount
// holds a shared lock. The checker only reads, so it takes a shared lock on
// its own descriptor and keeps it for the run (no read-write mount can start
// meanwhile); it never waits for one. A failure other than the lock being
// held (a filesystem without flock) tells nothing and is ignored.
bool fsck_in_use_rw(const uufsd *disk) {
    if (flock(disk->d_fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return true;
    struct stat st;
    if (fstat(disk->d_fd, &st) != 0 || !S_ISBLK(st.st_mode) || disk->d_name == nullptr)
        return false;
    // A separate descriptor: the exclusive open only asks, the checker's own
    // stays a plain read-only one.
    int fd = open(disk->d_name, O_RDONLY | O_EXCL);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EBUSY;
}

int fsck_run(const char *image, bool verbose) {
    using namespace fsck;
    Checker ck;
    ck.image = image;
    ck.verbose = verbose;
    ck.disk = std::make_unique<uufsd>();
    uufsd *disk = ck.disk.get();
    errno = 0;
    if (ufs_disk_fillout_blank(disk, image) != 0)
        return fsck_cannot(image, "%s: %s", disk->d_error ? disk->d_error : "cannot open",
                           strerror(errno ? errno : EIO));
    // First, before anything it reads: every later line may describe a
    // filesystem caught between two writes.
    if (fsck_in_use_rw(disk))
        printf("tarvik-fsck: %s is in use by a read-write mount; what it reads may be changing\n", image);
    if (sbread(disk) != 0) {
        const char *why = disk->d_error ? disk->d_error : "superblock unreadable";
        off_t end = lseek(disk->d_fd, 0, SEEK_END);
        ufs_disk_close(disk);
        if (end >= 0 && end < 65536 + SBLOCKSIZE)
            return fsck_cannot(image, "%s (the image holds only %jd bytes)", why, (intmax_t)end);
        return fsck_cannot(image, "%s (no UFS1 or UFS2 superblock at byte 65536, 8192, 0 or 262144)", why);
    }
    ck.f = &disk->d_fs;
    ck.progress("%s: UFS%d%s, %d-byte blocks, %d-byte fragments, %d groups", image, disk->d_ufs,
                disk->d_is_BE ? " big-endian" : "", ck.f->fs_bsize, ck.f->fs_fsize, ck.f->fs_ncg);
    if (!fsck_check_superblock(ck)) {
        fsck_print_problems(ck);
        ufs_disk_close(disk);
        return fsck_cannot(image, "the superblock's geometry is unusable");
    }
    off_t end = lseek(disk->d_fd, 0, SEEK_END);
    int64_t need;
    if (__builtin_mul_overflow(ck.f->fs_size, (int64_t)ck.f->fs_fsize, &need)) {
        ufs_disk_close(disk);
        return fsck_cannot(image, "fs_size %" PRId64 " is beyond any device", ck.f->fs_size);
    }
    if (end >= 0 && end < need) {
        ufs_disk_close(disk);
        return fsck_cannot(image, "the image is truncated: it holds %jd bytes, the filesystem needs %" PRId64,
                           (intmax_t)end, need);
    }

    fsck_check_sb_state(ck);
    fsck_check_sb_hash(ck);
    fsck_read_groups(ck);
    fsck_scan_inodes(ck);
    fsck_check_directories(ck);
    fsck_check_links(ck);
    std::vector<csum> truth;
    fsck_check_maps(ck, truth);
    fsck_check_summaries(ck, truth);
    fsck_find_owners(ck);
    fsck_report_owned(ck);

    fsck_print_problems(ck);
    int64_t nfree = 0;
    for (const csum &t : truth)
        nfree += (int64_t)t.cs_nbfree * ck.f->fs_frag + t.cs_nffree;
    printf("tarvik-fsck: %s: %s: %" PRId64 " inodes in use, %" PRId64 " directories, %" PRId64
           " fragments of %d bytes held by files, %" PRId64 " free, %" PRIu64 " problem%s\n",
           image, ck.nproblems ? "PROBLEMS FOUND" : "clean", ck.inodes_used, ck.dirs_used, ck.claimed_frags,
           ck.f->fs_fsize, nfree, ck.nproblems, ck.nproblems == 1 ? "" : "s");
    fflush(stdout);
    ufs_disk_close(disk);
    return ck.nproblems ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    bool verbose = false;
    static const option longopts[] = {
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
    while ((ch = getopt_long(argc, argv, "vh", longopts, nullptr)) != -1) {
        switch (ch) {
        case 'v': verbose = true; break;
        case 'h': fsck_usage(); return 0;
        default: fsck_usage(); return 2;
        }
    }
    if (optind != argc - 1) {
        fsck_usage();
        return 2;
    }
    err_out = stderr;
    if (FILE *devnull = fopen("/dev/null", "w"))
        stderr = devnull;
    try {
        return fsck_run(argv[optind], verbose);
    } catch (const std::bad_alloc &) {
        return fsck_cannot(argv[optind], "out of memory");
    }
}
