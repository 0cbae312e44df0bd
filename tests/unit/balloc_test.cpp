// Block allocation and release on copies of makefs images: request checks,
// run choice and block breaking, the rotors, the group probe order, the
// releases that reassemble blocks, refused releases, a failing group write,
// and allocate/release round trips over every block layout, UFS1 and
// big-endian UFS2, each ending with the checker.
#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <sys/statvfs.h>

#include "alloc_test_util.h"

namespace {

using namespace alloc_test;

// Gives eight fragments to a block (8192 / 1024). The tests built on these images rely on that:
// they loop over run lengths 1 to 7 and expect six fragments left over when two are taken from a
// block.
constexpr const char *UFS2_8K = "-s 4m -o version=2,bsize=8192,fsize=1024";
constexpr ino_t OWNER = 77;  // inode number the space is charged to in messages

// An image whose only partial block has a free run of exactly 3 fragments
// (summary area, root directory and a 3-fragment file share one block).
std::string image_with_run3() {
    // The static makes the image once, on the first call. Callers get a copy because they mount it
    // for writing, and a change to the shared one would spoil the starting state of later tests.
    static std::string img = fixture::make_image(
        [](const std::string &d) { fixture::write_pattern_file(d + "/f", 3 * 1024, 1); }, UFS2_8K);
    return fixture::copy_file(img);
}
// An image with no partial block at all.
std::string image_without_runs() {
    // The summary area and root directory fill two fragments of their block, as the fixture above
    // shows (2 + 3 used + 3 free = 8). A file of six fragments therefore fills that block exactly,
    // and nothing is left over.
    static std::string img = fixture::make_image(
        [](const std::string &d) { fixture::write_pattern_file(d + "/f", 6 * 1024, 1); }, UFS2_8K);
    return fixture::copy_file(img);
}

// Finds the first run of exactly len free fragments that lies in one block, or -1. The result
// counts from the start of the group, so it equals a filesystem address only for group 0, which is
// where the callers use it.
int64_t first_run_of(const fs *f, Group &g, int len) {
    for (int64_t b = 0; b < f->fs_fpg; b += f->fs_frag) {
        int run = 0;
        // Goes one step past the last fragment so that a run touching the block's end is closed
        // too. With fragments 5, 6 and 7 free, i = 8 finds run = 3 and returns b + 5.
        for (int i = 0; i <= f->fs_frag; i++) {
            if (i < f->fs_frag && bit(g.freemap(), b + i)) {
                run++;
                continue;
            }
            // A run as long as the block is a free block, not a fragment run, and is passed over.
            if (run == len && run < f->fs_frag)
                return b + i - run;
            // Runs are counted per block, so free space on both sides of a block boundary is never
            // joined.
            run = 0;
        }
    }
    return -1;
}

TEST(BlockAlloc, RequestChecks) {
    std::string img = image_without_runs();
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        Owner o(m.ufs(), OWNER);
        // One byte over a block, nothing, one byte short of a fragment, and a negative size. The
        // 12345 put in bno beforehand shows that the refusal itself stores -1.
        for (int size : {f->fs_bsize + 1, 0, f->fs_fsize - 1, -f->fs_bsize}) {
            ufs2_daddr_t bno = 12345;
            EXPECT_EQ(ufs_block_alloc(m.ufs(), o.ip(), size, &bno), -EINVAL) << "size " << size;
            EXPECT_EQ(bno, -1) << "size " << size;
        }
        // No whole block anywhere: refused before any group is looked at
        // (*blkno -1), even though fragments are free.
        const int64_t saved = m.sb()->fs_cstotal.cs_nbfree;
        // Only the total in memory is changed, and it is put back below before the mount ends, so
        // the image never sees the false zero.
        m.sb()->fs_cstotal.cs_nbfree = 0;
        ufs2_daddr_t bno = 12345;
        EXPECT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &bno), -ENOSPC);
        EXPECT_EQ(bno, -1);
        m.sb()->fs_cstotal.cs_nbfree = saved;
        EXPECT_EQ(o.ip()->i_blocks, 0u);
        // None of the refusals may mark the superblock as modified.
        EXPECT_EQ(m.sb()->fs_fmod, 0);
    }
    // A read-only mount allocates nothing and writes nothing.
    std::vector<uint8_t> before = file_bytes(img, 0, 4 << 20);
    {
        fixture::Mount m(img, true);
        Owner o(m.ufs(), OWNER);
        ufs2_daddr_t bno = 12345;
        EXPECT_EQ(ufs_block_alloc(m.ufs(), o.ip(), m.sb()->fs_bsize, &bno), -EROFS);
        // The address lies 64 fragments, or eight blocks, past the start of the data area. The
        // read-only check has to answer first, so it does not matter here whether that block is in
        // use.
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, m.sb()->fs_dblkno + 64, m.sb()->fs_bsize, OWNER), -EROFS);
    }
    // The images are made with a size of 4 MB, so this compares the whole filesystem, before the
    // mount and after it.
    EXPECT_EQ(file_bytes(img, 0, 4 << 20), before);
    expect_fsck_clean(img);
}

