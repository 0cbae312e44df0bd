// Reading through the open-file object: whole files at fragment, block and
// indirect boundaries, the end of file, holes, positioning, partial reads
// that fail, and what opening and closing do.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using fixture::Format;
// Tests pick entries by index, so the order matters: those that need the double indirect file use
// 0 or 1, because entry 2 has none.
const Format FORMATS[] = {
    {"ufs1-4k", "-o version=1,bsize=4096,fsize=512", 4096, 512, 1024},
    {"ufs2-4k-be", "-o version=2,bsize=4096,fsize=512 -B be", 4096, 512, 512},
    {"ufs2-32k", "-o version=2,bsize=32768,fsize=4096", 32768, 4096, 4096},
};

// File sizes at the boundaries of the block-size rule and of the map.
std::vector<uint64_t> sizes_for(const Format &f) {
    const uint64_t B = (uint64_t)f.bsize, F = (uint64_t)f.fsize;
    std::vector<uint64_t> s = {0, 1, F - 1, F, F + 1, B, B + 1, 12 * B - 1, 12 * B, 12 * B + 1};
    // The 32k format is left out because (12 + 4096 + 2) blocks of 32 KiB would be over 128 MiB,
    // far beyond the 12m image. With nindir 512 the size is 526 * 4096 + 7 = 2154503: all direct
    // and single indirect blocks, two full blocks past them and a 7-byte tail.
    if (f.bsize == 4096)
        s.push_back((12 + f.nindir + 2) * B + 7);  // into the double indirect range
    return s;
}

std::string file_name(uint64_t size) { return "/f" + std::to_string(size); }

std::string image(const Format &f) {
    auto sizes = sizes_for(f);
    return fixture::make_image(
        [&](const std::string &d) {
            for (uint64_t s : sizes)
                fixture::write_pattern_file(d + file_name(s), s, (unsigned)s);
        },
        std::string("-s 12m ") + f.makefs_args);
}

// An open-file object for reading; closes (and checks the close) on scope
// exit.
class Open {
  public:
    // Looks the path up, then hands the vnode to the file object. A constructor cannot use ASSERT,
    // so a failure leaves get() null and the test has to check that before using the file.
    // status() stays -1 if the lookup itself failed.
    Open(uufsd_t *u, const std::string &path, int flags = 0) {
        ino_t ino;
        ufs_vnode *v = nullptr;
        EXPECT_EQ(do_readvnode(u, path.c_str(), &ino, &v), 0) << path;
        if (!v)
            return;
        status_ = ufs_file_open2(u, ino, v, flags, &file_);
        // A refused open leaves the vnode with the caller, so it is released here; otherwise the
        // holder count would stay above zero.
        if (status_ != 0) {
            EXPECT_EQ(vnode_put(v, 0), 0);
            file_ = nullptr;
        }
    }
    ~Open() {
        if (file_) {
            EXPECT_EQ(ufs_file_close(file_), 0);
        }
    }
    ufs_file_t get() const { return file_; }
    int status() const { return status_; }
    // Dereferences the file, so it is valid only once get() is known to be non-null.
    struct inode *inode() const { return vnode2inode(file_->inode); }

  private:
    ufs_file_t file_ = nullptr;
    int status_ = -1;
};

// Seeks, reads once and returns just the bytes reported as read. Without a status pointer the read
// has to succeed; with one, the status goes to the caller together with the bytes that arrived
// before the failure.
std::vector<unsigned char> read_at(ufs_file_t f, uint64_t pos, unsigned n, int *status = nullptr) {
    uint64_t p;
    EXPECT_EQ(ufs_file_lseek(f, pos, SEEK_SET, &p), 0);
    // Filled with a non-zero byte so that zeros expected from a hole must really have been stored
    // by the read.
    std::vector<unsigned char> out(n, 0xee);
    unsigned got = 12345;
    int r = ufs_file_read(f, out.data(), n, &got);
    if (status) {
        *status = r;
    } else {
        EXPECT_EQ(r, 0);
    }
    EXPECT_LE(got, n);
    out.resize(got);
    return out;
}

// Compares with the pattern as it stands at file offset `from`. An empty buffer matches, so
// callers check the length separately.
bool matches_pattern(const std::vector<unsigned char> &b, uint64_t from, unsigned seed) {
    for (size_t i = 0; i < b.size(); i++)
        if (b[i] != fixture::pattern_byte(from + i, seed))
            return false;
    return true;
}

