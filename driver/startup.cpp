// Start-up: the command line, the mount options, the probe of the device and
// the hand-over to the libfuse main loop with the operation table. main()
// (main.cpp) only calls tarvik_main(), so that tests can call every step here.
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "handlers.h"

namespace {

// Every mount passes these to libfuse.
constexpr const char *def_opts = "use_ino,";
constexpr const char *STARTUP_WEB = "https://github.com/tarvik-fs/tarvik";

// What the failure line names as the cause of the step that failed.
std::string startup_cause_text;

void startup_set_cause(const char *cause) { startup_cause_text = cause ? cause : ""; }

// A failed device_open names its cause (when it has one) for the failure
// line.
void startup_take_device_cause() {
    if (*device_cause())
        startup_set_cause(device_cause());
}

// One line on standard error, as given: the messages of a start-up that
// fails (and its warnings) are for the user, not debug lines.
[[gnu::format(printf, 1, 2)]] void startup_msg(const char *fmt, ...) {
    std::fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// Options that libfuse 2 takes at mount time (helper and mount layers; the
// library's own are asked of fuse_is_lib_option), with "=" when they take a
// value.
constexpr const char *startup_fuse_mount_opts[] = {
    "allow_other", "allow_root", "nonempty", "blkdev", "auto_unmount", "fsname=", "subtype=", "large_read",
    "blksize=", "default_permissions", "context=", "fscontext=", "defcontext=", "rootcontext=", "max_read=",
    "user=", "ro", "rw", "suid", "nosuid", "dev", "nodev", "exec", "noexec", "async", "sync", "dirsync",
    "atime", "noatime",
};
// Options of mount(8) and fstab that mean nothing to the filesystem; mount
// helpers may hand them on.
constexpr const char *startup_mount8_opts[] = {
    "defaults", "auto", "noauto", "user", "nouser", "users", "owner", "group", "nofail", "_netdev", "comment=",
};

// Whether the ufs1 magic number stands, byte-swapped, at the one place a
// UFS1 superblock lives: a filesystem written on a big-endian machine.
// The next item of a libfuse option text, split and unescaped in place as
// libfuse itself reads it: the item ends at the first comma that no
// backslash escapes, and "\\c" stands for c wherever it is. *rest moves past
// the comma, to null after the last item. What the driver decides from a
// name is thus decided on the name libfuse will see.
char *startup_next_item(char **rest) {
    char *item = *rest;
    char *d = item;
    for (char *s = item;; s++) {
        if (*s == '\0' || *s == ',') {
            *rest = *s ? s + 1 : nullptr;
            *d = '\0';
            return item;
        }
        if (*s == '\\' && s[1] != '\0')
            s++;
        *d++ = *s;
    }
}

// Appends text escaped for libfuse's option parser: a comma or backslash
// of the text can then neither end the item nor escape the comma after it.
int startup_append_escaped(char **dest, const char *text) {
    for (const char *p = text; *p; p++) {
        char ch[3] = {'\\', *p, '\0'};
        if (strappend(dest, (*p == ',' || *p == '\\') ? ch : ch + 1) != 0)
            return -1;
    }
    return 0;
}

}  // namespace

const char *startup_cause() { return startup_cause_text.c_str(); }

int startup_option_kind(const char *name) {
    if (std::strncmp(name, "x-", 2) == 0)
        return 2;
    auto matches = [name](const char *o) {
        const size_t n = std::strlen(o);
        return o[n - 1] == '=' ? std::strncmp(name, o, n - 1) == 0 && name[n - 1] == '\0'
                               : std::strcmp(name, o) == 0;
    };
    for (const char *o : startup_mount8_opts)
        if (matches(o))
            return 2;
    for (const char *o : startup_fuse_mount_opts)
        if (matches(o))
            return 1;
    // The library's own options, as libfuse parses them ("uid=" matches
    // "uid=5", "debug" only "debug").
    std::string probe = name;
    if (fuse_is_lib_option(probe.c_str()))
        return 1;
    probe += "=0";
    if (fuse_is_lib_option(probe.c_str()))
        return 1;
    return 0;
}

int strappend(char **dest, const char *append) {
    if (!append)
        return 0;
    size_t oldlen = *dest ? std::strlen(*dest) : 0;
    size_t addlen = std::strlen(append);
    char *p = static_cast<char *>(std::realloc(*dest, oldlen + addlen + 1));
    if (!p) {
        debug_main_printf("Memory realloction failed");
        return -1;
    }
    std::memcpy(p + oldlen, append, addlen + 1);
    *dest = p;
    return 0;
}

void usage() {
    std::printf("\n");
    std::printf("%s %s %d - tarvik FS Driver\n", TARVIK_PROGNAME, TARVIK_VERSION, fuse_version());
    std::printf("\n");
    std::printf("Usage:    %s <device|image_file> <mount_point> [-o option[,...]]\n", TARVIK_PROGNAME);
    std::printf("          %s -l <device|image_file>\n", TARVIK_PROGNAME);
    std::printf("\n");
    std::printf("Options:  -o, --options OPT[,...]  mount options (may be repeated):\n");
    std::printf("            ro       read-only (the default)\n");
    std::printf("            rw       read-write\n");
    std::printf("            rw+      read-write even where rw is refused, with a warning\n");
    std::printf("            debug    handler debug lines and libfuse's debug mode\n");
    std::printf("            silent   no handler debug lines\n");
    std::printf("            noxattr  refuse every extended-attribute write (plain UFS2)\n");
    std::printf("            trusted  let set-user-id files and device nodes work\n");
    std::printf("            cache_size=N  MiB for the metadata block cache (default 32)\n");
    std::printf("            part=NAME     the partition of a whole disk (1, 2, 1a, a, ...)\n");
    std::printf("            offset=BYTES  the filesystem's start on the device (a multiple of 512)\n");
    std::printf("            and libfuse's own, such as allow_other, default_permissions,\n");
    std::printf("            uid=N, gid=N, umask=M, attr_timeout=S, subtype=NAME, max_read=N\n");
    std::printf("          -f, --foreground         stay in the foreground\n");
    std::printf("          -l, --list               list the device's partitions and exit\n");
    std::printf("          -v, --verbose            print the handlers' debug lines\n");
    std::printf("          -V, --version            print the versions and exit\n");
    std::printf("          -h, --help               print this text and exit\n");
    std::printf("          Details: man 8 tarvik.\n");
    std::printf("\n");
    std::printf("Example:  tarvik /dev/sda1 /mnt/sda1\n");
    std::printf("\n");
    std::printf("%s\n", STARTUP_WEB);
    std::printf("\n");
    std::fflush(stdout);
}

void print_version() {
    const int v = fuse_version();
    std::printf("%s %s (libfuse %d.%d)\n", TARVIK_PROGNAME, TARVIK_VERSION, v / 10, v % 10);
    std::fflush(stdout);
}

int parse_options(int argc, char *argv[], ufs_data *opts) {
    static const struct option long_options[] = {
        {"options", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},
        {"verbose", no_argument, nullptr, 'v'},
        {"version", no_argument, nullptr, 'V'},
        {"foreground", no_argument, nullptr, 'f'},
        {"list", no_argument, nullptr, 'l'},
        {nullptr, 0, nullptr, 0},
    };

    // optind = 0 makes getopt_long start afresh, so that the function can
    // run more than once in one process (the unit tests do).
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "o:fhlvV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'o':
            if (opts->options && *opts->options && strappend(&opts->options, ",") != 0) {
                usage();
                return 22;
            }
            if (strappend(&opts->options, optarg) != 0) {
                usage();
                return 22;
            }
            break;
        case 'v':
            opts->debug = 1;
            break;
        case 'f':
            opts->foreground = 1;
            break;
        case 'l':
            opts->list = 1;
            break;
        case 'h':
            usage();
            std::exit(9);
        case 'V':
            print_version();
            std::exit(0);
        default: {
            // A long option is named by its argument; a short one (unknown,
            // or known but missing its argument) by optopt, since it may sit
            // inside a group such as "-vx".
            const char *last = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
            char shortopt[3] = {'-', (char)optopt, '\0'};
            const char *bad = (std::strncmp(last, "--", 2) == 0 || !optopt) ? last : shortopt;
            startup_msg("Unknown option '%s'", bad);
            startup_set_cause(nullptr);
            usage();
            return 22;
        }
        }
    }

    if (optind < argc) {
        const char *dev = argv[optind++];
        if (dev[0] == '/') {
            opts->device = strdup(dev);
        } else {
            char resolved[PATH_MAX + 1];
            if (!realpath(dev, resolved)) {
                const int e = errno;
                startup_msg("%s: %s", dev, std::strerror(e));
                startup_set_cause(std::strerror(e));
                opts->device = nullptr;
                return 22;
            }
            opts->device = strdup(resolved);
        }
        if (!opts->device) {
            debug_main_printf("Memory realloction failed");
            usage();
            return 22;
        }
    }
    if (opts->list && optind < argc) {
        startup_msg("-l takes one device and no mount point");
        startup_set_cause(nullptr);
        usage();
        return 22;
    }
    if (optind < argc) {
        opts->mnt_point = argv[optind++];
        if (optind < argc) {
            startup_msg("You must specify exactly one device and exactly one mount point");
            startup_set_cause(nullptr);
            usage();
            return 22;
        }
    }
    if (!opts->device) {
        startup_msg("No device is specified");
        startup_set_cause(nullptr);
        usage();
        return 22;
    }
    if (!opts->mnt_point && !opts->list) {
        startup_msg("No mountpoint is specified");
        startup_set_cause(nullptr);
        usage();
        return 22;
    }
    return 0;
}