TEST(BlockAlloc, OneFragmentComesFromTheShortestRun) {
    std::string img = image_with_run3();
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        Group g(m.ufs(), 0);
        ASSERT_EQ(g.rc, 0);
        // If makefs laid the files out differently, the expected address and run counts below
        // would mean nothing, so the test stops here instead of failing later in a confusing way.
        ASSERT_EQ(g.cgp->cg_frsum[3], 1) << "fixture: one free run of 3 fragments";
        for (int n : {1, 2, 4, 5, 6, 7})
            ASSERT_EQ(g.cgp->cg_frsum[n], 0) << "fixture: no run of " << n;
        // Must be looked up before the allocation, since g holds the group as it was when loaded.
        // Later checks construct a new Group to see the changed state.
        const int64_t run = first_run_of(f, g, 3);
        ASSERT_GE(run, 0);

        Owner o(m.ufs(), OWNER);
        Counts before = counts(m.ufs(), 0);
        m.ufs()->now = 1700000000;  // the handle's clock
        ufs2_daddr_t bno = 0;
        ASSERT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_fsize, &bno), 0);
        EXPECT_EQ(bno, run);
        EXPECT_EQ(Group(m.ufs(), 0).cgp->cg_time, 1700000000);
        EXPECT_EQ(Group(m.ufs(), 0).cgp->cg_old_time, 1700000000);
        Counts after = counts(m.ufs(), 0);
        // The second number is the change in whole free blocks and the fourth the change in loose
        // free fragments. Taking one fragment from an existing run leaves the block count alone.
        expect_delta(before, after, 0, 0, 0, -1, "one fragment");
        // The run of three becomes a run of two: one count moves from frsum[3] to frsum[2], and no
        // block is broken.
        EXPECT_EQ(after.frsum[3], 0);
        EXPECT_EQ(after.frsum[2], 1);
        // i_blocks counts units of 512 bytes, so one fragment of 1024 bytes adds 2.
        EXPECT_EQ(o.ip()->i_blocks, (uint64_t)f->fs_fsize / 512);
        EXPECT_EQ(m.sb()->fs_fmod, 1);
        Group g2(m.ufs(), 0);
        // A set bit in the free map means free. The fragment comes from the front of the run, so
        // its neighbour must still be free.
        EXPECT_FALSE(bit(g2.freemap(), run));
        EXPECT_TRUE(bit(g2.freemap(), run + 1));

        // The freed fragment has to join the two behind it. Were it counted as a run of its own,
        // frsum[1] and frsum[2] would each hold one and frsum[3] would stay 0.
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, bno, f->fs_fsize, OWNER), 0);
        Counts back = counts(m.ufs(), 0);
        expect_delta(before, back, 0, 0, 0, 0, "released again");
        EXPECT_EQ(back.frsum[3], 1);
        EXPECT_EQ(back.frsum[2], 0);
        EXPECT_EQ(o.ip()->i_blocks, 0u);
    }
    expect_fsck_clean(img);
}

TEST(BlockAlloc, TwoFragmentsBreakABlock) {
    std::string img = image_without_runs();
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        Counts before = counts(m.ufs(), 0);
        // With no partial block to draw on, a request for two fragments can be met only by
        // breaking a whole block.
        for (int n = 1; n < 8; n++)
            ASSERT_EQ(before.frsum[n], 0) << "fixture: no fragment runs";
        Owner o(m.ufs(), OWNER);
        ufs2_daddr_t bno = 0;
        ASSERT_EQ(ufs_block_alloc(m.ufs(), o.ip(), 2 * f->fs_fsize, &bno), 0);
        EXPECT_EQ(bno % f->fs_frag, 0) << "the block's first fragment";
        Counts after = counts(m.ufs(), 0);
        // The broken block leaves the block count (-1), and its six unused fragments join the
        // fragment count (+6) as a single run of length 6.
        expect_delta(before, after, 0, -1, 0, 6, "two fragments");
        EXPECT_EQ(after.frsum[6], 1);
        Group g(m.ufs(), 0);
        EXPECT_FALSE(bit(g.freemap(), bno) || bit(g.freemap(), bno + 1));
        for (int i = 2; i < 8; i++)
            EXPECT_TRUE(bit(g.freemap(), bno + i)) << i;
        // The cluster map has one bit per block and marks wholly free blocks, so breaking the
        // block must clear its bit even though six fragments are still free.
        EXPECT_FALSE(bit(g.clusters(), bno / f->fs_frag));
        EXPECT_EQ(o.ip()->i_blocks, 2u * f->fs_fsize / 512);

        // Releasing the two used fragments makes the block whole again.
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, bno, 2 * f->fs_fsize, OWNER), 0);
        Counts back = counts(m.ufs(), 0);
        // Measured from the state after the allocation: the two released fragments and the six
        // free ones become one block, so the fragment count falls by 6 instead of rising by 2.
        expect_delta(after, back, 0, 1, 0, -6, "reassembled");
        EXPECT_EQ(back.frsum[6], 0);
        Group g2(m.ufs(), 0);
        EXPECT_TRUE(bit(g2.clusters(), bno / f->fs_frag));
    }
    expect_fsck_clean(img);
}

