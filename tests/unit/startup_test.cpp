// Start-up and the mount context, called directly: the command line and mount
// options as libfuse will receive them, the probe, and what init loads and
// destroy writes back.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fixture.h"

namespace {

namespace fs_ = std::filesystem;

// Gives each test image one directory under the root and two regular files.
// InitLoadsTheSummaryInHostOrder depends on this shape: it expects exactly two directories in the
// totals, so adding a directory here means changing that count as well.
void small_tree(const std::string &dir) {
    fs_::create_directories(dir + "/sub");
    std::ofstream(dir + "/file") << "some bytes\n";
    fixture::write_pattern_file(dir + "/sub/big", 40000, 3);
}

// A zeroed record, as start-up makes it.
struct Record {
    ufs_data d{};
    ~Record() {
        device_unlock(&d);
        ufs_free_mem(&d.options);
        ufs_free_mem(&d.device);
        ufs_free_mem(&d.volname);
    }
};

// Opens at the end so that tellg gives the size, then rewinds and reads the whole file in one go.
// The file must exist: on a failed open tellg gives -1, which is no usable length.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::string s((size_t)f.tellg(), '\0');
    f.seekg(0);
    f.read(s.data(), (std::streamsize)s.size());
    return s;
}

// ---------------------------------------------------------------------------
// parse_mount_options

struct MountOptCase {
    const char *opts;
    const char *expect;  // with D for the device path; null: refused
    int readonly, debug, silent, force;
    int err;             // when refused
    const char *message; // the line on standard error, when refused
};

