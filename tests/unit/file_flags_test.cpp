// The BSD file flags through the handlers: for each of the six flags set on
// a file, a directory or a parent directory, every operation is refused
// with -EPERM or allowed as the flag says, for root as for anyone. A
// refused operation writes nothing and changes nothing in core; no
// operation changes the flags; the image stays clean.
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace {

using fixture::expect_fsck_clean;
using fixture::Format;
constexpr const auto &FORMATS = fixture::SMALL_FORMATS;

namespace fs_ = std::filesystem;

// The groups a row names as refusing it.
constexpr uint32_t IMM = UF_IMMUTABLE | SF_IMMUTABLE;
constexpr uint32_t APP = UF_APPEND | SF_APPEND;
constexpr uint32_t NOU = UF_NOUNLINK | SF_NOUNLINK;
constexpr uint32_t NONE = 0;

struct Flag {
    const char *name;
    uint32_t bit;
};
const Flag FLAGS[] = {
    {"uimmutable", UF_IMMUTABLE}, {"uappend", UF_APPEND}, {"unounlink", UF_NOUNLINK},
    {"simmutable", SF_IMMUTABLE}, {"sappend", SF_APPEND}, {"snounlink", SF_NOUNLINK},
};
void PrintTo(const Flag &f, std::ostream *os) { *os << f.name; }

constexpr uint64_t F_SIZE = 3000;

// /f (3000 bytes), /g, the empty directories /d and /e, and /p holding /p/x
// and the empty /p/sub.
std::string make(const Format &fmt) {
    return fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/f", F_SIZE, 1);
            fixture::write_pattern_file(d + "/g", 5000, 2);
            for (auto sub : {"/d", "/e", "/p/sub"})
                fs_::create_directories(d + sub);
            fixture::write_pattern_file(d + "/p/x", 10, 3);
        },
        fmt.makefs_args);
}

// One base image per layout, copied for every case.
const std::string &base_image(const Format &fmt) {
    static std::map<std::string, std::string> images;
    auto it = images.find(fmt.name);
    if (it == images.end())
        it = images.emplace(fmt.name, make(fmt)).first;
    return it->second;
}

// A write handle on /f made straight from the open-file layer, as one
// opened before the flags were set would be: the write-path checks are
// then tested on their own, not only through open's.
struct Handle {
    fuse_file_info fi{};
    bool open = false;
};

int open_path(const char *path, int flags) {
    fuse_file_info fi{};
    fi.flags = flags;
    int ret = op_open(path, &fi);
    if (ret == 0) {
        EXPECT_EQ(op_release(path, &fi), 0);
    }
    return ret;
}

int create_path(const char *path, int flags) {
    fuse_file_info fi{};
    fi.flags = flags;
    int ret = op_create(path, 0644, &fi);
    if (ret == 0) {
        EXPECT_EQ(op_release(path, &fi), 0);
    }
    return ret;
}

// A full write is success; anything else is passed on.
int write_at(Handle &h, off_t offset) {
    const char data[100] = {'w'};
    int ret = op_write("/f", data, sizeof data, offset, &h.fi);
    return ret == (int)sizeof data ? 0 : ret;
}

int read_at(Handle &h) {
    char data[100];
    int ret = op_read("/f", data, sizeof data, 0, &h.fi);
    return ret == (int)sizeof data ? 0 : ret;
}

struct Case {
    const char *name;
    const char *target;  // the inode that carries the flag
    bool handle;         // needs the write handle on /f
    uint32_t refused_by;
    std::function<int(Handle &)> op;
};

const timespec TIMES[2] = {{1500000000, 0}, {1600000000, 0}};