TEST(BlockAlloc, SuccessiveWholeBlocksFollowTheRotor) {
    std::string img = image_without_runs();
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        // Point the block rotor at a free block well inside the group.
        const int32_t start = 20 * f->fs_frag;
        {
            Group g(m.ufs(), 0);
            // Both blocks must be free, or the two allocations below would land elsewhere. Block
            // 20 starts at fragment 160 and block 21 at 168.
            ASSERT_TRUE(ffs_isblock(f, g.freemap(), 20) && ffs_isblock(f, g.freemap(), 21));
            g.cgp->cg_rotor = start;
            // The rotor was changed in this buffer only. It has to be stored for the allocator,
            // which loads the group itself, to see it.
            ASSERT_EQ(ufs_cg_store(m.ufs(), 0, g.buf()), 0);
        }
        Owner o(m.ufs(), OWNER);
        ufs2_daddr_t b1 = 0, b2 = 0;
        ASSERT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &b1), 0);
        // The rotor stays on the block just handed out and does not move past it. The next search
        // starts at block 20, now in use, and goes on to block 21.
        EXPECT_EQ(Group(m.ufs(), 0).cgp->cg_rotor, start);
        ASSERT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &b2), 0);
        EXPECT_EQ(b1, start);
        EXPECT_EQ(b2, start + f->fs_frag);
        EXPECT_EQ(Group(m.ufs(), 0).cgp->cg_rotor, start + f->fs_frag);
        EXPECT_EQ(o.ip()->i_blocks, 2u * f->fs_bsize / 512);
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, b1, f->fs_bsize, OWNER), 0);
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, b2, f->fs_bsize, OWNER), 0);
        EXPECT_EQ(o.ip()->i_blocks, 0u);
    }
    expect_fsck_clean(img);
}

// Records the groups the probe visits; answers at one chosen group.
std::vector<std::pair<int, ufs2_daddr_t>> probes;
// Kept at namespace scope, like the list of probes, because the callback's parameters leave no
// room for test state. With -1 no group matches, so every probe fails.
int answer_at = -1;
// Stands in for a real group allocator: 0 means the group had nothing to give and the probe must
// go on, and any other value ends the search. Group 7 answers 1007, so the result also tells which
// group gave it.
ufs2_daddr_t recording_allocator(struct inode *, int cg, ufs2_daddr_t pref, int) {
    probes.push_back({cg, pref});
    return cg == answer_at ? 1000 + cg : 0;
}

// The order has three stages: the first group, then jumps of 1, 2, 4 and so on, each from the last
// group reached, then a walk starting two past the first group. With 8 groups from 5 the jumps
// give 6, 0 (6 + 2 wraps) and 4, and the walk gives 7, 0, 1, 2, 3, 4. A group may be visited
// twice.
TEST(BlockAlloc, ProbeOrder) {
    struct Row {
        int ncg, first, answer;
        std::vector<int> order;
        ufs2_daddr_t result;
    } rows[] = {
        {1, 0, -1, {0}, 0},
        {2, 1, -1, {1, 0}, 0},
        {3, 1, -1, {1, 2, 1, 0}, 0},
        {8, 0, -1, {0, 1, 3, 7, 2, 3, 4, 5, 6, 7}, 0},
        {8, 5, -1, {5, 6, 0, 4, 7, 0, 1, 2, 3, 4}, 0},
        {8, 0, 7, {0, 1, 3, 7}, 1007},
        {4, 9, -1, {0, 1, 3, 2, 3}, 0},  // a first group outside the filesystem
    };
    for (const Row &r : rows) {
        // No mount is needed: the probe works from the number of groups in an otherwise zeroed
        // superblock, reached through the inode.
        fs f{};
        f.fs_ncg = r.ncg;
        struct inode ip {};
        ip.i_fs = &f;
        probes.clear();
        answer_at = r.answer;
        EXPECT_EQ(ufs_hashalloc(&ip, r.first, 4242, 1, recording_allocator), r.result);
        std::vector<int> order;
        for (auto &[cg, pref] : probes)
            order.push_back(cg);
        EXPECT_EQ(order, r.order) << "ncg " << r.ncg << " first " << r.first;
        // Only the first call gets the preference.
        for (size_t i = 0; i < probes.size(); i++)
            EXPECT_EQ(probes[i].second, i == 0 ? 4242 : 0);
    }
}