namespace {

// What the option text says that the policy steps weigh (the rest of it
// is decided, or passed on, as each item is read).
struct StartupSeen {
    bool subtype = false;        // subtype given
    bool default_perms = false;  // default_permissions given, and passed on
    bool attr_timeout = false;   // attr_timeout given
    bool trusted = false;        // set-id files and device nodes wanted
    bool nosuid = false, nodev = false;  // the last of suid/nosuid, dev/nodev
};

// The policy steps, after the option grammar: the options every mount gets
// whatever its text says (the access checks, no set-id files or devices
// unless trusted, no attribute cache on a read-write mount, the type and
// the name). Returns true when an append failed (no memory).
bool startup_add_policy(const ufs_data *opts, const StartupSeen &seen, char **result) {
    bool failed = false;
    if (!opts->acl_checks && !seen.default_perms)
        failed |= strappend(result, "default_permissions,") != 0;
    // A set-user-id file would run with its owner's rights and a device node
    // would open the device it names, both chosen by whoever made the image.
    failed |= strappend(result, seen.trusted && !seen.nosuid ? "suid," : "nosuid,") != 0;
    failed |= strappend(result, seen.trusted && !seen.nodev ? "dev," : "nodev,") != 0;
    // libfuse keeps attributes per name: a change made through one hard
    // link would stay unseen through the others for the whole timeout. On a
    // read-write mount attributes are therefore not cached unless asked for;
    // on a read-only one nothing changes, and libfuse's default stands.
    if (!opts->readonly && !seen.attr_timeout)
        failed |= strappend(result, "attr_timeout=0,") != 0;
    failed |= strappend(result, def_opts) != 0;
    // The mount's type reads fuse.tarvik unless the user named another.
    if (!seen.subtype)
        failed |= strappend(result, "subtype=tarvik,") != 0;
    if (opts->readonly)
        failed |= strappend(result, "ro,") != 0;
    failed |= strappend(result, "fsname=") != 0;
    // A comma or backslash in the path is escaped so that the name arrives
    // whole.
    failed |= startup_append_escaped(result, opts->device) != 0;
    // The partition the mount uses is named after the device (IMAGE:1a).
    if (opts->part_chosen[0]) {
        failed |= strappend(result, ":") != 0;
        failed |= startup_append_escaped(result, opts->part_chosen) != 0;
    }
    return failed;
}

}  // namespace