const Case CASES[] = {
    // A file.
    {"open_read", "/f", false, NONE, [](Handle &) { return open_path("/f", O_RDONLY); }},
    {"open_write", "/f", false, IMM | APP, [](Handle &) { return open_path("/f", O_WRONLY); }},
    {"open_append", "/f", false, IMM, [](Handle &) { return open_path("/f", O_WRONLY | O_APPEND); }},
    {"open_append_trunc", "/f", false, IMM | APP,
     [](Handle &) { return open_path("/f", O_RDWR | O_APPEND | O_TRUNC); }},
    {"create_existing_write", "/f", false, IMM | APP,
     [](Handle &) { return create_path("/f", O_WRONLY | O_CREAT); }},
    {"create_existing_append", "/f", false, IMM,
     [](Handle &) { return create_path("/f", O_WRONLY | O_CREAT | O_APPEND); }},
    {"read", "/f", true, NONE, [](Handle &h) { return read_at(h); }},
    {"write_at_end", "/f", true, IMM, [](Handle &h) { return write_at(h, (off_t)F_SIZE); }},
    {"write_inside", "/f", true, IMM | APP, [](Handle &h) { return write_at(h, 0); }},
    {"write_past_end", "/f", true, IMM | APP, [](Handle &h) { return write_at(h, (off_t)F_SIZE + 1000); }},
    {"truncate_shrink", "/f", false, IMM | APP, [](Handle &) { return op_truncate("/f", 100); }},
    {"truncate_grow", "/f", false, IMM | APP, [](Handle &) { return op_truncate("/f", 20000); }},
    {"truncate_same_size", "/f", false, IMM | APP, [](Handle &) { return op_truncate("/f", F_SIZE); }},
    {"ftruncate", "/f", true, IMM | APP, [](Handle &h) { return op_ftruncate("/f", 0, &h.fi); }},
    {"chmod", "/f", false, IMM, [](Handle &) { return op_chmod("/f", 0600); }},
    {"chown", "/f", false, IMM, [](Handle &) { return op_chown("/f", 5, 5); }},
    {"utimens", "/f", false, IMM, [](Handle &) { return op_utimens("/f", TIMES); }},
    {"link_source", "/f", false, IMM, [](Handle &) { return op_link("/f", "/f.ln"); }},
    {"unlink", "/f", false, IMM | APP | NOU, [](Handle &) { return op_unlink("/f"); }},
    {"rename_source", "/f", false, IMM | APP | NOU, [](Handle &) { return op_rename("/f", "/f2"); }},
    {"rename_source_elsewhere", "/f", false, IMM | APP | NOU, [](Handle &) { return op_rename("/f", "/d/f"); }},
    {"rename_replaced_target", "/f", false, IMM | APP | NOU, [](Handle &) { return op_rename("/g", "/f"); }},
    // A directory as the thing named.
    {"rmdir", "/d", false, IMM | APP | NOU, [](Handle &) { return op_rmdir("/d"); }},
    {"rename_dir", "/d", false, IMM | APP | NOU, [](Handle &) { return op_rename("/d", "/d2"); }},
    {"rename_dir_to_other_parent", "/d", false, IMM | APP | NOU,
     [](Handle &) { return op_rename("/d", "/p/d"); }},
    {"rename_replaced_dir", "/d", false, IMM | APP | NOU, [](Handle &) { return op_rename("/e", "/d"); }},
    {"chmod_dir", "/d", false, IMM, [](Handle &) { return op_chmod("/d", 0700); }},
    // A directory's entries: adding is refused only when it is immutable,
    // removing or replacing also when it is append-only.
    {"create_in", "/p", false, IMM, [](Handle &) { return create_path("/p/new", O_WRONLY | O_CREAT); }},
    {"mknod_in", "/p", false, IMM, [](Handle &) { return op_mknod("/p/fifo", S_IFIFO | 0644, 0); }},
    {"mkdir_in", "/p", false, IMM, [](Handle &) { return op_mkdir("/p/new", 0755); }},
    {"symlink_in", "/p", false, IMM, [](Handle &) { return op_symlink("../f", "/p/ln"); }},
    {"link_into", "/p", false, IMM, [](Handle &) { return op_link("/f", "/p/ln"); }},
    {"rename_into", "/p", false, IMM, [](Handle &) { return op_rename("/g", "/p/g"); }},
    {"unlink_in", "/p", false, IMM | APP, [](Handle &) { return op_unlink("/p/x"); }},
    {"rmdir_in", "/p", false, IMM | APP, [](Handle &) { return op_rmdir("/p/sub"); }},
    {"rename_out_of", "/p", false, IMM | APP, [](Handle &) { return op_rename("/p/x", "/x"); }},
    {"rename_within", "/p", false, IMM | APP, [](Handle &) { return op_rename("/p/x", "/p/y"); }},
    {"rename_replacing_in", "/p", false, IMM | APP, [](Handle &) { return op_rename("/g", "/p/x"); }},
    {"rename_dir_out_of", "/p", false, IMM | APP, [](Handle &) { return op_rename("/p/sub", "/sub"); }},
};