// The three reassembly cases and a partial release, on one block taken
// whole: each step's change at the three levels, the run counts and the
// cluster bit.
TEST(BlockFree, ReleasesReassembleBlocks) {
    std::string img = image_without_runs();
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        const int64_t fr = f->fs_fsize;
        Owner o(m.ufs(), OWNER);
        // One release: its first fragment within the block, its length, and the changes expected
        // from it. The counts are changes from the step before, not totals.
        struct Step {
            int first, frags;
            int nbfree, nffree;
            std::vector<std::pair<int, int>> frsum;  // (length, change)
            bool whole;                              // cluster bit set after
        };
        // In the first scenario, freeing six fragments adds 6 loose ones and a run of 6; freeing
        // the last two then removes both and adds a block. Each scenario ends with the block whole
        // again, so the next one starts from the same state.
        const std::vector<std::vector<Step>> scenarios = {
            // Last two in-use fragments of a block whose other six are free.
            {{0, 6, 0, 6, {{6, 1}}, false}, {6, 2, 1, -6, {{6, -1}}, true}},
            // Two fragments at the end of a block whose first six are in use.
            {{6, 2, 0, 2, {{2, 1}}, false}, {0, 6, 1, -2, {{2, -1}}, true}},
            // The middle two between free runs of three.
            {{0, 3, 0, 3, {{3, 1}}, false}, {5, 3, 0, 3, {{3, 1}}, false}, {3, 2, 1, -6, {{3, -2}}, true}},
        };
        for (size_t s = 0; s < scenarios.size(); s++) {
            ufs2_daddr_t b = 0;
            ASSERT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &b), 0);
            // The cluster map is indexed by block within the group, so the group's own start is
            // taken off before dividing by the fragments per block.
            const int blk = (int)(b % f->fs_fpg / f->fs_frag);
            for (const Step &st : scenarios[s]) {
                std::string what = "scenario " + std::to_string(s) + " release " + std::to_string(st.first) + "+" +
                                   std::to_string(st.frags);
                Counts before = counts(m.ufs(), 0);
                EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, b + st.first, st.frags * fr, OWNER), 0);
                Counts after = counts(m.ufs(), 0);
                expect_delta(before, after, 0, st.nbfree, 0, st.nffree, what);
                // Starts from the counts before the step and applies just the listed changes, so a
                // run length not named in the step must stay as it was. In the third scenario,
                // joining 3 + 2 + 3 takes two away from frsum[3].
                int32_t want[8];
                std::memcpy(want, before.frsum, sizeof want);
                for (auto &[len, d] : st.frsum)
                    want[len] += d;
                for (int n = 1; n < 8; n++)
                    EXPECT_EQ(after.frsum[n], want[n]) << what << " frsum[" << n << "]";
                EXPECT_EQ(bit(Group(m.ufs(), 0).clusters(), blk), st.whole) << what;
            }
        }
        EXPECT_EQ(o.ip()->i_blocks, 0u);
        expect_levels_agree(m.ufs(), "after the scenarios");
    }
    expect_fsck_clean(img);
}

// Releases that must be refused: each is logged with the inode number and
// changes neither the group block nor any counter nor the owner's count.
TEST(BlockFree, RefusedReleasesChangeNothing) {
    std::string img = image_without_runs();
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        const int64_t fr = f->fs_fsize, bs = f->fs_bsize;
        Owner o(m.ufs(), OWNER);
        ufs2_daddr_t whole = 0, part = 0;
        // The two allocations supply the cases below: a block wholly in use, and a block with its
        // first two fragments in use and six free.
        ASSERT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &whole), 0);
        ASSERT_EQ(ufs_block_alloc(m.ufs(), o.ip(), 2 * f->fs_fsize, &part), 0);  // part+2 .. part+7 free
        // A block and two fragments come to 16 + 4 = 20 units of 512 bytes. No refused release may
        // take anything off this.
        const uint64_t held = o.ip()->i_blocks;
        // Each row is one bad release and the message that must name its reason. The run crossing
        // the block's end starts at fragment 6 and has length 3, so it would reach fragment 9 of a
        // block that has 8.
        struct Row {
            const char *what;
            ufs2_daddr_t bno;
            int64_t size;
            const char *message;
        } rows[] = {
            {"run crossing the block's end", whole + 6, 3 * fr, "ffs_blkfree: bad size"},
            {"size not whole fragments", whole, fr + 1, "ffs_blkfree: bad size"},
            {"size 0", whole, 0, "ffs_blkfree: bad size"},
            {"more than a block", whole, bs + fr, "ffs_blkfree: bad size"},
            {"whole block not aligned", whole + 1, bs, "ffs_blkfree: bad size"},
            {"past the filesystem", f->fs_size, fr, "inum 77 :bad block"},
            {"address 0", 0, fr, "inum 77 :bad block"},
            {"the group block itself", cgtod(f, 0), fr, "inum 77 :bad block"},
            {"an inode block", f->fs_iblkno, bs, "inum 77 :bad block"},
            {"the summary area", f->fs_csaddr, fr, "inum 77 :bad block"},
            {"a free fragment", part + 2, fr, "ffs_blkfree: freeing free frag"},
            {"a run partly free", part + 1, 2 * fr, "ffs_blkfree: freeing free frag"},
            {"a block partly free", part, bs, "ffs_blkfree: freeing free block"},
        };
        // The messages are checked on standard output, so debug is turned on for the refusals and
        // off again for the ordinary releases.
        m.data()->debug = 1;
        for (const Row &r : rows) {
            Group g0(m.ufs(), 0);
            // A full copy of the loaded group block, which catches a change to any map, table or
            // header field, including those that the counters do not reflect.
            std::vector<uint64_t> cg_before = g0.store;
            Counts before = counts(m.ufs(), 0);
            testing::internal::CaptureStdout();
            EXPECT_NE(ufs_block_free(m.ufs(), &o.v, r.bno, r.size, OWNER), 0);
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_NE(out.find(r.message), std::string::npos) << r.what << ": " << out;
            EXPECT_NE(out.find("inum = 77, bno = " + std::to_string(r.bno)), std::string::npos) << r.what << ": " << out;
            EXPECT_EQ(Group(m.ufs(), 0).store, cg_before) << r.what;
            expect_delta(before, counts(m.ufs(), 0), 0, 0, 0, 0, r.what);
            EXPECT_EQ(o.ip()->i_blocks, held) << r.what;
        }
        m.data()->debug = 0;
        // Released properly, then a second time: the second is refused.
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, whole, bs, OWNER), 0);
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, part, 2 * fr, OWNER), 0);
        EXPECT_EQ(o.ip()->i_blocks, 0u);
        Counts before = counts(m.ufs(), 0);
        m.data()->debug = 1;
        testing::internal::CaptureStdout();
        // The space is now free, so the same calls must fail and leave the counts alone. Otherwise
        // the block would be counted as free twice.
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, whole, bs, OWNER), -EIO);
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, part, 2 * fr, OWNER), -EIO);
        std::string out = testing::internal::GetCapturedStdout();
        m.data()->debug = 0;
        EXPECT_NE(out.find("ffs_blkfree: freeing free block"), std::string::npos) << out;
        EXPECT_NE(out.find("ffs_blkfree: freeing free frag"), std::string::npos) << out;
        expect_delta(before, counts(m.ufs(), 0), 0, 0, 0, 0, "second release");
        // The count of a holder is never taken below zero.
        ufs2_daddr_t b = 0;
        ASSERT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &b), 0);
        // The block is worth 16 units but the owner now claims 1. A plain subtraction from the
        // unsigned count would wrap to a huge number; the release must stop at 0.
        o.ip()->i_blocks = 1;
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, b, bs, OWNER), 0);
        EXPECT_EQ(o.ip()->i_blocks, 0u);
    }
    expect_fsck_clean(img);
}