char *parse_mount_options(const char *orig_opts, ufs_data *opts, int *err) {
    char *result = nullptr;
    if (ufs_get_memzero(1, &result) != 0) {
        *err = STARTUP_NOMEM;
        return nullptr;
    }
    char *copy = strdup(orig_opts);
    if (!copy) {
        debug_main_printf("strdup failed");
        ufs_free_mem(&result);
        *err = STARTUP_NOMEM;
        return nullptr;
    }

    opts->readonly = 1;
    // On a filesystem with ACLs the kernel's checks, which know only the
    // mode bits, would both refuse what an ACL grants and grant what it
    // denies: there the driver decides every access itself, and
    // default_permissions stays off. Everywhere else it is always on,
    // whatever the options say, so that no option text can leave a mount
    // shared with other users unchecked.
    opts->acl_checks = (opts->ufs.d_fs.fs_flags & FS_ACLS) != 0;
    // Modules bring options of their own that nothing here can list.
    bool modules = false;
    for (char *scan = copy; scan && *scan;)
        modules |= std::strncmp(startup_next_item(&scan), "modules=", 8) == 0;
    std::strcpy(copy, orig_opts);
    StartupSeen seen;
    bool append_failed = false;
    char *rest = copy;
    while (rest && *rest) {
        char *item = startup_next_item(&rest);
        char *name = strsep(&item, "=");
        char *value = item;  // null when the item had no "="
        const char *bare = nullptr;  // the named option that got a value
        if (std::strcmp(name, "ro") == 0) {
            if (value)
                bare = "ro";
            opts->readonly = 1;
            append_failed |= strappend(&result, "ro,") != 0;
        } else if (std::strcmp(name, "rw") == 0) {
            if (value)
                bare = "rw";
            opts->readonly = 0;
            append_failed |= strappend(&result, "rw,") != 0;
        } else if (std::strcmp(name, "rw+") == 0) {
            if (value)
                bare = "rw+";
            opts->readonly = 0;
            opts->force = 1;
            append_failed |= strappend(&result, "rw,") != 0;
        } else if (std::strcmp(name, "debug") == 0) {
            if (value)
                bare = "debug";
            opts->debug = 1;
            append_failed |= strappend(&result, "debug,") != 0;
        } else if (std::strcmp(name, "trusted") == 0) {
            if (value)
                bare = "trusted";
            seen.trusted = true;
        } else if (std::strcmp(name, "suid") == 0 || std::strcmp(name, "nosuid") == 0) {
            // mount(8) passes suid and dev on every mount it makes, asked
            // or not: only `trusted` lets set-id files and devices work.
            seen.nosuid = name[0] == 'n';
        } else if (std::strcmp(name, "dev") == 0 || std::strcmp(name, "nodev") == 0) {
            seen.nodev = name[0] == 'n';
        } else if (std::strcmp(name, "cache_size") == 0) {
            char *endp = nullptr;
            errno = 0;
            const unsigned long long mib = value ? std::strtoull(value, &endp, 10) : 0;
            if (!value || !*value || *endp || errno != 0 || mib > ((uint64_t)1 << 20)) {
                startup_msg("'cache_size' wants a number of MiB (0 to 1048576)");
                startup_set_cause(std::strerror(EINVAL));
                ufs_free_mem(&result);
                ufs_free_mem(&copy);
                *err = STARTUP_BADOPT;  // as an unknown option
                return nullptr;
            }
            opts->cache_set = 1;
            opts->cache_mib = mib;
        } else if (std::strcmp(name, "offset") == 0 || std::strcmp(name, "part") == 0) {
            // Which part of the device holds the filesystem: the driver's
            // own, never passed on.
            const bool off = name[0] == 'o';
            char *endp = nullptr;
            errno = 0;
            const unsigned long long v = off && value ? std::strtoull(value, &endp, 10) : 0;
            const char *bad = nullptr;
            if (off && (!value || !*value || *endp || errno != 0 || value[0] == '-' || v % 512 != 0 ||
                        v > (uint64_t)INT64_MAX))
                bad = "'offset' wants a byte offset that is a multiple of 512";
            else if (!off && (!value || !*value || std::strlen(value) >= sizeof opts->part ||
                              std::strspn(value, "0123456789abcdefghijklmnopqrstuvwxyz") != std::strlen(value)))
                bad = "'part' wants a partition's name (1, 2, 1a, a, ...; tarvik -l lists them)";
            if (bad) {
                startup_msg("%s", bad);
                startup_set_cause(std::strerror(EINVAL));
                ufs_free_mem(&result);
                ufs_free_mem(&copy);
                *err = STARTUP_BADOPT;
                return nullptr;
            }
            if (off) {
                opts->offset_set = 1;
                opts->offset = v;
                opts->part[0] = '\0';
            } else {
                std::snprintf(opts->part, sizeof opts->part, "%s", value);
                opts->offset_set = 0;
                opts->offset = 0;
            }
        } else if (std::strcmp(name, "silent") == 0) {
            if (value)
                bare = "silent";
            opts->silent = 1;
        } else if (std::strcmp(name, "noxattr") == 0) {
            if (value)
                bare = "noxattr";
            opts->noxattr = 1;
        } else if (const int kind = *name ? startup_option_kind(name) : 1; kind == 0 && !modules) {
            startup_msg("unknown mount option '%s%s%s'", name, value ? "=" : "", value ? value : "");
            startup_set_cause(std::strerror(EINVAL));
            ufs_free_mem(&result);
            ufs_free_mem(&copy);
            *err = STARTUP_BADOPT;  // as when libfuse itself refused it
            return nullptr;
        } else if (kind == 2) {
            // Meant for mount(8); libfuse would refuse it.
        } else if (std::strcmp(name, "default_permissions") == 0 && opts->acl_checks) {
            std::fprintf(stderr,
                         "tarvik: note: %s has ACLs: tarvik checks every access itself, without "
                         "default_permissions\n",
                         opts->device);
        } else {
            if (std::strcmp(name, "subtype") == 0)
                seen.subtype = true;
            if (std::strcmp(name, "default_permissions") == 0)
                seen.default_perms = true;
            if (std::strcmp(name, "attr_timeout") == 0)
                seen.attr_timeout = true;
            // Passed on escaped: libfuse reads back exactly the name and
            // value decided on here, and nothing in them reaches the items
            // that follow.
            append_failed |= startup_append_escaped(&result, name) != 0;
            if (value) {
                append_failed |= strappend(&result, "=") != 0;
                append_failed |= startup_append_escaped(&result, value) != 0;
            }
            append_failed |= strappend(&result, ",") != 0;
        }
        if (bare) {
            // A known option with a value it does not take is refused as an
            // unknown one is, with the same status.
            startup_msg("'%s' option should not have value", bare);
            startup_set_cause(std::strerror(EINVAL));
            ufs_free_mem(&result);
            ufs_free_mem(&copy);
            *err = STARTUP_BADOPT;
            return nullptr;
        }
    }

    append_failed |= startup_add_policy(opts, seen, &result);
    ufs_free_mem(&copy);
    if (append_failed) {
        ufs_free_mem(&result);
        *err = STARTUP_NOMEM;
        return nullptr;
    }
    return result;
}

