// The file-flag ioctls through the handler, on handles opened read-only as
// the kernel opens them: what each set of BSD flags shows in both Linux
// forms, where each request is stored for root, the owner and anyone else
// (a table of cases), refusals of Linux flags without a BSD meaning, the
// extended form, directories, read-only mounts, the change time, and the
// flags binding the requests that follow and surviving a remount. Every
// writing case ends with the checker.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include "fixture.h"

namespace {

using fixture::expect_fsck_clean;
constexpr const auto &FORMATS = fixture::SMALL_FORMATS;

// FreeBSD's flags without a Linux letter.
constexpr uint32_t UF_HIDDEN = 0x00008000;
constexpr uint32_t SF_ARCHIVED = 0x00010000;

constexpr uint32_t LI = FS_IMMUTABLE_FL, LA = FS_APPEND_FL, LD = FS_NODUMP_FL;

// /f (1000 bytes, owned by 1000) and the directory /d.
std::string make(const fixture::Format &fmt) {
    return fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/f", 1000, 1);
            mkdir((d + "/d").c_str(), 0755);
        },
        fmt.makefs_args);
}

// The BSD flags of a path, in core, set or read through the inode layer.
void set_bsd(uufsd_t *ufs, const char *path, uint32_t flags) {
    ino_t ino = 0;
    ufs_vnode *v = nullptr;
    ASSERT_EQ(do_readvnode(ufs, path, &ino, &v), 0);
    v->inode.i_flags = flags;
    ASSERT_EQ(vnode_put(v, 1), 0);
}
uint32_t bsd_of(uufsd_t *ufs, const char *path) {
    ino_t ino = 0;
    ufs_vnode *v = nullptr;
    EXPECT_EQ(do_readvnode(ufs, path, &ino, &v), 0);
    if (!v)
        return 0xdeadbeef;
    const uint32_t f = v->inode.i_flags;
    EXPECT_EQ(vnode_put(v, 0), 0);
    return f;
}

// A handle as the kernel's flag requests use: opened read-only.
struct Handle {
    const char *path;
    fuse_file_info fi{};
    explicit Handle(const char *p) : path(p) {
        fi.flags = O_RDONLY;
        EXPECT_EQ(op_open(p, &fi), 0);
    }
    ~Handle() { EXPECT_EQ(op_release(path, &fi), 0); }
    int get(uint32_t *out) {
        *out = 0xdeadbeef;
        return op_ioctl(path, (int)FS_IOC_GETFLAGS, nullptr, &fi, 0, out);
    }
    int set(uint32_t v) { return op_ioctl(path, (int)FS_IOC_SETFLAGS, nullptr, &fi, 0, &v); }
    int getx(struct fsxattr *x) {
        std::memset(x, 0xa5, sizeof *x);
        return op_ioctl(path, (int)FS_IOC_FSGETXATTR, nullptr, &fi, 0, x);
    }
    int setx(struct fsxattr x) { return op_ioctl(path, (int)FS_IOC_FSSETXATTR, nullptr, &fi, 0, &x); }
};

class IoctlFlags : public testing::TestWithParam<fixture::Format> {};

struct ShowRow {
    uint32_t bsd;
    uint32_t word;   // FS_IOC_GETFLAGS
    uint32_t xflags; // FS_IOC_FSGETXATTR
};
const ShowRow SHOW_ROWS[] = {
    {0, 0, 0},
    {UF_IMMUTABLE, LI, FS_XFLAG_IMMUTABLE},
    {SF_IMMUTABLE, LI, FS_XFLAG_IMMUTABLE},
    {SF_IMMUTABLE | UF_IMMUTABLE, LI, FS_XFLAG_IMMUTABLE},
    {UF_APPEND, LA, FS_XFLAG_APPEND},
    {SF_APPEND | UF_NODUMP, LA | LD, FS_XFLAG_APPEND | FS_XFLAG_NODUMP},
    {UF_NODUMP, LD, FS_XFLAG_NODUMP},
    {UF_HIDDEN | SF_ARCHIVED | UF_NOUNLINK | SF_NOUNLINK, 0, 0},
};

TEST_P(IoctlFlags, EachBsdFlagShowsAsItsLinuxLetter) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, true);
    for (const ShowRow &r : SHOW_ROWS) {
        SCOPED_TRACE(testing::Message() << "bsd flags 0x" << std::hex << r.bsd);
        for (const char *path : {"/f", "/d"}) {
            // Straight into core: the mount is read-only and writes nothing.
            ino_t ino = 0;
            ufs_vnode *v = nullptr;
            ASSERT_EQ(do_readvnode(m.ufs(), path, &ino, &v), 0);
            v->inode.i_flags = r.bsd;
            {
                Handle h(path);
                uint32_t w = 0;
                EXPECT_EQ(h.get(&w), 0);
                EXPECT_EQ(w, r.word);
                struct fsxattr x;
                EXPECT_EQ(h.getx(&x), 0);
                EXPECT_EQ(x.fsx_xflags, r.xflags);
                EXPECT_EQ(x.fsx_projid, 0u);
                EXPECT_EQ(x.fsx_extsize, 0u);
                // A read-only mount changes nothing.
                EXPECT_EQ(h.set(LD), -EROFS);
            }
            v->inode.i_flags = 0;
            ASSERT_EQ(vnode_put(v, 0), 0);
        }
    }
    EXPECT_NO_HOLDERS();
}

