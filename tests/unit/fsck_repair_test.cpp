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

using fixture::Dev;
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

struct Damage {
    const char *name;
    // Damages the image; names the paths it touched (the files and
    // directories whose names, data or attributes it changed).
    std::function<void(const Dev &, std::vector<std::string> &touched)> apply;
    // A file that must come back, whole, under /lost+found.
    const char *reconnected = nullptr;
};

// A file or directory whose partial last block is followed by a free
// fragment of the same block: that fragment, and the inode in *which.
int64_t free_frag_after_tail(const Dev &m, ino_t *which) {
    ino_t d1 = m.lookup("d1");
    const int64_t bs = m.sb().fs_bsize, fsz = m.sb().fs_fsize;
    for (ino_t ino : {m.lookup("small"), m.lookup("x", d1), m.lookup("d"), d1, m.lookup("d2", d1), (ino_t)ROOTINO}) {
        uint64_t size = m.size(ino);
        int64_t last = (int64_t)((size - 1) / (uint64_t)bs);
        int64_t nfrags = ((int64_t)size - last * bs + fsz - 1) / fsz;
        int64_t next = m.db(ino, (int)last) + nfrags;
        if (last < NDADDR && next % m.sb().fs_frag != 0 && m.frag_free(next)) {
            *which = ino;
            return next;
        }
    }
    return -1;
}

