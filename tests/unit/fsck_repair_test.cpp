// tarvik-fsck's repairs: every kind of seeded damage of the checker's own
// tests, on UFS1, UFS2 and big-endian UFS2 of two block sizes, repaired by
// -y (status 1, then 0, and the checker finds nothing) with every file the
// damage did not touch as the tree it was made from holds it; -p on the
// leak class and its refusal of anything else; check-hashes stamped again;
// and -n writing nothing at all.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "damage.h"
#include "fixture.h"
#include "libufs.h"

namespace {

using fixture::Image;
using fixture::Format;

constexpr Format FORMATS[] = {
    {"ufs1_8k", "-s 4m -f 200 -o version=1,bsize=8192,fsize=1024"},
    {"ufs2_8k", "-s 4m -f 200 -o version=2,bsize=8192,fsize=1024"},
    {"ufs2be_8k", "-s 4m -f 200 -B be -o version=2,bsize=8192,fsize=1024"},
    {"ufs1_4k", "-s 4m -f 200 -o version=1,bsize=4096,fsize=512"},
    {"ufs2_4k", "-s 4m -f 200 -o version=2,bsize=4096,fsize=512"},
    {"ufs2be_4k", "-s 4m -f 200 -B be -o version=2,bsize=4096,fsize=512"},
};

// The base tree: the checker's damage tests' files together.
void base_tree(const std::string &d) {
    fixture::write_pattern_file(d + "/a", 8192, 1);
    fixture::write_pattern_file(d + "/b", 8192, 2);
    fixture::write_pattern_file(d + "/small", 1025, 3);
    fixture::write_pattern_file(d + "/empty", 0, 4);
    mkdir((d + "/d").c_str(), 0755);
    mkdir((d + "/d1").c_str(), 0750);
    mkdir((d + "/d1/d2").c_str(), 0700);
    fixture::write_pattern_file(d + "/d1/x", 20000, 5);
    ASSERT_EQ(link((d + "/d1/x").c_str(), (d + "/d1/d2/x2").c_str()), 0);
    ASSERT_EQ(symlink("a", (d + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0640), 0);
}

// Every row of the damage catalogue, in its order; `reconnected`, a file
// that must come back, whole, under /lost+found.
struct Row {
    const char *damage;
    const char *reconnected = nullptr;
};

const std::vector<Row> &rows() {
    static const std::vector<Row> table = {
        {"fragment marked in use that nothing holds"},
        {"free block marked in use"},
        {"free inode marked in use in the inode map"},
        {"link count one above the entries"},
        {"file that no entry names", "/b"},
        {"empty inode of link count 0 that no entry names"},
        {"group's free-fragment count"},
        {"group's free-block count"},
        {"group's directory count"},
        {"summary-area entry"},
        {"superblock free-block total"},
        {"superblock free-fragment total"},
        {"superblock reserved word fs_sparecon32[10]"},
        {"superblock reserved word fs_sparecon64[9]"},
        {"superblock reserved word fs_spare5[1]"},
        {"superblock reserved word cs_spare[0] of the totals"},
        {"free-run count"},
        {"cluster-count entry"},
        {"free block marked in use in the cluster map only"},
        {"last direct block with one fragment too many"},
        {"fragment held by a file but marked free"},
        {"link count of /d1/x one below its entries"},
        {"entry naming a free inode", "/b"},
        {"file holding data of link count 0 that no entry names"},
        {"inode in use marked free in the inode map"},
        {"block claimed by two files"},
        {"block claimed by a file with other damage"},
        {"directory record crossing its chunk"},
        {"\"..\" naming the wrong directory"},
        {"d_type disagreeing with the inode"},
        {"di_blocks off by one fragment"},
        {"block pointer outside the filesystem"},
        {"indirect pointer outside the filesystem"},
        {"unknown file type"},
        {"entry naming an inode beyond the last", "/b"},
        {"directory with files that no entry names", "/d1/x"},
        {"\".\" record freed"},
        {"\"..\" naming a free inode"},
        {"first record of a directory of length 0"},
        {"directory of size 0"},
        {"directory size not a multiple of the chunk"},
        {"free inode not cleared"},
        {"FIFO with a block pointer"},
        {"short symbolic link holding sectors"},
        {"root inode freed", "/d1/x"},
        {"size beyond what the block map addresses"},
        {"size one beyond fs_maxfilesize"},
        {"short symbolic link with bytes past its target"},
        {"reserved word of a group header"},
        {"group header's magic destroyed"},
        {"group header's free-fragment map moved"},
        {"group header's number and inode map place"},
        {"symbolic link with an empty target"},
        {"symbolic link with an empty target, at the last generation"},
    };
    return table;
}

class FsckRepair : public ::testing::TestWithParam<Format> {
  protected:
    static std::string base(const Format &fmt) {
        return fixture::make_image(base_tree, fmt.makefs_args);
    }
    // A copy of `img` with the catalogue's row `damage` made in it; the
    // paths it touched in *touched.
    static std::string damaged_copy(const std::string &img, const char *damage, std::vector<std::string> *touched) {
        std::string copy = fixture::copy_file(img);
        Image ed(copy);
        fixture::damage(damage).apply(ed, *touched);
        return copy;
    }
};

bool under(const std::string &path, const std::vector<std::string> &touched) {
    for (const std::string &t : touched)
        if (path == t || path.rfind(t + "/", 0) == 0)
            return true;
    return false;
}

// After -y: status 1, then 0 on a second run; the checker finds the image
// clean; every file the damage left alone is as the tree holds it; a file
// that lost its name is whole under /lost+found.
TEST_P(FsckRepair, EveryDamageIsRepaired) {
    std::string img = base(GetParam());
    ASSERT_FALSE(img.empty());
    fixture::expect_fsck_clean(img);
    const fixture::Tree host = fixture::host_tree(fixture::tree_of(img));
    for (const Row &dm : rows()) {
        SCOPED_TRACE(dm.damage);
        std::vector<std::string> touched;
        const std::string copy = damaged_copy(img, dm.damage, &touched);
        if (HasFatalFailure())
            return;
        std::string out;
        ASSERT_EQ(fixture::fsck(copy, &out), 4) << "the damage is not seen:\n" << out;
        EXPECT_EQ(fixture::fsck(copy, &out, "-y"), 1) << out;
        if (getenv("TARVIK_SHOW_REPAIRS"))
            printf("--- %s\n%s", dm.damage, out.c_str());
        std::string again;
        EXPECT_EQ(fixture::fsck(copy, &again, "-y"), 0) << again << "\nafter the first run:\n" << out;
        std::string check;
        EXPECT_EQ(fixture::fsck(copy, &check), 0) << check << "\nafter the first run:\n" << out;
        const fixture::Tree got = fixture::image_tree(copy);
        for (const auto &[path, node] : host) {
            if (under(path, touched))
                continue;
            auto it = got.find(path);
            if (it == got.end()) {
                ADD_FAILURE() << path << " is gone\n" << out;
                continue;
            }
            EXPECT_EQ(it->second, node) << path << "\n" << out;
        }
        if (dm.reconnected != nullptr) {
            const fixture::Node &want = host.at(dm.reconnected);
            bool found = false;
            for (const auto &[path, node] : got)
                found = found || (path.rfind("/lost+found/#", 0) == 0 && node.data == want.data &&
                                  node.mode == want.mode && node.size == want.size);
            EXPECT_TRUE(found) << dm.reconnected << " is not under /lost+found\n" << out;
        }
    }
}

// -p repairs the leak class without asking and stops, writing nothing, at
// anything else; a filesystem marked clean is skipped unless -f asks.
TEST_P(FsckRepair, PreenRepairsLeaksOnly) {
    std::string img = base(GetParam());
    ASSERT_FALSE(img.empty());
    struct Case {
        const char *damage;
        bool leak;
    };
    const Case cases[] = {
        {"link count one above the entries", true},
        {"empty inode of link count 0 that no entry names", true},
        {"free block marked in use", true},
        {"link count of /d1/x one below its entries", false},
        {"block claimed by two files", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.damage);
        std::string copy = fixture::copy_file(img);
        Image ed(copy);
        fixture::apply_damage(ed, {c.damage});
        std::string out;
        // Marked clean: -p trusts it and reads nothing more.
        EXPECT_EQ(fixture::fsck(copy, &out, "-p"), 0) << out;
        EXPECT_NE(out.find("marked clean, not checked"), std::string::npos) << out;
        const auto before = fixture::read_bytes(copy, 0, 4 << 20);
        int rc = fixture::fsck(copy, &out, "-p -f");
        if (c.leak) {
            EXPECT_EQ(rc, 1) << out;
            EXPECT_EQ(fixture::fsck(copy, &out, "-p -f"), 0) << out;
            fixture::expect_fsck_clean(copy);
            continue;
        }
        EXPECT_EQ(rc, 4) << out;
        EXPECT_NE(out.find("UNEXPECTED INCONSISTENCY; run tarvik-fsck -y"), std::string::npos) << out;
        EXPECT_TRUE(fixture::read_bytes(copy, 0, 4 << 20) == before) << "-p wrote to a disk it did not repair";
        EXPECT_EQ(fixture::fsck(copy, &out, "-y"), 1) << out;
        fixture::expect_fsck_clean(copy);
    }
}

// -n (and the default) writes nothing, whatever it finds.
TEST_P(FsckRepair, CheckOnlyWritesNothing) {
    std::string img = base(GetParam());
    ASSERT_FALSE(img.empty());
    for (const Row &dm : rows()) {
        SCOPED_TRACE(dm.damage);
        std::vector<std::string> touched;
        const std::string copy = damaged_copy(img, dm.damage, &touched);
        if (HasFatalFailure())
            return;
        std::string sum0, sum1, out;
        ASSERT_EQ(fixture::run("md5sum < '" + copy + "'", &sum0), 0);
        EXPECT_EQ(fixture::fsck(copy, &out, "-n"), 4) << out;
        EXPECT_EQ(fixture::fsck(copy, &out, "-n -f"), 4) << out;
        ASSERT_EQ(fixture::run("md5sum < '" + copy + "'", &sum1), 0);
        EXPECT_EQ(sum0, sum1);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FsckRepair, ::testing::ValuesIn(FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

// On a filesystem that keeps check-hashes of groups, inodes and the
// superblock, every structure a repair writes carries a right one again.
TEST(FsckRepairHashes, RepairsStampHashes) {
    std::string img = fixture::shared_image("freebsd-ufs2-ckhash.img.gz");
    if (img.empty())
        GTEST_SKIP() << "no check-hash image here";
    {
        Image d(img);
        int64_t which = d.sb_field(offsetof(fs, fs_sparecon32) + 4 * FS_METACKHASH_IDX);
        d.put<int32_t>(which, d.get<int32_t>(which) | CK_SUPERBLOCK | CK_INODE);
    }
    {
        Image d(img);
        for (ino_t ino = 0; ino < (ino_t)d.sb().fs_ncg * (ino_t)d.sb().fs_ipg; ino++)
            d.restamp_inode(ino);
    }
    Image(img).restamp_sb();
    fixture::expect_fsck_clean(img);
    struct Case {
        const char *name;
        std::function<void(Image &)> apply;
    };
    const Case cases[] = {
        {"group count and the group's hash",
         [](Image &d) { d.add<int32_t>(d.cg_field(1, offsetof(cg, cg_cs) + offsetof(csum, cs_nffree)), 1); }},
        {"link count and the inode's hash", [](Image &d) { d.add<int16_t>(d.nlink_off(4), 1); }},
        {"superblock total and its hash",
         [](Image &d) {
             d.add<int64_t>(d.sb_field(offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nifree)), 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = fixture::copy_file(img);
        Image ed(copy);
        c.apply(ed);
        std::string out;
        ASSERT_EQ(fixture::fsck(copy, &out), 4) << out;
        EXPECT_NE(out.find("check-hash is"), std::string::npos) << out;
        EXPECT_EQ(fixture::fsck(copy, &out, "-y"), 1) << out;
        fixture::expect_fsck_clean(copy);
    }
}

// The usage and the operational errors.
TEST(FsckRepairInterface, Statuses) {
    std::string img = fixture::make_image(base_tree, FORMATS[1].makefs_args);
    ASSERT_FALSE(img.empty());
    std::string out;
    EXPECT_EQ(fixture::fsck(img, &out, "-n -y"), 16) << out;
    EXPECT_EQ(fixture::fsck(img, &out, "-x"), 16) << out;
    EXPECT_EQ(fixture::run(std::string(TARVIK_FSCK_BIN) + " -y", &out), 16) << out;
    EXPECT_EQ(fixture::fsck("/nonexistent/image", &out, "-y"), 8) << out;
    EXPECT_EQ(fixture::fsck(img, &out, "-y"), 0) << out;
    EXPECT_EQ(fixture::fsck(img, &out, "-n -C 9"), 16) << "descriptor 9 is not open:\n" << out;
    EXPECT_EQ(fixture::fsck(img, &out, "-n -C x"), 16) << out;
}

// -C: a descriptor above 0 gets "pass done total device" lines, each pass
// counting up to its total; -C 0 writes nothing when standard output is no
// terminal.
TEST(FsckRepairInterface, CompletionMeter) {
    std::string img = fixture::make_image(base_tree, FORMATS[1].makefs_args);
    ASSERT_FALSE(img.empty());
    std::string out;
    ASSERT_EQ(fixture::run(std::string(TARVIK_FSCK_BIN) + " -n -C 3 " + img + " 3>&1 >/dev/null", &out), 0) << out;
    int last_pass = 0;
    uint64_t last_done = 0, last_total = 0;
    std::vector<int> ended;
    for (const std::string &l : fixture::lines_of(out)) {
        int pass = 0;
        unsigned long long done = 0, total = 0;
        char dev[512];
        ASSERT_EQ(sscanf(l.c_str(), "%d %llu %llu %511s", &pass, &done, &total, dev), 4) << l;
        EXPECT_EQ(std::string(dev), img) << l;
        EXPECT_LE(done, total) << l;
        EXPECT_GE(pass, last_pass) << l;
        if (pass != last_pass && last_pass != 0) {
            EXPECT_EQ(last_done, last_total) << "pass " << last_pass << " ended early";
            ended.push_back(last_pass);
        }
        if (pass == last_pass) {
            EXPECT_GT(done, last_done) << l;
        }
        last_pass = pass;
        last_done = done;
        last_total = total;
    }
    EXPECT_EQ(last_done, last_total);
    ended.push_back(last_pass);
    EXPECT_EQ(ended, (std::vector<int>{1, 2, 5})) << out;
    EXPECT_EQ(fixture::fsck(img, &out, "-n -C 0"), 0) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
}

}  // namespace

namespace {

// Random damage to the metadata of small images of each layout: -y never
// crashes or hangs, and when it says it repaired (status 1) or found
// nothing (0), the checker then finds nothing either; status 4 leaves
// problems it names.
TEST(FsckRepairRandom, RandomDamageIsRepairedOrLeftNamed) {
    std::vector<std::string> bases;
    for (const Format &f : FORMATS) {
        bases.push_back(fixture::make_image(base_tree, f.makefs_args));
        ASSERT_FALSE(bases.back().empty());
    }
    std::mt19937 rng(20270101);
    int iterations = getenv("TARVIK_SANITIZED") ? 60 : 180;
    if (const char *n = getenv("TARVIK_FSCK_RANDOM_CASES"))
        iterations = atoi(n);
    for (int iter = 0; iter < iterations; iter++) {
        std::string img = fixture::copy_file(bases[(size_t)iter % bases.size()]);
        {
            std::fstream io(img, std::ios::in | std::ios::out | std::ios::binary);
            int changes = 1 << (iter % 6);
            for (int k = 0; k < changes; k++) {
                // Superblock, group block, inode table and the first directories.
                io.seekp((std::streamoff)(8192 + rng() % (200 * 1024)));
                char byte = (char)(rng() & 0xff);
                io.write(&byte, 1);
            }
        }
        std::string out, check;
        int rc = fixture::fsck(img, &out, "-y");
        SCOPED_TRACE("iteration " + std::to_string(iter) + " status " + std::to_string(rc) + "\n" + out);
        ASSERT_TRUE(rc == 0 || rc == 1 || rc == 4 || rc == 8);
        int after = fixture::fsck(img, &check);
        if (rc == 0 || rc == 1) {
            EXPECT_EQ(after, 0) << check;
        } else if (rc == 4) {
            EXPECT_EQ(after, 4) << check;
        }
    }
}

}  // namespace

namespace {

// Two inodes that look intact claim one block: both keep the bytes they
// address, /a its own and /b a copy of them, each in a block of its own.
TEST(FsckRepairShared, BothClaimantsKeepTheirBytes) {
    for (const Format &fmt : FORMATS) {
        SCOPED_TRACE(fmt.name);
        std::string img = fixture::make_image(base_tree, fmt.makefs_args);
        ASSERT_FALSE(img.empty());
        const fixture::Tree host = fixture::host_tree(fixture::tree_of(img));
        const int64_t bs = Image(img).sb().fs_bsize;
        {
            Image d(img);
            fixture::apply_damage(d, {"block claimed by two files"});
        }
        std::string out;
        EXPECT_EQ(fixture::fsck(img, &out, "-y"), 1) << out;
        EXPECT_NE(out.find("now points at a copy"), std::string::npos) << out;
        fixture::expect_fsck_clean(img);
        const fixture::Tree got = fixture::image_tree(img);
        EXPECT_EQ(got.at("/a"), host.at("/a"));
        std::string want = host.at("/a").data.substr(0, (size_t)bs) + host.at("/b").data.substr((size_t)bs);
        EXPECT_EQ(got.at("/b").data, want);
        Image d(img);
        EXPECT_NE(d.db(d.lookup("a"), 0), d.db(d.lookup("b"), 0));
    }
}

// The last group of a filesystem is shorter than the others: its maps hold
// bits past its end, which stay clear (free-fragment and cluster maps
// alike); a header whose magic is gone is made again there too.
TEST(FsckRepairLastGroup, MapBitsPastTheEndAndLostMagic) {
    const Format formats[] = {
        {"ufs1", "-s 19m -f 200 -o version=1,bsize=4096,fsize=512"},
        {"ufs2", "-s 19m -f 200 -o version=2,bsize=4096,fsize=512"},
        {"ufs2be", "-s 19m -f 200 -B be -o version=2,bsize=4096,fsize=512"},
    };
    struct Case {
        const char *name;
        std::function<void(Image &, int64_t c)> apply;
        const char *seen;
    };
    const Case cases[] = {
        {"free-fragment map",
         [](Image &d, int64_t c) {
             int64_t ndblk = d.get<int32_t>(d.cg_field(c, offsetof(cg, cg_ndblk)));
             for (int64_t i = ndblk; i < ndblk + 14; i++)
                 d.set_bit(d.cg_area(c, offsetof(cg, cg_freeoff)), i, true);
         },
         "past the group's end as free"},
        {"cluster map",
         [](Image &d, int64_t c) {
             int64_t n = d.get<int32_t>(d.cg_field(c, offsetof(cg, cg_nclusterblks)));
             d.set_bit(d.cg_area(c, offsetof(cg, cg_clusteroff)), n + 3, true);
         },
         "cluster map marks 1 blocks past the group's end as free"},
        {"magic", [](Image &d, int64_t c) { d.put<int32_t>(d.cg_field(c, offsetof(cg, cg_magic)), 0x7777); },
         "cg_magic is 0x7777"},
    };
    for (const Format &fmt : formats) {
        std::string img = fixture::make_image(base_tree, fmt.makefs_args);
        ASSERT_FALSE(img.empty());
        const fixture::Tree host = fixture::host_tree(fixture::tree_of(img));
        const int64_t last = Image(img).sb().fs_ncg - 1;
        ASSERT_GE(last, 1) << fmt.name << ": one group only";
        ASSERT_LT(Image(img).get<int32_t>(Image(img).cg_field(last, offsetof(cg, cg_ndblk))) + 14, Image(img).sb().fs_fpg);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(fmt.name) + ": " + c.name);
            std::string copy = fixture::copy_file(img);
            Image ed(copy);
            c.apply(ed, last);
            std::string out;
            EXPECT_EQ(fixture::fsck(copy, &out, "-f"), 4) << out;
            EXPECT_NE(out.find(c.seen), std::string::npos) << out;
            EXPECT_EQ(fixture::fsck(copy, &out, "-y"), 1) << out;
            fixture::expect_fsck_clean(copy);
            // Every map byte of the group as makefs wrote it.
            Image d(copy);
            int64_t at = d.frag_off(cgtod(&d.sb(), last));
            auto was = fixture::read_bytes(img, (uint64_t)at + 168, (size_t)d.sb().fs_cgsize - 168);
            auto now = fixture::read_bytes(copy, (uint64_t)at + 168, (size_t)d.sb().fs_cgsize - 168);
            EXPECT_TRUE(was == now) << "the maps of the last group differ from a freshly made one";
            EXPECT_EQ(fixture::image_tree(copy), host);
        }
    }
}

}  // namespace

namespace {

// A UFS2 group's count of initialised inodes damaged below the inodes in
// use (or past any sense): the inodes the inode map marks in use are read
// all the same, and the count is written to cover them.
TEST(FsckRepairInitedInodes, CountBelowTheInodesInUse) {
    for (const Format &fmt : FORMATS) {
        if (std::string(fmt.makefs_args).find("version=2") == std::string::npos)
            continue;
        for (int32_t bad : {0, INT32_MIN, 1}) {
            SCOPED_TRACE(std::string(fmt.name) + " cg_initediblk " + std::to_string(bad));
            std::string img = fixture::make_image(base_tree, fmt.makefs_args);
            ASSERT_FALSE(img.empty());
            const fixture::Tree host = fixture::host_tree(fixture::tree_of(img));
            const int32_t was = Image(img).get<int32_t>(Image(img).cg_field(0, offsetof(cg, cg_initediblk)));
            Image(img).put<int32_t>(Image(img).cg_field(0, offsetof(cg, cg_initediblk)), bad);
            std::string out;
            EXPECT_EQ(fixture::fsck(img, &out), 4) << out;
            EXPECT_EQ(fixture::fsck(img, &out, "-y"), 1) << out;
            fixture::expect_fsck_clean(img);
            EXPECT_EQ(fixture::image_tree(img), host) << out;
            EXPECT_GE(Image(img).get<int32_t>(Image(img).cg_field(0, offsetof(cg, cg_initediblk))), 0);
            EXPECT_LE(Image(img).get<int32_t>(Image(img).cg_field(0, offsetof(cg, cg_initediblk))), was);
        }
    }
}

}  // namespace
