// tarvik-fsck: consistency checker and repairer for UFS1/UFS2 filesystems,
// with the conventions of fsck(8): -n checks only (the default, the device
// opened read-only), -p repairs what a BSD preen repairs without asking and
// stops at anything else, -y repairs everything it can; -f checks a
// filesystem marked clean, which -p otherwise skips. When no standard place
// holds a usable superblock, a group's copy is found and used (-b OFFSET
// names one by hand), and -y rewrites the primary from it. Prints a line when a
// read-write mount holds the device (-n), one line per problem, one line per
// repair ("repaired: ..."), then a summary line. Exit status 0 no problems,
// 1 problems repaired, 4 problems left, 8 the filesystem could not be
// checked or repaired (cannot open, no superblock, mounted, a failed write),
// 16 usage.
#include "fsck.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int EXIT_CLEAN = 0, EXIT_REPAIRED = 1, EXIT_LEFT = 4, EXIT_OPERATIONAL = 8, EXIT_USAGE = 16;
// Rounds of repair before what is left is left: each round repairs what the
// check before it found and checks again.
constexpr int MAX_ROUNDS = 24;

// The real standard error. The stream `stderr` itself is pointed at
// /dev/null so that the disk layer's trace lines never reach the checker's
// output; descriptor 2 stays as it was for everything else.
FILE *err_out = stderr;

void fsck_usage() {
    fprintf(err_out, "usage: tarvik-fsck [-n|-p|-y] [-f] [-v] [-C fd] [-b offset] [-o part=NAME|offset=BYTES] "
                     "<device|image_file>\n");
}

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
    return EXIT_OPERATIONAL;
}

// The device is opened once for the whole run, and every pass fills its disk
// handle out from that one descriptor: it is never reopened by name, so
// whatever the name points at later is never read or written. A run that
// repairs opens it read-write (a block device with O_EXCL) and locks it
// exclusively, the same lock tarvik takes, on the device node or image and
// on a loop device's backing bytes: no mount, read-only or read-write, is
// there or can start, whatever name reaches the bytes. A checking run opens
// it read-only, takes a shared lock for the run (no read-write mount can
// start meanwhile) and never waits for one. Returns 0, or the exit status
// after saying why.
// -o part=NAME / offset=BYTES: which part of the device holds the
// filesystem, chosen as tarvik chooses it.
struct Select {
    std::string part;
    bool offset_set = false;
    uint64_t offset = 0;
};

// Limits the opened device to the chosen partition (before its locks are
// taken, which then cover just it). 0, or the exit status after saying why,
// in tarvik's words.
int fsck_select(ufs_device *dev, const char *image, const Select &sel) {
    const uint64_t bytes = ufs_fd_bytes(dev->fd);
    if (sel.offset_set) {
        if (bytes != 0 && sel.offset >= bytes)
            return fsck_cannot(image, "offset=%llu lies past the end of the device (%llu bytes)",
                               (unsigned long long)sel.offset, (unsigned long long)bytes);
        ufs_device_window(dev, sel.offset, 0);
        return 0;
    }
    ufs_part_choice c;
    std::string why;
    const int e = ufs_part_select(dev->fd, bytes, image, sel.part.empty() ? nullptr : sel.part.c_str(), &c, &why);
    if (e == ENOMEM)
        return fsck_cannot(image, "out of memory");
    if (e != 0) {
        // The text names the device first, as tarvik prints it.
        std::string lead = image;
        lead += ": ";
        if (why.compare(0, lead.size(), lead) == 0)
            why.erase(0, lead.size());
        return fsck_cannot(image, "%s", why.c_str());
    }
    if (!c.chosen)
        return 0;
    ufs_device_window(dev, c.off, c.len);
    if (!c.notice.empty()) {
        printf("tarvik-fsck: %s\n", c.notice.c_str());
        fflush(stdout);
    }
    return 0;
}