struct SetRow {
    const char *name;
    uid_t uid;        // 0 root, 1000 the owner, 1001 anyone else
    uint32_t before;  // BSD flags
    uint32_t want;    // the Linux flag word asked for
    int status;
    uint32_t after;   // BSD flags then
};

const SetRow SET_ROWS[] = {
    {"root_immutable_is_schg", 0, 0, LI, 0, SF_IMMUTABLE},
    {"root_append_is_sappnd", 0, 0, LA, 0, SF_APPEND},
    {"root_nodump", 0, 0, LD, 0, UF_NODUMP},
    {"root_all_three", 0, 0, LI | LA | LD, 0, SF_IMMUTABLE | SF_APPEND | UF_NODUMP},
    {"root_clears_user_immutable", 0, UF_IMMUTABLE, 0, 0, 0},
    {"root_clears_both_forms", 0, SF_IMMUTABLE | UF_IMMUTABLE | SF_APPEND | UF_APPEND, 0, 0, 0},
    {"root_keeps_a_user_flag_still_asked", 0, UF_IMMUTABLE, LI | LD, 0, UF_IMMUTABLE | UF_NODUMP},
    {"root_keeps_flags_without_letters", 0, SF_ARCHIVED | UF_HIDDEN | SF_NOUNLINK, LD, 0,
     SF_ARCHIVED | UF_HIDDEN | SF_NOUNLINK | UF_NODUMP},
    {"root_clears_keep_flags_without_letters", 0, SF_ARCHIVED | UF_HIDDEN | SF_IMMUTABLE | UF_NODUMP, 0, 0,
     SF_ARCHIVED | UF_HIDDEN},
    {"root_linux_flag_without_bsd_meaning", 0, 0, FS_NOATIME_FL, -EOPNOTSUPP, 0},
    {"root_mixed_with_unknown_changes_nothing", 0, UF_NODUMP, LI | FS_SYNC_FL, -EOPNOTSUPP, UF_NODUMP},
    {"owner_immutable_is_uchg", 1000, 0, LI, 0, UF_IMMUTABLE},
    {"owner_append_is_uappnd", 1000, 0, LA, 0, UF_APPEND},
    {"owner_nodump", 1000, 0, LD, 0, UF_NODUMP},
    {"owner_clears_user_flags", 1000, UF_IMMUTABLE | UF_APPEND | UF_NODUMP, 0, 0, 0},
    {"owner_keeps_archived", 1000, SF_ARCHIVED, LD, 0, SF_ARCHIVED | UF_NODUMP},
    {"owner_locked_out_by_schg", 1000, SF_IMMUTABLE, 0, -EPERM, SF_IMMUTABLE},
    {"owner_locked_out_by_sappnd", 1000, SF_APPEND, LA | LD, -EPERM, SF_APPEND},
    {"owner_locked_out_by_sunlnk", 1000, SF_NOUNLINK, LD, -EPERM, SF_NOUNLINK},
    {"owner_asking_no_change_under_schg", 1000, SF_IMMUTABLE, LI, 0, SF_IMMUTABLE},
    {"owner_linux_flag_without_bsd_meaning", 1000, 0, FS_NOATIME_FL, -EOPNOTSUPP, 0},
    {"other_user_refused", 1001, 0, LD, -EPERM, 0},
    {"other_user_refused_clearing", 1001, UF_NODUMP, 0, -EPERM, UF_NODUMP},
};

TEST_P(IoctlFlags, SetStoresWhatEachCallerMay) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        ASSERT_EQ(op_chown("/f", 1000, 1000), 0);
        for (const SetRow &r : SET_ROWS) {
            SCOPED_TRACE(r.name);
            m.as(0, 0);
            set_bsd(m.ufs(), "/f", r.before);
            m.as(r.uid, r.uid);
            {
                Handle h("/f");
                EXPECT_EQ(h.set(r.want), r.status);
                uint32_t w = 0;
                EXPECT_EQ(h.get(&w), 0);
                const uint32_t shown = ((r.after & (SF_IMMUTABLE | UF_IMMUTABLE)) ? LI : 0) |
                                       ((r.after & (SF_APPEND | UF_APPEND)) ? LA : 0) |
                                       ((r.after & UF_NODUMP) ? LD : 0);
                EXPECT_EQ(w, shown);
                EXPECT_EQ(bsd_of(m.ufs(), "/f"), r.after);
            }
        }
        m.as(0, 0);
        set_bsd(m.ufs(), "/f", 0);
        EXPECT_NO_HOLDERS();
    }
    expect_fsck_clean(img);
}