TEST(ParseMountOptions, OptionStrings) {
    std::string dev = fixture::scratch_dir("dev") + "/disk.img";
    std::ofstream(dev) << "x";
    const MountOptCase cases[] = {
        {"", "default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"ro", "ro,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        // The kernel's permission checks are on for every mount, shared or
        // not, wherever allow_other stands.
        {"rw,allow_other", "rw,allow_other,default_permissions,nosuid,nodev,attr_timeout=0,use_ino,subtype=tarvik,fsname=D", 0, 0, 0, 0, 0, nullptr},
        {"allow_root", "allow_root,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"allow_other,default_permissions", "allow_other,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0,
         nullptr},
        {"default_permissions,allow_other", "default_permissions,allow_other,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0,
         nullptr},
        {"rw,debug", "rw,debug,default_permissions,nosuid,nodev,attr_timeout=0,use_ino,subtype=tarvik,fsname=D", 0, 1, 0, 0, 0, nullptr},
        // The last of ro/rw wins.
        {"ro,rw", "ro,rw,default_permissions,nosuid,nodev,attr_timeout=0,use_ino,subtype=tarvik,fsname=D", 0, 0, 0, 0, 0, nullptr},
        {"rw,ro", "rw,ro,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"rw+", "rw,default_permissions,nosuid,nodev,attr_timeout=0,use_ino,subtype=tarvik,fsname=D", 0, 0, 0, 1, 0, nullptr},
        // Read-write mounts cache no attributes unless told to.
        {"rw,attr_timeout=2", "rw,attr_timeout=2,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,fsname=D", 0, 0, 0, 0, 0, nullptr},
        {"silent", "default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 1, 0, 0, nullptr},
        // Other options pass on untouched, values included (split at the
        // first "=" only); an empty item stays a lone comma.
        {"max_read=4096,uid=7,nonempty", "max_read=4096,uid=7,nonempty,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"subtype=a=b", "subtype=a=b,default_permissions,nosuid,nodev,use_ino,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"sync,,async", "sync,,async,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"sync,", "sync,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"rw=1", nullptr, 0, 0, 0, 0, 1, "'rw' option should not have value"},
        {"ro=", nullptr, 0, 0, 0, 0, 1, "'ro' option should not have value"},
        {"allow_other,rw+=yes", nullptr, 0, 0, 0, 0, 1, "'rw+' option should not have value"},
        {"debug=0", nullptr, 0, 0, 0, 0, 1, "'debug' option should not have value"},
        {"silent=1", nullptr, 0, 0, 0, 0, 1, "'silent' option should not have value"},
        // A name of one's own replaces the type's fuse.tarvik.
        {"subtype=ufs", "subtype=ufs,default_permissions,nosuid,nodev,use_ino,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        // What libfuse does not know is refused by name, value and all;
        // what only mount(8) uses is dropped; a module's options pass.
        {"sync,no_such_option=5", nullptr, 0, 0, 0, 0, 1, "unknown mount option 'no_such_option=5'"},
        {"relatime", nullptr, 0, 0, 0, 0, 1, "unknown mount option 'relatime'"},
        {"uid=3,umask=022,attr_timeout=2,default_permissions,noatime,nodev",
         "uid=3,umask=022,attr_timeout=2,default_permissions,noatime,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1,
         0, 0,
         0, 0, nullptr},
        {"noauto,user,nofail,_netdev,x-systemd.automount,defaults,ro", "ro,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0,
         0, 0, 0, nullptr},
        {"modules=subdir,subdir=/a", "modules=subdir,subdir=/a,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0,
         nullptr},
        // The cache size is the driver's own: it does not reach libfuse.
        {"rw,cache_size=8", "rw,default_permissions,nosuid,nodev,attr_timeout=0,use_ino,subtype=tarvik,fsname=D", 0, 0, 0, 0, 0, nullptr},
        {"cache_size=0", "default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        // Names are read as libfuse reads them, escapes undone, and passed
        // on escaped: an escaped allow_other (after modules= too) still gets
        // default_permissions, and a trailing backslash cannot escape the
        // comma of the item after it.
        {"allow\\_other", "allow_other,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0,
         nullptr},
        {"modules=subdir,subdir=/a,allow\\_other",
         "modules=subdir,subdir=/a,allow_other,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0,
         0, 0, 0, nullptr},
        {"allow_other,modules=subdir,subdir=/a\\,x",
         "allow_other,modules=subdir,subdir=/a\\,x,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1,
         0, 0, 0, 0, nullptr},
        {"subtype=x\\", "subtype=x\\\\,default_permissions,nosuid,nodev,use_ino,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"de\\fault_permissions,allow_other", "default_permissions,allow_other,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D",
         1, 0, 0, 0, 0, nullptr},
        {"rw,debug,allow_other", "rw,debug,allow_other,default_permissions,nosuid,nodev,attr_timeout=0,use_ino,subtype=tarvik,fsname=D", 0, 1, 0, 0, 0, nullptr},
        // Set-id files and device nodes only with trusted: mount(8)'s dev
        // and suid, escaped or not, do not turn them on; trusted does, and
        // nosuid or nodev beside it still turn one off.
        {"rw,dev,suid", "rw,default_permissions,nosuid,nodev,attr_timeout=0,use_ino,subtype=tarvik,fsname=D", 0, 0, 0, 0, 0,
         nullptr},
        {"s\\uid,\\dev", "default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"trusted", "default_permissions,suid,dev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"rw,dev,suid,trusted", "rw,default_permissions,suid,dev,attr_timeout=0,use_ino,subtype=tarvik,fsname=D", 0, 0, 0,
         0, 0, nullptr},
        {"trusted,nodev", "default_permissions,suid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"nosuid,trusted", "default_permissions,nosuid,dev,use_ino,subtype=tarvik,ro,fsname=D", 1, 0, 0, 0, 0, nullptr},
        {"trusted=1", nullptr, 0, 0, 0, 0, 1, "'trusted' option should not have value"},
        {"cache_size", nullptr, 0, 0, 0, 0, 1, "'cache_size' wants a number of MiB (0 to 1048576)"},
        {"cache_size=8M", nullptr, 0, 0, 0, 0, 1, "'cache_size' wants a number of MiB (0 to 1048576)"},
        {"cache_size=", nullptr, 0, 0, 0, 0, 1, "'cache_size' wants a number of MiB (0 to 1048576)"},
        {"cache_size=1048577", nullptr, 0, 0, 0, 0, 1, "'cache_size' wants a number of MiB (0 to 1048576)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts);
        Record r;
        r.d.device = strdup(dev.c_str());
        int err = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        char *got = parse_mount_options(c.opts, &r.d, &err);
        std::string out = testing::internal::GetCapturedStdout();
        std::string errout = testing::internal::GetCapturedStderr();
        if (!c.expect) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(errout, std::string(c.message) + "\n");
            EXPECT_EQ(out, "");
            ufs_free_mem(&got);
            continue;
        }
        ASSERT_NE(got, nullptr);
        std::string expect = c.expect;
        expect.replace(expect.find('D'), 1, dev);
        EXPECT_EQ(std::string(got), expect);
        EXPECT_EQ(r.d.readonly, c.readonly);
        EXPECT_EQ(r.d.debug, c.debug);
        EXPECT_EQ(r.d.silent, c.silent);
        EXPECT_EQ(r.d.force, c.force);
        // The read-write notice comes from start-up, once every check
        // has passed.
        EXPECT_EQ(errout, "");
        ufs_free_mem(&got);
    }
}

// noxattr is the driver's own: it never reaches libfuse, takes no value,
// and only sets the flag the attribute handlers read.
TEST(ParseMountOptions, NoXattrIsTheDriversOwn) {
    std::string dev = fixture::scratch_dir("dev") + "/disk.img";
    std::ofstream(dev) << "x";
    const struct {
        const char *opts;
        const char *expect;  // with D for the device path; null: refused
        int noxattr;
    } rows[] = {
        {"rw,noxattr", "rw,default_permissions,nosuid,nodev,attr_timeout=0,use_ino,subtype=tarvik,fsname=D", 1},
        {"noxattr,ro", "ro,default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=D", 1},
        {"rw", "rw,default_permissions,nosuid,nodev,attr_timeout=0,use_ino,subtype=tarvik,fsname=D", 0},
        {"noxattr=1", nullptr, 0},  // refused: the mount does not happen
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.opts);
        Record r;
        r.d.device = strdup(dev.c_str());
        int err = 0;
        testing::internal::CaptureStderr();
        char *got = parse_mount_options(row.opts, &r.d, &err);
        const std::string errout = testing::internal::GetCapturedStderr();
        if (!row.expect) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(err, 1);
            EXPECT_EQ(errout, "'noxattr' option should not have value\n");
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(r.d.noxattr, row.noxattr);
        std::string expect = row.expect;
        expect.replace(expect.find('D'), 1, dev);
        EXPECT_EQ(std::string(got), expect);
        ufs_free_mem(&got);
    }
}

// part= and offset= are the driver's own: never passed to libfuse, the last
// of them wins, and a bad value is refused as an unknown option is. The
// partition chosen is named after the device in fsname.
TEST(ParseMountOptions, PartAndOffset) {
    std::string dev = fixture::scratch_dir("dev") + "/disk.img";
    std::ofstream(dev) << "x";
    const std::string tail = "default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=" + dev;
    struct Case {
        const char *opts;
        const char *chosen;  // part_chosen as device_select would leave it
        bool ok;
        const char *part;
        int offset_set;
        uint64_t offset;
        const char *fsname_tail;  // after the device path
    } cases[] = {
        {"part=1a", "", true, "1a", 0, 0, ""},
        {"part=1a", "1a", true, "1a", 0, 0, ":1a"},
        {"offset=1048576", "offset=1048576", true, "", 1, 1048576, ":offset=1048576"},
        {"part=2,offset=512", "", true, "", 1, 512, ""},
        {"offset=512,part=3", "", true, "3", 0, 0, ""},
        {"offset=0", "", true, "", 1, 0, ""},
        {"offset=1000", "", false, "", 0, 0, nullptr},
        {"offset=-512", "", false, "", 0, 0, nullptr},
        {"offset=", "", false, "", 0, 0, nullptr},
        {"offset=99999999999999999999999", "", false, "", 0, 0, nullptr},
        {"part=", "", false, "", 0, 0, nullptr},
        {"part", "", false, "", 0, 0, nullptr},
        {"part=1A", "", false, "", 0, 0, nullptr},
        {"part=a,b", "", false, "", 0, 0, nullptr},  // "b" is then an unknown option
        {"part=0123456789abcdefghijklmnopqrstuvwxyz", "", false, "", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        Record r;
        r.d.device = strdup(dev.c_str());
        std::snprintf(r.d.part_chosen, sizeof r.d.part_chosen, "%s", c.chosen);
        int err = 0;
        testing::internal::CaptureStderr();
        char *got = parse_mount_options(c.opts, &r.d, &err);
        const std::string errout = testing::internal::GetCapturedStderr();
        if (!c.ok) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(err, STARTUP_BADOPT);
            EXPECT_FALSE(errout.empty());
            ufs_free_mem(&got);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), tail + c.fsname_tail);
        EXPECT_STREQ(r.d.part, c.part);
        EXPECT_EQ(r.d.offset_set, c.offset_set);
        EXPECT_EQ(r.d.offset, c.offset);
        ufs_free_mem(&got);
    }
}

// The device is opened once, read-write for a read-write mount; when that
// fails, one line names the file and why, and the status is 30 (EROFS). The
// option grammar itself touches no device.
TEST(DeviceOpen, ReadWriteNeedsAWritableDevice) {
    std::string dir = fixture::scratch_dir("dev");
    std::string absent = dir + "/absent.img", frozen = dir + "/frozen.img", link = dir + "/link.img";
    std::ofstream(frozen) << "x";
    ASSERT_EQ(symlink(frozen.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 1, 1), 0);
    bool immutable = false;
    {
        int fd = open(frozen.c_str(), O_RDONLY);
        int attr = 0;
        immutable = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0 &&
                    (attr |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &attr) == 0);
        if (fd >= 0)
            close(fd);
    }
    struct Row {
        std::string path;
        const char *why;
    } rows[] = {
        {absent, "No such file or directory"},
        {frozen, "the file is immutable or append-only (lsattr shows it)"},
        {link, "it is a symbolic link that root does not own (name the file it points to)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        if (row.path == frozen && !immutable)
            continue;
        Record r;
        r.d.device = strdup(row.path.c_str());
        int err = 0;
        char *got = parse_mount_options("rw", &r.d, &err);
        ASSERT_NE(got, nullptr);
        ufs_free_mem(&got);
        EXPECT_EQ(r.d.readonly, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(device_open(&r.d), 30);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Unable to open disk for Read-Write: " + row.path + ": " + row.why + "\n");
        EXPECT_EQ(r.d.dev_open, 0);
    }
    if (immutable) {
        int fd = open(frozen.c_str(), O_RDONLY);
        int attr = 0;
        ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &attr), 0);
        attr &= ~FS_IMMUTABLE_FL;
        EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &attr), 0);
        close(fd);
    }
    // Read-only, the immutable file opens; the absent one fails as a probe.
    Record r;
    r.d.device = strdup(absent.c_str());
    r.d.readonly = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(device_open(&r.d), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), absent + ": No such file or directory\n");
}