TEST(FileioRead, WholeFilesInOddChunks) {
    for (const Format &f : FORMATS) {
        SCOPED_TRACE(f.name);
        std::string img = image(f);
        ASSERT_FALSE(img.empty());
        fixture::Mount m(img);
        for (uint64_t size : sizes_for(f)) {
            SCOPED_TRACE(size);
            Open o(m.ufs(), file_name(size));
            ASSERT_NE(o.get(), nullptr);
            uint64_t got_size = 0;
            ASSERT_EQ(ufs_file_get_size(o.get(), &got_size), 0);
            EXPECT_EQ(got_size, size);
            // 3001 bytes at a time crosses fragment and block boundaries at
            // every offset within them.
            std::vector<unsigned char> chunk(3001);
            uint64_t total = 0;
            bool same = true;
            for (;;) {
                unsigned got = 0;
                ASSERT_EQ(ufs_file_read(o.get(), chunk.data(), (unsigned)chunk.size(), &got), 0);
                if (got == 0)
                    break;
                // Cut to the bytes received so that stale ones are not compared, then restored to
                // 3001 for the next read.
                chunk.resize(got);
                same = same && matches_pattern(chunk, total, (unsigned)size);
                chunk.resize(3001);
                total += got;
                // Also ends the loop if reads keep returning data past the end of the file.
                ASSERT_LE(total, size);
            }
            EXPECT_EQ(total, size);
            EXPECT_TRUE(same);
        }
        EXPECT_EQ(vnode_table_holders(), 0);
    }
}

TEST(FileioRead, EndOfFile) {
    const Format &f = FORMATS[2];
    std::string img = image(f);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    const uint64_t size = 12 * (uint64_t)f.bsize + 1;
    Open o(m.ufs(), file_name(size));
    ASSERT_NE(o.get(), nullptr);
    struct Case {
        uint64_t pos;
        unsigned want;
        unsigned got;
    } cases[] = {
        {size - 100, 4096, 100},  // crosses the end: only the bytes up to it
        {size - 1, 1, 1},
        {size, 4096, 0},          // at the end
        {size + 5000, 10, 0},     // past it
        {0, 0, 0},                // nothing wanted
    };
    for (auto &c : cases) {
        auto b = read_at(o.get(), c.pos, c.want);
        EXPECT_EQ(b.size(), c.got) << c.pos;
        EXPECT_TRUE(matches_pattern(b, c.pos, (unsigned)size)) << c.pos;
        uint64_t p;
        // A zero SEEK_CUR reports the position, which must advance by the bytes returned and not
        // by those requested: from size - 100, asking for 4096 ends at size.
        EXPECT_EQ(ufs_file_lseek(o.get(), 0, SEEK_CUR, &p), 0);
        EXPECT_EQ(p, c.pos + c.got) << c.pos;
    }
}

// Holes read as zeros, at the direct and at the indirect level; the map is
// cut in core only, on a read-only mount.
TEST(FileioRead, HolesReadAsZeros) {
    const Format &f = FORMATS[1];
    std::string img = image(f);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    const uint64_t B = (uint64_t)f.bsize;
    const uint64_t size = (12 + f.nindir + 2) * B + 7;
    Open o(m.ufs(), file_name(size));
    ASSERT_NE(o.get(), nullptr);
    // Block 1 becomes a hole, and clearing the first indirect pointer does the same for blocks 12
    // to 523. The double indirect tree hangs from the next pointer and stays intact.
    o.inode()->i_din2.di_db[1] = 0;
    o.inode()->i_din2.di_ib[0] = 0;
    // Covers offsets 4086 to 8201: the last 10 bytes of block 0, all of the hole, and the first 10
    // bytes of block 2.
    auto b = read_at(o.get(), B - 10, (unsigned)B + 20);
    ASSERT_EQ(b.size(), B + 20);
    EXPECT_TRUE(matches_pattern({b.begin(), b.begin() + 10}, B - 10, (unsigned)size));
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 10, b.begin() + 10 + B), std::vector<unsigned char>(B, 0));
    EXPECT_TRUE(matches_pattern({b.begin() + 10 + B, b.end()}, 2 * B, (unsigned)size));
    auto single = read_at(o.get(), 12 * B, (unsigned)(f.nindir * B));
    EXPECT_EQ(single, std::vector<unsigned char>(f.nindir * B, 0));
    // Data right after the indirect hole must still be found, at block 524.
    auto dbl = read_at(o.get(), (12 + f.nindir) * B, 100);
    EXPECT_TRUE(matches_pattern(dbl, (12 + f.nindir) * B, (unsigned)size));
}

