// Writing through the open-file object and the write/truncate handlers on
// makefs images: runs rewritten in place or moved, the block-size rule as a
// file grows, size changes both ways, zeros wherever a file grows, sizes
// past 4 GiB, the map's limit, and a filesystem that fills up.
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "write_util.h"

namespace {

using namespace write_test;

const Format FORMATS[] = {
    {"ufs2_16k", "-o version=2,bsize=16384,fsize=2048", 16384, 2048, 2048},
    {"ufs1_16k", "-o version=1,bsize=16384,fsize=2048", 16384, 2048, 4096},
    {"ufs2be_16k", "-B be -o version=2,bsize=16384,fsize=2048", 16384, 2048, 2048},
};
constexpr unsigned SEED = 11;
constexpr uint64_t BS = 16384, FS = 2048;

class FileWrite : public testing::TestWithParam<Format> {
  protected:
    // An image holding /f of `size` pattern bytes (and an empty /e).
    std::string image(uint64_t size, const std::string &mb = "8m") {
        std::string img = fixture::make_image(
            [size](const std::string &d) {
                fixture::write_pattern_file(d + "/f", size, SEED);
                fixture::run("touch " + d + "/e");
            },
            "-s " + mb + " " + GetParam().makefs_args);
        EXPECT_FALSE(img.empty());
        return img;
    }
};

struct Handle {
    ufs_file_t h = nullptr;
    Handle(uufsd_t *ufs, const char *path) {
        h = do_open(ufs, path, O_RDWR);
        EXPECT_NE(h, nullptr) << path;
    }
    ~Handle() { close(); }
    void close() {
        if (h) {
            EXPECT_EQ(do_release(h), 0);
        }
        h = nullptr;
    }
    struct inode *ip() { return vnode2inode(h->inode); }
    ufs2_daddr_t db(int b) { return ip()->i_din2.di_db[b]; }
};

TEST_P(FileWrite, AppendWithinTheRunRewritesItInPlace) {
    std::string img = image(3000);
    fixture::Mount m(img, false);
    Model want{pattern(0, 3000, SEED)};
    const int64_t free0 = free_frags(m.sb());
    {
        Handle f(m.ufs(), "/f");
        const ufs2_daddr_t run = f.db(0);
        std::string add = pattern(9000, 100, SEED + 1);
        ASSERT_EQ(do_write(f.h, add.data(), add.size(), 3000), 100);
        want.write(3000, add);
        EXPECT_EQ(f.db(0), run);
        EXPECT_EQ(f.ip()->i_blocks, 2 * FS / 512);
        EXPECT_EQ(read_raw(m.ufs(), run, 3100), want.bytes);
    }
    EXPECT_EQ(free_frags(m.sb()), free0);
    EXPECT_EQ(read_all(m.ufs(), "/f"), want.bytes);
    unmount_and_check(m, img);
}

// A fragment run that grows past its end grows where it lies when the
// fragments after it are free, and moves to a new run when they are not;
// either way the gap reads as zeros and the space is counted once.
TEST_P(FileWrite, GrowingPastTheRunGrowsInPlaceOrMovesAndZeroesTheGap) {
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "next fragment in use" : "next fragments free");
        std::string img = image(3000);
        fixture::Mount m(img, false);
        Model want{pattern(0, 3000, SEED)};
        int64_t free0 = free_frags(m.sb());
        {
            Handle f(m.ufs(), "/f");
            const ufs2_daddr_t run = f.db(0);
            if (blocked) {
                // /e takes the fragment right after /f's run.
                {
                    Handle e(m.ufs(), "/e");
                    ASSERT_EQ(do_write(e.h, "e", 1, 0), 1);
                }
                Handle e(m.ufs(), "/e");
                ASSERT_EQ(e.db(0), run + 2);
                free0 -= 1;
            }
            std::string add = pattern(5000, 100, SEED + 1);
            ASSERT_EQ(do_write(f.h, add.data(), add.size(), 5000), 100);
            want.write(5000, add);
            if (blocked)
                EXPECT_NE(f.db(0), run);
            else
                EXPECT_EQ(f.db(0), run);
            EXPECT_EQ(f.ip()->i_size, 5100u);
            EXPECT_EQ(f.ip()->i_blocks, 3 * FS / 512);
        }
        EXPECT_EQ(free_frags(m.sb()), free0 - 1);
        EXPECT_EQ(read_all(m.ufs(), "/f"), want.bytes);
        unmount_and_check(m, img);
    }
}

