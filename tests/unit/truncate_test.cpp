// Truncation on makefs images: what is released (the account line), what
// stays (bytes, block sizes, block count), holes, the double and triple
// trees, and the lowest-level block release of the double tree.
#include <fcntl.h>

#include "write_util.h"

namespace {

using namespace write_test;

const Format UFS2_16K = {"ufs2_16k", "-o version=2,bsize=16384,fsize=2048", 16384, 2048, 2048};
const Format UFS1_16K = {"ufs1_16k", "-o version=1,bsize=16384,fsize=2048", 16384, 2048, 4096};
const Format UFS2BE_16K = {"ufs2be_16k", "-B be -o version=2,bsize=16384,fsize=2048", 16384, 2048, 2048};
const Format UFS2_4K = {"ufs2_4k", "-o version=2,bsize=4096,fsize=512", 4096, 512, 512};
const Format UFS1_4K = {"ufs1_4k", "-o version=1,bsize=4096,fsize=512", 4096, 512, 1024};

constexpr unsigned SEED = 7;

std::string account(ino_t ino, uint64_t old, int l0, int l1, int l2, int l3) {
    return "inum " + std::to_string(ino) + " (size = " + std::to_string(old) + ") : Freed " + std::to_string(l0) +
           " L0s and " + std::to_string(l1) + " L1_indirects " + std::to_string(l2) + " L2_indirects " +
           std::to_string(l3) + " L3_indirects\n";
}

// The account lines of a captured output (with debug on, the handlers'
// other debug lines print too).
std::string only_account(const std::string &out) {
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(at, 5, "inum ") == 0)
            kept += out.substr(at, end - at);
        at = end;
    }
    return kept;
}

std::string image_with(const Format &f, const std::string &size, uint64_t file_size) {
    return fixture::make_image(
        [file_size](const std::string &d) {
            fixture::write_pattern_file(d + "/f", file_size, SEED);
            fixture::run("touch " + d + "/empty");
        },
        "-s " + size + " " + f.makefs_args);
}

struct Case {
    const char *what;
    Format format;
    // Sizes in blocks and bytes: size = blocks * bsize + bytes.
    uint64_t old_blocks, old_bytes, new_blocks, new_bytes;
    int l0, l1, l2, l3;  // expected account; l0 < 0: no account line at all
};

class Truncate : public testing::TestWithParam<Case> {};

TEST_P(Truncate, ReleasesThePastAndKeepsTheRest) {
    const Case &c = GetParam();
    const uint64_t bs = (uint64_t)c.format.bsize;
    const uint64_t old = c.old_blocks * bs + c.old_bytes, nsz = c.new_blocks * bs + c.new_bytes;
    std::string img = image_with(c.format, "16m", old);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    m.data()->debug = 1;  // the account line is a debug line
    uufsd_t *ufs = m.ufs();
    const fs *f = m.sb();
    File file = open_vnode(ufs, "/f");
    ASSERT_TRUE(file.v);
    EXPECT_EQ(file.ip()->i_blocks, calc_num_blocks(f, file.ip()));
    const uint64_t blocks_before = file.ip()->i_blocks;
    const int64_t free_before = free_frags(f);
    ufs2_daddr_t last_before = 0;
    ASSERT_EQ(ufs_bmap(ufs, file.v.get(), (blk_t)(nsz / bs), &last_before), 0);

    int ret = -1;
    std::string out = captured([&] { ret = ufs_truncate(ufs, file.v.get(), nsz); });
    ASSERT_EQ(ret, 0);
    if (c.l0 < 0) {
        EXPECT_EQ(only_account(out), "");
        EXPECT_EQ(file.ip()->i_blocks, blocks_before);
    } else {
        EXPECT_EQ(only_account(out), account(file.ino, old, c.l0, c.l1, c.l2, c.l3));
        EXPECT_EQ(file.ip()->i_size, nsz);
        EXPECT_EQ(file.ip()->i_din2.di_size, nsz) << "inode not written";
    }
    file.ip()->i_size = nsz;
    // The space held is what the new size needs, and all else came back.
    EXPECT_EQ(file.ip()->i_blocks, calc_num_blocks(f, file.ip()));
    EXPECT_EQ((int64_t)(blocks_before - file.ip()->i_blocks) * 512 / f->fs_fsize, free_frags(f) - free_before);
    for (uint64_t b = (nsz + bs - 1) / bs; b < NDADDR; b++)
        EXPECT_EQ(file.ip()->i_din2.di_db[b], 0) << "block " << b;

    // The kept block stays where it was, and is zero past the new end.
    const uint64_t kb = nsz / bs, ko = nsz % bs;
    if (ko != 0) {
        ufs2_daddr_t a = 0;
        ASSERT_EQ(ufs_bmap(ufs, file.v.get(), (blk_t)kb, &a), 0);
        EXPECT_EQ(a, last_before);
        const uint64_t held = kb < NDADDR ? (uint64_t)fragroundup(f, (int64_t)ko) : bs;
        std::string raw = read_raw(ufs, a, held);
        EXPECT_EQ(raw.substr(0, ko), pattern(kb * bs, ko, SEED));
        EXPECT_EQ(raw.substr(ko), std::string(held - ko, '\0'));
    }
    ASSERT_EQ(file.v.reset(1), 0);
    EXPECT_EQ(read_all(ufs, "/f"), pattern(0, nsz, SEED));
    unmount_and_check(m, img);
}