// libfuse splits its option text at commas: a path holding one is escaped.
TEST(ParseMountOptions, DevicePathWithCommaOrBackslash) {
    Record r;
    r.d.device = strdup("/images/a,b\\c.img");
    int err = 0;
    char *got = parse_mount_options("", &r.d, &err);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "default_permissions,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=/images/a\\,b\\\\c.img");
    ufs_free_mem(&got);
}

// On a filesystem with ACLs the driver decides every access: no
// default_permissions reaches libfuse, not even one asked for (escaped or
// not), and the record says the handlers check.
TEST(ParseMountOptions, AclFilesystemHasNoKernelChecks) {
    const struct {
        const char *opts, *expect;
        bool note;
    } cases[] = {
        {"", "nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=/d.img", false},
        {"allow_other", "allow_other,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=/d.img", false},
        {"allow_other,default_permissions", "allow_other,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=/d.img", true},
        {"modules=subdir,subdir=/a,default\\_permissions,allow_other",
         "modules=subdir,subdir=/a,allow_other,nosuid,nodev,use_ino,subtype=tarvik,ro,fsname=/d.img", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts);
        Record r;
        r.d.device = strdup("/d.img");
        r.d.ufs.d_fs.fs_flags = FS_ACLS;
        int err = 0;
        testing::internal::CaptureStderr();
        char *got = parse_mount_options(c.opts, &r.d, &err);
        const std::string errout = testing::internal::GetCapturedStderr();
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.expect);
        EXPECT_EQ(r.d.acl_checks, 1);
        EXPECT_EQ(errout.find("tarvik checks every access itself") != std::string::npos, c.note) << errout;
        ufs_free_mem(&got);
    }
    Record plain;
    plain.d.device = strdup("/d.img");
    int err = 0;
    char *got = parse_mount_options("allow_other", &plain.d, &err);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(plain.d.acl_checks, 0);
    ufs_free_mem(&got);
}

