// Fragment-map primitives and tables on cylinder-group blocks built in
// memory: the tables' definitions, block tests and changes for every block
// layout, run accounting, the run search with its rotor and wrap-around, and
// cluster accounting at the group's edges.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik.h"

namespace {

// A group block in memory: header, free-fragment map, cluster-count table,
// cluster map; sizes from the given geometry.
struct MemCg {
    fs f{};
    std::vector<uint64_t> store;  // 8-byte aligned backing
    cg *cgp = nullptr;

    MemCg(int frag, int fpg, int contigsumsize = 0) {
        f.fs_frag = frag;
        f.fs_fpg = fpg;
        f.fs_contigsumsize = contigsumsize;
        std::strcpy(f.fs_fsmnt, "/mnt/test");
        int freeoff = sizeof(cg);
        int mapbytes = (fpg + 7) / 8;
        int sumoff = (freeoff + mapbytes + 3) & ~3;
        int clusteroff = sumoff + (contigsumsize + 1) * 4;
        int nblks = fpg / frag;
        int total = clusteroff + (nblks + 7) / 8 + 8;
        store.assign((total + 7) / 8, 0);
        cgp = reinterpret_cast<cg *>(store.data());
        cgp->cg_magic = CG_MAGIC;
        cgp->cg_freeoff = freeoff;
        cgp->cg_clustersumoff = sumoff;
        cgp->cg_clusteroff = clusteroff;
        cgp->cg_nclusterblks = nblks;
    }
    uint8_t *map() { return cg_blksfree(cgp); }
    uint8_t *clusters() { return cg_clustersfree(cgp); }
    int32_t *sums() { return cg_clustersum(cgp); }
    void set_clusters(const std::vector<int> &blocks) {
        for (int b : blocks)
            clusters()[b / 8] |= (uint8_t)(1u << (b % 8));
    }
    bool cluster(int b) { return (clusters()[b / 8] >> (b % 8)) & 1; }
};

// The primitives log through the request context; without a mount the
// tests install a quiet one of their own.
class QuietContext : public testing::Environment {
  public:
    void SetUp() override { set_test_context(&data_, 0, 0); }
    void TearDown() override { set_test_context(nullptr, 0, 0); }