int fsck_open(ufs_device *dev, const char *image, bool repair, const Select &sel) {
    int e = ufs_device_open(dev, image, repair ? UFS_DEV_RW : UFS_DEV_EXCL);
    if (repair && (e == EROFS || e == EACCES || e == EPERM)) {
        // Checked all the same; the first repair's write then fails.
        e = ufs_device_open(dev, image, UFS_DEV_EXCL);
        if (e == 0 && dev->busy) {
            ufs_device_close(dev);
            e = EBUSY;
        }
    }
    if (e == EBUSY && repair) {
        printf("tarvik-fsck: %s is mounted; it is not repaired while it is\n", image);
        fflush(stdout);
        return EXIT_OPERATIONAL;
    }
    if (e != 0) {
        return fsck_cannot(image, "%s: %s", "could not open special device", strerror(e));
    }
    if (int st = fsck_select(dev, image, sel); st != 0) {
        ufs_device_close(dev);
        return st;
    }
    std::string what;
    if (repair) {
        const int held = ufs_device_hold(dev, true, &what);
        if (held == EBUSY) {
            ufs_device_close(dev);
            printf("tarvik-fsck: %s is mounted; it is not repaired while it is\n", image);
            fflush(stdout);
            return EXIT_OPERATIONAL;
        }
        // A loop device whose file cannot be found by the name it was
        // attached under (unlinked, reached by another link): a mount of
        // that file cannot be seen, and a repair under it would undo its
        // work. (A filesystem without locks at all is only warned about.)
        if (held == ENOENT || held == ESTALE) {
            ufs_device_close(dev);
            printf("tarvik-fsck: %s: its backing file %s cannot be locked (%s), so a mount of it would go unseen; "
                   "not repaired\n",
                   image, what.c_str(), held == ESTALE ? "another file has its name now" : strerror(held));
            fflush(stdout);
            return EXIT_OPERATIONAL;
        }
        if (held != 0)
            fprintf(err_out, "tarvik-fsck: warning: %s cannot be locked (%s); nothing keeps a mount out\n",
                    what.c_str(), strerror(held));
        return 0;
    }
    // First, before anything it reads: every later line may describe a
    // filesystem caught between two writes.
    if (ufs_device_writer_present(dev))
        printf("tarvik-fsck: %s is in use by a read-write mount; what it reads may be changing\n", image);
    else
        (void)ufs_device_hold(dev, false, &what);
    return 0;
}

// One line for each standard superblock place inside the device that the
// search could not read and went past (one past the device's end is no
// read error).
void fsck_sb_unread(uufsd *disk, const char *image, off_t end) {
    static const int64_t places[] = {65536, 8192, 0, 262144};
    for (int i = 0; i < 4; i++)
        if ((disk->d_sbunread & (1 << i)) && places[i] + SBLOCKSIZE <= end)
            printf("tarvik-fsck: %s: cannot read the superblock place at byte %" PRId64 ": skipped\n", image,
                   places[i]);
    disk->d_sbunread = 0;
}

struct Options {
    int fd = -1;  // the device, opened once for the run
    const ufs_device *dev = nullptr;  // the same, with the part of it used
    Select sel;
    fsck::Mode mode = fsck::Mode::CHECK;
    bool force = false;
    bool verbose = false;
    int64_t sb_offset = -1;  // -b: byte offset of the superblock copy to use
    // -C: 0 a completion line on the terminal (when standard output is
    // one); a descriptor above 0 gets a line per step for a front end.
    bool meter_tty = false;
    int meter_fd = -1;
};

// Result of fsck_check beyond the exit statuses: a filesystem marked clean
// that -p skips.
constexpr int CHECK_SKIPPED = -1;