// ---------------------------------------------------------------------------
// parse_options

using fixture::Argv;

// Options may stand before, between or after the two operands, and repeated ones are joined with
// commas in the order given. Only -v or --verbose sets debug at this stage: "-o debug" is merely
// stored as text, so its row expects 0, and the flag follows later from parse_mount_options.
TEST(ParseOptions, OptionsAndOperandsInAnyOrder) {
    std::string dir = fixture::scratch_dir("argv");
    std::string img = dir + "/disk.img";
    std::ofstream(img) << "x";
    struct Case {
        std::vector<std::string> args;
        const char *options;  // null: none given
        int debug;
    } cases[] = {
        {{"tarvik", img, "/mnt/x"}, nullptr, 0},
        {{"tarvik", "-o", "rw", "-o", "debug", img, "/mnt/x"}, "rw,debug", 0},
        {{"tarvik", img, "/mnt/x", "-o", "ro,rw"}, "ro,rw", 0},
        {{"tarvik", img, "-o", "rw", "/mnt/x", "--options", "uid=3"}, "rw,uid=3", 0},
        {{"tarvik", "--options=allow_other", img, "/mnt/x"}, "allow_other", 0},
        {{"tarvik", img, "/mnt/x", "-v"}, nullptr, 1},
        {{"tarvik", "--verbose", img, "/mnt/x"}, nullptr, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.size());
        Argv a(c.args);
        Record r;
        ASSERT_EQ(parse_options(a.argc(), a.argv(), &r.d), 0);
        if (c.options) {
            EXPECT_STREQ(r.d.options, c.options);
        } else {
            EXPECT_EQ(r.d.options, nullptr);
        }
        EXPECT_STREQ(r.d.device, img.c_str());
        EXPECT_STREQ(r.d.mnt_point, "/mnt/x");
        EXPECT_EQ(r.d.debug, c.debug);
    }
}