int do_probe(ufs_data *opts) {
    // Called on its own (tests), the probe opens a read-only descriptor of
    // its own and gives it up again.
    const bool own = !opts->dev_open;
    if (own) {
        const uint8_t ro = opts->readonly;
        opts->readonly = 1;
        const int st = device_open(opts);
        opts->readonly = ro;
        if (st != 0) {
            startup_take_device_cause();
            return -1;
        }
    }
    struct ProbeDone {
        ufs_data *o;
        bool own;
        ~ProbeDone() {
            if (own)
                device_unlock(o);
        }
    } done{opts, own};
    const int fd = opts->dev.fd;
    uufsd_t *disk = nullptr;
    if (ufs_get_memzero(sizeof(uufsd_t), &disk) != 0)
        return -1;
    if (ufs_disk_fillout_dev(disk, &opts->dev, opts->device) != 0) {
        (void)ufs_disk_close(disk);
        ufs_free_mem(&disk);
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            startup_msg("%s: is a directory", opts->device);
            startup_set_cause(std::strerror(EISDIR));
        } else if (ufs_is_ufs1_be(fd, opts->dev.win_off)) {
            startup_msg("%s: %s", opts->device, UFS_TEXT_UFS1_BE);
            startup_set_cause("unsupported filesystem");
        } else {
            startup_msg("%s: no UFS superblock found (is it a UFS1/UFS2 filesystem?)", opts->device);
            startup_set_cause("not a UFS filesystem");
        }
        return -1;
    }
    // A superblock that the search accepts can still be unusable; say so
    // here rather than after libfuse has mounted.
    const char *why = nullptr;
    if (ufs_check_geometry(&disk->d_fs, &why) != 0) {
        startup_msg("%s: damaged superblock: %s", opts->device, why);
        startup_set_cause("damaged filesystem");
        (void)ufs_disk_close(disk);
        ufs_free_mem(&disk);
        return -1;
    }
    char *block = nullptr;
    if (ufs_get_mem((size_t)disk->d_fs.fs_bsize, &block) != 0) {
        (void)ufs_disk_close(disk);
        ufs_free_mem(&disk);
        return -1;
    }
    if (ufs_get_memzero(17, &opts->volname) == 0 && disk->d_name)
        std::strncpy(opts->volname, disk->d_name, 16);
    // The start-up checks read the superblock from the private record's
    // handle; ufs_mount_open reads it again through the same descriptor.
    opts->sb_state = ufs_sb_state(disk);
    uint64_t fs_bytes;
    if (__builtin_mul_overflow((uint64_t)disk->d_fs.fs_size, (uint64_t)disk->d_fs.fs_fsize, &fs_bytes))
        fs_bytes = UINT64_MAX;
    opts->fs_bytes = fs_bytes;
    opts->dev_bytes = disk->d_devsize;
    std::memcpy(&opts->ufs.d_fs, &disk->d_fs, sizeof(fs));
    ufs_free_mem(&block);
    (void)ufs_disk_close(disk);
    ufs_free_mem(&disk);
    return 0;
}