// One whole check of the device into `ck`. Returns 0 when it was checked,
// CHECK_SKIPPED, or EXIT_OPERATIONAL after printing why it could not be.
int fsck_check(fsck::Checker &ck, const char *image, const Options &o, bool first) {
    using namespace fsck;
    ck.image = image;
    ck.verbose = o.verbose && first;
    ck.meter_tty = o.meter_tty;
    ck.meter_fd = o.meter_fd;
    ck.disk = std::make_unique<uufsd>();
    uufsd *disk = ck.disk.get();
    (void)ufs_disk_fillout_blank_dev(disk, o.dev, image);
    // -b names the copy for the first check; a repair has rewritten the
    // primary from it by the next one.
    const bool by_hand = first && o.sb_offset >= 0;
    if (by_hand || sbread(disk) != 0) {
        const int e = errno;  // ENOENT: the device holds no superblock at a standard place
        const char *why = by_hand ? "no usable superblock at the offset -b names"
                                  : disk->d_error ? disk->d_error : "superblock unreadable";
        off_t end = ufs_disk_end(disk);
        const bool be1 = !by_hand && ufs_is_ufs1_be(disk->d_fd, disk->d_offset);
        // Places that cannot be read may have held it: the groups' copies are searched as for one lost.
        const bool lost = by_hand || ((e == ENOENT || disk->d_sbunread != 0) && !be1 && end >= 65536 + SBLOCKSIZE);
        fsck_sb_unread(disk, image, end);
        if (!lost || fsck_sb_from_copy(ck, o.sb_offset, first && o.mode == Mode::REPAIR) != 0) {
            ufs_disk_close(disk);
            // The reasons tarvik gives for the same device.
            if (be1)
                return fsck_cannot(image, "%s", UFS_TEXT_UFS1_BE);
            if (end >= 0 && end < 65536 + SBLOCKSIZE)
                return fsck_cannot(image, "%s (the image holds only %jd bytes)", why, (intmax_t)end);
            if (by_hand)
                return fsck_cannot(image, "%s (%" PRId64 ")", why, o.sb_offset);
            return fsck_cannot(image, "%s (no UFS1 or UFS2 superblock at byte 65536, 8192, 0 or 262144, nor a "
                               "group's copy)", why);
        }
    }
    fsck_sb_unread(disk, image, ufs_disk_end(disk));
    ck.f = &disk->d_fs;
    if (first && o.mode == Mode::PREEN && ck.sb_copy < 0 && !o.force && (ufs_sb_state(disk) & (SB_UNCLEAN | SB_NEEDSFSCK)) == 0) {
        printf("tarvik-fsck: %s: marked clean, not checked (-f checks it)\n", image);
        ufs_disk_close(disk);
        return CHECK_SKIPPED;
    }
    ck.progress("%s: UFS%d%s, %d-byte blocks, %d-byte fragments, %d groups", image, disk->d_ufs,
                disk->d_is_BE ? " big-endian" : "", ck.f->fs_bsize, ck.f->fs_fsize, ck.f->fs_ncg);
    // A truncated copy is named as tarvik names it, before the geometry
    // check would call it unusable.
    off_t end = ufs_disk_end(disk);
    int64_t need;
    if (__builtin_mul_overflow(ck.f->fs_size, (int64_t)ck.f->fs_fsize, &need)) {
        ufs_disk_close(disk);
        return fsck_cannot(image, "fs_size %" PRId64 " is beyond any device", ck.f->fs_size);
    }
    if (end >= 0 && end < need) {
        ufs_disk_close(disk);
        return fsck_cannot(image, "%s", ufs_truncated_text((uint64_t)end, (uint64_t)need).c_str());
    }
    if (!fsck_check_superblock(ck)) {
        fsck_print_problems(ck);
        ufs_disk_close(disk);
        return fsck_cannot(image, "the superblock's geometry is unusable");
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
    ck.nfree = 0;
    for (const csum &t : truth)
        ck.nfree += (int64_t)t.cs_nbfree * ck.f->fs_frag + t.cs_nffree;
    return 0;
}

void fsck_summary(const fsck::Checker &ck, const char *verdict) {
    printf("tarvik-fsck: %s: %s: %" PRId64 " inodes in use, %" PRId64 " directories, %" PRId64
           " fragments of %d bytes held by files, %" PRId64 " free, %" PRIu64 " problem%s\n",
           ck.image, verdict, ck.inodes_used, ck.dirs_used, ck.claimed_frags, ck.f->fs_fsize, ck.nfree, ck.nproblems,
           ck.nproblems == 1 ? "" : "s");
    fflush(stdout);
}

// Superblock states under which this program does not write: what it
// would change, a journal it cannot replay or snapshots it cannot keep
// would make wrong, or flags saying the filesystem holds what it does not
// know. (A soft-updates journal goes stale by the new fs_mtime.)
constexpr uint32_t FSCK_NO_REPAIR = SB_GJOURNAL | SB_SNAPSHOT | SB_WAPBL | SB_UNKNOWN_FLAGS | SB_UNKNOWN_CKHASH;

int fsck_repair(std::unique_ptr<fsck::Checker> ck, const char *image, const Options &o) {
    using namespace fsck;
    auto unexpected = [&](const Checker &c) {
        fsck_summary(c, "PROBLEMS FOUND");
        printf("tarvik-fsck: %s: UNEXPECTED INCONSISTENCY; run tarvik-fsck -y\n", image);
        fflush(stdout);
        ufs_disk_close(c.disk.get());
        return EXIT_LEFT;
    };
    if (o.mode == Mode::PREEN && ck->nsevere > 0)
        return unexpected(*ck);
    if (uint32_t st = ufs_sb_state(ck->disk.get()) & FSCK_NO_REPAIR) {
        fsck_summary(*ck, "PROBLEMS FOUND");
        for (uint32_t b = 1; b != 0; b <<= 1)
            if (st & b)
                printf("tarvik-fsck: %s: not repaired: %s\n", image, ufs_sb_state_text(ck->f, b).c_str());
        ufs_disk_close(ck->disk.get());
        return EXIT_LEFT;
    }
    // Marked in use before the first repair: a run cut short leaves a
    // filesystem that is checked again, never one trusted as clean.
    if (!fsck_mark_superblock(*ck, false))
        return EXIT_OPERATIONAL;
    for (int round = 0; round < MAX_ROUNDS; round++) {
        int n = fsck_repair_round(*ck);
        ufs_disk_close(ck->disk.get());
        if (n < 0)
            return EXIT_OPERATIONAL;
        ck = std::make_unique<Checker>();
        if (int st = fsck_check(*ck, image, o, false); st != 0)
            return st;
        if (ck->nproblems == ck->nstate)
            break;
        if (o.mode == Mode::PREEN && ck->nsevere > 0) {
            fsck_print_problems(*ck);
            return unexpected(*ck);
        }
        if (n == 0)
            break;
    }
    const bool left = ck->nproblems != ck->nstate;
    if (!left) {
        if (!fsck_mark_superblock(*ck, true))
            return EXIT_OPERATIONAL;
        // The check just made found nothing but the marks that write
        // cleared (fs_clean, FS_UNCLEAN, FS_NEEDSFSCK): it stands for a
        // check after it, which would read the same bytes but those.
        ck->problems.clear();
        ck->nproblems = ck->nsevere = ck->nstate = 0;
    }
    if (ck->nproblems > 0) {
        printf("tarvik-fsck: %s: problems left after repair:\n", image);
        fsck_print_problems(*ck);
    }
    fsck_summary(*ck, ck->nproblems ? "PROBLEMS LEFT" : "REPAIRED");
    ufs_disk_close(ck->disk.get());
    return ck->nproblems ? EXIT_LEFT : EXIT_REPAIRED;
}

int fsck_run(const char *image, Options o) {
    using namespace fsck;
    ufs_device dev;
    if (int st = fsck_open(&dev, image, o.mode != Mode::CHECK, o.sel); st != 0)
        return st;
    o.fd = dev.fd;
    o.dev = &dev;
    auto ck = std::make_unique<Checker>();
    int st = fsck_check(*ck, image, o, true);
    if (st == 0) {
        fsck_print_problems(*ck);
        if (o.mode == Mode::CHECK || ck->nproblems == 0) {
            fsck_summary(*ck, ck->nproblems ? "PROBLEMS FOUND" : ck->sb_restored ? "REPAIRED" : "clean");
            ufs_disk_close(ck->disk.get());
            st = ck->nproblems ? EXIT_LEFT : ck->sb_restored ? EXIT_REPAIRED : EXIT_CLEAN;
        } else {
            st = fsck_repair(std::move(ck), image, o);
        }
    } else if (st == CHECK_SKIPPED) {
        st = EXIT_CLEAN;
    }
    ufs_device_close(&dev);
    return st;
}

// The -o items: part=NAME and offset=BYTES (a multiple of 512), the same
// as tarvik's; the last of them wins. false for anything else.
bool fsck_parse_select(const char *text, Select *sel) {
    std::string all = text;
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find(',', at);
        if (end == std::string::npos)
            end = all.size();
        const std::string item = all.substr(at, end - at);
        at = end + 1;
        if (item.empty())
            continue;
        if (item.compare(0, 5, "part=") == 0) {
            const std::string v = item.substr(5);
            if (v.empty() || v.size() >= 32 || v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") != std::string::npos)
                return false;
            sel->part = v;
            sel->offset_set = false;
        } else if (item.compare(0, 7, "offset=") == 0) {
            const std::string v = item.substr(7);
            char *e = nullptr;
            errno = 0;
            const unsigned long long n = strtoull(v.c_str(), &e, 10);
            if (v.empty() || v[0] == '-' || *e != '\0' || errno != 0 || n % 512 != 0 || n > (uint64_t)INT64_MAX)
                return false;
            sel->offset = n;
            sel->offset_set = true;
            sel->part.clear();
        } else {
            return false;
        }
    }
    return true;
}

// A device named as a mount's source names it (IMAGE:1a, IMAGE:3): when
// the name itself does not exist but the part before its last colon does,
// and what follows is a partition's name, that partition is checked. This
// is also how fsck(8) passes a partition on, since it takes every argument
// with "=" in it for a device. Returns false when the name is not of that
// form (it is then used as it is).
bool fsck_split_source(const char *name, std::string *device, Select *sel) {
    struct stat st;
    if (stat(name, &st) == 0)
        return false;
    const char *colon = strrchr(name, ':');
    if (colon == nullptr || colon == name)
        return false;
    const std::string dev(name, (size_t)(colon - name));
    std::string item = "part=";
    item += colon + 1;
    Select s;
    if (stat(dev.c_str(), &st) != 0 || !fsck_parse_select(item.c_str(), &s))
        return false;
    *device = dev;
    *sel = s;
    return true;
}

}  // namespace