  private:
    ufs_data data_{};
};
const testing::Environment *const quiet_context = testing::AddGlobalTestEnvironment(new QuietContext);

TEST(FragTables, FirstEntriesAndDefinitions) {
    const unsigned char first8[16] = {0x00, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04,
                                      0x01, 0x01, 0x01, 0x03, 0x02, 0x03, 0x04, 0x08};
    const unsigned char first124[16] = {0x00, 0x16, 0x16, 0x2a, 0x16, 0x16, 0x26, 0x4e,
                                        0x16, 0x16, 0x16, 0x3e, 0x2a, 0x3e, 0x4e, 0x8a};
    for (int m = 0; m < 16; m++) {
        EXPECT_EQ(fragtbl8[m], first8[m]) << "fragtbl8[" << m << "]";
        EXPECT_EQ(fragtbl124[m], first124[m]) << "fragtbl124[" << m << "]";
    }
    // A wholly free 8-fragment block is one run of 8 and nothing else.
    EXPECT_EQ(fragtbl8[0xff], 0x80);
    for (int i = 0; i <= 8; i++) {
        const unsigned char *want = (i == 1 || i == 2 || i == 4) ? fragtbl124 : i == 8 ? fragtbl8 : nullptr;
        EXPECT_EQ(fragtbl[i], want) << "fragtbl[" << i << "]";
        EXPECT_EQ(inside[i], (1 << (i + 1)) - 2);
        EXPECT_EQ(around[i], (1 << (i + 2)) - 1);
    }
}

// Set and clear every block of a small map for each layout: exactly the
// block's own bits move, and the tests agree with the bits.
TEST(FragMap, BlockBitsForEveryLayout) {
    for (int frag : {1, 2, 4, 8}) {
        fs f{};
        f.fs_frag = frag;
        const int nblocks = 16 * 8 / frag;
        for (int h = 0; h < nblocks; h++) {
            uint8_t map[16] = {};
            ffs_setblock(&f, map, h);
            for (int i = 0; i < 128; i++) {
                bool inblock = i / frag == h;
                EXPECT_EQ((map[i / 8] >> (i % 8)) & 1, inblock ? 1 : 0) << "frag " << frag << " h " << h << " bit " << i;
            }
            EXPECT_EQ(ffs_isblock(&f, map, h), 1);
            EXPECT_EQ(ffs_isfreeblock(&f, map, h), 0);
            // One fragment in use: neither wholly free nor wholly used
            // (unless the block has only that fragment).
            map[(h * frag) / 8] &= (uint8_t) ~(1u << ((h * frag) % 8));
            EXPECT_EQ(ffs_isblock(&f, map, h), 0);
            EXPECT_EQ(ffs_isfreeblock(&f, map, h), frag == 1 ? 1 : 0);
            ffs_setblock(&f, map, h);
            ffs_clrblock(&f, map, h);
            for (uint8_t b : map)
                EXPECT_EQ(b, 0);
            EXPECT_EQ(ffs_isfreeblock(&f, map, h), 1);
        }
    }
}

TEST(FragMap, InvalidLayoutChangesNothing) {
    fs f{};
    f.fs_frag = 3;
    uint8_t map[4] = {0xff, 0x00, 0xff, 0x00};
    EXPECT_EQ(ffs_isblock(&f, map, 0), 0);
    EXPECT_EQ(ffs_isfreeblock(&f, map, 1), 0);
    ffs_setblock(&f, map, 1);
    ffs_clrblock(&f, map, 0);
    EXPECT_EQ(map[0], 0xff);
    EXPECT_EQ(map[1], 0x00);
    int32_t sums[8] = {};
    ffs_fragacct(&f, 0x01, sums, 1);
    for (int32_t s : sums)
        EXPECT_EQ(s, 0);
}

TEST(FragMap, FragacctCountsMaximalRuns) {
    struct Row {
        int frag, pattern, cnt;
        std::vector<int32_t> want;  // fraglist[0..7] change
    } rows[] = {
        {8, 0b01101101, 1, {0, 1, 2, 0, 0, 0, 0, 0}},
        {8, 0b01101101, -1, {0, -1, -2, 0, 0, 0, 0, 0}},
        {8, 0xff, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {8, 0x00, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {8, 0x7f, 1, {0, 0, 0, 0, 0, 0, 0, 1}},
        {8, 0b10000001, 1, {0, 2, 0, 0, 0, 0, 0, 0}},
        {4, 0b0101, 1, {0, 2, 0, 0, 0, 0, 0, 0}},
        {4, 0b0110, 1, {0, 0, 1, 0, 0, 0, 0, 0}},
        {4, 0b1111, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {2, 0b01, 1, {0, 1, 0, 0, 0, 0, 0, 0}},
        {2, 0b11, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, 0b1, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row &r : rows) {
        fs f{};
        f.fs_frag = r.frag;
        std::vector<int32_t> sums(8, 0);
        ffs_fragacct(&f, r.pattern, sums.data(), r.cnt);
        EXPECT_EQ(sums, r.want) << "frag " << r.frag << " pattern 0x" << std::hex << r.pattern;
    }
}

TEST(FragMap, Scanc) {
    const uint8_t bytes[5] = {0x00, 0x01, 0x00, 0x03, 0x80};
    // table[b] = b: a byte matches when it has a bit of mask.
    unsigned char table[256];
    for (int i = 0; i < 256; i++)
        table[i] = (unsigned char)i;
    EXPECT_EQ(scanc(5, bytes, table, 0x01), 4);  // index 1
    EXPECT_EQ(scanc(5, bytes, table, 0x02), 2);  // index 3
    EXPECT_EQ(scanc(5, bytes, table, 0x80), 1);  // the last byte
    EXPECT_EQ(scanc(5, bytes, table, 0x40), 0);
    EXPECT_EQ(scanc(0, bytes, table, 0xff), 0);
}

TEST(FragMap, MapsearchMatchesExactLengths) {
    struct Row {
        const char *what;
        int frag;
        std::vector<uint8_t> map;
        int allocsiz;
        int32_t want;
    } rows[] = {
        {"whole 8-block only in a byte of 0xff", 8, {0xfe, 0x7f, 0xff, 0x00}, 8, 16},
        {"a run of 3 is not split for 2", 8, {0b00000111, 0x00, 0b00011000, 0x00}, 2, 19},
        {"a run of 3 serves 3", 8, {0b00000111, 0x00, 0b00011000, 0x00}, 3, 0},
        {"a run of 1 between used fragments", 8, {0b11101011, 0x00}, 1, 3},
        {"4-fragment blocks: 0x0f serves 4", 4, {0x00, 0x0f, 0x00, 0x00}, 4, 8},
        {"4-fragment blocks: 0x0f serves no 3", 4, {0x00, 0x0f, 0x00, 0x00}, 3, -1},
        {"4-fragment blocks: 0x0f serves no 1", 4, {0x00, 0x0f, 0x00, 0x00}, 1, -1},
        {"4-fragment blocks: run of 2 in the upper block", 4, {0x00, 0b01100000}, 2, 13},
        {"2-fragment blocks: whole block", 2, {0b00000100, 0b00001100}, 2, 10},
        {"2-fragment blocks: single fragment", 2, {0b00000100, 0b00001100}, 1, 2},
        {"1-fragment blocks", 1, {0x00, 0x00, 0b00100000}, 1, 21},
    };
    for (const Row &r : rows) {
        MemCg m(r.frag, (int)r.map.size() * 8);
        std::memcpy(m.map(), r.map.data(), r.map.size());
        testing::internal::CaptureStdout();
        int32_t got = ffs_mapsearch(&m.f, m.cgp, 0, r.allocsiz);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, r.want) << r.what;
        if (got >= 0)
            EXPECT_EQ(m.cgp->cg_frotor, got / 8 * 8) << r.what;
        else
            EXPECT_NE(out.find("fs = /mnt/test"), std::string::npos) << r.what << ": " << out;
    }
}

TEST(FragMap, MapsearchStartsAtRotorAndWraps) {
    MemCg m(8, 8 * 8);
    m.map()[1] = 0xff;  // blocks 1 and 5 free
    m.map()[5] = 0xff;

    // bpref 0: the search starts at cg_frotor's byte, for whole blocks too.
    m.cgp->cg_frotor = 5 * 8;
    EXPECT_EQ(ffs_mapsearch(&m.f, m.cgp, 0, 8), 40);
    EXPECT_EQ(m.cgp->cg_frotor, 40);

    // Nothing from byte 6 on: the search wraps and finds block 1.
    m.cgp->cg_frotor = 6 * 8;
    EXPECT_EQ(ffs_mapsearch(&m.f, m.cgp, 0, 8), 8);
    EXPECT_EQ(m.cgp->cg_frotor, 8);

    // A preference names the byte to start at; only its offset within the
    // group counts.
    m.cgp->cg_frotor = 0;
    EXPECT_EQ(ffs_mapsearch(&m.f, m.cgp, 3 * m.f.fs_fpg + 2 * 8, 8), 40);

    // Fragment runs wrap the same way: a rotor at the last byte finds the
    // run in byte 0.
    MemCg w(8, 4 * 8);
    w.map()[0] = 0b00000110;
    w.cgp->cg_frotor = 3 * 8;
    EXPECT_EQ(ffs_mapsearch(&w.f, w.cgp, 0, 2), 1);
    EXPECT_EQ(w.cgp->cg_frotor, 0);

    // A rotor outside the map (a damaged block) does not take the scan
    // outside it.
    w.cgp->cg_frotor = 1 << 20;
    EXPECT_EQ(ffs_mapsearch(&w.f, w.cgp, 0, 2), 1);
}

TEST(FragMap, MapsearchReportsAContradictedMap) {
    MemCg m(8, 4 * 8);
    m.map()[1] = 0b00000111;  // a run of 3, none of 5
    m.cgp->cg_frotor = 16;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ffs_mapsearch(&m.f, m.cgp, 0, 5), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("start = 0, len = 3, fs = /mnt/test\n"), std::string::npos) << out;
    EXPECT_NE(out.find("bno = "), std::string::npos) << out;
    EXPECT_EQ(m.cgp->cg_frotor, 16);
}

TEST(FragMap, ClusteracctJoinsAndSplitsRuns) {
    // Free runs of 2 (blocks 0-1) and 3 (blocks 3-5) around block 2.
    MemCg m(8, 16 * 8, 4);
    m.set_clusters({0, 1, 3, 4, 5});
    m.sums()[2] = 1;
    m.sums()[3] = 1;
    ffs_clusteracct(&m.f, m.cgp, 2, 1);
    EXPECT_TRUE(m.cluster(2));
    EXPECT_EQ(std::vector<int32_t>(m.sums(), m.sums() + 5), (std::vector<int32_t>{0, 0, 0, 0, 1}));
    ffs_clusteracct(&m.f, m.cgp, 2, -1);
    EXPECT_FALSE(m.cluster(2));
    EXPECT_EQ(std::vector<int32_t>(m.sums(), m.sums() + 5), (std::vector<int32_t>{0, 0, 1, 1, 0}));
}

TEST(FragMap, ClusteracctAtTheGroupEdges) {
    // Counts start at zero, so the change to each entry shows directly.
    struct Row {
        const char *what;
        int nblks;
        std::vector<int> free_before;
        int blkno;
        std::vector<int32_t> sums_after;
    } rows[] = {
        {"block 0 has nothing before it", 6, {1, 2}, 0, {0, 0, -1, 1, 0}},
        {"the last block has nothing after it", 6, {3, 4}, 5, {0, 0, -1, 1, 0}},
        {"a stray bit past the last block is not a block", 6, {4, 6, 7}, 5, {0, -1, 1, 0, 0}},
        {"runs of the table's size or longer share its last entry", 12, {0, 1, 2, 3, 5, 6}, 4, {0, 0, -1, 0, 0}},
    };
    for (const Row &r : rows) {
        MemCg m(8, r.nblks * 8, 4);
        m.set_clusters(r.free_before);
        ffs_clusteracct(&m.f, m.cgp, r.blkno, 1);
        EXPECT_EQ(std::vector<int32_t>(m.sums(), m.sums() + 5), r.sums_after) << r.what;
        EXPECT_TRUE(m.cluster(r.blkno)) << r.what;
    }
    // Without cluster accounting nothing is touched.
    MemCg z(8, 8 * 8, 0);
    std::vector<uint64_t> before = z.store;
    ffs_clusteracct(&z.f, z.cgp, 3, 1);
    EXPECT_EQ(z.store, before);
}

}  // namespace