const Case CASES[] = {
    {"nine_blocks_and_a_fragment_to_0", UFS2_16K, 9, 100, 0, 0, 10, 0, 0, 0},
    {"same_fragments_change_nothing", UFS2_16K, 0, 3000, 0, 2500, -1, 0, 0, 0},
    {"twenty_blocks_to_0", UFS2_16K, 20, 0, 0, 0, 20, 1, 0, 0},
    {"twenty_blocks_to_0_ufs1", UFS1_16K, 20, 0, 0, 0, 20, 1, 0, 0},
    {"twenty_blocks_to_0_be", UFS2BE_16K, 20, 0, 0, 0, 20, 1, 0, 0},
    {"to_twelve_blocks", UFS2_16K, 14, 0, 12, 0, 2, 1, 0, 0},
    // Block 5 was a full block; now the file's last: one fragment.
    {"past_twelve_to_inside_block_5", UFS2_16K, 14, 5, 5, 100, 10, 1, 0, 0},
    // Blocks 3 (one fragment) and 2 go, block 1 is cut to two fragments.
    {"inside_a_block", UFS2_16K, 3, 848, 1, 3616, 3, 0, 0, 0},
    {"inside_the_last_run", UFS1_16K, 0, 5000, 0, 3000, 1, 0, 0, 0},
    {"inside_a_block_past_twelve", UFS2_4K, 20, 7, 15, 9, 5, 0, 0, 0},
    {"double_to_single", UFS2_4K, 12 + 512 + 3, 100, 12 + 5, 10, 510, 0, 1, 0},
    {"double_to_single_ufs1", UFS1_4K, 12 + 1024 + 3, 100, 12 + 5, 10, 1022, 0, 1, 0},
    {"double_to_direct", UFS2_4K, 12 + 512 + 3, 100, 3, 10, 525, 1, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Truncate, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.what); });

// Blocks recorded through the writing path at logical block numbers; the
// rest of the file is holes.
void write_blocks(uufsd_t *ufs, const std::string &path, uint64_t bs, const std::vector<uint64_t> &fbns) {
    for (uint64_t b : fbns)
        ASSERT_EQ(write_at(ufs, path, b * bs, pattern(b * bs, 10, SEED)), 10) << "block " << b;
}

// Without -v (or debug), and with silent, the account line is not printed:
// the release itself is the same.
TEST(TruncateAccount, IsADebugLineOnly) {
    for (int mode = 0; mode < 2; mode++) {
        std::string img = image_with(UFS2_16K, "8m", 3 * 16384);
        ASSERT_FALSE(img.empty());
        fixture::Mount m(img, false);
        m.data()->debug = (uint8_t)mode;
        m.data()->silent = (uint8_t)mode;
        const int64_t start = free_frags(m.sb());
        File f = open_vnode(m.ufs(), "/f");
        ASSERT_TRUE(f.v);
        std::string out = captured([&] { ASSERT_EQ(ufs_truncate(m.ufs(), f.v.get(), 0), 0); });
        EXPECT_EQ(out, "") << (mode ? "debug with silent" : "no debug");
        EXPECT_EQ(free_frags(m.sb()), start + 3 * 16384 / 2048);
    }
}

TEST(TruncateHoles, AreSkippedAndNotCounted) {
    std::string img = image_with(UFS2_16K, "8m", 0);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    m.data()->debug = 1;  // the account line is a debug line
    const int64_t start = free_frags(m.sb());
    write_blocks(m.ufs(), "/empty", 16384, {0, 7, 30});
    File f = open_vnode(m.ufs(), "/empty");
    EXPECT_EQ(f.ip()->i_blocks, (uint64_t)(16384 + 16384 + 16384 + 16384) / 512);
    std::string out = captured([&] { ASSERT_EQ(ufs_truncate(m.ufs(), f.v.get(), 0), 0); });
    EXPECT_EQ(only_account(out), account(f.ino, 30 * 16384 + 10, 3, 1, 0, 0));
    f.ip()->i_size = 0;
    EXPECT_EQ(f.ip()->i_blocks, 0u);
    EXPECT_EQ(free_frags(m.sb()), start);
    ASSERT_EQ(f.v.reset(1), 0);
    unmount_and_check(m, img);
}