TEST(ParseOptions, DevicePathResolution) {
    std::string dir = fixture::scratch_dir("rel");
    std::ofstream(dir + "/disk.img") << "x";
    fs_::create_symlink("disk.img", dir + "/alias.img");
    std::string real = fs_::canonical(dir + "/disk.img").string();
    std::string cwd = fs_::current_path().string();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    struct Case {
        std::string arg;
        std::string device;  // "" when refused
    } cases[] = {
        {"disk.img", real},
        {"./alias.img", real},            // resolved, links and all
        {dir + "/alias.img", dir + "/alias.img"},  // absolute: as given
        {"missing.img", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.arg);
        Argv a({"tarvik", c.arg, "/mnt/x"});
        Record r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = parse_options(a.argc(), a.argv(), &r.d);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        if (c.device.empty()) {
            // Named as given, with the reason; no usage text.
            EXPECT_EQ(rc, 22);
            EXPECT_EQ(r.d.device, nullptr);
            EXPECT_EQ(err, c.arg + ": No such file or directory\n");
            EXPECT_EQ(out, "");
            EXPECT_STREQ(startup_cause(), "No such file or directory");
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(r.d.device, c.device.c_str());
        }
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// The whole option path for "-o rw -o debug": joined, then turned into the
// text libfuse receives.
TEST(ParseOptions, RepeatedOptionsReachLibfuseJoined) {
    std::string img = fixture::scratch_dir("join") + "/disk.img";
    std::ofstream(img) << "x";
    Argv a({"tarvik", "-o", "rw", "-o", "debug", img, "/mnt/x"});
    Record r;
    ASSERT_EQ(parse_options(a.argc(), a.argv(), &r.d), 0);
    int err = 0;
    testing::internal::CaptureStderr();
    char *got = parse_mount_options(r.d.options, &r.d, &err);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), "rw,debug,default_permissions,nosuid,nodev,attr_timeout=0,use_ino,subtype=tarvik,fsname=" + img);
    EXPECT_EQ(r.d.debug, 1);
    EXPECT_EQ(r.d.readonly, 0);
    ufs_free_mem(&got);
}

// Appending null to a null string succeeds and leaves it null. The first real text makes the
// allocation and later text goes on the end, so "ab" and then "cd" give "abcd". The caller owns
// the result.
TEST(Strappend, GrowsAndToleratesNull) {
    char *s = nullptr;
    ASSERT_EQ(strappend(&s, nullptr), 0);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(strappend(&s, "ab"), 0);
    ASSERT_EQ(strappend(&s, ""), 0);
    ASSERT_EQ(strappend(&s, "cd"), 0);
    EXPECT_STREQ(s, "abcd");
    ufs_free_mem(&s);
}

// ---------------------------------------------------------------------------
// do_probe

