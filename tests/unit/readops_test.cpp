// Listing, link reading and file handles without the kernel: readdir,
// readlink, open/read/flush/release and fsync on images makefs made, in each
// format and byte order.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"

namespace {

namespace fs_ = std::filesystem;

using fixture::Format;
const Format FORMATS[] = {
    {"ufs1_4k", "-s 8m -o version=1,bsize=4096,fsize=512", 4096, 512, 1024, false, 60},
    {"ufs2_4k", "-s 8m -o version=2,bsize=4096,fsize=512", 4096, 512, 512, false, 120},
    {"ufs2be_4k", "-s 8m -B be -o version=2,bsize=4096,fsize=512", 4096, 512, 512, true, 120},
    {"ufs2be_16k", "-s 8m -B be -o version=2,bsize=16384,fsize=2048", 16384, 2048, 2048, true, 120},
};

const std::string NAME255(255, 'N');
constexpr unsigned SEED = 3;
constexpr int MANY = 300;

std::string target(char c, size_t len) {
    std::string t;
    for (size_t i = 0; i < len; i++)
        t += (char)(i % 10 == 9 ? '/' : c + (char)(i % 7));
    return t;
}
std::string fast_target(const Format &f) { return target('a', f.maxsymlinklen - 1); }
std::string slow_target(const Format &f) { return target('k', f.maxsymlinklen); }
std::string long_target() { return target('A', 1000); }
std::string many_name(int i) { return "entry-with-a-rather-long-name-" + std::to_string(i); }

// File sizes at fragment, block and indirect boundaries; the last one
// reaches the double indirect range.
std::vector<std::pair<std::string, uint64_t>> sized_files(const Format &f) {
    uint64_t b = f.bsize, fr = f.fsize;
    std::vector<std::pair<std::string, uint64_t>> v = {
        {"/s0", 0},
        {"/s1", 1},
        {"/frag-1", fr - 1},
        {"/frag", fr},
        {"/frag+1", fr + 1},
        {"/block", b},
        {"/direct", 12 * b},
        {"/direct+1", 12 * b + 1},
    };
    // Only the small-block formats reach the double indirect range within a
    // small image.
    uint64_t dbl = (12 + (uint64_t)f.nindir + 2) * b + 100;
    if (dbl < (6u << 20))
        v.push_back({"/double", dbl});
    return v;
}

std::string make(const Format &f) {
    return fixture::make_image(
        [&](const std::string &d) {
            for (auto &[name, size] : sized_files(f))
                fixture::write_pattern_file(d + name, size, SEED);
            fixture::write_pattern_file(d + "/" + NAME255, 255, SEED);
            fixture::write_pattern_file(d + "/a", 1, SEED);
            fs_::create_directories(d + "/empty");
            fs_::create_directories(d + "/many/sub");
            for (int i = 0; i < MANY; i++)
                std::ofstream(d + "/many/" + many_name(i));
            ASSERT_EQ(symlink(fast_target(f).c_str(), (d + "/fast").c_str()), 0);
            ASSERT_EQ(symlink(slow_target(f).c_str(), (d + "/slow").c_str()), 0);
            ASSERT_EQ(symlink(long_target().c_str(), (d + "/long").c_str()), 0);
        },
        f.makefs_args);
}


struct Listed {
    std::string name;
    ino_t ino;
    mode_t mode;
};
struct Collector {
    std::vector<Listed> entries;
    size_t room = SIZE_MAX;  // entries the "buffer" takes before it is full
    std::vector<off_t> offs;
};
// Entries come either all without positions (a small directory, whole) or
// all with positions that grow (a larger one, a reply at a time).
int collect(void *buf, const char *name, const struct stat *st, off_t off) {
    auto *c = static_cast<Collector *>(buf);
    if (!c->offs.empty()) {
        if (c->offs.back() == 0)
            EXPECT_EQ(off, 0) << name;
        else
            EXPECT_GT(off, c->offs.back()) << name;
    }
    c->offs.push_back(off);
    c->entries.push_back({name, st->st_ino, st->st_mode});
    return c->entries.size() >= c->room ? 1 : 0;
}

ino_t ino_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(op_getattr(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Reads `size` bytes at `offset` through a fresh handle.
int read_at(const std::string &path, uint64_t offset, size_t size, std::vector<char> *out) {
    struct fuse_file_info fi = {};
    fi.flags = O_RDONLY;
    EXPECT_EQ(op_open(path.c_str(), &fi), 0) << path;
    out->assign(size, '\x7f');
    int n = op_read(path.c_str(), out->data(), size, (off_t)offset, &fi);
    EXPECT_EQ(op_release(path.c_str(), &fi), 0);
    if (n >= 0)
        out->resize((size_t)n);
    return n;
}

// First offset at which `got` differs from the pattern at `offset`, or -1.
int64_t pattern_mismatch(const std::vector<char> &got, uint64_t offset) {
    for (size_t i = 0; i < got.size(); i++)
        if ((unsigned char)got[i] != fixture::pattern_byte(offset + i, SEED))
            return (int64_t)(offset + i);
    return -1;
}

class ReadOps : public ::testing::TestWithParam<Format> {
  protected:
    // One image per format, shared by the read-only tests of that format.
    static std::string image(const Format &f) {
        static std::map<std::string, std::string> images;
        auto it = images.find(f.name);
        if (it == images.end())
            it = images.emplace(f.name, make(f)).first;
        return it->second;
    }
    void SetUp() override {
        img_ = image(GetParam());
        ASSERT_FALSE(img_.empty());
    }
    std::string img_;
};

TEST_P(ReadOps, ReaddirListsEveryRecord) {
    fixture::Mount m(img_);
    Collector c;
    ASSERT_EQ(op_readdir("/many", &c, collect, 0, nullptr), 0);
    EXPECT_NO_HOLDERS();
    ASSERT_GE(c.entries.size(), 2u);
    EXPECT_EQ(c.entries[0].name, ".");
    EXPECT_EQ(c.entries[1].name, "..");
    std::set<std::string> want = {".", "..", "sub"}, got;
    for (int i = 0; i < MANY; i++)
        want.insert(many_name(i));
    for (auto &e : c.entries) {
        EXPECT_TRUE(got.insert(e.name).second) << "listed twice: " << e.name;
        EXPECT_EQ(e.mode, 0u) << e.name;
    }
    EXPECT_EQ(got, want);
    // Each entry carries its record's inode number.
    for (auto &e : c.entries) {
        ino_t want_ino = e.name == "." ? ino_of("/many") : e.name == ".." ? ROOTINO : ino_of("/many/" + e.name);
        EXPECT_EQ(e.ino, want_ino) << e.name;
    }
    EXPECT_NO_HOLDERS();

    Collector root;
    ASSERT_EQ(op_readdir("/", &root, collect, 0, nullptr), 0);
    bool long_name = false;
    for (auto &e : root.entries) {
        long_name |= e.name == NAME255;
        if (e.name == "." || e.name == "..") {
            EXPECT_EQ(e.ino, ROOTINO);
        }
    }
    EXPECT_TRUE(long_name) << "the 255-byte name is listed whole";
}

TEST_P(ReadOps, ReaddirEdgeCases) {
    fixture::Mount m(img_);
    Collector empty;
    ASSERT_EQ(op_readdir("/empty", &empty, collect, 0, nullptr), 0);
    ASSERT_EQ(empty.entries.size(), 2u);
    EXPECT_EQ(empty.entries[0].name, ".");
    EXPECT_EQ(empty.entries[0].ino, ino_of("/empty"));
    EXPECT_EQ(empty.entries[1].name, "..");
    EXPECT_EQ(empty.entries[1].ino, ROOTINO);

    // A full buffer ends the walk at once; the listing is not an error.
    Collector full;
    full.room = 3;
    EXPECT_EQ(op_readdir("/many", &full, collect, 0, nullptr), 0);
    EXPECT_EQ(full.entries.size(), 3u);

    Collector none;
    EXPECT_EQ(op_readdir("/missing", &none, collect, 0, nullptr), -ENOENT);
    EXPECT_EQ(op_readdir("/many/missing/x", &none, collect, 0, nullptr), -ENOENT);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_NO_HOLDERS();
}

TEST_P(ReadOps, Readlink) {
    const Format &f = GetParam();
    fixture::Mount m(img_);
    EXPECT_EQ(m.sb()->fs_maxsymlinklen, f.maxsymlinklen);
    // The fixture puts each link where its length says: in the inode below
    // fs_maxsymlinklen, in a block from there on.
    struct stat st;
    ASSERT_EQ(op_getattr("/fast", &st), 0);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(st.st_size, f.maxsymlinklen - 1);
    ASSERT_EQ(op_getattr("/slow", &st), 0);
    EXPECT_GT(st.st_blocks, 0);

    const std::string fast = fast_target(f), slow = slow_target(f), lng = long_target();
    struct Row {
        const char *path;
        size_t size;
        int want;
        std::string text;  // what the buffer holds before its NUL
    } rows[] = {
        {"/fast", 4096, 0, fast},
        {"/slow", 4096, 0, slow},
        {"/long", 4096, 0, lng},
        {"/fast", fast.size() + 1, 0, fast},
        {"/fast", fast.size(), 0, fast.substr(0, fast.size() - 1)},
        {"/slow", 5, 0, slow.substr(0, 4)},
        {"/long", 5, 0, lng.substr(0, 4)},
        {"/long", 1, 0, ""},
        {"/s1", 4096, -EINVAL, ""},
        {"/empty", 4096, -EINVAL, ""},
        {"/", 4096, -EINVAL, ""},
        {"/missing", 4096, -ENOENT, ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.path << " size " << r.size);
        std::vector<char> buf(r.size + 8, '\x7f');
        EXPECT_EQ(op_readlink(r.path, buf.data(), r.size), r.want);
        EXPECT_NO_HOLDERS();
        if (r.want != 0)
            continue;
        EXPECT_EQ(std::string(buf.data(), r.text.size()), r.text);
        EXPECT_EQ(buf[r.text.size()], '\0');
        // Nothing is stored past the terminator.
        EXPECT_EQ(buf[r.text.size() + 1], '\x7f');
    }
}

TEST_P(ReadOps, ReadSizedFiles) {
    const Format &f = GetParam();
    fixture::Mount m(img_);
    for (auto &[path, size] : sized_files(f)) {
        SCOPED_TRACE(path);
        std::vector<char> got;
        // The whole file in one request larger than the file.
        if (size <= (1u << 20)) {
            ASSERT_EQ(read_at(path, 0, (size_t)size + 1000, &got), (int)size);
            EXPECT_EQ(pattern_mismatch(got, 0), -1);
        }
        // Windows straddling every block boundary of interest, and the end.
        std::vector<uint64_t> at = {0, (uint64_t)f.fsize - 3, (uint64_t)f.bsize - 3, 12ull * f.bsize - 3,
                                    (12ull + f.nindir) * f.bsize - 3, size - 3};
        for (uint64_t off : at) {
            if (off >= size)
                continue;
            int n = read_at(path, off, 6, &got);
            EXPECT_EQ(n, (int)std::min<uint64_t>(6, size - off)) << "at " << off;
            EXPECT_EQ(pattern_mismatch(got, off), -1) << "at " << off;
        }
        // At and past the end: nothing.
        EXPECT_EQ(read_at(path, size, 100, &got), 0);
        EXPECT_EQ(read_at(path, size + 12345, 100, &got), 0);
        EXPECT_NO_HOLDERS();
    }
}

// Sequential reads through one handle, as the kernel issues them, over the
// file that reaches the double indirect range.
TEST_P(ReadOps, ReadWholeFileThroughOneHandle) {
    const Format &f = GetParam();
    fixture::Mount m(img_);
    auto files = sized_files(f);
    const auto &[path, size] = files.back();
    struct fuse_file_info fi = {};
    ASSERT_EQ(op_open(path.c_str(), &fi), 0);
    EXPECT_EQ(vnode_table_holders(), 1);
    std::vector<char> buf(131072);
    uint64_t off = 0;
    while (off < size + 1) {
        int n = op_read(path.c_str(), buf.data(), buf.size(), (off_t)off, &fi);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        buf.resize((size_t)n);
        ASSERT_EQ(pattern_mismatch(buf, off), -1);
        buf.resize(131072);
        off += (uint64_t)n;
    }
    EXPECT_EQ(off, size);
    // Backwards too: the buffer moves to earlier blocks.
    for (uint64_t back : std::vector<uint64_t>{size - 1, (uint64_t)12 * f.bsize, (uint64_t)f.bsize - 1, 0}) {
        std::vector<char> one(1);
        ASSERT_EQ(op_read(path.c_str(), one.data(), 1, (off_t)back, &fi), 1);
        EXPECT_EQ((unsigned char)one[0], fixture::pattern_byte(back, SEED)) << back;
    }
    EXPECT_EQ(op_flush(path.c_str(), &fi), 0);
    EXPECT_EQ(op_release(path.c_str(), &fi), 0);
    EXPECT_NO_HOLDERS();
}

TEST_P(ReadOps, OpenAndRelease) {
    fixture::Mount m(img_);
    struct Row {
        const char *path;
        int flags;
        int want;
    } rows[] = {
        {"/s1", O_RDONLY, 0},
        {"/many", O_RDONLY | O_DIRECTORY, 0},
        {"/", O_RDONLY, 0},
        {"/s1", O_WRONLY, -ENOENT},  // read-only mount
        {"/s1", O_RDWR, -ENOENT},
        {"/many", O_RDWR, -ENOENT},
        {"/missing", O_RDONLY, -ENOENT},
        {"/s1/x", O_RDONLY, -ENOENT},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.path << " flags " << r.flags);
        struct fuse_file_info fi = {};
        fi.flags = r.flags;
        EXPECT_EQ(op_open(r.path, &fi), r.want);
        if (r.want != 0) {
            EXPECT_EQ(fi.fh, 0u);
            EXPECT_NO_HOLDERS();
            continue;
        }
        EXPECT_NE(fi.fh, 0u);
        EXPECT_EQ(vnode_table_holders(), 1);
        EXPECT_EQ(op_flush(r.path, &fi), 0);
        EXPECT_EQ(op_release(r.path, &fi), 0);
        EXPECT_NO_HOLDERS();
    }

    // Two handles on one file share its cached inode; each holds a reference.
    struct fuse_file_info a = {}, b = {};
    ASSERT_EQ(op_open("/block", &a), 0);
    ASSERT_EQ(op_open("/block", &b), 0);
    EXPECT_NE(a.fh, b.fh);
    EXPECT_EQ(vnode_table_holders(), 2);
    std::vector<char> x(10), y(10);
    EXPECT_EQ(op_read("/block", x.data(), 10, 100, &a), 10);
    EXPECT_EQ(op_read("/block", y.data(), 10, 100, &b), 10);
    EXPECT_EQ(x, y);
    EXPECT_EQ(op_release("/block", &a), 0);
    EXPECT_EQ(vnode_table_holders(), 1);
    EXPECT_EQ(op_release("/block", &b), 0);
    EXPECT_NO_HOLDERS();

    // A null handle names no object.
    struct fuse_file_info none = {};
    EXPECT_EQ(op_flush("/s1", &none), -ENOENT);
    EXPECT_EQ(op_release("/s1", &none), -ENOENT);
    EXPECT_EQ(do_release(nullptr), -ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReadOps, ::testing::ValuesIn(FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

// A slow link whose block address is 0 or lies past the end of the
// filesystem (a damaged inode) gives -EIO; nothing is read from sector 0 or
// outside the filesystem, and the mount keeps serving.
TEST(ReadOpsDamaged, SlowLinkAddressOutsideTheFilesystem) {
    const Format &f = FORMATS[1];
    std::string img = make(f);
    ASSERT_FALSE(img.empty());
    int64_t slot = 0, fs_size = 0;
    {
        fixture::Mount m(img);
        ino_t ino = ino_of("/slow");
        const fs *sb = m.sb();
        fs_size = sb->fs_size;
        slot = ino_to_fsba(sb, ino) * sb->fs_fsize + (int64_t)(ino % (uint64_t)sb->fs_inopb) * 256;
    }
    for (int64_t bad : {(int64_t)0, fs_size, fs_size + 1000, (int64_t)-8}) {
        SCOPED_TRACE(bad);
        std::string copy = fixture::copy_file(img);
        {
            std::fstream io(copy, std::ios::binary | std::ios::in | std::ios::out);
            io.seekp(slot + offsetof(ufs2_dinode, di_db));
            io.write(reinterpret_cast<const char *>(&bad), sizeof bad);
        }
        fixture::Mount m(copy);
        std::vector<char> buf(256);
        EXPECT_EQ(op_readlink("/slow", buf.data(), buf.size()), -EIO);
        EXPECT_NO_HOLDERS();
        EXPECT_EQ(op_readlink("/fast", buf.data(), buf.size()), 0);
        EXPECT_EQ(std::string(buf.data()), fast_target(f));
    }
}

// Records with a name no listing can carry ('/' or NUL inside it) and a
// second "." and ".." are damage in a directory that is otherwise sound:
// they are skipped, "." and ".." are listed once, and every other entry is
// listed and found.
class ReadOpsBadNames : public ::testing::TestWithParam<Format> {};

TEST_P(ReadOpsBadNames, SkippedAndTheRestListed) {
    const char *names[] = {"alpha-record", "bravo-record", "charlie-record", "delta-record", "echo-record",
                           "foxtrot-record"};
    std::string img = fixture::make_image(
        [&](const std::string &d) {
            fs_::create_directory(d + "/d");
            for (const char *n : names)
                fixture::write_pattern_file(d + "/d/" + n, 10, SEED);
        },
        GetParam().makefs_args);
    ASSERT_FALSE(img.empty());
    // Each name lies once in the image, in /d's block, its length byte just
    // before it; names are bytes in either byte order.
    std::vector<unsigned char> bytes;
    {
        std::ifstream in(img, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto name_at = [&](const std::string &n) -> uint64_t {
        auto it = std::search(bytes.begin(), bytes.end(), n.begin(), n.end());
        EXPECT_NE(it, bytes.end()) << n;
        EXPECT_EQ(std::search(it + 1, bytes.end(), n.begin(), n.end()), bytes.end()) << n << " lies twice";
        EXPECT_EQ(*(it - 1), n.size()) << n;
        return (uint64_t)(it - bytes.begin());
    };
    struct Edit {
        const char *name;
        std::string bytes;  // written over the name
        int namlen;         // new name length, or -1 to keep it
    };
    const Edit edits[] = {
        {"bravo-record", "bravo/record", -1},
        {"charlie-record", std::string("charlie\0record", 14), -1},
        {"delta-record", ".", 1},
        {"echo-record", "..", 2},
    };
    for (const Edit &e : edits) {
        const uint64_t at = name_at(e.name);
        fixture::write_bytes(img, at, e.bytes.data(), e.bytes.size());
        if (e.namlen >= 0) {
            const unsigned char len = (unsigned char)e.namlen;
            fixture::write_bytes(img, at - 1, &len, 1);
        }
    }
    ASSERT_FALSE(HasFailure());

    fixture::Mount m(img);
    Collector c;
    ASSERT_EQ(op_readdir("/d", &c, collect, 0, nullptr), 0);
    EXPECT_NO_HOLDERS();
    std::vector<std::string> got;
    for (const Listed &l : c.entries)
        got.push_back(l.name);
    const std::vector<std::string> want = {".", "..", "alpha-record", "foxtrot-record"};
    EXPECT_EQ(got, want);
    for (const Listed &l : c.entries)
        EXPECT_EQ(l.ino, l.name == "." ? ino_of("/d") : l.name == ".." ? ROOTINO : ino_of("/d/" + l.name)) << l.name;
    // A full buffer still ends the walk, bad records or not.
    Collector full;
    full.room = 3;
    EXPECT_EQ(op_readdir("/d", &full, collect, 0, nullptr), 0);
    EXPECT_EQ(full.entries.size(), 3u);
    EXPECT_NO_HOLDERS();
}

INSTANTIATE_TEST_SUITE_P(Formats, ReadOpsBadNames, ::testing::ValuesIn(FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

// On a read-write mount: handles for writing exist, and fsync writes the
// superblock to its primary place and every group's copy.
TEST(ReadOpsRw, OpenForWritingAndFsync) {
    const Format &f = FORMATS[2];  // big-endian: the superblock goes out swapped
    std::string img = make(f);
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, /*readonly=*/false);
        for (int flags : {O_WRONLY, O_RDWR}) {
            struct fuse_file_info fi = {};
            fi.flags = flags;
            ASSERT_EQ(op_open("/frag", &fi), 0);
            std::vector<char> buf(f.fsize + 10);
            if (flags == O_RDWR) {
                EXPECT_EQ(op_read("/frag", buf.data(), buf.size(), 0, &fi), f.fsize);
                buf.resize(f.fsize);
                EXPECT_EQ(pattern_mismatch(buf, 0), -1);
            }
            EXPECT_EQ(op_release("/frag", &fi), 0);
            EXPECT_NO_HOLDERS();
        }
        // A carried field changed in memory reaches every copy at fsync.
        std::memcpy(m.sb()->fs_volname, "fsynced", 8);
        EXPECT_EQ(op_fsync("/", 0, nullptr), 0);
        EXPECT_EQ(op_fsync("/frag", 1, nullptr), 0);
        std::ifstream in(img, std::ios::binary);
        std::vector<int64_t> where = {m.sb()->fs_sblockloc};
        for (int c = 0; c < m.sb()->fs_ncg; c++)
            where.push_back((cg_start(m.sb(), c) + m.sb()->fs_sblkno) * (int64_t)m.sb()->fs_fsize);
        for (int64_t at : where) {
            char name[8] = {};
            in.seekg(at + 680);
            in.read(name, 8);
            EXPECT_STREQ(name, "fsynced") << "superblock copy at byte " << at;
            int32_t magic = 0;
            in.seekg(at + 1372);
            in.read(reinterpret_cast<char *>(&magic), 4);
            EXPECT_EQ(magic, FS_UFS2_MAGIC_SWAPPED) << "written in the filesystem's byte order at " << at;
        }
    }
    std::string out;
    if (fs_::exists(TARVIK_FSCK_BIN)) {
        EXPECT_EQ(fixture::fsck(img, &out), 0) << out;
    }
}

}  // namespace
