// Block map updates on makefs images of each format and byte order: the
// direct blocks, the creation of single, double and triple trees, entries
// in the filesystem's own byte order, clearing, and the failures that must
// leave the map as it was.
#include <algorithm>
#include <fcntl.h>

#include "write_util.h"

namespace {

using namespace write_test;

const Format FORMATS[] = {
    {"ufs2_4k", "-o version=2,bsize=4096,fsize=512", 4096, 512, 512},
    {"ufs1_4k", "-o version=1,bsize=4096,fsize=512", 4096, 512, 1024},
    {"ufs2be_4k", "-B be -o version=2,bsize=4096,fsize=512", 4096, 512, 512},
};

class SetBlock : public testing::TestWithParam<Format> {
  protected:
    std::string image(int files) {
        return fixture::make_image(
            [files](const std::string &d) {
                for (int i = 0; i < files; i++)
                    fixture::run("touch " + d + "/e" + std::to_string(i));
            },
            std::string("-s 8m ") + GetParam().makefs_args);
    }
    uint64_t n() const { return (uint64_t)GetParam().nindir; }
};

// Entry `i` of the indirect block at `addr` as the disk stores it.
uint64_t raw_entry(uufsd_t *ufs, ufs2_daddr_t addr, uint64_t i) {
    const fs *f = &ufs->d_fs;
    const bool ufs1 = f->fs_magic == FS_UFS1_MAGIC;
    std::string blk = read_raw(ufs, addr, (size_t)f->fs_bsize);
    uint64_t v = 0;
    if (ufs1) {
        uint32_t w;
        std::memcpy(&w, blk.data() + 4 * i, 4);
        v = w;
    } else {
        std::memcpy(&v, blk.data() + 8 * i, 8);
        if (ufs->d_is_BE)
            v = bswap64(v);
    }
    return v;
}

TEST_P(SetBlock, RecordsThroughEveryLevelAndClears) {
    const uint64_t n = this->n();
    const uint64_t dbl = 12 + n, tri = 12 + n + n * n;
    struct Rec {
        uint64_t fbn;
        int new_indirect;  // indirect blocks this recording creates
        int lv2_lines;     // "Need to allocate..." lines it prints
    };
    struct Case {
        std::vector<Rec> recs;
    };
    const std::vector<Case> cases = {
        {{{5, 0, 0}}},
        {{{12, 1, 0}}},
        {{{12, 1, 0}, {13, 0, 0}, {11 + n, 0, 0}}},  // one single block serves them all
        {{{dbl, 2, 1}}},                            // double block and one lowest-level block
        {{{dbl + n, 2, 1}, {dbl, 1, 0}}},           // entry 1 of the double block, then entry 0
        {{{tri, 3, 0}}},                            // triple, middle and lowest-level blocks
        {{{tri + 2 * n * n, 3, 0}, {tri + 2 * n * n + n + 1, 1, 0}}},  // entry 2, then its middle entry 1
    };
    std::string img = image((int)cases.size());
    ASSERT_FALSE(img.empty());
    std::vector<std::vector<ufs2_daddr_t>> data(cases.size());
    {
        fixture::Mount m(img, false);
        uufsd_t *ufs = m.ufs();
        const int64_t bs = m.sb()->fs_bsize;
        for (size_t c = 0; c < cases.size(); c++) {
            SCOPED_TRACE("case " + std::to_string(c));
            File f = open_vnode(ufs, "/e" + std::to_string(c));
            ASSERT_TRUE(f.v);
            for (size_t k = 0; k < cases[c].recs.size(); k++) {
                const Rec &rec = cases[c].recs[k];
                const uint64_t fbn = rec.fbn;
                ufs2_daddr_t d = 0;
                ASSERT_EQ(ufs_block_alloc(ufs, f.ip(), (int)bs, &d), 0);
                data[c].push_back(d);
                const int64_t before = free_frags(m.sb());
                const uint64_t blocks_before = f.ip()->i_blocks;
                int ret = -1;
                std::string out = captured([&] { ret = ufs_set_block(ufs, f.ip(), (blk_t)fbn, d); });
                ASSERT_EQ(ret, 0) << "fbn " << fbn;
                const int made = rec.new_indirect;
                EXPECT_EQ(before - free_frags(m.sb()), made * m.sb()->fs_frag);
                EXPECT_EQ(f.ip()->i_blocks - blocks_before, (uint64_t)(made * bs / 512));
                size_t lines = 0;
                for (size_t p = out.find("Need to allocate an indirect block lv2: "); p != std::string::npos;
                     p = out.find("Need to allocate an indirect block lv2: ", p + 1))
                    lines++;
                EXPECT_EQ(lines, (size_t)rec.lv2_lines);
            }
            // Every recorded block is found again, and its neighbours are holes.
            uint64_t last = 0;
            for (size_t k = 0; k < cases[c].recs.size(); k++) {
                const uint64_t fbn = cases[c].recs[k].fbn;
                last = std::max(last, fbn);
                ufs2_daddr_t got = -1;
                ASSERT_EQ(ufs_bmap(ufs, f.v.get(), (blk_t)fbn, &got), 0);
                EXPECT_EQ(got, data[c][k]) << "fbn " << fbn;
                ASSERT_EQ(ufs_bmap(ufs, f.v.get(), (blk_t)(fbn + 1), &got), 0);
                bool recorded = false;
                for (const Rec &o : cases[c].recs)
                    recorded |= o.fbn == fbn + 1;
                if (!recorded) {
                    EXPECT_EQ(got, 0) << "fbn " << fbn + 1;
                }
            }
            f.ip()->i_size = (last + 1) * (uint64_t)bs;
            ASSERT_EQ(f.v.reset(1), 0);
        }

        // The single indirect block on disk: the filesystem's entry width and
        // byte order, the one entry set, the others zero.
        File f = open_vnode(ufs, "/e1");
        const ufs2_daddr_t single = f.ip()->i_din2.di_ib[0];
        ASSERT_NE(single, 0);
        EXPECT_EQ(raw_entry(ufs, single, 0), (uint64_t)data[1][0]);
        for (uint64_t i = 1; i < n; i++)
            ASSERT_EQ(raw_entry(ufs, single, i), 0u) << "entry " << i;
        ASSERT_EQ(f.v.reset(0), 0);
        unmount_and_check(m, img);
    }

    // Clearing an entry zeroes it and leaves the data block to the caller.
    fixture::Mount m(img, false);
    uufsd_t *ufs = m.ufs();
    const int64_t start = free_frags(m.sb());
    for (size_t c = 0; c < cases.size(); c++) {
        SCOPED_TRACE("clear case " + std::to_string(c));
        File f = open_vnode(ufs, "/e" + std::to_string(c));
        for (size_t k = 0; k < cases[c].recs.size(); k++) {
            const int64_t before = free_frags(m.sb());
            ASSERT_EQ(ufs_set_block(ufs, f.ip(), (blk_t)cases[c].recs[k].fbn, 0), 0);
            EXPECT_EQ(free_frags(m.sb()), before);
            ufs2_daddr_t got = -1;
            ASSERT_EQ(ufs_bmap(ufs, f.v.get(), (blk_t)cases[c].recs[k].fbn, &got), 0);
            EXPECT_EQ(got, 0);
            EXPECT_EQ(ufs_block_free(ufs, f.v.get(), data[c][k], m.sb()->fs_bsize, f.ino), 0);
        }
        // The empty trees go with the truncation.
        std::string out = captured([&] { ASSERT_EQ(ufs_truncate(ufs, f.v.get(), 0), 0); });
        EXPECT_EQ(f.ip()->i_blocks, 0u);
        for (int t = 0; t < NIADDR; t++)
            EXPECT_EQ(f.ip()->i_din2.di_ib[t], 0);
        ASSERT_EQ(f.v.reset(1), 0);
    }
    int64_t released = 0;
    for (auto &v : data)
        released += (int64_t)v.size() * m.sb()->fs_frag;
    int64_t indirect = 0;
    for (auto &c : cases)
        for (const Rec &r : c.recs)
            indirect += r.new_indirect * m.sb()->fs_frag;
    EXPECT_EQ(free_frags(m.sb()), start + released + indirect);
    unmount_and_check(m, img);
}

// Past the triple tree nothing can be recorded: the map, the space and the
// block count stay as they were.
TEST_P(SetBlock, PastTheTripleTreeFails) {
    const uint64_t n = this->n();
    const uint64_t beyond = 12 + n + n * n + n * n * n;
    ASSERT_LT(beyond, 1ull << 32);
    std::string img = image(1);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    m.data()->debug = 1;
    File f = open_vnode(m.ufs(), "/e0");
    const int64_t before = free_frags(m.sb());
    int ret = 0;
    std::string out = captured([&] { ret = ufs_set_block(m.ufs(), f.ip(), (blk_t)beyond, 1234); });
    EXPECT_NE(ret, 0);
    EXPECT_NE(out.find("File too big for me...."), std::string::npos) << out;
    EXPECT_EQ(free_frags(m.sb()), before);
    EXPECT_EQ(f.ip()->i_blocks, 0u);
    for (int t = 0; t < NIADDR; t++)
        EXPECT_EQ(f.ip()->i_din2.di_ib[t], 0);
    m.data()->debug = 0;
    ASSERT_EQ(f.v.reset(0), 0);
    unmount_and_check(m, img);
}

// A tree that needs two new blocks when only one is free: the one already
// taken is given back and the map does not change.
TEST_P(SetBlock, NoSpaceForTheSecondLevelUndoesTheFirst) {
    std::string img = image(1);
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    uufsd_t *ufs = m.ufs();
    File f = open_vnode(ufs, "/e0");
    const int bs = m.sb()->fs_bsize;
    std::vector<ufs2_daddr_t> taken;
    while (m.sb()->fs_cstotal.cs_nbfree > 1) {
        ufs2_daddr_t d = 0;
        ASSERT_EQ(ufs_block_alloc(ufs, f.ip(), bs, &d), 0);
        taken.push_back(d);
    }
    const uint64_t blocks = f.ip()->i_blocks;
    const int64_t before = free_frags(m.sb());
    EXPECT_EQ(ufs_set_block(ufs, f.ip(), (blk_t)(12 + this->n()), taken[0]), -ENOSPC);
    EXPECT_EQ(f.ip()->i_din2.di_ib[1], 0);
    EXPECT_EQ(free_frags(m.sb()), before);
    EXPECT_EQ(m.sb()->fs_cstotal.cs_nbfree, 1);
    EXPECT_EQ(f.ip()->i_blocks, blocks);
    for (ufs2_daddr_t d : taken)
        EXPECT_EQ(ufs_block_free(ufs, f.v.get(), d, bs, f.ino), 0);
    EXPECT_EQ(f.ip()->i_blocks, 0u);
    ASSERT_EQ(f.v.reset(1), 0);
    unmount_and_check(m, img);
}

INSTANTIATE_TEST_SUITE_P(Formats, SetBlock, testing::ValuesIn(FORMATS), format_name);

}  // namespace
