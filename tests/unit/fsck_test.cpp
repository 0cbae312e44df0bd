// tarvik-fsck: clean on every makefs geometry and on the real BSD-made images;
// each seeded damage of a small image found with its problem line; images
// that cannot be checked at all rejected with status 8.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "damage.h"
#include "fixture.h"
#include "libufs.h"

namespace {

using fixture::lines_of;

// Problem lines: everything but the summary line.
std::vector<std::string> problems_of(const std::string &out) {
    std::vector<std::string> v;
    // With start position 0, rfind matches only at the beginning of the line, so a problem line
    // that mentions the program's name further on is still kept.
    for (auto &l : lines_of(out))
        if (l.rfind("tarvik-fsck:", 0) != 0)
            v.push_back(l);
    return v;
}

// Passes when the checker exits with 0 and prints exactly one line, holding ": clean: ". The
// ASSERT on the line count guards lines[0]; it returns from this helper alone, so a caller's loop
// still goes on to its next image.
void expect_clean(const std::string &image) {
    std::string out;
    int rc = fixture::fsck(image, &out);
    EXPECT_EQ(rc, 0) << out;
    auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_NE(lines[0].find(": clean: "), std::string::npos) << out;
}

void write_file(const std::string &path, uint64_t size, unsigned seed) { fixture::write_pattern_file(path, size, seed); }

// A tree with files at the fragment, block and direct/indirect boundaries,
// subdirectories, a directory of several chunks, fast and slow symbolic
// links, hard links, a FIFO and a device node.
void boundary_tree(const std::string &dir, int version, int bsize, int fsize) {
    int64_t bs = bsize, nd = NDADDR;
    // With bsize 4096 and fsize 512 the sizes are 0, 1, 511 to 513, 4095 to 4097, and 49151 to
    // 49153 around the end of the twelve direct blocks. Where fsize equals bsize the fragment and
    // block sizes coincide, and the same path is written twice with the same size.
    std::vector<int64_t> sizes = {0, 1, fsize - 1, fsize, fsize + 1, bs - 1, bs, bs + 1,
                                  nd * bs - 1, nd * bs, nd * bs + 1};
    // Into the double-indirect range where that stays small.
    int64_t nindir = bs / (version == 1 ? 4 : 8);
    // One byte past the single-indirect range. UFS1 has 4096 / 4 = 1024 pointers in a block,
    // giving (12 + 1024) * 4096 + 1 = 4243457 bytes; UFS2 has 512, giving 2146305. With bsize 8192
    // the UFS1 file would already exceed 16 MiB, more than the 12 MiB image can hold.
    if (bsize == 4096)
        sizes.push_back((nd + nindir) * bs + 1);
    unsigned seed = 1;
    for (int64_t s : sizes)
        write_file(dir + "/f" + std::to_string(s), (uint64_t)s, seed++);
    mkdir((dir + "/sub").c_str(), 0755);
    mkdir((dir + "/sub/deeper").c_str(), 0755);
    mkdir((dir + "/many").c_str(), 0755);
    write_file(dir + "/sub/deeper/inner", 3000, seed++);
    // These names are 40 or 41 characters long, so a directory record takes 52 bytes and nine fit
    // in a 512-byte chunk. Sixty of them therefore need seven chunks.
    for (int i = 0; i < 60; i++)
        write_file(dir + "/many/a_rather_long_file_name_to_fill_chunks_" + std::to_string(i), 10, seed++);
    // The inode's fifteen block pointers take 60 bytes in UFS1 and 120 in UFS2. A target one byte
    // shorter than that area is stored in the inode itself, while a target of the full length
    // needs a data block, so the two links below sit on either side of the limit.
    int maxsym = version == 1 ? 60 : 120;
    ASSERT_EQ(symlink(std::string((size_t)maxsym - 1, 'x').c_str(), (dir + "/fastlink").c_str()), 0);
    ASSERT_EQ(symlink(std::string((size_t)maxsym, 'y').c_str(), (dir + "/slowlink").c_str()), 0);
    ASSERT_EQ(symlink("f1", (dir + "/shortlink").c_str()), 0);
    // The one-byte file ends up with three names in three directories, so its link count agrees
    // only if entries are added up over the whole tree.
    ASSERT_EQ(link((dir + "/f1").c_str(), (dir + "/sub/hard1").c_str()), 0);
    ASSERT_EQ(link((dir + "/f1").c_str(), (dir + "/sub/deeper/hard2").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    // Only root may make device nodes; the tree is complete enough without.
    (void)mknod((dir + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3));
}

// Directories of files enough to fill the first cylinder group of a small-
// block filesystem, so that data and inodes land in later groups too.
void spread_tree(const std::string &dir) {
    // Starts above the 73 seeds boundary_tree can use, as both trees go into the same image. The
    // 48 files run from 1 to 108001 bytes and, with the 3000000-byte one, come to about 5.6 MB of
    // data.
    unsigned seed = 100;
    for (int d = 0; d < 12; d++) {
        std::string sub = dir + "/spread" + std::to_string(d);
        mkdir(sub.c_str(), 0755);
        for (int f = 0; f < 4; f++)
            write_file(sub + "/file" + std::to_string(f), (uint64_t)(d * 9000 + f * 3000 + 1), seed++);
    }
    write_file(dir + "/spread_big", 3000000, seed);
}

TEST(Fsck, CleanOnEveryMakefsGeometry) {
    struct Case {
        int version, bsize, fsize;
        bool be;
        bool groups;  // larger image of several cylinder groups
    };
    // Three cases for each of the six geometries and three more with several groups make 21.
    // Big-endian images are made for UFS2 alone.
    std::vector<Case> cases;
    const int geometry[][2] = {{4096, 512}, {4096, 4096}, {8192, 1024}, {16384, 2048}, {32768, 4096}, {65536, 8192}};
    for (auto &g : geometry) {
        cases.push_back({1, g[0], g[1], false, false});
        cases.push_back({2, g[0], g[1], false, false});
        cases.push_back({2, g[0], g[1], true, false});
    }
    cases.push_back({1, 4096, 512, false, true});
    cases.push_back({2, 4096, 512, false, true});
    cases.push_back({2, 4096, 512, true, true});
    for (const Case &c : cases) {
        SCOPED_TRACE("UFS" + std::to_string(c.version) + " " + std::to_string(c.bsize) + "/" +
                     std::to_string(c.fsize) + (c.be ? " big-endian" : "") + (c.groups ? " groups" : ""));
        std::string args = std::string(c.groups ? "-s 40m " : "-s 12m ") + (c.be ? "-B be " : "") + "-o version=" +
                           std::to_string(c.version) + ",bsize=" + std::to_string(c.bsize) +
                           ",fsize=" + std::to_string(c.fsize);
        // The tree is built anew for each case because its file sizes and symbolic link lengths
        // follow from the version, block size and fragment size.
        std::string img = fixture::make_image(
            [&](const std::string &d) {
                boundary_tree(d, c.version, c.bsize, c.fsize);
                if (c.groups)
                    spread_tree(d);
            },
            args);
        ASSERT_FALSE(img.empty());
        expect_clean(img);
    }
}

TEST(Fsck, CleanOnRealImages) {
    // Counts the images that are present. A missing one is passed over, and the test is skipped
    // only when none was found, so a partial set still gets checked.
    int found = 0;
    for (const char *gz : fixture::REAL_IMAGES) {
        SCOPED_TRACE(gz);
        std::string img = fixture::shared_image(gz);
        if (img.empty())
            continue;
        found++;
        expect_clean(img);
    }
    if (found == 0)
        GTEST_SKIP() << "no real images here";
}


// The damage table's base: files of one block, a file with a partial last
// block, nested directories, a symbolic link.
std::string damage_base(int version) {
    // Indexed by the version itself, 1 or 2, so slot 0 stays empty. The path returned is shared by
    // several tests, which must work on a copy of the file; a failed build leaves the slot empty
    // and the next call tries again.
    static std::string cache[3];
    if (!cache[version].empty())
        return cache[version];
    cache[version] = fixture::make_image(
        [](const std::string &d) {
            write_file(d + "/a", 8192, 1);
            write_file(d + "/b", 8192, 2);
            // 1025 bytes take two of the eight fragments in a block. The damage that gives a last
            // block one fragment too many depends on such a partial block.
            write_file(d + "/small", 1024 + 1, 3);
            mkdir((d + "/d1").c_str(), 0755);
            mkdir((d + "/d1/d2").c_str(), 0755);
            write_file(d + "/d1/x", 8192, 4);
            ASSERT_EQ(symlink("a", (d + "/link").c_str()), 0);
        },
        "-s 4m -o version=" + std::to_string(version) + ",bsize=8192,fsize=1024");
    return cache[version];
}

// One seeded damage. The change is made to an image held in memory, which the test saves
// afterwards, and a single output line must contain expect together with the parts in also.
struct Damage {
    const char *name;
    std::function<void(fixture::Image &)> apply;
    const char *expect;  // distinctive part of the problem line
    std::vector<const char *> also = {};  // more parts the same line holds
};

// The rows run against both a UFS1 and a UFS2 base, so inode fields are reached through helpers
// such as nlink_off and add_blocks and not at fixed offsets. Numbers in the expected lines follow
// from damage_base: "b" has 8192 bytes, which is 8 fragments or 16 sectors, and one fragment more
// makes 18.
const std::vector<Damage> &damages() {
    static const std::vector<Damage> table = {
        {"bit flipped in a free-fragment map",
         [](fixture::Image &m) {
             // The last fragment of the group is free on a small image.
             int64_t last = m.sb().fs_size - 1;
             // Were this fragment already in use, clearing its bit would change nothing and the
             // row would hand the checker an intact image.
             ASSERT_TRUE(m.frag_free(last));
             m.set_frag_free(last, false);
         },
         "are marked in use but nothing holds them"},
        {"cs_nbfree of a group off by one",
         [](fixture::Image &m) { m.add<int32_t>(m.cg_field(0, offsetof(cg, cg_cs) + offsetof(csum, cs_nbfree)), 1); },
         "group 0: cs_nbfree is"},
        {"fs_cstotal.cs_nffree off by one",
         [](fixture::Image &m) {
             m.add<int64_t>(m.sb_field(offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nffree)), 1);
         },
         "superblock: fs_cstotal.cs_nffree is"},
        {"cg_frsum entry off by one",
         [](fixture::Image &m) { m.add<int32_t>(m.cg_field(0, offsetof(cg, cg_frsum) + 4 * 3), 1); }, "cg_frsum[3] is"},
        {"cluster-count entry off by one",
         [](fixture::Image &m) {
             int32_t off = m.get<int32_t>(m.cg_field(0, offsetof(cg, cg_clustersumoff)));
             // The cluster counts have no fixed place in the group. Their offset from the group's
             // start is read from its header, and 4 * 1 then steps over entry 0 to entry 1.
             m.add<int32_t>(m.cg_field(0, 0) + off + 4 * 1, 1);
         },
         "cluster-count entry 1 is"},
        {"link count off by one",
         [](fixture::Image &m) { m.add<int16_t>(m.nlink_off(m.lookup("a")), 1); }, "(/a): link count is 2, but 1"},
        {"inode in use that no directory names",
         [](fixture::Image &m) {
             // Fold the record of "b" into the one before it.
             int64_t prev;
             int64_t at = m.entry("b", &prev);
             // A negative offset would mean that no record comes before "b", and then there would
             // be nothing to fold it into.
             ASSERT_GE(prev, 0);
             // The record length lies at byte 4 of a directory record. Once the earlier record is
             // longer by the length of "b", the chunk is still fully covered but "b" has become
             // slack space, while its inode stays allocated.
             m.add<uint16_t>(prev + 4, m.get<uint16_t>(at + 4));
         },
         "but no directory entry names it",
         {"in use (regular file"}},
        {"two inodes claiming the same block",
         [](fixture::Image &m) { m.set_db(m.lookup("b"), 0, m.db(m.lookup("a"), 0)); },
         "are claimed by more than one inode: ",
         {"(/a)", "(/b)"}},
        {"block claimed by an inode but marked free",
         [](fixture::Image &m) {
             int64_t blk = m.db(m.lookup("a"), 0);
             // Frees the eight fragments of the block, so that the map contradicts the pointer
             // that "a" still holds.
             for (int i = 0; i < m.sb().fs_frag; i++)
                 m.set_frag_free(blk + i, true);
         },
         "(/a) but marked free in the free-fragment map"},
        {"last direct block with one fragment too many",
         [](fixture::Image &m) {
             // A file or directory whose partial last block is followed by a
             // free fragment of the same block gets that fragment too.
             ino_t d1 = m.lookup("d1");
             for (ino_t ino : {m.lookup("small"), d1, m.lookup("d2", d1)}) {
                 // Rounds the size up to whole fragments: 1025 bytes give (1025 + 1023) / 1024 =
                 // 2, so next is the third fragment of the block.
                 int64_t nfrags = (int64_t)(m.size(ino) + (uint64_t)m.sb().fs_fsize - 1) / m.sb().fs_fsize;
                 int64_t next = m.db(ino, 0) + nfrags;
                 // A multiple of fs_frag starts another block, which means the last block is
                 // already full. A fragment in use belongs to something else, and taking it would
                 // seed a different damage.
                 if (next % m.sb().fs_frag == 0 || !m.frag_free(next))
                     continue;
                 // The map and di_blocks are changed together, by one fragment and its two
                 // sectors, so that they agree with each other and the size is what contradicts
                 // them.
                 m.set_frag_free(next, false);
                 m.add_blocks(ino, m.sb().fs_fsize / 512);
                 return;
             }
             FAIL() << "no partial block followed by a free fragment";
         },
         "): its last block ends at fragment"},
        {"directory record crossing its chunk",
         [](fixture::Image &m) {
             // The last record of the root's first chunk reaches the chunk's
             // end; make it reach past it.
             int64_t base = m.frag_off(m.db(ROOTINO, 0)), at = base;
             // Follows the record lengths to the record that ends exactly at the chunk's end. This
             // relies on the base image being intact, with records that fill the chunk.
             while (at + m.get<uint16_t>(at + 4) < base + DIRBLKSIZ)
                 at += m.get<uint16_t>(at + 4);
             // Adding 8 keeps the length a multiple of 4, so the record is wrong for crossing the
             // chunk and not for its alignment.
             m.add<uint16_t>(at + 4, 8);
         },
         "crosses the end of its 512-byte chunk"},
        {"\"..\" naming the wrong directory",
         [](fixture::Image &m) {
             ino_t d2 = m.lookup("d2", m.lookup("d1"));
             // The inode number is the first field of a record, so the record's own offset is the
             // place to write. The entry should name d1, the directory that holds d2.
             m.put<uint32_t>(m.entry("..", nullptr, d2), (uint32_t)ROOTINO);
         },
         "(/d1/d2): \"..\" names inode 2, but the directory's entry is in directory"},
        {"d_type disagreeing with the inode",
         [](fixture::Image &m) { m.put<uint8_t>(m.entry("link") + 6, 8); },
         "entry \"link\" has d_type 8 (regular file), but inode"},
        {"fs_minfree above 99", [](fixture::Image &m) { m.put<int32_t>(m.sb_field(offsetof(fs, fs_minfree)), 1000); },
         "superblock: fs_minfree 1000 is outside 0 .. 99"},
        {"fs_minfree negative", [](fixture::Image &m) { m.put<int32_t>(m.sb_field(offsetof(fs, fs_minfree)), -50); },
         "superblock: fs_minfree -50 is outside 0 .. 99"},
        {"di_blocks off by one fragment",
         [](fixture::Image &m) { m.add_blocks(m.lookup("b"), m.sb().fs_fsize / 512); },
         "(/b): di_blocks is 18 sectors, but the inode holds 8 fragments (16 sectors)"},
    };
    return table;
}

TEST(Fsck, SeededDamagesAreFound) {
    for (int version : {2, 1}) {
        std::string base = damage_base(version);
        ASSERT_FALSE(base.empty());
        // The base must pass before it is damaged; otherwise a problem line found later could come
        // from the base and not from the row.
        expect_clean(base);
        for (const Damage &d : damages()) {
            SCOPED_TRACE(std::string("UFS") + std::to_string(version) + ": " + d.name);
            std::string img = fixture::copy_file(base);
            fixture::Image m = fixture::Image::copy_of(img);
            d.apply(m);
            // An ASSERT or FAIL inside apply leaves only that function. Without this check the
            // test would go on with an image that was not damaged as intended.
            if (::testing::Test::HasFatalFailure())
                return;
            m.save(img);
            std::string out;
            int rc = fixture::fsck(img, &out);
            EXPECT_EQ(rc, 4) << out;
            bool found = false;
            for (auto &l : problems_of(out)) {
                // The parts must be found in the same line. Other problem lines may appear beside
                // it, since one damage can upset several counts.
                bool all = l.find(d.expect) != std::string::npos;
                for (const char *part : d.also)
                    all = all && l.find(part) != std::string::npos;
                found = found || all;
            }
            EXPECT_TRUE(found) << "expected a line with: " << d.expect << "\n" << out;
            // The checker reads only.
            EXPECT_TRUE(fixture::Image::copy_of(img).bytes() == m.bytes());
        }
    }
}

TEST(Fsck, CylinderGroupCheckHash) {
    std::string img = fixture::shared_image("freebsd-ufs2-ckhash.img.gz");
    if (img.empty())
        GTEST_SKIP() << "no check-hash image here";
    fixture::Image m = fixture::Image::copy_of(img);
    // cg_time of group 2: a change no count reveals, only the hash.
    m.add<int64_t>(m.cg_field(2, offsetof(cg, cg_time)), 1);
    m.save(img);
    std::string out;
    EXPECT_EQ(fixture::fsck(img, &out), 4) << out;
    auto p = problems_of(out);
    // One line exactly: the changed time enters no count, so the hash that no longer fits is the
    // only complaint expected.
    ASSERT_EQ(p.size(), 1u) << out;
    EXPECT_NE(p[0].find("group 2: cylinder-group check-hash is"), std::string::npos) << out;
}

TEST(Fsck, InodeAndSuperblockCheckHashes) {
    std::string img = fixture::shared_image("freebsd-ufs2-ckhash.img.gz");
    if (img.empty())
        GTEST_SKIP() << "no check-hash image here";
    {
        fixture::Image m = fixture::Image::copy_of(img);
        int64_t which = m.sb_field(offsetof(fs, fs_sparecon32)) + 4 * FS_METACKHASH_IDX;
        // The new flags are ORed in so that the image's existing ones stay. They have to be saved
        // before the file is opened as a disk below, because that reads the image from its path.
        m.put<int32_t>(which, m.get<int32_t>(which) | CK_SUPERBLOCK | CK_INODE);
        m.save(img);
    }
    // Stamp every inode and the superblock the way the writer does.
    auto disk = std::make_unique<uufsd>();
    ASSERT_EQ(ufs_disk_fillout(disk.get(), img.c_str()), 0);
    fixture::Image m = fixture::Image::copy_of(img);
    const fs &sb = m.sb();
    for (ino_t ino = 0; ino < (ino_t)sb.fs_ncg * (ino_t)sb.fs_ipg; ino++) {
        const int64_t at = m.ino_off(ino);
        // The inode is stamped in a copy, and only the resulting hash is carried back into m. The
        // loop covers the inode numbers of all groups, whether in use or free.
        std::vector<unsigned char> raw(m.bytes().begin() + at, m.bytes().begin() + at + sizeof(ufs2_dinode));
        ufs_inode_ckhash_stamp(disk.get(), raw.data());
        uint32_t hash;
        memcpy(&hash, raw.data() + DI_CKHASH_OFF, sizeof hash);
        m.put<uint32_t>(at + DI_CKHASH_OFF, hash);
    }
    ufs_disk_close(disk.get());
    // Has to come after the flags are in place and before the save, since the hash is taken over
    // the superblock's contents.
    m.restamp_sb();
    m.save(img);
    // Shows that the stamped hashes are accepted, so a mismatch reported below must come from the
    // byte changed there.
    expect_clean(img);

    struct Case {
        const char *name;
        int64_t off;
        const char *expect;
    };
    const Case cases[] = {
        {"inode", m.ino_off(4) + (int64_t)offsetof(ufs2_dinode, di_atime), "inode 4 (/test_file): inode check-hash is"},
        {"superblock", m.sb_field(offsetof(fs, fs_volname)), "superblock: superblock check-hash is"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = fixture::copy_file(img);
        fixture::Image d = fixture::Image::copy_of(copy);
        // One byte of an access time or of the volume name is changed without a new stamp. Neither
        // value is counted anywhere, which is why a single problem line is expected.
        d.add<uint8_t>(c.off, 1);
        d.save(copy);
        std::string out;
        EXPECT_EQ(fixture::fsck(copy, &out), 4) << out;
        auto p = problems_of(out);
        ASSERT_EQ(p.size(), 1u) << out;
        EXPECT_NE(p[0].find(c.expect), std::string::npos) << out;
    }
}

// Random damage to the metadata of small images: problem lines or status 8,
// never a crash or a hang.
TEST(Fsck, DamagedImagesNeverCrash) {
    std::vector<std::string> bases = {damage_base(2), damage_base(1)};
    bases.push_back(fixture::make_image([](const std::string &d) { boundary_tree(d, 2, 8192, 1024); },
                                        "-s 4m -B be -o version=2,bsize=8192,fsize=1024"));
    for (auto &b : bases)
        ASSERT_FALSE(b.empty());
    // The fixed seed makes a failing iteration repeatable.
    std::mt19937 rng(20261222);
    for (int iter = 0; iter < 60; iter++) {
        std::string img = fixture::copy_file(bases[(size_t)iter % bases.size()]);
        std::fstream io(img, std::ios::in | std::ios::out | std::ios::binary);
        // Between 1 and 64 bytes are changed. As 3 bases and 7 amounts have no common factor, the
        // 60 iterations meet each of the 21 pairings at least twice.
        int changes = 1 << (iter % 7);
        for (int k = 0; k < changes; k++) {
            // Superblock, group block, inode table and the first directories.
            io.seekp((std::streamoff)(rng() % (160 * 1024)));
            char byte = (char)(rng() & 0xff);
            io.write(&byte, 1);
        }
        // Closing flushes the buffered writes; the checker runs on the file and would otherwise
        // miss some of the damage.
        io.close();
        std::string out;
        int rc = fixture::fsck(img, &out);
        // Status 0 is allowed because a random byte may equal the old one or fall where nothing is
        // checked.
        EXPECT_TRUE(rc == 0 || rc == 4 || rc == 8) << "iteration " << iter << " status " << rc << "\n" << out;
    }
}

TEST(Fsck, UnreadableImagesGiveStatusEight) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> apply;
        const char *expect;
    };
    // Each change is made to a file by its path, since truncation cannot be done on an image in
    // memory. The base is 4 MiB, and 2 << 20 cuts it to the 2097152 bytes named in the first row.
    const Case cases[] = {
        {"truncated to half", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 2 << 20), 0); },
         "the file holds 2097152 bytes but the filesystem needs "},
        {"too short for a superblock", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 20000), 0); },
         "non-existent or truncated superblock"},
        // The primary and every group's copy: nothing to check from.
        {"every superblock zeroed",
         [](const std::string &p) {
             fixture::Image m = fixture::Image::copy_of(p);
             const fs sb = m.sb();
             // The offsets are all collected before the first byte is zeroed, because they are
             // derived from the superblock that is about to be wiped.
             std::vector<int64_t> at = {m.sb_field(0)};
             for (int64_t c = 0; c < sb.fs_ncg; c++)
                 at.push_back((cg_start(&sb, c) + sb.fs_sblkno) * sb.fs_fsize);
             for (int64_t a : at)
                 for (int i = 0; i < SBLOCKSIZE; i++)
                     m.put<uint8_t>(a + i, 0);
             m.save(p);
         },
         "no usable known superblock found"},
        {"impossible geometry",
         [](const std::string &p) {
             fixture::Image m = fixture::Image::copy_of(p);
             m.put<int32_t>(m.sb_field(offsetof(fs, fs_frag)), 3);
             m.save(p);
         },
         "geometry is unusable"},
        // The group layout's differences are taken in 64 bits.
        {"fs_cblkno at the lowest 32-bit value",
         [](const std::string &p) {
             fixture::Image m = fixture::Image::copy_of(p);
             // Subtracting INT32_MIN from a value of zero or more does not fit in 32 bits, so this
             // value tests the width of the checker's arithmetic.
             m.put<int32_t>(m.sb_field(offsetof(fs, fs_cblkno)), INT32_MIN);
             m.save(p);
         },
         "group layout out of order: fs_sblkno"},
    };
    for (int version : {2, 1}) {
        std::string base = damage_base(version);
        ASSERT_FALSE(base.empty());
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string("UFS") + std::to_string(version) + ": " + c.name);
            std::string img = fixture::copy_file(base);
            c.apply(img);
            std::string out;
            EXPECT_EQ(fixture::fsck(img, &out), 8) << out;
            EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        }
    }
    std::string out;
    // A path that cannot be opened must give the same status as an image that cannot be checked,
    // and the message has to name the path.
    EXPECT_EQ(fixture::fsck("/nonexistent/image", &out), 8) << out;
    EXPECT_NE(out.find("cannot check /nonexistent/image"), std::string::npos) << out;
}

}  // namespace
