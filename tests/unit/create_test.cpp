// Creating names through the handlers: create, mknod (device numbers in the
// inode), symlink (in the inode below the superblock's limit, as data from
// it on), mkdir (the first fragment and its two records), the counters at
// the three levels, failures that must give everything back, and running
// out of inodes.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace {

using fixture::expect_fsck_clean;

namespace fs_ = std::filesystem;

using fixture::Format;
constexpr const auto &FORMATS = fixture::SMALL_FORMATS;


std::string make(const std::string &args) {
    return fixture::make_image(
        [](const std::string &d) {
            fs_::create_directories(d + "/a");
            fixture::write_pattern_file(d + "/f", 3000, 2);
        },
        args);
}

ino_t ino_of(const std::string &path) {
    ino_t ino = 0;
    ufs_vnode *v = nullptr;
    EXPECT_EQ(do_readvnode(current_ufs(), path.c_str(), &ino, &v), 0) << path;
    if (v) {
        EXPECT_EQ(vnode_put(v, 0), 0);
    }
    return ino;
}

struct stat getattr(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(op_getattr(path.c_str(), &st), 0) << path;
    return st;
}

// The inode's slot exactly as the image holds it (filesystem byte order).
std::vector<uint8_t> raw_inode(const std::string &image, const fs *f, ino_t ino) {
    const size_t isize = f->fs_magic == FS_UFS2_MAGIC ? 256 : 128;
    const off_t off = (off_t)ino_to_fsba(f, ino) * f->fs_fsize + (off_t)((ino % f->fs_inopb) * isize);
    std::vector<uint8_t> v(isize);
    int fd = open(image.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, v.data(), isize, off), (ssize_t)isize);
    close(fd);
    return v;
}

// Block pointer k of a raw inode, in host order.
int64_t raw_db(const std::vector<uint8_t> &raw, const uufsd_t *ufs, int k) {
    if (ufs->d_fs.fs_magic == FS_UFS2_MAGIC) {
        int64_t v;
        std::memcpy(&v, raw.data() + offsetof(ufs2_dinode, di_db) + 8 * k, 8);
        return ufs->d_is_BE ? (int64_t)bswap64((uint64_t)v) : v;
    }
    int32_t v;
    std::memcpy(&v, raw.data() + offsetof(ufs1_dinode, di_db) + 4 * k, 4);
    return v;
}

const uint8_t *raw_ptr_area(const std::vector<uint8_t> &raw, const uufsd_t *ufs) {
    return raw.data() + (ufs->d_fs.fs_magic == FS_UFS2_MAGIC ? offsetof(ufs2_dinode, di_db) : offsetof(ufs1_dinode, di_db));
}

using fixture::Levels;
using fixture::levels;

// Each level moved by (ndir, nifree) and the three agree.
void expect_moved(const Levels &a, const Levels &b, int64_t ndir, int64_t nifree) {
    for (auto [x, y, what] : {std::tuple{a.disk, b.disk, "cg_cs"}, std::tuple{a.csp, b.csp, "fs_csp"},
                              std::tuple{a.total, b.total, "fs_cstotal"}}) {
        EXPECT_EQ(y.ndir - x.ndir, ndir) << what;
        EXPECT_EQ(y.nifree - x.nifree, nifree) << what;
    }
    EXPECT_EQ(b.disk, b.csp);
    EXPECT_EQ(b.csp, b.total);
}

class Create : public ::testing::TestWithParam<Format> {};