// The program, callable from a test in the same process (with the disk
// layer's transfer seam in place): standard error is the real one again
// when it returns.
int tarvik_fsck_main(int argc, char **argv) {
    using fsck::Mode;
    Options o;
    int modes = 0;
    static const option longopts[] = {
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
    while ((ch = getopt_long(argc, argv, "npayfvhb:C:o:", longopts, nullptr)) != -1) {
        switch (ch) {
        case 'n': o.mode = Mode::CHECK; modes |= 1; break;
        // -a is the name other checkers give preening.
        case 'p':
        case 'a': o.mode = Mode::PREEN; modes |= 2; break;
        case 'y': o.mode = Mode::REPAIR; modes |= 4; break;
        case 'f': o.force = true; break;
        case 'v': o.verbose = true; break;
        case 'b': {
            char *end = nullptr;
            errno = 0;
            const long long v = strtoll(optarg, &end, 0);
            if (errno != 0 || end == optarg || *end != '\0' || v < 0) {
                fsck_usage();
                return EXIT_USAGE;
            }
            o.sb_offset = v;
            break;
        }
        case 'C': {
            char *end = nullptr;
            errno = 0;
            const long v = strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || v < 0 || v > INT32_MAX ||
                (v > 0 && fcntl((int)v, F_GETFD) == -1)) {
                fsck_usage();
                return EXIT_USAGE;
            }
            // As e2fsck's -C 0: nothing when the output is no terminal.
            o.meter_tty = v == 0 && isatty(STDOUT_FILENO) == 1;
            o.meter_fd = v > 0 ? (int)v : -1;
            // A front end that closes its end must not stop a repair
            // half-way: its writes fail instead (EPIPE).
            if (o.meter_fd > 0)
                signal(SIGPIPE, SIG_IGN);
            break;
        }
        case 'o':
            if (!fsck_parse_select(optarg, &o.sel)) {
                fsck_usage();
                return EXIT_USAGE;
            }
            break;
        case 'h': fsck_usage(); return EXIT_CLEAN;
        default: fsck_usage(); return EXIT_USAGE;
        }
    }
    if (optind != argc - 1 || (modes & (modes - 1)) != 0) {
        fsck_usage();
        return EXIT_USAGE;
    }
    std::string device = argv[optind];
    if (std::string split; o.sel.part.empty() && !o.sel.offset_set && fsck_split_source(argv[optind], &split, &o.sel))
        device = split;
    err_out = stderr;
    FILE *devnull = fopen("/dev/null", "w");
    if (devnull != nullptr)
        stderr = devnull;
    int st;
    try {
        st = fsck_run(device.c_str(), o);
    } catch (const std::bad_alloc &) {
        st = fsck_cannot(device.c_str(), "out of memory");
    }
    fflush(stdout);
    stderr = err_out;
    if (devnull != nullptr)
        fclose(devnull);
    return st;
}

#ifndef TARVIK_FSCK_NO_MAIN
int main(int argc, char **argv) { return tarvik_fsck_main(argc, argv); }
#endif