const std::vector<Damage> &damages() {
    using T = std::vector<std::string>;
    auto cgc = [](const Dev &d, size_t field) { d.add<int32_t>(d.cg_field(0, offsetof(cg, cg_cs) + field), 1); };
    static const std::vector<Damage> table = {
        // Leaks.
        {"fragment marked in use that nothing holds",
         [](const Dev &d, T &) {
             int64_t last = d.sb().fs_size - 1;
             ASSERT_TRUE(d.frag_free(last));
             d.set_frag_free(last, false);
         }},
        {"free block marked in use",
         [](const Dev &d, T &) {
             int64_t b = d.free_block();
             for (int i = 0; i < d.sb().fs_frag; i++)
                 d.set_frag_free(b + i, false);
         }},
        {"free inode marked in use in the inode map", [](const Dev &d, T &) { d.set_ino_used(d.free_inode(), true); }},
        {"link count one above the entries", [](const Dev &d, T &) { d.add<int16_t>(d.nlink_off(d.lookup("a")), 1); }},
        {"file that no entry names",
         [](const Dev &d, T &t) {
             d.unname("b");
             t.push_back("/b");
         },
         "/b"},
        {"empty inode of link count 0 that no entry names",
         [](const Dev &d, T &t) {
             d.unname("empty", true);
             t.push_back("/empty");
         }},
        {"group's free-fragment count", [=](const Dev &d, T &) { cgc(d, offsetof(csum, cs_nffree)); }},
        {"group's free-block count", [=](const Dev &d, T &) { cgc(d, offsetof(csum, cs_nbfree)); }},
        {"group's directory count", [=](const Dev &d, T &) { cgc(d, offsetof(csum, cs_ndir)); }},
        {"summary-area entry", [](const Dev &d, T &) { d.add<int32_t>(d.csum_field(0, offsetof(csum, cs_nifree)), 1); }},
        {"superblock free-block total",
         [](const Dev &d, T &) {
             d.add<int64_t>(d.sb_field(offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nbfree)), 1);
         }},
        {"superblock free-fragment total",
         [](const Dev &d, T &) {
             d.add<int64_t>(d.sb_field(offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nffree)), 1);
         }},
        {"free-run count", [](const Dev &d, T &) { d.add<int32_t>(d.cg_field(0, offsetof(cg, cg_frsum) + 4 * 2), 1); }},
        {"cluster-count entry",
         [](const Dev &d, T &) { d.add<int32_t>(d.cg_area(0, offsetof(cg, cg_clustersumoff)) + 4, 1); }},
        {"free block marked in use in the cluster map only",
         [](const Dev &d, T &) {
             int64_t b = d.free_block();
             int64_t c = b / d.sb().fs_fpg;
             d.set_bit(d.cg_area(c, offsetof(cg, cg_clusteroff)), b % d.sb().fs_fpg / d.sb().fs_frag, false);
         }},
        {"last direct block with one fragment too many",
         [](const Dev &d, T &t) {
             ino_t ino = 0;
             int64_t next = free_frag_after_tail(d, &ino);
             if (next >= 0) {
                 d.set_frag_free(next, false);
                 d.add_blocks(ino, d.sb().fs_fsize / 512);
                 return;
             }
             // Fragments packed tight: the same state by a size one
             // fragment short of the tail /small holds.
             ino = d.lookup("small");
             d.put<uint64_t>(d.size_off(ino), d.size(ino) - (uint64_t)d.sb().fs_fsize);
             t.push_back("/small");
         }},
        // Severe problems.
        {"fragment held by a file but marked free", [](const Dev &d, T &) { d.set_frag_free(d.db(d.lookup("a"), 0), true); }},
        {"link count one below the entries",
         [](const Dev &d, T &) { d.add<int16_t>(d.nlink_off(d.lookup("x", d.lookup("d1"))), -1); }},
        {"entry naming a free inode",
         [](const Dev &d, T &t) {
             d.put<uint32_t>(d.entry("b"), (uint32_t)d.free_inode());
             t.push_back("/b");
         },
         "/b"},
        {"file holding data of link count 0 that no entry names",
         [](const Dev &d, T &t) {
             d.unname("b", true);
             t.push_back("/b");
         }},
        {"inode in use marked free in the inode map", [](const Dev &d, T &) { d.set_ino_used(d.lookup("a"), false); }},
        {"block claimed by two files",
         [](const Dev &d, T &t) {
             // Neither inode shows other damage: the later one gets a copy,
             // and /a keeps its bytes whichever comes first.
             d.set_db(d.lookup("b"), 0, d.db(d.lookup("a"), 0));
             t.push_back("/b");
         }},
        {"block claimed by a file with other damage",
         [](const Dev &d, T &t) {
             // /b's pointer into /a's block and a block count for nothing:
             // /b is the damaged one, whichever comes first.
             ino_t b = d.lookup("b");
             d.set_db(b, 0, d.db(d.lookup("a"), 0));
             d.add_blocks(b, 4 * d.sb().fs_fsize / 512);
             t.push_back("/b");
         }},
        {"directory record crossing its chunk",
         [](const Dev &d, T &t) {
             // The last record of the root's first chunk reaches the
             // chunk's end; make it reach past it.
             int64_t base = d.frag_off(d.db(ROOTINO, 0)), at = base;
             while (at + d.get<uint16_t>(at + 4) < base + DIRBLKSIZ)
                 at += d.get<uint16_t>(at + 4);
             // Only its length is wrong: the record keeps its name.
             d.add<uint16_t>(at + 4, 8);
             (void)t;
         }},
        {"\"..\" naming the wrong directory",
         [](const Dev &d, T &t) {
             ino_t d1 = d.lookup("d1");
             ino_t d2 = d.lookup("d2", d1);
             d.put<uint32_t>(d.entry("..", nullptr, d2), (uint32_t)ROOTINO);
             t.push_back("/d1/d2");
         }},
        {"d_type disagreeing with the inode", [](const Dev &d, T &) { d.put<uint8_t>(d.entry("link") + 6, 8); }},
        {"di_blocks off by one fragment", [](const Dev &d, T &) { d.add_blocks(d.lookup("b"), d.sb().fs_fsize / 512); }},
        // Severe damage beyond the checker's own tables, one row per repair.
        {"block pointer outside the filesystem",
         [](const Dev &d, T &) {
             // The first pointer past the file's end.
             d.set_db(d.lookup("a"), 8192 / d.sb().fs_bsize, d.sb().fs_size + 8 * d.sb().fs_frag);
         }},
        {"indirect pointer outside the filesystem",
         [](const Dev &d, T &) { d.set_db(d.lookup("x", d.lookup("d1")), NDADDR, d.sb().fs_size + 16); }},
        {"unknown file type",
         [](const Dev &d, T &t) {
             ino_t ino = d.lookup("small");
             d.put<uint16_t>(d.ino_off(ino), (uint16_t)(0170000 | (d.mode(ino) & 07777)));
             t.push_back("/small");
         }},
        {"entry naming an inode beyond the last",
         [](const Dev &d, T &t) {
             d.put<uint32_t>(d.entry("b"), (uint32_t)(d.sb().fs_ncg * d.sb().fs_ipg + 5));
             t.push_back("/b");
         },
         "/b"},
        {"directory with files that no entry names",
         [](const Dev &d, T &t) {
             d.unname("d1");
             t.push_back("/d1");
         },
         "/d1/x"},
        {"\".\" record freed",
         [](const Dev &d, T &) { d.put<uint32_t>(d.entry(".", nullptr, d.lookup("d1")), 0); }},
        {"\"..\" naming a free inode",
         [](const Dev &d, T &t) {
             ino_t d2 = d.lookup("d2", d.lookup("d1"));
             d.put<uint32_t>(d.entry("..", nullptr, d2), (uint32_t)d.free_inode());
             t.push_back("/d1/d2");
         }},
        // The records after it are found again: nothing is lost.
        {"first record of a directory of length 0",
         [](const Dev &d, T &) { d.put<uint16_t>(d.entry(".", nullptr, d.lookup("d1")) + 4, 0); }},
        {"directory of size 0",
         [](const Dev &d, T &t) {
             d.put<uint64_t>(d.size_off(d.lookup("d")), 0);
             t.push_back("/d");
         }},
        {"directory size not a multiple of the chunk",
         [](const Dev &d, T &t) {
             d.put<uint64_t>(d.size_off(d.lookup("d")), 700);
             t.push_back("/d");
         }},
        {"free inode not cleared",
         [](const Dev &d, T &) {
             // The last inode of group 0 that holds valid contents (UFS2
             // initialises its inode blocks lazily).
             ino_t ino = (ino_t)d.sb().fs_ipg - 1;
             if (d.sb().fs_magic == FS_UFS2_MAGIC)
                 ino = (ino_t)d.get<int32_t>(d.cg_field(0, offsetof(cg, cg_initediblk))) - 1;
             ASSERT_EQ(d.mode(ino), 0);
             d.put<uint64_t>(d.size_off(ino), 100);
         }},
        {"FIFO with a block pointer", [](const Dev &d, T &) { d.set_db(d.lookup("fifo"), 1, 16); }},
        {"short symbolic link holding sectors",
         [](const Dev &d, T &) { d.add_blocks(d.lookup("link"), d.sb().fs_fsize / 512); }},
        {"root inode freed",
         [](const Dev &d, T &t) {
             d.put<uint16_t>(d.ino_off(ROOTINO), 0);
             t.push_back("");  // every name: all of them come back under /lost+found
         },
         "/d1/x"},
        // The size comes back from the data the file holds.
        {"size beyond what the block map addresses",
         [](const Dev &d, T &) { d.put<uint64_t>(d.size_off(d.lookup("a")), (uint64_t)1 << 62); }},
        {"size one beyond fs_maxfilesize",
         [](const Dev &d, T &) {
             ASSERT_GT(d.sb().fs_maxfilesize, 0u);
             d.put<uint64_t>(d.size_off(d.lookup("a")), d.sb().fs_maxfilesize + 1);
         }},
        {"short symbolic link with bytes past its target",
         [](const Dev &d, T &) {
             ino_t l = d.lookup("link");
             bool ufs1 = d.sb().fs_magic == FS_UFS1_MAGIC;
             int64_t area = d.ino_off(l) + (int64_t)(ufs1 ? offsetof(ufs1_dinode, di_db) : offsetof(ufs2_dinode, di_db));
             d.put<uint8_t>(area + 20, 0x5a);
         }},
        // Group headers: reserved words, the magic, the places of the maps.
        {"reserved word of a group header",
         [](const Dev &d, T &) { d.put<int64_t>(d.cg_field(0, offsetof(cg, cg_sparecon64) + 8), 0x1234); }},
        {"group header's magic destroyed", [](const Dev &d, T &) { d.put<int32_t>(d.cg_field(0, offsetof(cg, cg_magic)), 0); }},
        {"group header's free-fragment map moved",
         [](const Dev &d, T &) { d.add<int32_t>(d.cg_field(0, offsetof(cg, cg_freeoff)), 4); }},
        {"group header's number and inode map place",
         [](const Dev &d, T &) {
             d.put<int32_t>(d.cg_field(0, offsetof(cg, cg_cgx)), 3);
             d.put<int32_t>(d.cg_field(0, offsetof(cg, cg_iusedoff)), 1 << 20);
         }},
        {"symbolic link with an empty target",
         [](const Dev &d, T &t) {
             d.put<uint64_t>(d.size_off(d.lookup("link")), 0);
             t.push_back("/link");
         }},
        // Clearing gives the inode the next generation, which wraps.
        {"symbolic link with an empty target, at the last generation",
         [](const Dev &d, T &t) {
             const ino_t ino = d.lookup("link");
             d.put<uint64_t>(d.size_off(ino), 0);
             const size_t gen = d.sb().fs_magic == FS_UFS1_MAGIC ? offsetof(ufs1_dinode, di_gen)
                                                                 : offsetof(ufs2_dinode, di_gen);
             d.put<int32_t>(d.ino_off(ino) + (int64_t)gen, INT32_MAX);
             t.push_back("/link");
         }},
    };
    return table;
}