// create of an existing path opens it and changes nothing; of a new path it
// makes an empty regular file owned by the caller, with one creation time
// on the file and on the parent's modification and change times.
TEST_P(Create, CreateNewAndExisting) {
    std::string image = make(GetParam().makefs_args);
    ASSERT_FALSE(image.empty());
    {
        fixture::Mount m(image, false, 1234, 567);
        m.ufs()->now = 1600000000;
        struct stat f0 = getattr("/f");
        struct fuse_file_info fi {};
        ASSERT_EQ(op_create("/f", S_IFREG | 0600, &fi), 0);
        EXPECT_NE(fi.fh, 0u);
        EXPECT_EQ(op_release("/f", &fi), 0);
        struct stat f1 = getattr("/f");
        EXPECT_EQ(f1.st_size, f0.st_size);
        EXPECT_EQ(f1.st_mode, f0.st_mode);
        EXPECT_EQ(f1.st_mtime, f0.st_mtime);

        Levels before = levels(m);
        fi = {};
        fi.flags = O_WRONLY;
        ASSERT_EQ(op_create("/a/new", S_IFREG | 0640, &fi), 0);
        EXPECT_NE(fi.fh, 0u);
        EXPECT_EQ(vnode_table_holders(), 1);  // the handle's reference only
        EXPECT_EQ(op_release("/a/new", &fi), 0);
        EXPECT_NO_HOLDERS();
        expect_moved(before, levels(m), 0, -1);
    }
    fixture::Mount m(image);
    struct stat st = getattr("/a/new");
    EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 567u);
    EXPECT_EQ(st.st_atime, 1600000000);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_ctime, 1600000000);
    struct stat a = getattr("/a");
    EXPECT_EQ(a.st_mtime, 1600000000);
    EXPECT_EQ(a.st_ctime, 1600000000);
    EXPECT_EQ(a.st_nlink, 2u);  // a file adds no link to its parent
    m.unmount();
    expect_fsck_clean(image);
}

// mknod of every non-directory type: the record's type code, and device
// numbers (16-bit and wider forms) in the device-number slot and nowhere
// else, read back from the image.
TEST_P(Create, MknodTypesAndDeviceNumbers) {
    std::string image = make(GetParam().makefs_args);
    ASSERT_FALSE(image.empty());
    struct Row {
        const char *path;
        mode_t mode;
        dev_t dev;
        int d_type;
        int64_t db0, db1;  // expected di_db[0], di_db[1]
    } rows[] = {
        {"/a/chr801", S_IFCHR | 0620, 0x801, 2, 0x801, 0},
        {"/a/blkffff", S_IFBLK | 0660, 0xffff, 6, 0xffff, 0},
        {"/a/chr10000", S_IFCHR | 0600, 0x10000, 2, 0x10000, 0},
        {"/a/blkbig", S_IFBLK | 0600, 0x12345678, 6, 0x12345678, 0},
        {"/a/fifo", S_IFIFO | 0644, 0, 1, 0, 0},
        {"/a/sock", S_IFSOCK | 0755, 0, 12, 0, 0},
        {"/a/reg", S_IFREG | 0444, 0, 8, 0, 0},
    };
    {
        fixture::Mount m(image, false);
        Levels before = levels(m);
        for (auto &r : rows) {
            EXPECT_EQ(op_mknod(r.path, r.mode, r.dev), 0) << r.path;
            EXPECT_NO_HOLDERS();
        }
        expect_moved(before, levels(m), 0, -(int64_t)std::size(rows));
        EXPECT_EQ(op_mknod("/a/fifo", S_IFIFO | 0644, 0), -EEXIST);
        EXPECT_EQ(op_mknod("/nodir/x", S_IFIFO | 0644, 0), -ENOENT);
        EXPECT_EQ(op_mknod("/f/x", S_IFIFO | 0644, 0), -ENOTDIR);
        EXPECT_EQ(op_mknod("/a/d", S_IFDIR | 0755, 0), -EPERM);
        EXPECT_EQ(op_mknod("/a/", S_IFIFO | 0644, 0), -EEXIST);
        EXPECT_NO_HOLDERS();
    }
    fixture::Mount m(image);
    // The type codes of the records, gathered by a walk of /a.
    std::map<std::string, int> types;
    auto collect = [](direct *d, int, char *, void *p) {
        if (d->d_ino)
            (*static_cast<std::map<std::string, int> *>(p))[std::string(d->d_name, d->d_namlen)] = d->d_type;
        return 0;
    };
    ASSERT_EQ(ufs_dir_iterate(m.ufs(), ino_of("/a"), collect, &types), 0);
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        struct stat st = getattr(r.path);
        EXPECT_EQ(st.st_mode, r.mode);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_blocks, 0);
        EXPECT_EQ(types[fs_::path(r.path).filename().string()], r.d_type);
        auto raw = raw_inode(image, m.sb(), st.st_ino);
        EXPECT_EQ(raw_db(raw, m.ufs(), 0), r.db0);
        EXPECT_EQ(raw_db(raw, m.ufs(), 1), r.db1);
    }
    m.unmount();
    expect_fsck_clean(image);
}