// A group block that cannot be written back: nothing is handed out or
// given back that the disk does not record, and the counters stay as the
// disk has them.
TEST(BlockAlloc, FailedGroupWriteHandsOutNothing) {
    std::string img = image_with_run3();
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        Owner o(m.ufs(), OWNER);
        ufs2_daddr_t used = 0;
        ASSERT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &used), 0);
        const uint64_t held = o.ip()->i_blocks;
        Counts before = counts(m.ufs(), 0);
        std::vector<uint64_t> cg_before = Group(m.ufs(), 0).store;
        {
            FailingWrites fail(m.ufs(), img);
            m.data()->debug = 1;
            testing::internal::CaptureStdout();
            for (int size : {f->fs_bsize, f->fs_fsize, 4 * f->fs_fsize}) {
                ufs2_daddr_t bno = 12345;
                EXPECT_EQ(ufs_block_alloc(m.ufs(), o.ip(), size, &bno), -EIO) << "size " << size;  // the write failed, not the space
                EXPECT_EQ(bno, 0);
            }
            EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, used, f->fs_bsize, OWNER), -EIO);
            std::string out = testing::internal::GetCapturedStdout();
            m.data()->debug = 0;
            EXPECT_NE(out.find("cylinder group 0 not written back; its space is not handed out"), std::string::npos)
                << out;
            EXPECT_NE(out.find("cylinder group 0 not written back; inum " + std::to_string(OWNER) + ", bno " +
                               std::to_string(used) + " stays allocated"),
                      std::string::npos)
                << out;
            EXPECT_EQ(o.ip()->i_blocks, held);
            Counts now = counts(m.ufs(), 0);
            expect_delta(before, now, 0, 0, 0, 0, "failed writes");
            for (int n = 1; n < 8; n++)
                EXPECT_EQ(now.frsum[n], before.frsum[n]);
        }
        EXPECT_EQ(Group(m.ufs(), 0).store, cg_before);
        EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, used, f->fs_bsize, OWNER), 0);
        EXPECT_EQ(o.ip()->i_blocks, 0u);
    }
    expect_fsck_clean(img);
}

// Every free block and then every free fragment can be taken, exactly as
// many as the counters promise, and all of it given back; the map's last
// bytes (next to the cluster-count table) included.
class Exhaust : public testing::TestWithParam<const char *> {};
// Matched by position with the list of makefs arguments in the instantiation below, so a format
// added to one must be added to the other at the same place.
const std::string EXHAUST_NAMES[] = {"ufs2", "ufs2_be", "ufs1", "ufs2_frag1"};

TEST_P(Exhaust, TakeEverythingAndGiveItBack) {
    std::string img = fixture::make_image(
        [](const std::string &d) { fixture::write_pattern_file(d + "/f", 3000, 4); }, GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        std::vector<std::vector<uint64_t>> groups_before;
        for (int c = 0; c < f->fs_ncg; c++)
            groups_before.push_back(Group(m.ufs(), c).store);
        // A copy, since f points at the live superblock, whose totals change with each allocation.
        const csum_total before = f->fs_cstotal;
        Owner o(m.ufs(), OWNER);
        std::vector<std::pair<ufs2_daddr_t, int>> got;
        ufs2_daddr_t bno = 0;
        // Whole blocks go first. If fragments were taken first, they would break blocks once the
        // runs were used up, and neither count could be compared with its counter.
        while (ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &bno) == 0)
            got.push_back({bno, f->fs_bsize});
        EXPECT_EQ((int64_t)got.size(), before.cs_nbfree);
        EXPECT_EQ(f->fs_cstotal.cs_nbfree, 0);
        const size_t blocks = got.size();
        // With one fragment per block, a fragment request is a whole-block request, and those have
        // just run out. The count of loose fragments is then expected to be 0.
        if (f->fs_frag > 1)
            while (ufs_block_alloc(m.ufs(), o.ip(), f->fs_fsize, &bno) == 0)
                got.push_back({bno, f->fs_fsize});
        EXPECT_EQ((int64_t)(got.size() - blocks), before.cs_nffree);
        EXPECT_EQ(f->fs_cstotal.cs_nffree, 0);
        expect_levels_agree(m.ufs(), "everything taken");
        for (auto &[b, size] : got)
            EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, b, size, OWNER), 0);
        EXPECT_EQ(o.ip()->i_blocks, 0u);
        EXPECT_EQ(f->fs_cstotal.cs_nbfree, before.cs_nbfree);
        EXPECT_EQ(f->fs_cstotal.cs_nffree, before.cs_nffree);
        for (int c = 0; c < f->fs_ncg; c++) {
            Group g(m.ufs(), c);
            cg *b = reinterpret_cast<cg *>(groups_before[(size_t)c].data());
            // Starts after the fixed header, because the times and rotors in it change with use.
            // The maps and the tables behind it must come back byte for byte.
            EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(g.cgp) + sizeof(cg), reinterpret_cast<char *>(b) + sizeof(cg),
                                  (size_t)f->fs_cgsize - sizeof(cg)),
                      0)
                << "maps and tables of group " << c;
        }
    }
    expect_fsck_clean(img);
}