// Every tree, down to the triple one, is released fully, level by level.
class TruncateTriple : public testing::TestWithParam<Format> {};

TEST_P(TruncateTriple, ReleasesEveryLevel) {
    const Format fm = GetParam();
    const uint64_t bs = fm.bsize, n = fm.nindir;
    const uint64_t dbl = 12 + n, tri = 12 + n + n * n;
    std::string img = image_with(fm, "8m", 0);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    m.data()->debug = 1;  // the account line is a debug line
    uufsd_t *ufs = m.ufs();
    const int64_t start = free_frags(m.sb());
    const std::vector<uint64_t> fbns = {0, 13, dbl + 3, dbl + 2 * n, tri + 5, tri + 2 * n * n + n + 1};
    write_blocks(ufs, "/empty", bs, fbns);
    File f = open_vnode(ufs, "/empty");
    // data blocks + single + double with 2 lowest + triple with 2 middle and 2 lowest
    const uint64_t held = fbns.size() + 1 + 3 + 5;
    EXPECT_EQ(f.ip()->i_blocks, held * bs / 512);
    const uint64_t old = f.ip()->i_size;

    // To the start of the triple range: the whole triple tree goes.
    std::string out = captured([&] { ASSERT_EQ(ufs_truncate(ufs, f.v.get(), tri * bs), 0); });
    EXPECT_EQ(only_account(out), account(f.ino, old, 2, 0, 0, 1));
    EXPECT_EQ(f.ip()->i_din2.di_ib[2], 0);
    EXPECT_EQ(f.ip()->i_blocks, (held - 2 - 5) * bs / 512);
    ufs2_daddr_t a = -1;
    ASSERT_EQ(ufs_bmap(ufs, f.v.get(), (blk_t)(dbl + 2 * n), &a), 0);
    EXPECT_NE(a, 0);
    f.ip()->i_size = tri * bs;

    out = captured([&] { ASSERT_EQ(ufs_truncate(ufs, f.v.get(), 0), 0); });
    EXPECT_EQ(only_account(out), account(f.ino, tri * bs, 4, 1, 1, 0));
    f.ip()->i_size = 0;
    EXPECT_EQ(f.ip()->i_blocks, 0u);
    for (int t = 0; t < NIADDR; t++)
        EXPECT_EQ(f.ip()->i_din2.di_ib[t], 0);
    EXPECT_EQ(free_frags(m.sb()), start);
    ASSERT_EQ(f.v.reset(1), 0);
    unmount_and_check(m, img);
}

INSTANTIATE_TEST_SUITE_P(Formats, TruncateTriple, testing::Values(UFS2_4K, UFS1_4K), format_name);

// The lowest-level block of the double tree that starts at a boundary is
// released and its entry cleared; anything else is left alone.
TEST(ClearIndirect, ReleasesTheLowestLevelBlockAtABoundary) {
    const uint64_t bs = 4096, n = 512;
    std::string img = image_with(UFS2_4K, "8m", 0);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    m.data()->debug = 1;  // the account line is a debug line
    uufsd_t *ufs = m.ufs();
    const uint64_t lo = 12 + n, hi = 12 + 2 * n;
    write_blocks(ufs, "/empty", bs, {lo, hi});
    File f = open_vnode(ufs, "/empty");
    ufs2_daddr_t data = 0;
    ASSERT_EQ(ufs_bmap(ufs, f.v.get(), (blk_t)hi, &data), 0);
    EXPECT_EQ(ufs_block_free(ufs, f.v.get(), data, (long)bs, f.ino), 0);
    ASSERT_EQ(ufs_set_block(ufs, f.ip(), (blk_t)hi, 0), 0);

    struct Step {
        uint64_t fbn;
        int64_t released;  // fragments
    };
    const Step steps[] = {
        {hi + 1, 0},  // not a boundary
        {12, 0},      // the single range
        {hi, 8},      // entry 1 of the double block
        {hi, 0},      // already released
    };
    for (const Step &s : steps) {
        const int64_t before = free_frags(m.sb());
        EXPECT_EQ(ufs_clear_indirect(ufs, f.ip(), (blk_t)s.fbn), 0) << s.fbn;
        EXPECT_EQ(free_frags(m.sb()) - before, s.released) << s.fbn;
    }
    std::vector<ufs2_daddr_t> ent(n);
    ASSERT_EQ(ufs_read_indirect(ufs, f.ip()->i_din2.di_ib[1], ent.data()), 0);
    EXPECT_NE(ent[0], 0);
    EXPECT_EQ(ent[1], 0);
    // Data block at lo, its lowest-level block, the double block.
    EXPECT_EQ(f.ip()->i_blocks, 3 * bs / 512);
    f.ip()->i_size = lo * bs + 10;
    ASSERT_EQ(f.v.reset(1), 0);
    unmount_and_check(m, img);
}

}  // namespace