// The extended form sets the same flags; anything else it carries is
// refused.
TEST_P(IoctlFlags, ExtendedFormSetsTheSameFlags) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        Handle h("/d");
        struct fsxattr x {};
        x.fsx_xflags = FS_XFLAG_APPEND | FS_XFLAG_NODUMP;
        EXPECT_EQ(h.setx(x), 0);
        EXPECT_EQ(bsd_of(m.ufs(), "/d"), SF_APPEND | UF_NODUMP);
        x.fsx_xflags = FS_XFLAG_NOATIME;
        EXPECT_EQ(h.setx(x), -EOPNOTSUPP);
        x.fsx_xflags = 0;
        x.fsx_projid = 7;
        EXPECT_EQ(h.setx(x), -EOPNOTSUPP);
        x.fsx_projid = 0;
        x.fsx_extsize = 65536;
        EXPECT_EQ(h.setx(x), -EOPNOTSUPP);
        EXPECT_EQ(bsd_of(m.ufs(), "/d"), SF_APPEND | UF_NODUMP);
        x.fsx_extsize = 0;
        EXPECT_EQ(h.setx(x), 0);
        EXPECT_EQ(bsd_of(m.ufs(), "/d"), 0u);
    }
    expect_fsck_clean(img);
}

// Other commands, missing handles.
TEST_P(IoctlFlags, OtherCommandsAndBadHandles) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    uint32_t v = 0;
    {
        Handle h("/f");
        EXPECT_EQ(op_ioctl("/f", (int)FS_IOC_GETVERSION, nullptr, &h.fi, 0, &v), -ENOTTY);
        EXPECT_EQ(op_ioctl("/f", 0x5401 /* TCGETS */, nullptr, &h.fi, 0, &v), -ENOTTY);
        // The 32-bit callers' numbers are the same requests.
        EXPECT_EQ(op_ioctl("/f", (int)FS_IOC32_SETFLAGS, nullptr, &h.fi, 0, &(v = LD)), 0);
        EXPECT_EQ(op_ioctl("/f", (int)FS_IOC32_GETFLAGS, nullptr, &h.fi, 0, &v), 0);
        EXPECT_EQ(v, LD);
        EXPECT_EQ(h.set(0), 0);
    }
    fuse_file_info none{};
    EXPECT_EQ(op_ioctl("/f", (int)FS_IOC_GETFLAGS, nullptr, &none, 0, &v), -EBADF);
    EXPECT_EQ(op_ioctl("/f", (int)FS_IOC_GETFLAGS, nullptr, nullptr, 0, &v), -EBADF);
    EXPECT_NO_HOLDERS();
}

// A set changes the change time and is written at once: what the flags
// forbid is refused from then on, and a remount shows them.
TEST_P(IoctlFlags, FlagsBindAtOnceAndSurviveARemount) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        m.ufs()->now = 1800000000;
        {
            Handle h("/f");
            ASSERT_EQ(h.set(LI), 0);
        }
        struct stat st {};
        ASSERT_EQ(op_getattr("/f", &st), 0);
        EXPECT_EQ(st.st_ctime, 1800000000);
        EXPECT_EQ(op_unlink("/f"), -EPERM);
        EXPECT_EQ(op_rename("/f", "/g"), -EPERM);
        EXPECT_EQ(op_truncate("/f", 0), -EPERM);
        fuse_file_info wfi{};
        wfi.flags = O_WRONLY | O_APPEND;
        EXPECT_EQ(op_open("/f", &wfi), -EPERM);
        {
            Handle d("/d");
            ASSERT_EQ(d.set(LA), 0);
        }
        struct fuse_file_info fi {};
        fi.flags = O_WRONLY;
        ASSERT_EQ(op_create("/d/new", S_IFREG | 0644, &fi), 0) << "an append-only directory takes new names";
        ASSERT_EQ(op_release("/d/new", &fi), 0);
        EXPECT_EQ(op_unlink("/d/new"), -EPERM);
    }
    {
        fixture::Mount m(img, false);
        uint32_t w = 0;
        {
            Handle h("/f");
            EXPECT_EQ(h.get(&w), 0);
            EXPECT_EQ(w, LI);
            EXPECT_EQ(bsd_of(m.ufs(), "/f"), SF_IMMUTABLE);
            EXPECT_EQ(h.set(0), 0);
        }
        {
            Handle d("/d");
            EXPECT_EQ(d.get(&w), 0);
            EXPECT_EQ(w, LA);
            EXPECT_EQ(d.set(0), 0);
        }
        EXPECT_EQ(op_unlink("/d/new"), 0);
        EXPECT_EQ(op_unlink("/f"), 0);
        EXPECT_NO_HOLDERS();
    }
    expect_fsck_clean(img);
}

INSTANTIATE_TEST_SUITE_P(Formats, IoctlFlags, testing::ValuesIn(FORMATS),
                         [](const testing::TestParamInfo<fixture::Format> &i) { return std::string(i.param.name); });

}  // namespace
