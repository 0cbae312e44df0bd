// fallocate through its handler: real blocks of zeros for mode 0 and
// FALLOC_FL_KEEP_SIZE, the size each leaves, the other modes refused, and
// a range that does not fit refused with nothing changed.
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/falloc.h>

#include "fixture.h"

namespace {

using fixture::Format;

// Seeds both the file written into the image and the bytes expected back, so the two sides must
// use the same value.
constexpr unsigned SEED = 5;

// Owns one open file on a mount. Declare it after the Mount, so that it is destroyed, and the file
// released, while the filesystem is still mounted.
struct Handle {
    ufs_file_t h = nullptr;
    fuse_file_info fi{};
    // A failed open is recorded here but does not stop the test. Check h before calling ip(),
    // which dereferences it.
    Handle(uufsd_t *ufs, const char *path, int flags = O_RDWR) {
        h = do_open(ufs, path, flags);
        EXPECT_NE(h, nullptr) << path;
        fi.flags = flags;
        // The handlers find the open file through this integer form of the pointer, which is why
        // the tests can pass nullptr as the path.
        fi.fh = (uint64_t)(uintptr_t)h;
    }
    ~Handle() { close(); }
    // May be called more than once: h is cleared after the release, so the destructor does nothing
    // after an explicit close.
    void close() {
        if (h) {
            EXPECT_EQ(do_release(h), 0);
        }
        h = nullptr;
    }
    struct inode *ip() { return vnode2inode(h->inode); }
};

// The file's bytes through the read handler.
std::string contents(Handle &fh, uint64_t size) {
    std::string s(size, '\0');
    uint64_t done = 0;
    while (done < size) {
        // Asks for at most 64 KiB at a time and advances by what was returned, so a short read is
        // no failure.
        int n = op_read(nullptr, s.data() + done, (size_t)std::min<uint64_t>(size - done, 1 << 16), (off_t)done,
                        &fh.fi);
        EXPECT_GT(n, 0) << "read at " << done;
        // Without this break a zero return would loop forever, and a negative one would wrap when
        // added to done.
        if (n <= 0)
            break;
        done += (uint64_t)n;
    }
    return s;
}

class Fallocate : public testing::TestWithParam<Format> {};

// One call and the state it must leave. In "inside the size fills holes", 3000 pattern bytes are
// grown to 400000, then the range from 16384 to 16384 + 200000 = 216384 must gain storage while
// the size stays 400000.
struct Row {
    const char *name;
    uint64_t initial;   // pattern bytes of /f before
    uint64_t hole_to;   // then grown to this size with a hole (0: not)
    int mode;
    uint64_t offset, length;
    uint64_t size;      // size after
    uint64_t mapped_from, mapped_to;  // every block meeting this range has storage
};

TEST_P(Fallocate, AllocatesZeroedBlocks) {
    const Row rows[] = {
        {"empty file", 0, 0, 0, 0, 100000, 100000, 0, 100000},
        {"grows a fragment run", 5000, 0, 0, 0, 300000, 300000, 0, 300000},
        {"past the end leaves a hole before", 5000, 0, 0, 100000, 50000, 150000, 100000, 150000},
        {"inside the size fills holes", 3000, 400000, FALLOC_FL_KEEP_SIZE, 16384, 200000, 400000, 16384, 216384},
        {"keep size stops at the end", 3000, 60000, FALLOC_FL_KEEP_SIZE, 0, 1 << 20, 60000, 0, 60000},
        {"keep size wholly past the end", 3000, 0, FALLOC_FL_KEEP_SIZE, 100000, 100000, 3000, 0, 3000},
        {"mode 0 inside the size", 3000, 400000, 0, 300000, 50000, 400000, 300000, 350000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own image, so blocks allocated by one row cannot satisfy the checks of
        // the next.
        std::string img = fixture::make_image(
            [&](const std::string &d) { fixture::write_pattern_file(d + "/f", r.initial, SEED); },
            std::string("-s 8m ") + GetParam().makefs_args);
        ASSERT_FALSE(img.empty());
        {
            fixture::Mount m(img, false);
            Handle fh(m.ufs(), "/f");
            ASSERT_NE(fh.h, nullptr);
            if (r.hole_to) {
                ASSERT_EQ(op_ftruncate(nullptr, (off_t)r.hole_to, &fh.fi), 0);
            }
            const uint64_t blocks_before = fh.ip()->i_blocks;
            // The size at the time of the call, which decides below whether the range lay wholly
            // past the end.
            const uint64_t before = r.hole_to ? r.hole_to : r.initial;
            ASSERT_EQ(op_fallocate(nullptr, r.mode, (off_t)r.offset, (off_t)r.length, &fh.fi), 0);
            EXPECT_EQ(fh.ip()->i_size, r.size);
            const fs *f = m.sb();
            const uint64_t bs = (uint64_t)f->fs_bsize;
            // Walks the blocks that the byte range touches, both ends included. With 8192-byte
            // blocks, 100000 to 150000 gives 100000 / 8192 = 12 through 149999 / 8192 = 18. The
            // test for an empty range comes first because mapped_to - 1 would wrap at zero.
            for (uint64_t b = r.mapped_from / bs; r.mapped_to > r.mapped_from && b <= (r.mapped_to - 1) / bs; b++) {
                ufs2_daddr_t addr = 0;
                ASSERT_EQ(ufs_bmap(m.ufs(), fh.h->inode, (blk_t)b, &addr), 0);
                EXPECT_NE(addr, 0) << "block " << b << " has no storage";
            }
            // Only a range reaching beyond the pattern bytes needs new storage. The row wholly
            // past the end has mapped_to equal to initial and is left out.
            if (r.mapped_to > r.mapped_from && r.mapped_to > r.initial) {
                EXPECT_GT(fh.ip()->i_blocks, blocks_before);
            }
            // Old bytes stay, every other byte reads as zero.
            std::string want(r.size, '\0');
            for (uint64_t i = 0; i < std::min(r.initial, r.size); i++)
                want[i] = (char)fixture::pattern_byte(i, SEED);
            EXPECT_TRUE(contents(fh, r.size) == want) << "contents differ";
            if (r.mode == FALLOC_FL_KEEP_SIZE && r.offset >= before) {
                // Nothing past the end: the file grown over the range later
                // reads zeros there.
                EXPECT_EQ(fh.ip()->i_blocks, blocks_before);
                // Growing to 200000 in that row exposes the range that was asked for. Everything
                // from byte 3000 on must read as zero.
                ASSERT_EQ(op_ftruncate(nullptr, (off_t)(r.offset + r.length), &fh.fi), 0);
                std::string grown = contents(fh, r.offset + r.length);
                EXPECT_EQ(grown.find_first_not_of('\0', r.initial), std::string::npos);
            }
            fh.close();
        }
        fixture::expect_fsck_clean(img);
    }
}

// Other modes are refused before anything is looked at; so are a negative
// offset, an empty range and a handle not open for writing.
TEST_P(Fallocate, RefusedWithoutSideEffects) {
    std::string img = fixture::make_image(
        [](const std::string &d) { fixture::write_pattern_file(d + "/f", 70000, SEED); },
        std::string("-s 8m ") + GetParam().makefs_args);
    ASSERT_FALSE(img.empty());
    // Each row has a single reason to be refused, so the expected error can be traced to one
    // check. The unsupported modes come with a valid range and a writable handle.
    struct Case {
        int mode;
        off_t offset, length;
        int flags;
        int want;
    } cases[] = {
        {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 8192, O_RDWR, -EOPNOTSUPP},
        {FALLOC_FL_ZERO_RANGE, 0, 8192, O_RDWR, -EOPNOTSUPP},
        {FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, 1 << 20, O_RDWR, -EOPNOTSUPP},
        {FALLOC_FL_COLLAPSE_RANGE, 0, 16384, O_RDWR, -EOPNOTSUPP},
        {FALLOC_FL_INSERT_RANGE, 0, 16384, O_RDWR, -EOPNOTSUPP},
        {FALLOC_FL_UNSHARE_RANGE, 0, 16384, O_RDWR, -EOPNOTSUPP},
        {0, -1, 100, O_RDWR, -EINVAL},
        {0, 0, 0, O_RDWR, -EINVAL},
        {0, 0, 1 << 20, O_RDONLY, -EBADF},
    };
    fixture::Mount m(img, false);
    // Taken once for all cases: since none may change the counts, a leak in one case also shows in
    // those after it.
    const fixture::Levels levels = fixture::levels(m);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Handle fh(m.ufs(), "/f", c.flags);
        // A copy by value, compared bytewise afterwards, so a changed timestamp or block pointer
        // is caught as well as a changed size.
        const ufs2_dinode din = fh.ip()->i_din2;
        EXPECT_EQ(op_fallocate(nullptr, c.mode, c.offset, c.length, &fh.fi), c.want);
        EXPECT_EQ(fh.ip()->i_size, 70000u);
        EXPECT_EQ(std::memcmp(&din, &fh.ip()->i_din2, sizeof din), 0) << "the inode changed";
        EXPECT_TRUE(fixture::levels(m) == levels) << "the free counts changed";
    }
    // The mount lives until the end of the test, so it is ended by hand before the checker reads
    // the image.
    m.unmount();
    fixture::expect_fsck_clean(img);
}

// More than the free space: ENOSPC, and neither the file nor the image
// changes; what fits is still served afterwards.
TEST_P(Fallocate, NoRoomChangesNothing) {
    std::string img = fixture::make_image(
        [](const std::string &d) { fixture::write_pattern_file(d + "/f", 5000, SEED); },
        std::string("-s 4m ") + GetParam().makefs_args);
    ASSERT_FALSE(img.empty());
    uint64_t free_bytes = 0;
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        // Counts whole free blocks only, not loose fragments. The first request below therefore
        // adds 1 MiB to be clearly too large.
        free_bytes = (uint64_t)f->fs_cstotal.cs_nbfree * (uint64_t)f->fs_bsize;
        const fixture::Levels levels = fixture::levels(m);
        Handle fh(m.ufs(), "/f");
        const ufs2_dinode din = fh.ip()->i_din2;
        EXPECT_EQ(op_fallocate(nullptr, 0, 0, (off_t)(free_bytes + (1 << 20)), &fh.fi), -ENOSPC);
        // Starts past the end of the file, so a size or hole left behind by the failed call would
        // show in the inode comparison.
        EXPECT_EQ(op_fallocate(nullptr, 0, (off_t)free_bytes, (off_t)free_bytes, &fh.fi), -ENOSPC);
        EXPECT_EQ(std::memcmp(&din, &fh.ip()->i_din2, sizeof din), 0) << "the inode changed";
        EXPECT_TRUE(fixture::levels(m) == levels) << "the free counts changed";
    }
    fixture::expect_fsck_clean(img);
    {
        // KEEP_SIZE over the holes of a file grown past the free space.
        fixture::Mount m(img, false);
        Handle fh(m.ufs(), "/f");
        // A hole can be larger than the free space. The counts and the inode are recorded after
        // this step, so only the fallocate is measured.
        ASSERT_EQ(op_ftruncate(nullptr, (off_t)(free_bytes * 2), &fh.fi), 0);
        const fixture::Levels levels = fixture::levels(m);
        const ufs2_dinode din = fh.ip()->i_din2;
        EXPECT_EQ(op_fallocate(nullptr, FALLOC_FL_KEEP_SIZE, 0, (off_t)(free_bytes * 2), &fh.fi), -ENOSPC);
        EXPECT_EQ(std::memcmp(&din, &fh.ip()->i_din2, sizeof din), 0) << "the inode changed";
        EXPECT_TRUE(fixture::levels(m) == levels) << "the free counts changed";
        // Drops the large size first: mode 0 never shrinks a file, so the size checked below would
        // otherwise stay at twice the free space.
        ASSERT_EQ(op_ftruncate(nullptr, 5000, &fh.fi), 0);
        // What fits is served.
        EXPECT_EQ(op_fallocate(nullptr, 0, 0, (off_t)(free_bytes / 2), &fh.fi), 0);
        EXPECT_EQ(fh.ip()->i_size, free_bytes / 2);
    }
    fixture::expect_fsck_clean(img);
}

// Runs each test once per format, with the format's name as suffix. GoogleTest requires these
// names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Formats, Fallocate, testing::ValuesIn(fixture::SMALL_FORMATS),
                         [](const testing::TestParamInfo<Format> &i) { return std::string(i.param.name); });

}  // namespace