ino_t set_flags(const std::string &path, uint32_t flags) {
    ino_t ino = 0;
    ufs_vnode *v = nullptr;
    EXPECT_EQ(do_readvnode(current_ufs(), path.c_str(), &ino, &v), 0) << path;
    if (!v)
        return 0;
    v->inode.i_flags = flags;
    EXPECT_EQ(ufs_write_inode(current_ufs(), ino, v), 0);
    EXPECT_EQ(vnode_put(v, 0), 0);
    return ino;
}

uint64_t total_writes() {
    uint64_t n = 0;
    for (uint64_t w : ufs_buf_stats.writes)
        n += w;
    return n;
}

struct stat getattr(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(op_getattr(path.c_str(), &st), 0) << path;
    return st;
}

void expect_same_stat(const struct stat &a, const struct stat &b) {
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_nlink, b.st_nlink);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    EXPECT_EQ(a.st_size, b.st_size);
    EXPECT_EQ(a.st_blocks, b.st_blocks);
    EXPECT_EQ(a.st_atim.tv_sec, b.st_atim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_ctim.tv_sec, b.st_ctim.tv_sec);
}

void run_case(const Format &fmt, const Flag &flag, const Case &c) {
    SCOPED_TRACE(std::string(c.name) + " with " + flag.name);
    const std::string &base = base_image(fmt);
    ASSERT_FALSE(base.empty());
    const std::string image = fixture::copy_file(base);
    const bool refused = (c.refused_by & flag.bit) != 0;

    ino_t ino = 0;
    {
        fixture::Mount m(image, /*readonly=*/false);
        ino = set_flags(c.target, flag.bit);
    }
    ASSERT_NE(ino, 0u);
    {
        // A fresh mount reads the flag from the disk.
        fixture::Mount m(image, /*readonly=*/false);
        m.ufs()->now = 1700000000;
        Handle h;
        if (c.handle) {
            ino_t fino = 0;
            ufs_vnode *v = nullptr;
            ASSERT_EQ(do_readvnode(m.ufs(), "/f", &fino, &v), 0);
            ufs_file_t file = nullptr;
            ASSERT_EQ(ufs_file_open2(m.ufs(), fino, v, UFS_FILE_WRITE, &file), 0);
            h.fi.fh = (uint64_t)(uintptr_t)file;
            h.open = true;
        }
        const struct stat before = getattr(c.target);
        const uint64_t writes = total_writes();
        const int ret = c.op(h);
        if (refused) {
            EXPECT_EQ(ret, -EPERM);
            EXPECT_EQ(total_writes(), writes) << "a refused operation wrote";
            expect_same_stat(getattr(c.target), before);
        } else {
            EXPECT_EQ(ret, 0);
        }
        if (h.open) {
            EXPECT_EQ(op_release("/f", &h.fi), 0);
        }
        EXPECT_NO_HOLDERS();
    }
    {
        fixture::Mount m(image);
        ufs_vnode *v = vnode_get(m.ufs(), ino);
        ASSERT_NE(v, nullptr);
        EXPECT_NE(v->inode.i_mode, 0) << "the flagged inode is gone";
        EXPECT_EQ(v->inode.i_flags, flag.bit);
        EXPECT_EQ(vnode_put(v, 0), 0);
    }
    expect_fsck_clean(image);
}