class FsckRepair : public ::testing::TestWithParam<Format> {
  protected:
    static std::string base(const Format &fmt) {
        return fixture::make_image(base_tree, fmt.makefs_args);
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
    for (const Damage &dm : damages()) {
        SCOPED_TRACE(dm.name);
        std::string copy = fixture::copy_file(img);
        std::vector<std::string> touched;
        dm.apply(Dev(copy), touched);
        if (HasFatalFailure())
            return;
        std::string out;
        ASSERT_EQ(fixture::fsck(copy, &out), 4) << "the damage is not seen:\n" << out;
        EXPECT_EQ(fixture::fsck(copy, &out, "-y"), 1) << out;
        if (getenv("TARVIK_SHOW_REPAIRS"))
            printf("--- %s\n%s", dm.name, out.c_str());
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
        const char *name;
        std::function<void(const Dev &)> apply;
        bool leak;
    };
    const Case cases[] = {
        {"link count one above the entries", [](const Dev &d) { d.add<int16_t>(d.nlink_off(d.lookup("a")), 1); }, true},
        {"empty file that no entry names", [](const Dev &d) { d.unname("empty", true); }, true},
        {"free block marked in use",
         [](const Dev &d) {
             int64_t b = d.free_block();
             for (int i = 0; i < d.sb().fs_frag; i++)
                 d.set_frag_free(b + i, false);
         },
         true},
        {"link count one below the entries",
         [](const Dev &d) { d.add<int16_t>(d.nlink_off(d.lookup("x", d.lookup("d1"))), -1); }, false},
        {"block claimed by two files", [](const Dev &d) { d.set_db(d.lookup("b"), 0, d.db(d.lookup("a"), 0)); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = fixture::copy_file(img);
        c.apply(Dev(copy));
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
    for (const Damage &dm : damages()) {
        SCOPED_TRACE(dm.name);
        std::string copy = fixture::copy_file(img);
        std::vector<std::string> touched;
        dm.apply(Dev(copy), touched);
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
        Dev d(img);
        int64_t which = d.sb_field(offsetof(fs, fs_sparecon32) + 4 * FS_METACKHASH_IDX);
        d.put<int32_t>(which, d.get<int32_t>(which) | CK_SUPERBLOCK | CK_INODE);
    }
    {
        Dev d(img);
        for (ino_t ino = 0; ino < (ino_t)d.sb().fs_ncg * (ino_t)d.sb().fs_ipg; ino++)
            d.restamp_inode(ino);
    }
    Dev(img).restamp_sb();
    fixture::expect_fsck_clean(img);
    struct Case {
        const char *name;
        std::function<void(const Dev &)> apply;
    };
    const Case cases[] = {
        {"group count and the group's hash",
         [](const Dev &d) { d.add<int32_t>(d.cg_field(1, offsetof(cg, cg_cs) + offsetof(csum, cs_nffree)), 1); }},
        {"link count and the inode's hash", [](const Dev &d) { d.add<int16_t>(d.nlink_off(4), 1); }},
        {"superblock total and its hash",
         [](const Dev &d) {
             d.add<int64_t>(d.sb_field(offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nifree)), 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = fixture::copy_file(img);
        c.apply(Dev(copy));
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
        const int64_t bs = Dev(img).sb().fs_bsize;
        {
            Dev d(img);
            d.set_db(d.lookup("b"), 0, d.db(d.lookup("a"), 0));
        }
        std::string out;
        EXPECT_EQ(fixture::fsck(img, &out, "-y"), 1) << out;
        EXPECT_NE(out.find("now points at a copy"), std::string::npos) << out;
        fixture::expect_fsck_clean(img);
        const fixture::Tree got = fixture::image_tree(img);
        EXPECT_EQ(got.at("/a"), host.at("/a"));
        std::string want = host.at("/a").data.substr(0, (size_t)bs) + host.at("/b").data.substr((size_t)bs);
        EXPECT_EQ(got.at("/b").data, want);
        Dev d(img);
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
        std::function<void(const Dev &, int64_t c)> apply;
        const char *seen;
    };
    const Case cases[] = {
        {"free-fragment map",
         [](const Dev &d, int64_t c) {
             int64_t ndblk = d.get<int32_t>(d.cg_field(c, offsetof(cg, cg_ndblk)));
             for (int64_t i = ndblk; i < ndblk + 14; i++)
                 d.set_bit(d.cg_area(c, offsetof(cg, cg_freeoff)), i, true);
         },
         "past the group's end as free"},
        {"cluster map",
         [](const Dev &d, int64_t c) {
             int64_t n = d.get<int32_t>(d.cg_field(c, offsetof(cg, cg_nclusterblks)));
             d.set_bit(d.cg_area(c, offsetof(cg, cg_clusteroff)), n + 3, true);
         },
         "cluster map marks 1 blocks past the group's end as free"},
        {"magic", [](const Dev &d, int64_t c) { d.put<int32_t>(d.cg_field(c, offsetof(cg, cg_magic)), 0x7777); },
         "cg_magic is 0x7777"},
    };
    for (const Format &fmt : formats) {
        std::string img = fixture::make_image(base_tree, fmt.makefs_args);
        ASSERT_FALSE(img.empty());
        const fixture::Tree host = fixture::host_tree(fixture::tree_of(img));
        const int64_t last = Dev(img).sb().fs_ncg - 1;
        ASSERT_GE(last, 1) << fmt.name << ": one group only";
        ASSERT_LT(Dev(img).get<int32_t>(Dev(img).cg_field(last, offsetof(cg, cg_ndblk))) + 14, Dev(img).sb().fs_fpg);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(fmt.name) + ": " + c.name);
            std::string copy = fixture::copy_file(img);
            c.apply(Dev(copy), last);
            std::string out;
            EXPECT_EQ(fixture::fsck(copy, &out, "-f"), 4) << out;
            EXPECT_NE(out.find(c.seen), std::string::npos) << out;
            EXPECT_EQ(fixture::fsck(copy, &out, "-y"), 1) << out;
            fixture::expect_fsck_clean(copy);
            // Every map byte of the group as makefs wrote it.
            Dev d(copy);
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
            const int32_t was = Dev(img).get<int32_t>(Dev(img).cg_field(0, offsetof(cg, cg_initediblk)));
            Dev(img).put<int32_t>(Dev(img).cg_field(0, offsetof(cg, cg_initediblk)), bad);
            std::string out;
            EXPECT_EQ(fixture::fsck(img, &out), 4) << out;
            EXPECT_EQ(fixture::fsck(img, &out, "-y"), 1) << out;
            fixture::expect_fsck_clean(img);
            EXPECT_EQ(fixture::image_tree(img), host) << out;
            EXPECT_GE(Dev(img).get<int32_t>(Dev(img).cg_field(0, offsetof(cg, cg_initediblk))), 0);
            EXPECT_LE(Dev(img).get<int32_t>(Dev(img).cg_field(0, offsetof(cg, cg_initediblk))), was);
        }
    }
}

}  // namespace
