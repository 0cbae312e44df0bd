// tarvik-tune: the settings an unmounted filesystem keeps in its superblock,
// changed in every copy (-a POSIX.1e ACLs, -L volume name, -m free-space
// reserve) or printed with the superblock's state (-p). Exit status 0 done,
// 1 the filesystem could not be opened or changed (no superblock, mounted,
// refused, a failed write), 2 usage.
#include "libufs.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr int EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2;
// fs_volname holds the name and its terminating NUL.
constexpr size_t TUNE_VOLNAME_MAX = sizeof(fs::fs_volname) - 1;
constexpr int32_t FS_NFS4ACLS = FS_NETBSD_WAPBL;  // FreeBSD's meaning of the bit
constexpr int32_t FS_MULTILABEL = 0x20;
constexpr int32_t FS_TRIM = 0x80;

// Where lines go: libufs's trace lines are kept off the terminal while the
// program runs (they go to standard error, which is /dev/null then).
FILE *tune_err = stderr;

struct TuneOptions {
    int acls = -1;               // -a: 1 enable, 0 disable, -1 unchanged
    const char *label = nullptr; // -L
    int minfree = -1;            // -m
    bool print = false;          // -p
    bool changes() const { return acls >= 0 || label != nullptr || minfree >= 0; }
};

void tune_usage() {
    fprintf(tune_err, "usage: tarvik-tune [-a enable|disable] [-L LABEL] [-m PERCENT] [-p] <device|image_file>\n");
}

void tune_say(const char *image, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tune_say(const char *image, const char *fmt, ...) {
    fprintf(tune_err, "tarvik-tune: %s: ", image);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(tune_err, fmt, ap);
    va_end(ap);
    fputc('\n', tune_err);
}

// A name the BSDs' tunefs and newfs accept: letters, digits, '_', '-' and '.'.
bool tune_label_ok(const char *s) {
    if (strlen(s) > TUNE_VOLNAME_MAX)
        return false;
    for (const char *p = s; *p; p++)
        if (!isalnum((unsigned char)*p) && *p != '_' && *p != '-' && *p != '.')
            return false;
    return true;
}

// 0 with *o filled in, else EXIT_USAGE after saying why.
int tune_parse(int argc, char **argv, TuneOptions *o) {
    optind = 0;
    opterr = 0;
    int ch;
    while ((ch = getopt(argc, argv, "a:L:m:ph")) != -1) {
        switch (ch) {
        case 'a':
            if (strcmp(optarg, "enable") == 0)
                o->acls = 1;
            else if (strcmp(optarg, "disable") == 0)
                o->acls = 0;
            else {
                fprintf(tune_err, "tarvik-tune: -a takes enable or disable, not '%s'\n", optarg);
                return EXIT_USAGE;
            }
            break;
        case 'L':
            if (!tune_label_ok(optarg)) {
                fprintf(tune_err,
                        "tarvik-tune: a volume name is at most %zu letters, digits, '_', '-' or '.', not '%s'\n",
                        TUNE_VOLNAME_MAX, optarg);
                return EXIT_USAGE;
            }
            o->label = optarg;
            break;
        case 'm': {
            char *end = nullptr;
            errno = 0;
            const long v = strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || v < 0 || v > 99) {
                fprintf(tune_err, "tarvik-tune: -m takes a percentage from 0 to 99, not '%s'\n", optarg);
                return EXIT_USAGE;
            }
            o->minfree = (int)v;
            break;
        }
        case 'p':
            o->print = true;
            break;
        case 'h':
            tune_usage();
            exit(EXIT_DONE);
        default:
            tune_usage();
            return EXIT_USAGE;
        }
    }
    if (optind != argc - 1 || (!o->changes() && !o->print)) {
        tune_usage();
        return EXIT_USAGE;
    }
    return 0;
}

// Opens the device for the whole run. A change opens it read-write and
// locks it exclusively, as tarvik-fsck's repair does: no mount, read-only
// or read-write, is there or can start. Printing only reads. 0, or the exit
// status after saying why.
int tune_open(ufs_device *dev, const char *image, bool change) {
    int e = ufs_device_open(dev, image, change ? UFS_DEV_RW : 0);
    if (e == EBUSY && change) {
        tune_say(image, "is mounted; it is not changed while it is");
        return EXIT_FAILED;
    }
    if (e != 0) {
        tune_say(image, "cannot open it%s: %s", change ? " for writing" : "", strerror(e));
        return EXIT_FAILED;
    }
    if (!change)
        return 0;
    std::string what;
    const int held = ufs_device_hold(dev, true, &what);
    if (held == EBUSY) {
        ufs_device_close(dev);
        tune_say(image, "is mounted; it is not changed while it is");
        return EXIT_FAILED;
    }
    // A loop device's backing file that cannot be found again: a mount of
    // that file would go unseen.
    if (held == ENOENT || held == ESTALE) {
        ufs_device_close(dev);
        tune_say(image, "its backing file %s cannot be locked, so a mount of it would go unseen; not changed",
                 what.c_str());
        return EXIT_FAILED;
    }
    if (held != 0)
        fprintf(tune_err, "tarvik-tune: warning: %s cannot be locked (%s); nothing keeps a mount out\n",
                what.c_str(), strerror(held));
    return 0;
}