// Targets one byte below the superblock's limit live in the inode,
// zero-filled to the limit; from the limit on they are file data.
TEST_P(Create, SymlinkFastSlowBoundary) {
    std::string image = make(GetParam().makefs_args);
    ASSERT_FALSE(image.empty());
    size_t limit;
    {
        fixture::Mount m(image);
        limit = (size_t)m.sb()->fs_maxsymlinklen;
        EXPECT_EQ(limit, m.sb()->fs_magic == FS_UFS2_MAGIC ? 120u : 60u);
    }
    auto target = [](size_t n) {
        std::string s;
        while (s.size() < n)
            s += "dir" + std::to_string(s.size()) + "/";
        return s.substr(0, n);
    };
    const size_t lengths[] = {1, limit - 1, limit, 1000};
    {
        fixture::Mount m(image, false);
        Levels before = levels(m);
        for (size_t n : lengths)
            ASSERT_EQ(op_symlink(target(n).c_str(), ("/a/l" + std::to_string(n)).c_str()), 0) << n;
        EXPECT_NO_HOLDERS();
        expect_moved(before, levels(m), 0, -4);
    }
    fixture::Mount m(image);
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string path = "/a/l" + std::to_string(n);
        struct stat st = getattr(path);
        EXPECT_EQ(st.st_mode, S_IFLNK | 0777u);
        EXPECT_EQ((size_t)st.st_size, n);
        std::vector<char> buf(2000);
        ASSERT_EQ(op_readlink(path.c_str(), buf.data(), buf.size()), 0);
        EXPECT_EQ(std::string(buf.data()), target(n));
        auto raw = raw_inode(image, m.sb(), st.st_ino);
        const uint8_t *area = raw_ptr_area(raw, m.ufs());
        if (n < limit) {
            EXPECT_EQ(st.st_blocks, 0);
            EXPECT_EQ(std::string((const char *)area, n), target(n));
            EXPECT_EQ(std::count(area + n, area + limit, 0), (long)(limit - n));
        } else {
            EXPECT_EQ(st.st_blocks, (blkcnt_t)(fragroundup(m.sb(), n) / 512));
        }
    }
    m.unmount();
    expect_fsck_clean(image);
}

// mkdir: one fragment of 2048 bytes holding "." and "..", zero past the
// chunk; link counts 2 and parent + 1; the mode as given plus the type; a
// directory more at the three levels.
TEST_P(Create, MkdirFirstBlock) {
    std::string args = GetParam().makefs_args;
    args.replace(args.find("fsize=1024"), 10, "fsize=2048");
    std::string image = make(args);
    ASSERT_FALSE(image.empty());
    ino_t a_ino, b_ino;
    {
        fixture::Mount m(image, false, 77, 88);
        m.ufs()->now = 1650000000;
        Levels before = levels(m);
        const nlink_t a_links = getattr("/a").st_nlink;
        ASSERT_EQ(op_mkdir("/a/b", 0751), 0);
        EXPECT_NO_HOLDERS();
        expect_moved(before, levels(m), 1, -1);
        EXPECT_EQ(getattr("/a").st_nlink, a_links + 1);
        a_ino = ino_of("/a");
        b_ino = ino_of("/a/b");

        // Refusals leave every counter as it was.
        before = levels(m);
        EXPECT_EQ(op_mkdir("/a/b", 0755), -EEXIST);
        EXPECT_EQ(op_mkdir(("/a/" + std::string(256, 'x')).c_str(), 0755), -ENAMETOOLONG);
        EXPECT_EQ(op_mkdir("/nodir/x", 0755), -ENOENT);
        EXPECT_EQ(op_mkdir("nodir", 0755), -ENOENT);
        EXPECT_EQ(op_mkdir("/a/", 0755), -EEXIST);
        EXPECT_NO_HOLDERS();
        EXPECT_EQ(levels(m).total, before.total);
    }
    fixture::Mount m(image);
    struct stat st = getattr("/a/b");
    EXPECT_EQ(st.st_mode, S_IFDIR | 0751u);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_size, 512);
    EXPECT_EQ(st.st_blocks, 4);
    EXPECT_EQ(st.st_uid, 77u);
    EXPECT_EQ(st.st_gid, 88u);
    EXPECT_EQ(st.st_mtime, 1650000000);
    EXPECT_EQ(getattr("/a").st_mtime, 1650000000);

    // The fragment as the image holds it.
    auto raw = raw_inode(image, m.sb(), b_ino);
    const int64_t blk = raw_db(raw, m.ufs(), 0);
    std::vector<uint8_t> frag(2048);
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, frag.data(), frag.size(), blk * 2048), 2048);
    close(fd);
    auto u32 = [&](int off) {
        uint32_t v;
        std::memcpy(&v, frag.data() + off, 4);
        return m.ufs()->d_is_BE ? bswap32(v) : v;
    };
    auto u16 = [&](int off) {
        uint16_t v;
        std::memcpy(&v, frag.data() + off, 2);
        return m.ufs()->d_is_BE ? bswap16(v) : v;
    };
    EXPECT_EQ(u32(0), b_ino);
    EXPECT_EQ(u16(4), 12);
    EXPECT_EQ(frag[6], 4);
    EXPECT_EQ(frag[7], 1);
    EXPECT_EQ(std::string((char *)frag.data() + 8, 4), std::string(".\0\0\0", 4));
    EXPECT_EQ(u32(12), a_ino);
    EXPECT_EQ(u16(16), 500);
    EXPECT_EQ(frag[18], 4);
    EXPECT_EQ(frag[19], 2);
    EXPECT_EQ(std::string((char *)frag.data() + 20, 4), std::string("..\0\0", 4));
    EXPECT_EQ(std::count(frag.begin() + 24, frag.end(), 0), 2048 - 24);
    m.unmount();
    expect_fsck_clean(image);
}