// A small file that grows into a later block: its fragment run becomes a
// full block, the new last block gets only the fragments it needs, and the
// blocks between stay holes.
TEST_P(FileWrite, WritingALaterBlockKeepsTheBlockSizeRule) {
    std::string img = image(3000);
    fixture::Mount m(img, false);
    Model want{pattern(0, 3000, SEED)};
    const int64_t free0 = free_frags(m.sb());
    {
        Handle f(m.ufs(), "/f");
        std::string add = pattern(7, 100, SEED + 2);
        ASSERT_EQ(do_write(f.h, add.data(), add.size(), 3 * BS + 10), 100);
        want.write(3 * BS + 10, add);
        EXPECT_EQ(f.db(1), 0);
        EXPECT_EQ(f.db(2), 0);
        EXPECT_EQ(f.ip()->i_blocks, (BS + FS) / 512);
        // An interior hole gets a full block too.
        std::string mid = pattern(8, 100, SEED + 3);
        ASSERT_EQ(do_write(f.h, mid.data(), mid.size(), 1 * BS + 5), 100);
        want.write(1 * BS + 5, mid);
        EXPECT_EQ(f.ip()->i_blocks, (2 * BS + FS) / 512);
    }
    EXPECT_EQ(free_frags(m.sb()), free0 - (int64_t)((2 * BS + FS) / FS) + 2);
    EXPECT_EQ(read_all(m.ufs(), "/f"), want.bytes);
    unmount_and_check(m, img);
}

TEST_P(FileWrite, RewritesInsideAFileAllocateNothing) {
    std::string img = image(50000);
    fixture::Mount m(img, false);
    Model want{pattern(0, 50000, SEED)};
    const int64_t free0 = free_frags(m.sb());
    {
        Handle f(m.ufs(), "/f");
        ufs2_daddr_t map[4];
        for (int b = 0; b < 4; b++)
            map[b] = f.db(b);
        struct W {
            uint64_t off, len;
        };
        // Inside the first fragment; a whole aligned block; across a block
        // boundary; inside the last one-fragment run.
        for (W w : {W{100, 100}, W{BS, BS}, W{2 * BS - 50, 100}, W{3 * BS + 10, 800}}) {
            std::string d = pattern(w.off * 3, w.len, SEED + 4);
            ASSERT_EQ(do_write(f.h, d.data(), d.size(), (off_t)w.off), (ssize_t)w.len);
            want.write(w.off, d);
        }
        for (int b = 0; b < 4; b++)
            EXPECT_EQ(f.db(b), map[b]) << "block " << b;
    }
    EXPECT_EQ(free_frags(m.sb()), free0);
    EXPECT_EQ(read_all(m.ufs(), "/f"), want.bytes);
    unmount_and_check(m, img);
}