// The tests are named by index from EXHAUST_NAMES. The last format has equal block and fragment
// sizes, which gives one fragment per block.
INSTANTIATE_TEST_SUITE_P(Formats, Exhaust,
                         testing::Values("-s 4m -o version=2,bsize=4096,fsize=512",
                                         "-s 4m -B be -o version=2,bsize=4096,fsize=512",
                                         "-s 4m -o version=1,bsize=4096,fsize=512",
                                         "-s 4m -o version=2,bsize=8192,fsize=8192"),
                         [](const testing::TestParamInfo<const char *> &i) { return EXHAUST_NAMES[i.index]; });

// The fs_minfree reserve is the superuser's: another caller gets ENOSPC
// once only the reserve is left, and root goes on allocating from it.
TEST(BlockAlloc, ReserveIsTheSuperusers) {
    std::string img = fixture::make_image([](const std::string &) {}, "-s 4m -o version=2,bsize=8192,fsize=1024,minfree=10");
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        ASSERT_EQ(f->fs_minfree, 10);
        const int64_t reserve = ufs_reserved_frags(f);
        ASSERT_GT(reserve, f->fs_frag);
        Owner o(m.ufs(), OWNER);
        std::vector<std::pair<ufs2_daddr_t, int>> got;
        ufs2_daddr_t bno = 0;
        m.as(1000, 100);
        int rc;
        while ((rc = ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &bno)) == 0)
            got.push_back({bno, f->fs_bsize});
        EXPECT_EQ(rc, -ENOSPC);
        EXPECT_EQ(bno, -1);
        EXPECT_LT(ufs_free_frags(f) - reserve, f->fs_frag);
        EXPECT_GE(ufs_free_frags(f) - reserve, 0);
        m.as(0, 0);
        ASSERT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &bno), 0) << "root allocates from the reserve";
        got.push_back({bno, f->fs_bsize});
        struct statvfs sv;
        ASSERT_EQ(op_statfs("/", &sv), 0);
        EXPECT_EQ(sv.f_bavail, 0u);
        EXPECT_GT(sv.f_bfree, 0u);
        for (auto &[b, size] : got)
            EXPECT_EQ(ufs_block_free(m.ufs(), &o.v, b, size, OWNER), 0);
    }
    expect_fsck_clean(img);
}

// A group block whose header cannot be trusted is never used: nothing is
// allocated from it, released into it or written at all.
TEST(BlockAlloc, UnusableGroupBlocks) {
    struct Row {
        const char *what;
        int off;        // header field to overwrite
        int32_t value;  // 0x7fffffff: the block's size
    } rows[] = {
        {"bad magic", 4, 0x12345},
        {"another group's number", 12, 1},
        {"free map past the block", 96, 0x7fffffff},
        {"inode map past the block", 92, 0x7fffffff},
        {"cluster table misaligned", 104, -1},
        {"cluster map past the block", 108, 0x7fffffff},
        {"more inodes than the group has", 116, 1 << 20},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string img = image_with_run3();
        int64_t cgoff = 0;
        int cgsize = 0;
        {
            fixture::Mount m(img, true);
            cgoff = fsbtodb(m.sb(), cgtod(m.sb(), 0)) * m.ufs()->d_bsize;
            cgsize = m.sb()->fs_cgsize;
        }
        int32_t v = r.value == 0x7fffffff ? cgsize : r.value;
        if (r.off == 104) {  // one byte past the table's real place
            std::vector<uint8_t> b = file_bytes(img, cgoff + 104, 4);
            std::memcpy(&v, b.data(), 4);
            v += 1;
        }
        patch_file(img, cgoff + r.off, &v, 4);
        const std::vector<uint8_t> before = file_bytes(img, 0, 4 << 20);
        {
            fixture::Mount m(img, false);
            const fs *f = m.sb();
            Group g(m.ufs(), 0);
            EXPECT_EQ(g.rc, -EIO);
            Owner o(m.ufs(), OWNER);
            ufs2_daddr_t bno = 0;
            // The only group cannot be used: damage, not a full disk.
            EXPECT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_bsize, &bno), -EIO);
            EXPECT_EQ(ufs_block_alloc(m.ufs(), o.ip(), f->fs_fsize, &bno), -EIO);
            o.ip()->i_blocks = 100;
            EXPECT_NE(ufs_block_free(m.ufs(), &o.v, f->fs_dblkno + 8 * f->fs_frag, f->fs_bsize, OWNER), 0);
            EXPECT_EQ(o.ip()->i_blocks, 100u);
            EXPECT_EQ(ufs_inode_alloc(o.ip(), 0, 0, S_IFREG), 0);
            EXPECT_EQ(ufs_free_inode(m.ufs(), nullptr, 3, S_IFREG), -EIO);  // nothing done, and said so
            EXPECT_EQ(m.sb()->fs_fmod, 0);
        }
        EXPECT_EQ(file_bytes(img, 0, 4 << 20), before);
    }
    // Group numbers outside the filesystem.
    std::string img = image_with_run3();
    fixture::Mount m(img, true);
    std::vector<uint64_t> buf((size_t)m.sb()->fs_bsize / 8);
    EXPECT_EQ(ufs_cg_load(m.ufs(), m.sb()->fs_ncg, reinterpret_cast<char *>(buf.data())), -EIO);
    EXPECT_EQ(ufs_cg_load(m.ufs(), -1, reinterpret_cast<char *>(buf.data())), -EIO);
}