int check_sb_state(const ufs_data *opts) {
    // A device smaller than the filesystem (a truncated image, a superblock
    // that claims too much): what lies past its end cannot be read, and
    // writing there would grow an image file.
    if (opts->dev_bytes != 0 && opts->fs_bytes > opts->dev_bytes) {
        // Read-only, whatever lies past the end reads as EIO; the mount
        // goes on after the line.
        startup_msg("%s: %s", opts->device, ufs_truncated_text(opts->dev_bytes, opts->fs_bytes).c_str());
        if (!opts->readonly) {
            startup_set_cause("a truncated filesystem is not mounted read-write");
            return STARTUP_ROFS;
        }
    }
    const uint32_t state = opts->sb_state;
    const uint32_t shown = opts->readonly ? (state & (SB_UNCLEAN | SB_NEEDSFSCK)) : (state & SB_REFUSE_WRITE);
    if (shown == 0)
        return 0;
    std::string why;
    for (uint32_t bit = 1; bit <= shown; bit <<= 1) {
        if (!(shown & bit))
            continue;
        if (!why.empty())
            why += "; ";
        why += ufs_sb_state_text(&opts->ufs.d_fs, bit);
    }
    if (opts->readonly) {
        std::fprintf(stderr, "tarvik: note: %s: %s; what the mount shows may be inconsistent\n", opts->device,
                     why.c_str());
        return 0;
    }
    if (opts->force) {
        std::fprintf(stderr, "tarvik: warning: %s: %s; mounting it read-write anyway (rw+)\n", opts->device,
                     why.c_str());
        return 0;
    }
    std::fprintf(stderr,
                 "tarvik: %s: %s; not mounting it read-write: mount it read-only (-o ro), or check it first "
                 "(tarvik-fsck); -o rw+ writes anyway\n",
                 opts->device, why.c_str());
    startup_set_cause(why.c_str());
    return STARTUP_ROFS;
}