// A whole aligned block is written without reading what it replaces. The
// image is cut short where the file's second block begins, so any read of
// that block fails: a partial write there reports -EIO, a whole-block write
// goes through.
TEST_P(FileWrite, WholeAlignedBlockIsNotRead) {
    std::string img = image(3 * BS);
    fixture::Mount m(img, false);
    Model want{pattern(0, 3 * BS, SEED)};
    const uint64_t len = std::filesystem::file_size(img);
    uint64_t cut = 0;
    std::vector<unsigned char> tail;
    {
        Handle f(m.ufs(), "/f");
        cut = (uint64_t)f.db(1) * FS;
        ASSERT_GT(cut, 0u);
        tail = fixture::read_bytes(img, cut + BS, (size_t)(len - cut - BS));
        ASSERT_EQ(::truncate(img.c_str(), (off_t)cut), 0);

        std::string part = pattern(BS + 10, 100, SEED + 9);
        EXPECT_EQ(do_write(f.h, part.data(), part.size(), (off_t)BS + 10), -EIO);
        std::string whole = pattern(BS, BS, SEED + 10);
        ASSERT_EQ(do_write(f.h, whole.data(), whole.size(), (off_t)BS), (ssize_t)BS);
        want.write(BS, whole);
        f.close();  // the flush writes the block, the image grows to hold it
        EXPECT_EQ(std::filesystem::file_size(img), cut + BS);
    }
    fixture::write_bytes(img, cut + BS, tail.data(), tail.size());
    EXPECT_EQ(read_all(m.ufs(), "/f"), want.bytes);
    unmount_and_check(m, img);
}