// Many allocations of every size, then their release in another order, on
// each layout and format: no run is handed out twice, the levels agree
// throughout, and in the end every group block is what it was, byte for
// byte on disk apart from its times and rotors.
using fixture::Format;
const Format FORMATS[] = {
    {"ufs2_frag8", "-s 8m -o version=2,bsize=8192,fsize=1024"},
    {"ufs2_frag4", "-s 8m -o version=2,bsize=8192,fsize=2048"},
    {"ufs2_frag2", "-s 8m -o version=2,bsize=4096,fsize=2048"},
    {"ufs2_frag1", "-s 8m -o version=2,bsize=4096,fsize=4096"},
    {"ufs2_groups", "-s 16m -o version=2,bsize=4096,fsize=512"},
    {"ufs1", "-s 8m -o version=1,bsize=8192,fsize=1024"},
    {"ufs1_groups", "-s 16m -o version=1,bsize=4096,fsize=512"},
    {"ufs2_be", "-s 8m -B be -o version=2,bsize=8192,fsize=1024"},
    {"ufs2_be_groups", "-s 16m -B be -o version=2,bsize=4096,fsize=512"},
};

class RoundTrip : public testing::TestWithParam<Format> {};

// Shared by the makefs and BSD image tests. It records the groups, allocates, checks, releases in
// another order, and compares both the loaded groups and the raw bytes. A failed ASSERT leaves
// only this function, which must return void for that.
void round_trip(const std::string &img) {
    // The group block as the image file holds it, with its place in the file, so that it can be
    // read again once the filesystem is unmounted.
    struct Raw {
        int64_t off;
        std::vector<uint8_t> bytes;
    };
    std::vector<Raw> raw_before;
    int cgsize = 0;
    {
        fixture::Mount m(img, false);
        const fs *f = m.sb();
        cgsize = f->fs_cgsize;
        for (int c = 0; c < f->fs_ncg; c++) {
            int64_t off = fsbtodb(f, cgtod(f, c)) * m.ufs()->d_bsize;
            raw_before.push_back({off, file_bytes(img, off, (size_t)cgsize)});
        }
        std::vector<std::vector<uint64_t>> groups_before;
        for (int c = 0; c < f->fs_ncg; c++)
            groups_before.push_back(Group(m.ufs(), c).store);
        const csum_total tot_before = f->fs_cstotal;

        std::vector<int> sizes;
        for (int n = 1; n <= f->fs_frag; n++)
            sizes.push_back(n * f->fs_fsize);
        // Owners in different groups, so that several groups take part.
        std::vector<std::unique_ptr<Owner>> owners;
        // Inode c * fs_ipg + 3 belongs to group c, which makes that the group its space should
        // come from. The owners are held by pointer, so the addresses kept in the list of
        // allocations stay valid.
        for (int c = 0; c < f->fs_ncg; c++)
            owners.push_back(std::make_unique<Owner>(m.ufs(), (ino_t)c * f->fs_ipg + 3));
        struct Got {
            ufs2_daddr_t bno;
            int size;
            Owner *o;
        };
        std::vector<Got> got;
        std::set<ufs2_daddr_t> taken;
        // At most half of the free space, so that no group runs dry.
        int64_t budget = (f->fs_cstotal.cs_nbfree * f->fs_frag + f->fs_cstotal.cs_nffree) / 2;
        // Ends early when the budget is spent, so a small image makes fewer allocations and still
        // passes.
        for (int i = 0; i < 60; i++) {
            Owner *o = owners[(size_t)i % owners.size()].get();
            // The factor 7 mixes the sizes: with eight of them the first requests are for 1, 8, 7
            // and 6 fragments. It shares no factor with 8, 4 or 2, so no size is left out.
            int size = sizes[(size_t)(i * 7) % sizes.size()];
            budget -= size / f->fs_fsize;
            if (budget < 0)
                break;
            ufs2_daddr_t bno = 0;
            ASSERT_EQ(ufs_block_alloc(m.ufs(), o->ip(), size, &bno), 0) << "allocation " << i;
            ASSERT_GT(bno, 0);
            ASSERT_LE(bno + size / f->fs_fsize, f->fs_size);
            // Holds because half of the space stays free. If the owner's group ran dry, the
            // allocator could rightly go to another one.
            EXPECT_EQ(bno / f->fs_fpg, (int64_t)(o->ip()->i_number / f->fs_ipg)) << "space comes from the owner's group";
            // A whole block must start on a block boundary. A shorter run may start anywhere but
            // must end within its block: three fragments may start at 5 (5 + 3 = 8) but not at 6.
            if (size == f->fs_bsize)
                EXPECT_EQ(bno % f->fs_frag, 0);
            else
                EXPECT_LE(bno % f->fs_frag + size / f->fs_fsize, f->fs_frag);
            // Every fragment is entered by itself, so an overlap is caught even when two runs
            // start at different addresses.
            for (int k = 0; k < size / f->fs_fsize; k++)
                EXPECT_TRUE(taken.insert(bno + k).second) << "fragment " << bno + k << " handed out twice";
            got.push_back({bno, size, o});
        }
        expect_levels_agree(m.ufs(), "after allocating");
        uint64_t charged = 0;
        for (auto &o : owners)
            charged += o->ip()->i_blocks;
        // All owners together must be charged for exactly the fragments taken, in units of 512
        // bytes.
        EXPECT_EQ(charged, (uint64_t)taken.size() * f->fs_fsize / 512);

        // Release in a different order: every third, then the rest backwards.
        std::vector<Got> order;
        // With seven allocations the order is 0, 3, 6, 5, 4, 2, 1. Freeing in a different order
        // makes blocks come back together from pieces in the middle and at either end.
        for (size_t i = 0; i < got.size(); i += 3)
            order.push_back(got[i]);
        for (size_t i = got.size(); i-- > 0;)
            if (i % 3 != 0)
                order.push_back(got[i]);
        // The space is taken off the owner that was charged for it. OWNER is just the inode number
        // used in messages and need not match.
        for (const Got &g : order)
            EXPECT_EQ(ufs_block_free(m.ufs(), &g.o->v, g.bno, g.size, OWNER), 0);
        expect_levels_agree(m.ufs(), "after releasing");
        for (auto &o : owners)
            EXPECT_EQ(o->ip()->i_blocks, 0u);
        EXPECT_EQ(f->fs_cstotal.cs_nbfree, tot_before.cs_nbfree);
        EXPECT_EQ(f->fs_cstotal.cs_nffree, tot_before.cs_nffree);
        for (int c = 0; c < f->fs_ncg; c++) {
            Group g(m.ufs(), c);
            cg *a = g.cgp;
            cg *b = reinterpret_cast<cg *>(groups_before[(size_t)c].data());
            // The counters and run counts lie in the header, which the comparison of maps below
            // skips, so they are compared separately.
            EXPECT_EQ(std::memcmp(&a->cg_cs, &b->cg_cs, sizeof a->cg_cs), 0) << "group " << c;
            EXPECT_EQ(std::memcmp(a->cg_frsum, b->cg_frsum, sizeof a->cg_frsum), 0) << "group " << c;
            EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(a) + sizeof(cg), reinterpret_cast<char *>(b) + sizeof(cg),
                                  (size_t)cgsize - sizeof(cg)),
                      0)
                << "maps and tables of group " << c;
        }
    }
    // On disk, apart from the times, the rotors and the check-hash.
    for (const Raw &r : raw_before) {
        // Read after the mount has ended, so this is what really reached the image. The group size
        // was saved outside that scope for this use.
        std::vector<uint8_t> now = file_bytes(img, r.off, (size_t)cgsize);
        std::vector<uint8_t> was = r.bytes;
        // The fields that may differ are cleared in both copies. They are cleared by byte offset
        // in the raw block, so the same code serves either byte order.
        for (auto *v : {&now, &was}) {
            std::fill(v->begin() + 8, v->begin() + 12, 0);    // cg_old_time
            std::fill(v->begin() + 40, v->begin() + 52, 0);   // rotors
            std::fill(v->begin() + 132, v->begin() + 144, 0); // check-hash, cg_time
        }
        EXPECT_EQ(now, was) << "group block at byte " << r.off;
    }
    expect_fsck_clean(img);
}