// A failure part way reports the bytes moved before it with the status.
TEST(FileioRead, FailurePartWay) {
    const Format &f = FORMATS[0];
    std::string img = image(f);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    const uint64_t B = (uint64_t)f.bsize;
    const uint64_t size = (12 + f.nindir + 2) * B + 7;
    Open o(m.ufs(), file_name(size));
    ASSERT_NE(o.get(), nullptr);
    o.inode()->i_din2.di_ib[0] = m.sb()->fs_size + 64;  // outside the filesystem
    int status = 0;
    // Starts 5 bytes into block 11, the last direct one, and runs into block 12, which needs the
    // bad indirect pointer. The 4091 bytes from block 11 are delivered before the error.
    auto b = read_at(o.get(), 11 * B + 5, (unsigned)(2 * B), &status);
    EXPECT_EQ(status, -EIO);
    EXPECT_EQ(b.size(), B - 5);
    EXPECT_TRUE(matches_pattern(b, 11 * B + 5, (unsigned)size));
}

// A size beyond every block number (damaged, or made up in core here)
// reads zeros there instead of wrapping round to the first blocks.
TEST(FileioRead, PastEveryBlockNumber) {
    const Format &f = FORMATS[1];
    std::string img = image(f);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    const uint64_t size = 12 * (uint64_t)f.bsize + 1;
    Open o(m.ufs(), file_name(size));
    ASSERT_NE(o.get(), nullptr);
    // The offset of block 2^32, here 2^44 with 4096-byte blocks. The read takes 10 bytes before it
    // and 20 after; a block number cut to 32 bits would turn those 20 into the start of block 0,
    // which holds pattern bytes.
    const uint64_t wrap = (uint64_t)1 << (32 + m.sb()->fs_bshift);
    o.inode()->i_size = wrap + 1000;
    auto b = read_at(o.get(), wrap - 10, 30);
    ASSERT_EQ(b.size(), 30u);
    EXPECT_EQ(b, std::vector<unsigned char>(30, 0));
    // The real size is put back before the destructor closes the file.
    o.inode()->i_size = size;
}

TEST(FileioRead, Lseek) {
    const Format &f = FORMATS[2];
    std::string img = image(f);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    const uint64_t size = (uint64_t)f.fsize + 1;
    Open o(m.ufs(), file_name(size));
    ASSERT_NE(o.get(), nullptr);
    // The cases run in order on one handle, each starting from the position the previous one left:
    // 1000, then 1024, then 924.
    struct Case {
        uint64_t offset;
        int whence;
        int status;
        uint64_t pos;
    } cases[] = {
        {1000, SEEK_SET, 0, 1000},
        {24, SEEK_CUR, 0, 1024},
        {~(uint64_t)0 - 99, SEEK_CUR, 0, 924},  // 2^64 - 100 moves back by 100
        {0, SEEK_END, 0, size},
        {10, SEEK_END, 0, size + 10},           // not compared with the size
        {5, 3, -EINVAL, size + 10},                  // unknown whence: position kept
    };
    for (auto &c : cases) {
        uint64_t p = 777;
        EXPECT_EQ(ufs_file_lseek(o.get(), c.offset, c.whence, &p), c.status) << c.whence;
        if (c.status == 0) {
            EXPECT_EQ(p, c.pos);
        }
        EXPECT_EQ(o.get()->pos, c.pos);
    }
    // The result pointer is optional.
    EXPECT_EQ(ufs_file_lseek(o.get(), 3, SEEK_SET, nullptr), 0);
    EXPECT_EQ(read_at(o.get(), 3, 2).size(), 2u);
}

TEST(FileioRead, OpenAndHandleChecks) {
    const Format &f = FORMATS[2];
    std::string img = image(f);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    // Asking for write access on a read-only mount is refused at open.
    for (int flags : {O_WRONLY, O_RDWR}) {
        Open o(m.ufs(), file_name(1), flags);
        EXPECT_EQ(o.status(), -EROFS);
        EXPECT_EQ(o.get(), nullptr);
    }
    EXPECT_EQ(vnode_table_holders(), 0);
    {
        Open o(m.ufs(), file_name(1), 0x7F00 | UFS_FILE_CALLER_INODE | 0x40);
        ASSERT_NE(o.get(), nullptr);
        EXPECT_EQ(o.get()->flags, UFS_FILE_CALLER_INODE | 0x40);  // only 0x80FF survives
        EXPECT_EQ(ufs_file_get_fs(o.get()), m.ufs());
        // With this flag set, close would leave the vnode held by the caller. Clearing it lets the
        // destructor release it, which the final holder count relies on.
        o.get()->flags &= ~UFS_FILE_CALLER_INODE;
    }
    // A zeroed handle must be rejected, and the output argument left untouched.
    ufs_file bad{};
    uint64_t size = 5;
    EXPECT_EQ(ufs_file_get_fs(&bad), nullptr);
    EXPECT_EQ(ufs_file_get_size(&bad, &size), -EINVAL);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(vnode_table_holders(), 0);
}