// Size changes through a handle, both ways. A growth allocates only where
// the last fragment run has to become larger, and every byte it adds reads
// as zero, even where the disk held other bytes past the old end.
TEST_P(FileWrite, SetSizeBothWays) {
    struct Case {
        const char *what;
        uint64_t from, to;
        int64_t frags_taken;    // net fragments allocated
        uint64_t sectors_after;
        bool account_line;
    };
    const Case cases[] = {
        {"aligned_grow", 2 * BS, 5 * BS + 7, 0, 2 * BS / 512, false},
        {"grow_within_the_run", 3000, 3500, 0, 2 * FS / 512, false},
        {"grow_within_the_block", 3000, 5000, 1, 3 * FS / 512, false},
        {"grow_past_the_block", 3000, 40000, 6, BS / 512, false},
        {"shrink_into_a_block", 50000, 100, -(int64_t)((3 * BS + FS - FS) / FS), FS / 512, true},
        {"shrink_to_zero", 50000, 0, -(int64_t)((3 * BS + FS) / FS), 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = image(c.from);
        fixture::Mount m(img, false);
        m.data()->debug = 1;  // the account line is a debug line
        Model want{pattern(0, c.from, SEED)};
        uufsd_t *ufs = m.ufs();
        const int64_t free0 = free_frags(m.sb());
        {
            Handle f(ufs, "/f");
            // Other bytes past the old end on disk, as a careless writer
            // may have left them.
            if (c.from % BS) {
                const uint64_t held = (uint64_t)fragroundup(m.sb(), (int64_t)(c.from % BS));
                std::string raw = read_raw(ufs, f.db((int)(c.from / BS)), held);
                for (uint64_t i = c.from % BS; i < held; i++)
                    raw[i] = 'G';
                ASSERT_EQ(bwrite(ufs, fsbtodb(m.sb(), f.db((int)(c.from / BS))), raw.data(), held),
                          (ssize_t)held);
            }
            std::string out = captured([&] { ASSERT_EQ(ufs_file_set_size(f.h, c.to), 0); });
            EXPECT_EQ(out.find("L0s and") != std::string::npos, c.account_line) << out;
            want.resize(c.to);
            EXPECT_EQ(f.ip()->i_size, c.to);
            EXPECT_EQ(f.ip()->i_blocks, c.sectors_after);
            // Through the same handle: no stale byte of its buffer shows.
            std::string back(c.to, '\0');
            unsigned int got = 0;
            ASSERT_EQ(ufs_file_lseek(f.h, 0, SEEK_SET, nullptr), 0);
            ASSERT_EQ(ufs_file_read(f.h, back.data(), (unsigned)c.to, &got), 0);
            EXPECT_EQ(back, want.bytes);
        }
        EXPECT_EQ(free0 - free_frags(m.sb()), c.frags_taken);
        EXPECT_EQ(read_all(ufs, "/f"), want.bytes);
        unmount_and_check(m, img);
    }
}

// Bytes a handle's buffer held past a smaller size never come back.
TEST_P(FileWrite, ShrinkThenGrowThroughOneHandleReadsZeros) {
    std::string img = image(0);
    fixture::Mount m(img, false);
    Model want;
    {
        Handle f(m.ufs(), "/e");
        std::string d = pattern(0, 5000, SEED + 5);
        ASSERT_EQ(do_write(f.h, d.data(), d.size(), 0), 5000);
        want.write(0, d);
        ASSERT_EQ(ufs_file_set_size(f.h, 1000), 0);
        want.resize(1000);
        ASSERT_EQ(ufs_file_set_size(f.h, 5000), 0);
        want.resize(5000);
        std::string tail = pattern(1, 10, SEED + 6);
        ASSERT_EQ(do_write(f.h, tail.data(), tail.size(), 4990), 10);
        want.write(4990, tail);
    }
    EXPECT_EQ(read_all(m.ufs(), "/e"), want.bytes);
    unmount_and_check(m, img);
}

TEST_P(FileWrite, LseekWhence) {
    std::string img = image(3000);
    fixture::Mount m(img, true);
    ufs_file_t f = do_open(m.ufs(), "/f", O_RDONLY);
    ASSERT_NE(f, nullptr);
    uint64_t pos = 0;
    ASSERT_EQ(ufs_file_lseek(f, 10, SEEK_SET, &pos), 0);
    EXPECT_EQ(ufs_file_lseek(f, 5, 3, &pos), -EINVAL);
    EXPECT_EQ(f->pos, 10u);
    ASSERT_EQ(ufs_file_lseek(f, 0, SEEK_END, &pos), 0);
    EXPECT_EQ(pos, 3000u);
    EXPECT_EQ(do_release(f), 0);
}

// Positions past 4 GiB, through the handlers: a sparse file written at its
// end, read back, cut inside its last block and released.
TEST_P(FileWrite, FiveGiBSparseFile) {
    std::string img = image(0);
    fixture::Mount m(img, false);
    const int64_t free0 = free_frags(m.sb());
    const uint64_t end = 5ull << 30;
    std::string d = pattern(end, 3000, SEED + 7);
    ASSERT_EQ(write_at(m.ufs(), "/e", end - 1000, d), 3000);
    {
        File f = open_vnode(m.ufs(), "/e");
        EXPECT_EQ(f.ip()->i_size, end + 2000);
        ASSERT_EQ(f.v.reset(0), 0);
    }
    ufs_file_t h = do_open(m.ufs(), "/e", O_RDONLY);
    ASSERT_NE(h, nullptr);
    std::string back(4000, 'x');
    unsigned int got = 0;
    ASSERT_EQ(ufs_file_lseek(h, end - 2000, SEEK_SET, nullptr), 0);
    ASSERT_EQ(ufs_file_read(h, back.data(), 4000, &got), 0);
    EXPECT_EQ(got, 4000u);
    EXPECT_EQ(back, std::string(1000, '\0') + d);
    EXPECT_EQ(do_release(h), 0);

    captured([&] { EXPECT_EQ(op_truncate("/e", (off_t)(end + 10)), 0); });
    EXPECT_EQ(read_at(m.ufs(), "/e", end - 1000, 1010), d.substr(0, 1010));
    captured([&] { EXPECT_EQ(op_truncate("/e", 0), 0); });
    EXPECT_EQ(free_frags(m.sb()), free0);
    unmount_and_check(m, img);
}

// Two handles on one file: what one writes, the other reads at once, even
// when its own buffer already held that block.
TEST_P(FileWrite, SecondHandleSeesTheOtherHandlesWrite) {
    std::string img = image(50000);
    fixture::Mount m(img, false);
    {
        Handle a(m.ufs(), "/f"), b(m.ufs(), "/f");
        fuse_file_info fi{};
        fi.fh = (uint64_t)(uintptr_t)a.h;
        char got[100];
        ASSERT_EQ(op_read("/f", got, sizeof got, 100, &fi), 100);
        EXPECT_EQ((unsigned char)got[0], fixture::pattern_byte(100, SEED));
        const std::string data(100, 'Q');
        ASSERT_EQ(do_write(b.h, data.data(), data.size(), 100), 100);
        ASSERT_EQ(op_read("/f", got, sizeof got, 100, &fi), 100);
        EXPECT_EQ(std::string(got, sizeof got), data);
    }
    unmount_and_check(m, img);
}

INSTANTIATE_TEST_SUITE_P(Formats, FileWrite, testing::ValuesIn(FORMATS), format_name);

// The largest size the map can serve (4096-byte blocks: a triple tree of
// 512 entries per block) is refused with EFBIG, and a flush that allocated
// a block the map cannot record gives it back.
TEST(FileWriteLimits, PastTheMapIsRefusedAndNothingLeaks) {
    std::string img = fixture::make_image([](const std::string &d) { fixture::run("touch " + d + "/e"); },
                                          "-s 8m -o version=2,bsize=4096,fsize=512");
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    const uint64_t n = 512, bs = 4096;
    // What the block map addresses, and the largest size, one byte less, as
    // newfs sets fs_maxfilesize (a BSD checker clears an inode beyond it).
    const uint64_t cap = (12 + n + n * n + n * n * n) * bs;
    const uint64_t limit = m.sb()->fs_maxfilesize;
    ASSERT_EQ(limit, cap - 1);
    const int64_t free0 = free_frags(m.sb());
    {
        Handle f(m.ufs(), "/e");
        EXPECT_EQ(do_write(f.h, "x", 1, (off_t)limit), -EFBIG);
        EXPECT_EQ(f.ip()->i_size, 0u);
        EXPECT_EQ(do_write(f.h, "x", 1, (off_t)(limit - 1)), 1);
        EXPECT_EQ(f.ip()->i_size, limit);

        // A dirty block past the map, as a caller that sets the size itself
        // would make it.
        f.ip()->i_size = cap + bs;
        const int64_t before = free_frags(m.sb());
        ASSERT_EQ(ufs_file_lseek(f.h, cap, SEEK_SET, nullptr), 0);
        unsigned int wr = 0;
        ASSERT_EQ(ufs_file_write(f.h, "yy", 2, &wr), 0);
        EXPECT_EQ(ufs_file_flush(f.h), -EFBIG);
        EXPECT_EQ(free_frags(m.sb()), before);
        f.ip()->i_size = limit;
        ASSERT_EQ(ufs_file_set_size(f.h, limit), 0);  // drops the buffer
        captured([&] { ASSERT_EQ(ufs_file_set_size(f.h, 0), 0); });
    }
    EXPECT_EQ(free_frags(m.sb()), free0);
    unmount_and_check(m, img);
}

// Writing until the filesystem is full: a short write, then ENOSPC; the
// file holds exactly what was reported written; truncation gives it all
// back.
TEST(FileWriteLimits, FillingUpGivesAShortWriteThenENOSPC) {
    std::string img = fixture::make_image([](const std::string &d) { fixture::run("touch " + d + "/e"); },
                                          "-s 4m -o version=2,bsize=16384,fsize=2048");
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    const int64_t free0 = free_frags(m.sb());
    Model want;
    {
        Handle f(m.ufs(), "/e");
        const size_t chunk = 1 << 20;
        uint64_t off = 0;
        ssize_t r = 0;
        for (int i = 0; i < 16; i++) {
            std::string d = pattern(off, chunk, SEED + 8);
            r = do_write(f.h, d.data(), d.size(), (off_t)off);
            if (r < 0)
                break;
            want.write(off, d.substr(0, (size_t)r));
            off += (uint64_t)r;
            if ((size_t)r < chunk) {
                r = do_write(f.h, "z", 1, (off_t)off);
                break;
            }
        }
        EXPECT_EQ(r, -ENOSPC);
        EXPECT_GT(off, 0u);
        EXPECT_EQ(f.ip()->i_size, off);
    }
    EXPECT_EQ(read_all(m.ufs(), "/e"), want.bytes);
    EXPECT_EQ(op_truncate("/e", 0), 0);
    EXPECT_EQ(free_frags(m.sb()), free0);
    unmount_and_check(m, img);
}

}  // namespace