TEST_P(RoundTrip, AllocateAndReleaseEverySize) {
    std::string img = fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/small", 700, 2);
            fixture::write_pattern_file(d + "/big", 40000, 3);
        },
        GetParam().makefs_args);
    ASSERT_FALSE(img.empty());
    round_trip(img);
}

// The test name comes from the format itself, so the list can be reordered or extended without
// keeping a second list in step.
INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, testing::ValuesIn(FORMATS),
                         [](const testing::TestParamInfo<Format> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The same round trip on images the BSDs made themselves (check-hashed
// groups, old UFS1 superblocks, a big-endian newfs).
class BsdImage : public testing::TestWithParam<const char *> {};

TEST_P(BsdImage, AllocateAndReleaseEverySize) {
    // An empty path means the image is not there, and the test is then skipped, not failed.
    std::string img = fixture::shared_image(GetParam());
    if (img.empty())
        GTEST_SKIP() << GetParam() << " is not available";
    // Checked before anything is changed, so that a fault found by the checker after the round
    // trip can be put down to the round trip.
    expect_fsck_clean(img);
    round_trip(img);
}

INSTANTIATE_TEST_SUITE_P(Shared, BsdImage,
                         testing::ValuesIn(fixture::REAL_IMAGES), fixture::real_image_test_name);

}  // namespace