void startup_format_notes(ufs_data *opts) {
    const uufsd_t *ufs = &opts->ufs;
    if (ufs->d_ffsv2ea)
        std::fprintf(stderr, "tarvik: %s: NetBSD UFS2 with extended attributes (FFSv2ea, magic %#x)\n", opts->device,
                     (unsigned)FS_UFS2EA_MAGIC);
    if (!opts->noxattr)
        return;
    if (ufs->d_ffsv2ea || (ufs->d_fs.fs_flags & FS_ACLS)) {
        std::fprintf(stderr, "tarvik: note: %s is marked for extended attributes (%s): noxattr does not apply\n",
                     opts->device, ufs->d_ffsv2ea ? "FFSv2ea" : "ACLs enabled");
        opts->noxattr = 0;
    }
}

namespace {

// What fuse_main_real does, with the read-write notice said once the mount
// is up (and before the daemon leaves the terminal): mounts, detaches
// unless held in the foreground, serves until unmount. 0 after unmount; -1
// when libfuse could not mount or serve (its own message says why).
int startup_serve(struct fuse_args *args, ufs_data *opts) {
    char *mountpoint = nullptr;
    int multithreaded = 0, foreground = 0;
    if (fuse_parse_cmdline(args, &mountpoint, &multithreaded, &foreground) == -1)
        return -1;
    struct fuse_chan *ch = mountpoint ? fuse_mount(mountpoint, args) : nullptr;
    if (!ch) {
        std::free(mountpoint);
        return -1;
    }
    struct fuse *fuse = fuse_new(ch, args, &ufs_ops, sizeof(ufs_ops), opts);
    if (!fuse) {
        fuse_unmount(mountpoint, ch);
        std::free(mountpoint);
        return -1;
    }
    if (!opts->readonly)
        std::fprintf(stderr, "Mounting %s in Read-Write mode\n", opts->device);
    if (fuse_daemonize(foreground) == -1 || fuse_set_signal_handlers(fuse_get_session(fuse)) == -1) {
        fuse_unmount(mountpoint, ch);
        fuse_destroy(fuse);
        std::free(mountpoint);
        return -1;
    }
    const int res = multithreaded ? fuse_loop_mt(fuse) : fuse_loop(fuse);
    fuse_teardown(fuse, mountpoint);  // also releases mountpoint
    return res == -1 ? -1 : 0;
}

}  // namespace