INSTANTIATE_TEST_SUITE_P(Formats, Create, ::testing::ValuesIn(FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

// Holds every free block and fragment of a filesystem, leaving `keep`
// fragments free; gives them back on release().
class Hoard {
  public:
    Hoard(fixture::Mount &m, int keep) : m_(m) {
        std::memset(&ip_, 0, sizeof ip_);
        ip_.i_number = ROOTINO;
        ip_.i_fs = m.sb();
        ip_.i_dev = m.ufs();
        ufs2_daddr_t b;
        while (ufs_block_alloc(m.ufs(), &ip_, m.sb()->fs_bsize, &b) == 0)
            runs_.push_back({b, m.sb()->fs_bsize});
        while (ufs_block_alloc(m.ufs(), &ip_, m.sb()->fs_fsize, &b) == 0)
            runs_.push_back({b, m.sb()->fs_fsize});
        for (int k = 0; k < keep && !runs_.empty(); k++) {
            auto r = runs_.back();
            runs_.pop_back();
            EXPECT_EQ(ufs_block_free(m.ufs(), nullptr, r.first, r.second, ROOTINO), 0);
        }
    }
    void release() {
        for (auto &r : runs_)
            EXPECT_EQ(ufs_block_free(m_.ufs(), nullptr, r.first, r.second, ROOTINO), 0);
        runs_.clear();
    }

  private:
    fixture::Mount &m_;
    struct inode ip_;
    std::vector<std::pair<ufs2_daddr_t, long>> runs_;
};

// When the parent cannot grow for the new name, nothing stays allocated:
// not the inode, not a directory's first fragment.
TEST(CreateNoSpace, FailedLinkGivesEverythingBack) {
    for (const Format &fmt : FORMATS) {
        SCOPED_TRACE(fmt.name);
        std::string image = make(fmt.makefs_args);
        ASSERT_FALSE(image.empty());
        fixture::Mount m(image, false);
        // Fill /a to the end of its last fragment: 255-byte names take a
        // chunk each once the first chunk's slack is used.
        auto longname = [](int i) { return "/a/" + std::string(250, 'n') + std::to_string(10000 + i); };
        int i = 0;
        for (;; i++) {
            ASSERT_EQ(op_mknod(longname(i).c_str(), S_IFIFO | 0644, 0), 0);
            if (getattr("/a").st_size % m.sb()->fs_fsize == 0 && i > 0)
                break;
        }
        // One fragment stays free: enough for a directory's first block, not
        // for the parent's next run of two.
        Hoard hoard(m, 1);
        const Levels before = levels(m);
        struct Row {
            const char *what;
            std::function<int(const std::string &)> op;
        } rows[] = {
            {"mknod", [](const std::string &p) { return op_mknod(p.c_str(), S_IFREG | 0644, 0); }},
            {"mkdir", [](const std::string &p) { return op_mkdir(p.c_str(), 0755); }},
            {"symlink", [](const std::string &p) { return op_symlink("t", p.c_str()); }},
        };
        for (auto &r : rows) {
            SCOPED_TRACE(r.what);
            EXPECT_EQ(r.op(longname(i + 1)), -ENOSPC);
            EXPECT_NO_HOLDERS();
            Levels after = levels(m);
            EXPECT_EQ(after.disk, before.disk);
            EXPECT_EQ(after.csp, before.csp);
            EXPECT_EQ(after.total, before.total);
            struct stat st;
            EXPECT_EQ(op_getattr(longname(i + 1).c_str(), &st), -ENOENT);
        }
        hoard.release();
        m.unmount();
        expect_fsck_clean(image);
    }
}

// Creating files until the inodes run out: ENOSPC, the refused name is not
// there, and every inode handed out is named.
TEST(CreateNoSpace, InodesRunOut) {
    for (const char *args : {"-s 2m -o version=2,density=65536", "-s 2m -o version=1,density=65536"}) {
        SCOPED_TRACE(args);
        std::string image = make(args);
        ASSERT_FALSE(image.empty());
        fixture::Mount m(image, false);
        int made = 0, ret = 0;
        for (; made < 10000; made++) {
            ret = op_mknod(("/a/f" + std::to_string(made)).c_str(), S_IFREG | 0644, 0);
            if (ret != 0)
                break;
        }
        EXPECT_EQ(ret, -ENOSPC);
        EXPECT_GT(made, 0);
        EXPECT_EQ(m.sb()->fs_cstotal.cs_nifree, 0);
        EXPECT_EQ(op_mkdir("/a/dir", 0755), -ENOSPC);
        EXPECT_EQ(op_symlink("x", "/a/link"), -ENOSPC);
        struct stat st;
        EXPECT_EQ(op_getattr(("/a/f" + std::to_string(made)).c_str(), &st), -ENOENT);
        EXPECT_EQ(op_getattr("/a/dir", &st), -ENOENT);
        EXPECT_NO_HOLDERS();
        // Removing one gives room for exactly one more.
        EXPECT_EQ(op_unlink("/a/f0"), 0);
        EXPECT_EQ(op_mknod("/a/again", S_IFREG | 0644, 0), 0);
        EXPECT_EQ(op_mknod("/a/again2", S_IFREG | 0644, 0), -ENOSPC);
        m.unmount();
        expect_fsck_clean(image);
    }
}

// A read-only mount refuses every change of the namespace and writes nothing.
TEST(CreateReadOnly, Refused) {
    std::string image = make(FORMATS[1].makefs_args);
    ASSERT_FALSE(image.empty());
    std::string before;
    ASSERT_EQ(fixture::run("md5sum < '" + image + "'", &before), 0);
    {
        fixture::Mount m(image, true);
        struct fuse_file_info fi {};
        EXPECT_EQ(op_create("/a/x", S_IFREG | 0644, &fi), -EROFS);
        EXPECT_EQ(op_mknod("/a/x", S_IFIFO | 0644, 0), -EROFS);
        EXPECT_EQ(op_mkdir("/a/x", 0755), -EROFS);
        EXPECT_EQ(op_symlink("t", "/a/x"), -EROFS);
        EXPECT_EQ(op_link("/f", "/a/x"), -EROFS);
        EXPECT_EQ(op_unlink("/f"), -EROFS);
        EXPECT_EQ(op_rmdir("/a"), -EROFS);
        EXPECT_EQ(op_rename("/f", "/a/x"), -EROFS);
        EXPECT_EQ(op_rename("/a", "/b"), -EROFS);
        struct stat st;
        EXPECT_EQ(op_getattr("/f", &st), 0);
        EXPECT_EQ(op_getattr("/a", &st), 0);
        EXPECT_EQ(op_getattr("/a/x", &st), -ENOENT);
        EXPECT_NO_HOLDERS();
    }
    std::string after;
    ASSERT_EQ(fixture::run("md5sum < '" + image + "'", &after), 0);
    EXPECT_EQ(after, before);
}

}  // namespace