// The names of the fs_flags bits the BSDs define.
std::string tune_flag_names(const uufsd *disk) {
    static const struct {
        int32_t bit;
        const char *name;
    } names[] = {
        {FS_UNCLEAN, "unclean"},         {FS_DOSOFTDEP, "soft-updates"}, {FS_NEEDSFSCK, "needs-fsck"},
        {FS_SUJ, "soft-updates-journal"}, {FS_ACLS, "acls"},             {FS_MULTILABEL, "multilabel"},
        {FS_GJOURNAL, "gjournal"},       {FS_TRIM, "trim"},              {FS_METACKHASH, "check-hashes"},
    };
    const int32_t flags = disk->d_fs.fs_flags;
    std::string out;
    for (const auto &n : names) {
        if (!(flags & n.bit))
            continue;
        if (!out.empty())
            out += ' ';
        out += n.name;
    }
    if (flags & FS_NETBSD_WAPBL) {
        if (!out.empty())
            out += ' ';
        out += (ufs_sb_state(disk) & SB_WAPBL) ? "wapbl" : "nfsv4acls";
    }
    return out.empty() ? "none" : out;
}

std::string tune_time_text(int64_t t) {
    if (t == 0)
        return "never";
    const time_t tt = (time_t)t;
    struct tm tm;
    char buf[64];
    if (gmtime_r(&tt, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return std::to_string(t);
    return buf;
}

// The settings, as tunefs -p lists them, then the superblock's state as
// dumpfs shows it.
void tune_print(const uufsd *disk) {
    const fs *f = &disk->d_fs;
    char vol[sizeof f->fs_volname + 1] = {};
    memcpy(vol, f->fs_volname, sizeof f->fs_volname);
    printf("tarvik-tune: POSIX.1e ACLs: (-a)                        %s\n",
           (f->fs_flags & FS_ACLS) ? "enabled" : "disabled");
    printf("tarvik-tune: volume label: (-L)                         %s\n", vol);
    printf("tarvik-tune: minimum percentage of free space: (-m)     %d%%\n", f->fs_minfree);
    printf("format      %s, %s, magic %#" PRIx32 "\n", ufs_format_name(disk),
           disk->d_is_BE ? "big-endian" : "little-endian", (uint32_t)ufs_sb_magic(disk));
    printf("superblock  at byte %" PRId64 ", a copy in each of %d cylinder groups\n", disk->d_sblock * disk->d_bsize,
           f->fs_ncg);
    printf("size        %" PRId64 " fragments of %d bytes, blocks of %d bytes, %" PRId64 " inodes\n", f->fs_size,
           f->fs_fsize, f->fs_bsize, (int64_t)f->fs_ncg * f->fs_ipg);
    printf("free        %" PRId64 " blocks, %" PRId64 " fragments, %" PRId64 " inodes; %" PRId64 " directories\n",
           f->fs_cstotal.cs_nbfree, f->fs_cstotal.cs_nffree, f->fs_cstotal.cs_nifree, f->fs_cstotal.cs_ndir);
    printf("clean       %d\n", f->fs_clean);
    printf("flags       %#" PRIx32 " (%s)\n", (uint32_t)f->fs_flags, tune_flag_names(disk).c_str());
    const int32_t kinds = (f->fs_flags & FS_METACKHASH) ? f->fs_sparecon32[FS_METACKHASH_IDX] : 0;
    std::string ck;
    if (kinds & CK_SUPERBLOCK)
        ck += " superblock";
    if (kinds & CK_CYLGRP)
        ck += " cylinder-groups";
    if (kinds & CK_INODE)
        ck += " inodes";
    printf("check-hashes%s\n", ck.empty() ? " none" : ck.c_str());
    printf("written     %s; last mounted read-write or checked %s\n", tune_time_text(f->fs_time).c_str(),
           tune_time_text(ufs_sb_mtime(disk)).c_str());
    const uint32_t state = ufs_sb_state(disk);
    for (uint32_t bit = 1; bit != 0 && bit <= state; bit <<= 1)
        if (state & bit)
            printf("state       %s\n", ufs_sb_state_text(f, bit).c_str());
}

// What keeps a change out, or null: a superblock whose own hash is wrong
// (a fresh one would cover the damage), check-hash kinds this program does
// not know, and a NetBSD log whose replay would bring back the old
// superblock. -a also needs the attribute area, which UFS1 lacks, and
// FreeBSD's NFSv4 ACLs exclude POSIX.1e ones.
const char *tune_refusal(const uufsd *disk, const TuneOptions &o) {
    const uint32_t state = ufs_sb_state(disk);
    if (state & SB_BAD_SBHASH)
        return "the superblock check-hash is wrong: check it with tarvik-fsck first";
    if (state & SB_UNKNOWN_CKHASH)
        return "the superblock asks for check-hashes of unknown kinds";
    if (state & SB_WAPBL)
        return "the filesystem carries a WAPBL log, which only NetBSD replays";
    if (o.acls == 1 && disk->d_ufs == 1)
        return "UFS1 has no extended-attribute area to keep ACLs in";
    if (o.acls == 1 && (disk->d_fs.fs_flags & FS_NFS4ACLS))
        return "NFSv4 ACLs are enabled; POSIX.1e ACLs cannot be enabled with them";
    return nullptr;
}

// Makes the changes in memory and writes every superblock copy (the
// superblock's check-hash, when kept, is stamped over the new image).
int tune_apply(uufsd *disk, const char *image, const TuneOptions &o) {
    fs *f = &disk->d_fs;
    if (o.acls == 1)
        f->fs_flags |= FS_ACLS;
    if (o.acls == 0)
        f->fs_flags &= ~FS_ACLS;
    if (o.label) {
        memset(f->fs_volname, 0, sizeof f->fs_volname);
        memcpy(f->fs_volname, o.label, strlen(o.label));
    }
    if (o.minfree >= 0)
        f->fs_minfree = o.minfree;
    if (sbwrite(disk, 1) != 0) {
        const int e = errno;
        if (disk->d_sbfail == SBFAIL_PRIMARY)
            tune_say(image, "the superblock could not be written (%s); nothing was changed", strerror(e));
        else
            tune_say(image,
                     "the copy of cylinder group %d could not be written (%s): the primary superblock and the "
                     "copies before it are changed, the rest are not; run it again",
                     disk->d_sbfail, strerror(e));
        return EXIT_FAILED;
    }
    if (o.acls >= 0)
        printf("tarvik-tune: %s: POSIX.1e ACLs %s\n", image, o.acls ? "enabled" : "disabled");
    if (o.label)
        printf("tarvik-tune: %s: volume label set to '%s'\n", image, o.label);
    if (o.minfree >= 0)
        printf("tarvik-tune: %s: minimum percentage of free space set to %d%%\n", image, o.minfree);
    return EXIT_DONE;
}

int tune_run(const char *image, const TuneOptions &o) {
    ufs_device dev;
    if (int st = tune_open(&dev, image, o.changes()); st != 0)
        return st;
    auto disk = std::make_unique<uufsd>();
    int st = EXIT_DONE;
    const char *why = nullptr;
    if (ufs_disk_fillout_fd(disk.get(), dev.fd, image) != 0) {
        tune_say(image, "no UFS superblock found (is it a UFS1/UFS2 filesystem?)");
        st = EXIT_FAILED;
    } else if (ufs_check_geometry(&disk->d_fs, &why) != 0) {
        tune_say(image, "damaged superblock: %s", why);
        st = EXIT_FAILED;
    } else if (o.changes() && (why = tune_refusal(disk.get(), o)) != nullptr) {
        tune_say(image, "not changed: %s", why);
        st = EXIT_FAILED;
    } else if (o.changes()) {
        st = tune_apply(disk.get(), image, o);
    }
    if (st == EXIT_DONE && o.print)
        tune_print(disk.get());
    if (disk->d_fd >= 0)
        (void)ufs_disk_close(disk.get());
    fflush(stdout);
    ufs_device_close(&dev);
    return st;
}

}  // namespace

// The program, callable from a test in the same process: standard error is
// the real one again when it returns.
int tarvik_tune_main(int argc, char **argv) {
    tune_err = stderr;
    TuneOptions o;
    if (int st = tune_parse(argc, argv, &o); st != 0)
        return st;
    FILE *saved = stderr;
    FILE *devnull = fopen("/dev/null", "w");
    if (devnull != nullptr)
        stderr = devnull;
    int st;
    try {
        st = tune_run(argv[optind], o);
    } catch (const std::bad_alloc &) {
        fprintf(tune_err, "tarvik-tune: %s: out of memory\n", argv[optind]);
        st = EXIT_FAILED;
    }
    stderr = saved;
    if (devnull != nullptr)
        fclose(devnull);
    return st;
}

#ifndef TARVIK_TUNE_NO_MAIN
int main(int argc, char **argv) { return tarvik_tune_main(argc, argv); }
#endif