// The caller's inode stays with the caller when it says so; a plain close
// on a read-write mount writes the inode back even after only reading.
TEST(FileioRead, CloseHandsBackOrWritesTheInode) {
    const Format &f = FORMATS[2];
    std::string img = image(f);
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        uufsd_t *u = m.ufs();
        ino_t ino;
        ufs_vnode *v = nullptr;
        ASSERT_EQ(do_readvnode(u, file_name(1).c_str(), &ino, &v), 0);
        ufs_file_t file = nullptr;
        ASSERT_EQ(ufs_file_open2(u, ino, v, UFS_FILE_CALLER_INODE | 0x42, &file), 0);
        static ufs_vnode *handed;
        static int handed_flags;
        handed = nullptr;
        EXPECT_EQ(ufs_file_close2(file, [](ufs_vnode *hv, int fl) {
                      handed = hv;
                      handed_flags = fl;
                      return 0;
                  }),
                  0);
        EXPECT_EQ(handed, v);
        EXPECT_EQ(handed_flags, 0x42);
        EXPECT_EQ(vnode_table_holders(), 1);  // still the caller's

        // A handle that may write writes the inode back at close; one that
        // could only read writes nothing.
        const uint32_t old_uid = v->inode.i_uid;
        for (int flags : {UFS_FILE_WRITE, 0}) {
            SCOPED_TRACE(flags);
            ASSERT_EQ(ufs_file_open2(u, ino, v, flags, &file), 0);
            v->inode.i_uid = 4321;
            EXPECT_EQ(ufs_file_close(file), 0);
            EXPECT_EQ(vnode_table_holders(), 0);
            v = vnode_get(u, ino);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->inode.i_uid, flags ? 4321u : old_uid);  // read back from the disk
            v->inode.i_uid = old_uid;  // the next open takes this reference
            ASSERT_EQ(ufs_write_inode(u, ino, v), 0);
        }
        EXPECT_EQ(vnode_put(v, 0), 0);
    }
    if (std::filesystem::exists(TARVIK_FSCK_BIN)) {
        std::string out;
        EXPECT_EQ(fixture::fsck(img, &out), 0) << out;
    }
}

// Files on images made by the BSDs' own tools read as their manifest says.
TEST(FileioRead, RealBsdImages) {
    struct Case {
        const char *image;
        const char *path;
        uint64_t size;
        const char *md5;
    } cases[] = {
        {"freebsd-ufs2-be.img.gz", "/etalon.txt", 1048, "1e27e2f41b141c30765ac359d3359f1a"},
        {"freebsd-ufs1-le.img.gz", "/etalon.txt", 1048, "1e27e2f41b141c30765ac359d3359f1a"},
        {"freebsd-ufs2-ckhash.img.gz", "/test_file", 14, "1b3c032e3e4eaad23401e1568879f150"},
        {"freebsd-ufs2-ckhash.img.gz", "/test_dir/test_file_2", 15, "e5f1a6a9109699ba88a6ec142ecf5909"},
        {"freebsd-ufs1-symlinks.img.gz", "/other/path/target/to/my/file.ext", 10, "5cfbe7d54aba312dc1a945cc8cbd4246"},
    };
    int found = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.image) + c.path);
        std::string img = fixture::shared_image(c.image);
        // An absent image is passed over; the test counts as skipped only if none was found.
        if (img.empty())
            continue;
        found++;
        fixture::Mount m(img);
        Open o(m.ufs(), c.path);
        ASSERT_NE(o.get(), nullptr);
        // The request is far larger than any listed file, so the returned length shows where the
        // file ends.
        auto b = read_at(o.get(), 0, 1 << 20);
        EXPECT_EQ(b.size(), c.size);
        std::string out = fixture::scratch_dir("md5") + "/data";
        {
            // The temporary stream is closed at the end of this statement, so the data is on file
            // before md5sum reads it.
            std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
        }
        std::string sum;
        ASSERT_EQ(fixture::run("md5sum < '" + out + "'", &sum), 0);
        // md5sum prints 32 hex digits first, followed by the input name.
        EXPECT_EQ(sum.substr(0, 32), c.md5);
    }
    if (!found)
        GTEST_SKIP() << "no shared images";
    EXPECT_EQ(vnode_table_holders(), 0);
}

}  // namespace