int tarvik_main(int argc, char *argv[]) {
    std::fprintf(stderr, "version:'%s', fuse_version:'%d'\n", TARVIK_VERSION, fuse_version());

    // The private record lives on this stack for the whole mount; the
    // handlers reach it through the request context.
    ufs_data ufs_data_rec;
    ufs_data *opts = &ufs_data_rec;
    std::memset(static_cast<void *>(opts), 0, sizeof *opts);

    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    char *fuse_options = nullptr;
    startup_set_cause(nullptr);
    int status = parse_options(argc, argv, opts);
    if (status == 0) {
        struct stat st;
        if (stat(opts->device, &st) != 0) {
            const int e = errno;
            startup_msg("%s: %s", opts->device, std::strerror(e));
            startup_set_cause(std::strerror(e));
            status = 13;
        }
    }
    // -l: the device's partitions, read-only, and nothing mounted.
    if (status == 0 && opts->list) {
        libufs_trace_show(opts->debug != 0);
        opts->readonly = 1;
        if ((status = device_list(opts)) != 0)
            startup_take_device_cause();
        ufs_free_mem(&opts->options);
        ufs_free_mem(&opts->device);
        libufs_trace_show(true);
        if (status != 0)
            std::fprintf(stderr, "%s failed : %s\n", argc > 0 && argv[0] ? argv[0] : TARVIK_PROGNAME,
                         *startup_cause() ? startup_cause() : std::strerror(status));
        return status;
    }
    // The options first: whether the device is opened read-write depends on
    // them. Then the device is opened once, probed, locked and mounted
    // through that one descriptor, never again by its name.
    if (status == 0) {
        int err = 0;
        fuse_options = parse_mount_options(opts->options ? opts->options : "", opts, &err);
        if (!fuse_options)
            status = err ? err : STARTUP_NOMEM;
    }
    // The disk layer's trace lines are debug lines: shown with -v or debug
    // only (in the background they would reach no one anyway).
    libufs_trace_show(opts->debug != 0);
    if (status == 0 && (status = device_open(opts)) != 0)
        startup_take_device_cause();
    // The part of the device that holds the filesystem, before the probe
    // reads it.
    if (status == 0 && (status = device_select(opts)) != 0)
        startup_take_device_cause();
    if (status == 0 && do_probe(opts) != 0)
        status = STARTUP_NXIO;
    // The access rule depends on the superblock just probed: on a
    // filesystem with ACLs the option text is made again for it (the first
    // reading, before the device was open, knew only ro or rw); so it is
    // when a partition was chosen, which fsname names.
    if (status == 0 && ((opts->ufs.d_fs.fs_flags & FS_ACLS) != 0 || opts->part_chosen[0])) {
        ufs_free_mem(&fuse_options);
        int err = 0;
        fuse_options = parse_mount_options(opts->options ? opts->options : "", opts, &err);
        if (!fuse_options)
            status = err ? err : STARTUP_NOMEM;
    }
    // Nothing below writes to the device: a refused mount leaves it as it
    // was. The locks are held from here until unmount (the daemon inherits
    // the descriptors).
    if (status == 0)
        status = device_lock(opts);
    if (status == 0)
        status = check_sb_state(opts);
    if (status == 0) {
        const char *why = nullptr;
        if (ufs_mount_open(opts, &why) != 0) {
            std::fprintf(stderr, "tarvik: cannot open the filesystem on %s: %s\n", opts->device, why);
            startup_set_cause(why);
            status = STARTUP_NXIO;  // as a probe that fails
        }
    }
    if (status == 0)
        startup_format_notes(opts);
    // The access rule follows the probe's superblock. One that now says
    // otherwise was rewritten meanwhile; mounted, it would be served under
    // the other rule, perhaps with no checks at all.
    if (status == 0 && ((opts->ufs.d_fs.fs_flags & FS_ACLS) != 0) != (opts->acl_checks != 0)) {
        std::fprintf(stderr, "tarvik: %s: the superblock changed during start-up\n", opts->device);
        startup_set_cause("the superblock changed during start-up");
        status = STARTUP_NXIO;
    }
    if (status == 0) {
        if (fuse_opt_add_arg(&args, TARVIK_PROGNAME) != 0 || fuse_opt_add_arg(&args, "-s") != 0 ||
            (opts->foreground && fuse_opt_add_arg(&args, "-f") != 0) || fuse_opt_add_arg(&args, "-o") != 0 ||
            fuse_opt_add_arg(&args, fuse_options) != 0 || fuse_opt_add_arg(&args, opts->mnt_point) != 0) {
            debug_main_printf("Failed to set FUSE options");
            status = 5;
        }
    }
    if (status == 0) {
        // libfuse fails without serving anything when it cannot
        // mount (a bad mount point, an option it rejects, no /dev/fuse); its
        // own message says why. That is reported as a failure, status 1,
        // rather than as a clean unmount.
        context_use_fuse();
        // In the background the daemon's standard error is /dev/null: what
        // it must say (failed device writes, another writer, unmount) goes
        // to syslog as well.
        libufs_log_to_syslog(!opts->foreground && !opts->debug);
        if (startup_serve(&args, opts) != 0) {
            startup_set_cause("libfuse could not mount it (its message above says why)");
            status = 1;
        }
    }

    // Left open when libfuse never served the mount (op_destroy not run).
    if (opts->opened) {
        ufs_free_mem(&opts->ufs.d_fs.fs_csp);
        (void)ufs_disk_close(&opts->ufs);
        opts->opened = 0;
    }
    device_unlock(opts);
    fuse_opt_free_args(&args);
    ufs_free_mem(&fuse_options);
    ufs_free_mem(&opts->options);
    ufs_free_mem(&opts->device);
    ufs_free_mem(&opts->volname);
    libufs_trace_show(true);
    // The failure line names what went wrong; the exit status's own text
    // only where that is the cause.
    if (status != 0)
        std::fprintf(stderr, "%s failed : %s\n", argc > 0 && argv[0] ? argv[0] : TARVIK_PROGNAME,
                     *startup_cause() ? startup_cause() : std::strerror(status));
    return status;
}