class FileFlags : public ::testing::TestWithParam<std::tuple<Format, Flag>> {};

TEST_P(FileFlags, EachOperationRefusedOrAllowed) {
    const auto &[fmt, flag] = GetParam();
    for (const Case &c : CASES)
        run_case(fmt, flag, c);
}

// The table runs as root, so a check that let the superuser through fails
// its refused rows; the file's owner, who may change its attributes
// otherwise, is refused the same.
TEST(FileFlagsOwner, RefusedForTheOwnerToo) {
    const std::string image = fixture::copy_file(base_image(FORMATS[1]));
    ASSERT_FALSE(image.empty());
    ino_t ino = 0;
    {
        fixture::Mount m(image, false);
        ASSERT_EQ(op_chown("/f", 1000, 100), 0);
        ino = set_flags("/f", UF_IMMUTABLE);
    }
    ASSERT_NE(ino, 0u);
    {
        fixture::Mount m(image, false, 1000, 100);
        EXPECT_EQ(op_chmod("/f", 0600), -EPERM);
        EXPECT_EQ(op_utimens("/f", TIMES), -EPERM);
        EXPECT_EQ(open_path("/f", O_WRONLY), -EPERM);
        EXPECT_NO_HOLDERS();
    }
    expect_fsck_clean(image);
}

// What an allowed append does: the data lands at the end, the size grows,
// and a following write inside the file is still refused.
TEST(FileFlagsAppend, AppendGrowsTheFile) {
    for (const Format &fmt : FORMATS) {
        SCOPED_TRACE(fmt.name);
        const std::string image = fixture::copy_file(base_image(fmt));
        ASSERT_FALSE(image.empty());
        {
            fixture::Mount m(image, false);
            (void)set_flags("/f", SF_APPEND);
        }
        {
            fixture::Mount m(image, false);
            fuse_file_info fi{};
            fi.flags = O_WRONLY | O_APPEND;
            ASSERT_EQ(op_open("/f", &fi), 0);
            const std::string data(5000, 'a');
            EXPECT_EQ(op_write("/f", data.data(), data.size(), (off_t)F_SIZE, &fi), (int)data.size());
            EXPECT_EQ(op_write("/f", data.data(), 1, 0, &fi), -EPERM);
            EXPECT_EQ(op_write("/f", data.data(), 10, (off_t)F_SIZE + 5000, &fi), 10);
            EXPECT_EQ(op_release("/f", &fi), 0);
            EXPECT_NO_HOLDERS();
        }
        {
            fixture::Mount m(image);
            struct stat st = getattr("/f");
            EXPECT_EQ(st.st_size, (off_t)F_SIZE + 5010);
            fuse_file_info fi{};
            fi.flags = O_RDONLY;
            ASSERT_EQ(op_open("/f", &fi), 0);
            char buf[16] = {};
            ASSERT_EQ(op_read("/f", buf, 4, (off_t)F_SIZE, &fi), 4);
            EXPECT_EQ(std::string(buf, 4), "aaaa");
            ASSERT_EQ(op_read("/f", buf, 1, 0, &fi), 1);
            EXPECT_EQ((unsigned char)buf[0], fixture::pattern_byte(0, 1));
            EXPECT_EQ(op_release("/f", &fi), 0);
        }
        expect_fsck_clean(image);
    }
}

std::string param_name(const testing::TestParamInfo<FileFlags::ParamType> &info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(All, FileFlags, ::testing::Combine(::testing::ValuesIn(FORMATS), ::testing::ValuesIn(FLAGS)),
                         param_name);

}  // namespace