TEST(Probe, AcceptsUfsAndNamesTheVolume) {
    std::string img = fixture::make_image(small_tree, "-s 4m -o version=2");
    ASSERT_FALSE(img.empty());
    Record r;
    r.d.device = strdup(img.c_str());
    ASSERT_EQ(do_probe(&r.d), 0);
    ASSERT_NE(r.d.volname, nullptr);
    EXPECT_EQ(std::string(r.d.volname), img.substr(0, 16));

    // Not a filesystem: an empty file, zeros, and a superblock whose summary
    // area cannot hold its cylinder groups' records.
    std::string dir = fixture::scratch_dir("probe");
    std::ofstream(dir + "/empty");
    std::ofstream(dir + "/zeros");
    fs_::resize_file(dir + "/zeros", 1 << 20);
    std::string damaged = fixture::copy_file(img);
    {
        // makefs puts this superblock at 8192; fs_cssize is at 156.
        int fd = open(damaged.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        int32_t zero = 0;
        ASSERT_EQ(pwrite(fd, &zero, 4, 8192 + 156), 4);
        close(fd);
    }
    // A big-endian UFS1 filesystem is named as such.
    std::string be1 = fixture::make_image(small_tree, "-s 4m -B be -o version=1");
    ASSERT_FALSE(be1.empty());
    const std::string nosb = ": no UFS superblock found (is it a UFS1/UFS2 filesystem?)";
    struct Bad {
        std::string path, line, cause;
    } bads[] = {
        {dir + "/empty", dir + "/empty" + nosb, "not a UFS filesystem"},
        {dir + "/zeros", dir + "/zeros" + nosb, "not a UFS filesystem"},
        {dir, dir + ": is a directory", "Is a directory"},
        {be1, be1 + ": UFS1 big-endian filesystems are not supported", "unsupported filesystem"},
        {damaged, damaged + ": damaged superblock: ", "damaged filesystem"},
    };
    for (const Bad &bad : bads) {
        SCOPED_TRACE(bad.path);
        Record b;
        b.d.device = strdup(bad.path.c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(do_probe(&b.d), -1);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(b.d.volname, nullptr);
        EXPECT_EQ(out, "");
        // One line of ours among the disk layer's trace lines.
        int ours = 0;
        for (const std::string &l : fixture::lines_of(err)) {
            if (l.rfind("libufs in ", 0) == 0)
                continue;
            ours++;
            EXPECT_EQ(l.substr(0, bad.line.size()), bad.line);
        }
        EXPECT_EQ(ours, 1) << err;
        EXPECT_EQ(std::string(startup_cause()), bad.cause);
    }
}

// Which mount options go to libfuse, which are mount(8)'s alone, and which
// nobody knows.
TEST(StartupOptionKind, KnownDroppedUnknown) {
    for (const char *o : {"allow_other", "allow_root", "default_permissions", "uid", "gid", "umask", "attr_timeout",
                          "entry_timeout", "subtype", "fsname", "max_read", "max_write", "nonempty", "ro", "rw",
                          "nosuid", "nodev", "noexec", "noatime", "sync", "kernel_cache", "big_writes", "debug",
                          "use_ino", "hard_remove", "auto_unmount", "blkdev"})
        EXPECT_EQ(startup_option_kind(o), 1) << o;
    for (const char *o : {"defaults", "auto", "noauto", "user", "users", "nouser", "nofail", "_netdev",
                          "x-systemd.automount", "comment"})
        EXPECT_EQ(startup_option_kind(o), 2) << o;
    for (const char *o : {"relatime", "strictatime", "mand", "force", "allow_others", "bogus", "uidx", "debugx"})
        EXPECT_EQ(startup_option_kind(o), 0) << o;
}

// ---------------------------------------------------------------------------
// op_init and op_destroy

// The summary counts of every group, as libufs and the disk hold them in the
// cylinder-group blocks (the summary array must agree with them).
std::vector<csum> group_counts(uufsd_t *ufs) {
    std::vector<csum> v;
    UfsBuf<char> buf;
    // One filesystem block is enough, as a cylinder-group block never exceeds that. The buffer is
    // reused for each group, and cg_cs is copied out before the next load overwrites it.
    EXPECT_EQ(buf.alloc((size_t)ufs->d_fs.fs_bsize), 0);
    for (int c = 0; c < ufs->d_fs.fs_ncg; c++) {
        EXPECT_EQ(ufs_cg_load(ufs, c, buf.get()), 0);
        v.push_back(reinterpret_cast<cg *>(buf.get())->cg_cs);
    }
    return v;
}

// Checks the loaded summary in two independent ways: each entry of fs_csp against the counts in
// that group's own block, and the sum over all groups against fs_cstotal. The big-endian image
// would fail both if the array were left in disk order.
TEST(MountContext, InitLoadsTheSummaryInHostOrder) {
    struct Case {
        const char *name;
        const char *args;
        bool no_clusters;  // fs_contigsumsize patched to 0
    } cases[] = {
        {"ufs1", "-s 24m -o version=1,bsize=4096,fsize=512", false},
        {"ufs2", "-s 24m -o version=2,bsize=4096,fsize=512", false},
        {"ufs2-be", "-s 24m -o version=2,bsize=4096,fsize=512 -B be", false},
        {"ufs2-no-clusters", "-s 24m -o version=2,bsize=4096,fsize=512", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string img = fixture::make_image(small_tree, c.args);
        ASSERT_FALSE(img.empty());
        if (c.no_clusters) {
            // makefs puts the superblock at 8192; fs_contigsumsize is at 1316.
            int fd = open(img.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            int32_t zero = 0;
            ASSERT_EQ(pwrite(fd, &zero, 4, 8192 + 1316), 4);
            close(fd);
        }
        // The patched image is mounted read-only, which is why fs_ronly is expected to be 1 for
        // that case and 0 for the others.
        fixture::Mount m(img, c.no_clusters);
        EXPECT_EQ(m.sb()->fs_contigsumsize > 0, !c.no_clusters);
        fs *f = m.sb();
        // With a single group, an error in stepping from one entry to the next would go unseen.
        ASSERT_GE(f->fs_ncg, 2);
        ASSERT_NE(f->fs_csp, nullptr);
        EXPECT_EQ(f->fs_ronly, c.no_clusters ? 1 : 0);
        EXPECT_EQ(f->fs_active, nullptr);
        std::vector<csum> groups = group_counts(m.ufs());
        int64_t ndir = 0, nbfree = 0, nifree = 0, nffree = 0;
        for (int g = 0; g < f->fs_ncg; g++) {
            SCOPED_TRACE(g);
            EXPECT_EQ(f->fs_csp[g].cs_ndir, groups[g].cs_ndir);
            EXPECT_EQ(f->fs_csp[g].cs_nbfree, groups[g].cs_nbfree);
            EXPECT_EQ(f->fs_csp[g].cs_nifree, groups[g].cs_nifree);
            EXPECT_EQ(f->fs_csp[g].cs_nffree, groups[g].cs_nffree);
            ndir += f->fs_csp[g].cs_ndir;
            nbfree += f->fs_csp[g].cs_nbfree;
            nifree += f->fs_csp[g].cs_nifree;
            nffree += f->fs_csp[g].cs_nffree;
            // The per-group arrays are working state built by init: fs_contigdirs starts at zero,
            // and fs_maxcluster starts at fs_contigsumsize, the longest run the cluster summary
            // tracks.
            EXPECT_EQ(f->fs_contigdirs[g], 0);
            if (f->fs_contigsumsize > 0) {
                EXPECT_EQ(f->fs_maxcluster[g], f->fs_contigsumsize);
            }
        }
        EXPECT_EQ(ndir, f->fs_cstotal.cs_ndir);
        EXPECT_EQ(nbfree, f->fs_cstotal.cs_nbfree);
        EXPECT_EQ(nifree, f->fs_cstotal.cs_nifree);
        EXPECT_EQ(nffree, f->fs_cstotal.cs_nffree);
        EXPECT_EQ(ndir, 2);  // the root and sub
        // Without cluster summaries there is nothing to track, so the array must not be set up at
        // all.
        if (f->fs_contigsumsize == 0) {
            EXPECT_EQ(f->fs_maxcluster, nullptr);
        }
    }
}

// Where the primary superblock and each group's copy lie, in bytes.
std::vector<off_t> superblock_offsets(uufsd_t *ufs) {
    const fs *f = &ufs->d_fs;
    // The primary is always element 0 and group c's copy is element c + 1; the write-back test
    // indexes the list on that basis.
    std::vector<off_t> v{(off_t)(ufs->d_sblock * ufs->d_bsize)};
    // Group 0 has a copy too, apart from the primary, so the list holds fs_ncg + 1 offsets. The
    // group's start plus fs_sblkno is a fragment address; fsbtodb turns it into device blocks, and
    // d_bsize into bytes.
    for (int c = 0; c < f->fs_ncg; c++)
        v.push_back((off_t)(fsbtodb(f, cg_start(f, c) + f->fs_sblkno) * ufs->d_bsize));
    return v;
}

// Reads the image file directly, not through a mount, so it sees what actually reached the disk. A
// value that is not big-endian is returned as read, which assumes a little-endian host.
int64_t disk_i64(const std::string &img, off_t off, bool be) {
    int64_t v = 0;
    int fd = open(img.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &v, 8, off), 8);
    close(fd);
    return be ? (int64_t)bswap64((uint64_t)v) : v;
}

// Unmount writes the summary array and every superblock copy back, in the
// filesystem's byte order, only on a read-write mount that wrote something:
// changed totals alone write nothing. Changing a total and a group count and
// then putting them back gives an image identical to the original, apart
// from the times the clean-flag protocol stamps.
TEST(MountContext, DestroyWritesBackOnlyWhenModified) {
    struct Case {
        const char *name;
        const char *args;
        bool be;
    } cases[] = {
        {"ufs1", "-s 24m -o version=1,bsize=4096,fsize=512", false},
        {"ufs2", "-s 24m -o version=2,bsize=4096,fsize=512", false},
        {"ufs2-be", "-s 24m -o version=2,bsize=4096,fsize=512 -B be", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string orig = fixture::make_image(small_tree, c.args);
        ASSERT_FALSE(orig.empty());
        std::string img = fixture::copy_file(orig);

        // Modified in memory, but read-only or never written: nothing
        // reaches the device.
        for (bool readonly : {true, false}) {
            fixture::Mount m(img, readonly);
            m.sb()->fs_cstotal.cs_nffree += 5;
            m.sb()->fs_csp[1].cs_nffree += 5;
            m.sb()->fs_fmod = 1;
        }
        ASSERT_EQ(read_file(img), read_file(orig));

        int64_t nffree, cs1;
        std::vector<off_t> sbs;
        {
            fixture::Mount m(img, false);
            nffree = m.sb()->fs_cstotal.cs_nffree;
            cs1 = m.sb()->fs_csp[1].cs_nffree;
            sbs = superblock_offsets(m.ufs());
            m.sb()->fs_cstotal.cs_nffree += 5;
            m.sb()->fs_csp[1].cs_nffree += 7;
            m.sb()->fs_fmod = 1;
            ASSERT_EQ(buf_write_super(m.ufs(), 0), 0);  // the mount writes
        }
        {
            fixture::Mount m(img, true);
            EXPECT_EQ(m.sb()->fs_cstotal.cs_nffree, nffree + 5);
            EXPECT_EQ(m.sb()->fs_csp[1].cs_nffree, cs1 + 7);
            EXPECT_EQ(m.sb()->fs_csp[0].cs_nffree, group_counts(m.ufs())[0].cs_nffree);
            EXPECT_EQ(m.sb()->fs_fmod, 0);
        }
        // Every copy carries the new total (fs_cstotal.cs_nffree at 1032).
        for (off_t off : sbs)
            EXPECT_EQ(disk_i64(img, off + 1032, c.be), nffree + 5) << "superblock at " << off;
        {
            fixture::Mount m(img, false);
            m.sb()->fs_cstotal.cs_nffree -= 5;
            m.sb()->fs_csp[1].cs_nffree -= 7;
            m.sb()->fs_fmod = 1;
            ASSERT_EQ(buf_write_super(m.ufs(), 0), 0);
        }
        // The copies in the groups are rewritten from the primary; compare
        // them with the primary as makefs left it, and everything else byte
        // for byte.
        std::string a = read_file(orig), b = read_file(img);
        ASSERT_EQ(a.size(), b.size());
        // fs_old_time (32), fs_time (1072) and fs_mtime (1208) say when.
        for (off_t off : sbs)
            for (auto [at, len] : {std::pair{32, 4}, {1072, 8}, {1208, 8}}) {
                a.replace((size_t)off + at, len, std::string(len, '\0'));
                b.replace((size_t)off + at, len, std::string(len, '\0'));
            }
        std::string primary = a.substr((size_t)sbs[0], SBLOCK_RECORD);
        for (size_t k = 1; k < sbs.size(); k++) {
            EXPECT_EQ(b.substr((size_t)sbs[k], SBLOCK_RECORD), primary) << "copy " << k;
            a.replace((size_t)sbs[k], SBLOCK_RECORD, primary);
        }
        EXPECT_TRUE(a == b) << "image differs from the original after the round trip";
        EXPECT_EQ(fixture::fsck(img), 0);
    }
}

// op_init has no way to refuse the mount: a device that went away since the
// probe, or a superblock it cannot use, ends the process with status 1.
TEST(MountContextDeathTest, InitFailureExitsWithStatus1) {
    // The threadsafe style starts the test program afresh for the child, which runs this test body
    // again up to the death check instead of continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string img = fixture::make_image(small_tree, "-s 4m -o version=2");
    ASSERT_FALSE(img.empty());
    std::string damaged = fixture::copy_file(img);
    int fd = open(damaged.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A filesystem with no cylinder groups is one that init cannot use.
    int32_t ncg = 0;
    ASSERT_EQ(pwrite(fd, &ncg, 4, 8192 + 44), 4);  // fs_ncg
    close(fd);
    for (const std::string &dev : {fixture::scratch_dir("gone") + "/gone.img", damaged}) {
        SCOPED_TRACE(dev);
        // Runs only in the child process. It calls op_init without a probe before it, since the
        // probe would already have turned these devices away.
        auto init = [&] {
            static ufs_data d;
            std::memset(static_cast<void *>(&d), 0, sizeof d);
            d.device = const_cast<char *>(dev.c_str());
            d.readonly = 1;
            // op_init takes its record from the context, so this must be in place before the call.
            set_test_context(&d, 0, 0);
            (void)op_init(nullptr);
            // Reached only if op_init returns; status 0 then fails the check for status 1.
            std::exit(0);
        };
        EXPECT_EXIT(init(), testing::ExitedWithCode(1), "");
    }
}

}  // namespace
