// tarvik-fsck's classes of problem: seeded damages of small images of each
// layout, each row saying whether the lines it causes are all leaks (what a
// BSD preen repairs without asking, printed with "leak: ") or include a
// severe one; notes standing for lines left out carry no label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fixture.h"
#include "libufs.h"

namespace {

constexpr const char *LEAK = "leak: ";

struct Output {
    std::vector<std::string> problems;  // problem lines, labelled or not
    std::vector<std::string> notes;     // lines standing for problems left out
};

bool starts_with(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }
// The length test comes first because s.size() - p.size() would wrap around for a string shorter
// than the suffix.
bool ends_with(const std::string &s, const std::string &p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The checker's rule for its output: lines starting with "tarvik-fsck: " are
// progress and the final count, lines ending in " not shown" are notes, all
// others are problems.
Output sort_output(const std::string &out) {
    Output o;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        // Progress lines are dropped before the note test, so one that happened to end in " not
        // shown" would still not become a note.
        if (starts_with(l, "tarvik-fsck: "))
            continue;
        (ends_with(l, " not shown") ? o.notes : o.problems).push_back(l);
    }
    return o;
}

// An image file read and changed field by field in its own byte order, with
// the offsets the checker itself uses (libufs's layout helpers).
class Dev {
  public:
    // libufs serves here to find the superblock, the format and the byte order. The disk is closed
    // again before the constructor returns, and later reads and writes go through path_. On
    // failure sb_ stays zeroed and the test gets a non-fatal failure.
    explicit Dev(const std::string &path) : path_(path) {
        auto d = std::make_unique<uufsd>();
        if (ufs_disk_fillout(d.get(), path.c_str()) != 0) {
            ADD_FAILURE() << "no superblock in " << path;
            return;
        }
        sb_ = d->d_fs;
        be_ = d->d_is_BE != 0;
        ufs1_ = d->d_ufs == 1;
        // d_sblock counts units of d_bsize, so the product is a byte offset: 128 units of 512
        // bytes give 65536.
        sboff_ = d->d_sblock * d->d_bsize;
        ufs_disk_close(d.get());
    }
    const fs &sb() const { return sb_; }

    // The bytes of a big-endian image are reversed as a whole, which yields the right value on a
    // little-endian host. A struct read this way would have the order of its fields reversed too,
    // so T must be a single number.
    template <typename T> T get(int64_t off) const {
        auto b = fixture::read_bytes(path_, (uint64_t)off, sizeof(T));
        if (be_)
            std::reverse(b.begin(), b.end());
        T v;
        memcpy(&v, b.data(), sizeof v);
        return v;
    }
    // The change goes to the file at once, with no later save step, which is why a damage can be
    // applied through a temporary Dev and the checker run right after it.
    template <typename T> void put(int64_t off, T v) const {
        unsigned char b[sizeof(T)];
        memcpy(b, &v, sizeof v);
        if (be_)
            std::reverse(b, b + sizeof b);
        fixture::write_bytes(path_, (uint64_t)off, b, sizeof b);
    }
    template <typename T> void add(int64_t off, T d) const { put<T>(off, (T)(get<T>(off) + d)); }
    // Bits count from the lowest of each byte: bit 10 is bit 2 of byte 1. Going byte by byte keeps
    // the maps independent of the image's byte order.
    bool bit(int64_t off, int64_t i) const { return (get<uint8_t>(off + i / 8) >> (i % 8)) & 1; }
    void set_bit(int64_t off, int64_t i, bool on) const {
        uint8_t b = get<uint8_t>(off + i / 8);
        put<uint8_t>(off + i / 8, on ? (uint8_t)(b | 1u << (i % 8)) : (uint8_t)(b & ~(1u << (i % 8))));
    }

    int64_t frag_off(int64_t frag) const { return frag * sb_.fs_fsize; }
    int64_t sb_field(size_t field) const { return sboff_ + (int64_t)field; }
    int64_t cg_field(int64_t c, size_t field) const { return frag_off(cgtod(&sb_, c)) + (int64_t)field; }
    // A map or table of group c: the byte offset its header field holds.
    int64_t cg_area(int64_t c, size_t offfield) const {
        // The header field holds an offset from the start of the group's header, not from the
        // start of the image, hence the two terms.
        return frag_off(cgtod(&sb_, c)) + get<int32_t>(cg_field(c, offfield));
    }
    int64_t csum_field(int64_t c, size_t field) const {
        return frag_off(sb_.fs_csaddr) + c * (int64_t)sizeof(csum) + (int64_t)field;
    }

    // Fragment `frag` in its group's free-fragment map.
    bool frag_free(int64_t frag) const {
        // A group maps its own fragments, so the address splits into a group and a bit: with 1000
        // fragments per group, fragment 2500 is bit 500 of group 2. A set bit means free.
        return bit(cg_area(frag / sb_.fs_fpg, offsetof(cg, cg_freeoff)), frag % sb_.fs_fpg);
    }
    void set_frag_free(int64_t frag, bool isfree) const {
        set_bit(cg_area(frag / sb_.fs_fpg, offsetof(cg, cg_freeoff)), frag % sb_.fs_fpg, isfree);
    }
    // The last whole block of the filesystem that is free.
    int64_t free_block() const {
        // Rounding down drops a partial block at the end: with fs_size 4099 and 8 fragments per
        // block the search starts at 4096 - 8 = 4088. Stepping by fs_frag keeps b on a block
        // boundary.
        for (int64_t b = sb_.fs_size / sb_.fs_frag * sb_.fs_frag - sb_.fs_frag; b >= 0; b -= sb_.fs_frag) {
            bool all = true;
            for (int i = 0; i < sb_.fs_frag && all; i++)
                all = frag_free(b + i);
            if (all)
                return b;
        }
        ADD_FAILURE() << "no free block";
        return 0;
    }

    int64_t ino_off(ino_t ino) const {
        // The remainder is the inode's slot in its block: with 64 inodes per block, inode 70 sits
        // in slot 6, 768 bytes into the block on UFS1 and 1536 on UFS2.
        return frag_off(ino_to_fsba(&sb_, ino)) + (int64_t)(ino % (uint64_t)sb_.fs_inopb) * (ufs1_ ? 128 : 256);
    }
    int64_t nlink_off(ino_t ino) const {
        return ino_off(ino) + (int64_t)(ufs1_ ? offsetof(ufs1_dinode, di_nlink) : offsetof(ufs2_dinode, di_nlink));
    }
    uint16_t mode(ino_t ino) const { return get<uint16_t>(ino_off(ino)); }
    int64_t db(ino_t ino, int i) const {
        // UFS1 stores 32-bit block pointers and UFS2 64-bit ones, so both the stride and the width
        // depend on the format. The address returned counts fragments, not bytes.
        return ufs1_ ? get<int32_t>(ino_off(ino) + (int64_t)offsetof(ufs1_dinode, di_db) + 4 * i)
                     : get<int64_t>(ino_off(ino) + (int64_t)offsetof(ufs2_dinode, di_db) + 8 * i);
    }
    void set_db(ino_t ino, int i, int64_t v) const {
        if (ufs1_)
            put<int32_t>(ino_off(ino) + (int64_t)offsetof(ufs1_dinode, di_db) + 4 * i, (int32_t)v);
        else
            put<int64_t>(ino_off(ino) + (int64_t)offsetof(ufs2_dinode, di_db) + 8 * i, v);
    }
    // Inode `ino` in its group's inode map.
    int64_t imap(ino_t ino) const { return cg_area(ino_to_cg(&sb_, ino), offsetof(cg, cg_iusedoff)); }
    bool ino_used(ino_t ino) const { return bit(imap(ino), (int64_t)(ino % (uint64_t)sb_.fs_ipg)); }
    void set_ino_used(ino_t ino, bool on) const { set_bit(imap(ino), (int64_t)(ino % (uint64_t)sb_.fs_ipg), on); }
    // The last inode of group 0, free on a small image.
    ino_t free_inode() const {
        ino_t ino = (ino_t)sb_.fs_ipg - 1;
        EXPECT_EQ(mode(ino), 0);
        EXPECT_FALSE(ino_used(ino));
        return ino;
    }

    // The record naming `name` in the root's first block, and the record
    // before it in its chunk.
    int64_t entry(const std::string &name, int64_t *prev = nullptr) const {
        int64_t base = frag_off(db(ROOTINO, 0));
        for (int64_t chunk = base; chunk < base + sb_.fs_bsize; chunk += DIRBLKSIZ) {
            // A removal folds a record into its predecessor within the same chunk, so the
            // predecessor is forgotten at each chunk start.
            int64_t p = -1;
            for (int64_t at = chunk; at < chunk + DIRBLKSIZ;) {
                // A record holds the inode number at byte 0, its own length at 4, the type at 6,
                // the name length at 7 and the name from 8 on.
                uint16_t reclen = get<uint16_t>(at + 4);
                // A zero length would never advance `at`, so the walk gives up on this chunk.
                if (reclen == 0)
                    break;
                auto nm = fixture::read_bytes(path_, (uint64_t)at + 8, get<uint8_t>(at + 7));
                // Inode number 0 marks an unused record, whose leftover name bytes must not match.
                if (get<uint32_t>(at) != 0 && std::string(nm.begin(), nm.end()) == name) {
                    if (prev != nullptr)
                        *prev = p;
                    return at;
                }
                p = at;
                at += reclen;
            }
        }
        ADD_FAILURE() << "no entry " << name << " in the root";
        return -1;
    }
    ino_t lookup(const std::string &name) const { return get<uint32_t>(entry(name)); }
    // Take the record of `name` out of the directory, as a removal does, and
    // with `uncount` also set the inode's link count to 0.
    void unname(const std::string &name, bool uncount = false) const {
        int64_t prev = -1;
        int64_t at = entry(name, &prev);
        // The first record of a chunk has no predecessor to absorb it. The failed assertion leaves
        // this method alone; check_damaged learns of it through HasFatalFailure.
        ASSERT_GE(prev, 0) << name << " opens its chunk";
        if (uncount)
            put<int16_t>(nlink_off(get<uint32_t>(at)), 0);
        // Lengthening the previous record over the removed one makes a directory walk step past
        // it: two records of 12 bytes become one of 24. The removed record's own bytes stay in
        // place.
        add<uint16_t>(prev + 4, get<uint16_t>(at + 4));
    }

  private:
    std::string path_;
    // A copy taken at construction: damage written to the superblock does not alter it, so offsets
    // keep following the undamaged layout.
    fs sb_{};
    bool be_ = false, ufs1_ = false;
    int64_t sboff_ = 0;
};

struct Damage {
    const char *name;
    std::function<void(const Dev &)> apply;
    const char *expect;  // part of the line the damage must cause
    bool leak;           // true: every problem line is a leak
};

const std::vector<Damage> &damages() {
    static const std::vector<Damage> table = {
        // Leaks.
        {"fragment marked in use that nothing holds",
         [](const Dev &d) {
             int64_t last = d.sb().fs_size - 1;
             ASSERT_TRUE(d.frag_free(last));
             d.set_frag_free(last, false);
         },
         "are marked in use but nothing holds them", true},
        {"free block marked in use",
         [](const Dev &d) {
             int64_t b = d.free_block();
             for (int i = 0; i < d.sb().fs_frag; i++)
                 d.set_frag_free(b + i, false);
         },
         "are marked in use but nothing holds them", true},
        {"free inode marked in use in the inode map",
         [](const Dev &d) { d.set_ino_used(d.free_inode(), true); }, "marked in use in the inode map but free",
         true},
        {"link count one above the entries",
         [](const Dev &d) { d.add<int16_t>(d.nlink_off(d.lookup("a")), 1); }, "(/a): link count is 2, but 1", true},
        {"file that no entry names",
         [](const Dev &d) { d.unname("b"); }, "in use (regular file, link count 1) but no directory entry names it",
         true},
        {"empty inode of link count 0 that no entry names",
         [](const Dev &d) { d.unname("empty", true); },
         "in use (regular file, link count 0) but no directory entry names it", true},
        {"group's free-fragment count",
         [](const Dev &d) { d.add<int32_t>(d.cg_field(0, offsetof(cg, cg_cs) + offsetof(csum, cs_nffree)), 1); },
         "group 0: cs_nffree is", true},
        {"group's directory count",
         [](const Dev &d) { d.add<int32_t>(d.cg_field(0, offsetof(cg, cg_cs) + offsetof(csum, cs_ndir)), 1); },
         "group 0: cs_ndir is", true},
        {"summary-area entry",
         [](const Dev &d) { d.add<int32_t>(d.csum_field(0, offsetof(csum, cs_nifree)), 1); },
         "summary area: entry of group 0: cs_nifree is", true},
        {"superblock total",
         [](const Dev &d) {
             // The superblock's totals are 64-bit, unlike the 32-bit counts in the groups and the
             // summary area, so the width differs from the rows above.
             d.add<int64_t>(d.sb_field(offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nbfree)), 1);
         },
         "superblock: fs_cstotal.cs_nbfree is", true},
        {"free-run count",
         [](const Dev &d) { d.add<int32_t>(d.cg_field(0, offsetof(cg, cg_frsum) + 4 * 2), 1); },
         "group 0: cg_frsum[2] is", true},
        {"cluster-count entry",
         [](const Dev &d) { d.add<int32_t>(d.cg_area(0, offsetof(cg, cg_clustersumoff)) + 4, 1); },
         "group 0: cluster-count entry 1 is", true},
        {"free block marked in use in the cluster map only",
         [](const Dev &d) {
             // The cluster map has one bit per block, so the fragment's index in its group is
             // divided by fs_frag: with 8 fragments per block, fragment 1608 of a group is bit
             // 201. The free-fragment map is left alone, which makes the two maps disagree.
             int64_t b = d.free_block();
             int64_t c = b / d.sb().fs_fpg;
             d.set_bit(d.cg_area(c, offsetof(cg, cg_clusteroff)), b % d.sb().fs_fpg / d.sb().fs_frag, false);
         },
         " in use, the free-fragment map says free", true},
        // Severe problems, whatever leaks come with them.
        {"fragment held by a file but marked free",
         [](const Dev &d) { d.set_frag_free(d.db(d.lookup("a"), 0), true); },
         "(/a) but marked free in the free-fragment map", false},
        {"link count one below the entries",
         [](const Dev &d) { d.add<int16_t>(d.nlink_off(d.lookup("a")), -1); }, "(/a): link count is 0, but 1",
         false},
        {"entry naming a free inode",
         [](const Dev &d) { d.put<uint32_t>(d.entry("b"), (uint32_t)d.free_inode()); }, "names free inode", false},
        {"file holding data of link count 0 that no entry names (unlinked while open)",
         [](const Dev &d) { d.unname("b", true); },
         "in use (regular file, link count 0) but no directory entry names it", true},
        {"inode in use marked free in the inode map",
         [](const Dev &d) { d.set_ino_used(d.lookup("a"), false); }, "in use but marked free in the inode map",
         false},
        {"block claimed by two files",
         [](const Dev &d) { d.set_db(d.lookup("b"), 0, d.db(d.lookup("a"), 0)); },
         "are claimed by more than one inode", false},
    };
    return table;
}

class FsckClass : public ::testing::TestWithParam<fixture::Format> {
  protected:
    std::string base() {
        return fixture::make_image(
            [](const std::string &d) {
                fixture::write_pattern_file(d + "/a", 8192, 1);
                fixture::write_pattern_file(d + "/b", 8192, 2);
                fixture::write_pattern_file(d + "/empty", 0, 3);
                mkdir((d + "/d").c_str(), 0755);
            },
            GetParam().makefs_args);
    }
    // The checker's output on a copy of `img` damaged by `apply`, which finds
    // problems; false when the damage could not be made.
    bool check_damaged(const std::string &img, const std::function<void(const Dev &)> &apply, std::string *out,
                       Output *o) {
        // Working on a copy keeps img undamaged for the next row.
        std::string copy = fixture::copy_file(img);
        apply(Dev(copy));
        // A failed ASSERT in `apply` returns from the lambda alone, so the failure is picked up
        // here, before the checker runs on a half-made damage.
        if (HasFatalFailure())
            return false;
        EXPECT_EQ(fixture::fsck(copy, out), 1) << *out;
        *o = sort_output(*out);
        return true;
    }
};

TEST_P(FsckClass, SeededDamages) {
    std::string img = base();
    ASSERT_FALSE(img.empty());
    fixture::expect_fsck_clean(img);
    for (const Damage &dm : damages()) {
        SCOPED_TRACE(dm.name);
        std::string out;
        Output o;
        // The recorded fatal failure stays set for the rest of the test, so later rows would stop
        // at the same check; the loop ends instead.
        if (!check_damaged(img, dm.apply, &out, &o))
            return;
        bool found = false;
        for (const std::string &l : o.problems) {
            if (l.find(dm.expect) != std::string::npos) {
                found = true;
                // The label is tested both ways: a matching line of a severe row must lack it. The
                // other lines of a severe row are not judged, as leaks may come with it.
                EXPECT_EQ(starts_with(l, LEAK), dm.leak) << l;
            }
            if (dm.leak) {
                EXPECT_TRUE(starts_with(l, LEAK)) << "a severe line among leaks:\n" << out;
            }
        }
        EXPECT_TRUE(found) << "expected a line with: " << dm.expect << "\n" << out;
        EXPECT_TRUE(o.notes.empty()) << out;
    }
}

// Notes stand for lines left out and carry no label, among leaks and among
// severe problems alike. (The first case also ends with the line counting
// the problems left out of the whole list.)
TEST_P(FsckClass, NotesCarryNoLabel) {
    std::string img = base();
    ASSERT_FALSE(img.empty());
    struct Case {
        const char *name;
        std::function<void(const Dev &)> apply;
        const char *note;
        bool leak;
    };
    const Case cases[] = {
        {"more separate leaked fragments in one group than are shown",
         [](const Dev &d) {
             for (int64_t k = 0; k < 25; k++) {
                 // The step of 2 leaves a free fragment between neighbours, so 25 separate runs
                 // arise, from fs_size - 1 down to fs_size - 49. Adjacent fragments would form one
                 // run instead.
                 int64_t frag = d.sb().fs_size - 1 - 2 * k;
                 ASSERT_TRUE(d.frag_free(frag)) << frag;
                 d.set_frag_free(frag, false);
             }
         },
         "more free-fragment map mismatches not shown", true},
        {"more problems of one inode than are shown",
         [](const Dev &d) {
             ino_t a = d.lookup("a");
             // Pointers 1 to 11 are aimed past the end of the filesystem, at different addresses,
             // which gives one inode eleven bad pointers. Pointer 0 keeps the file's real data
             // block.
             for (int i = 1; i < NDADDR; i++)
                 d.set_db(a, i, d.sb().fs_size + i * d.sb().fs_frag);
         },
         "(/a): further problems of this inode not shown", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        Output o;
        if (!check_damaged(img, c.apply, &out, &o))
            return;
        bool found = false;
        for (const std::string &l : o.notes) {
            found = found || l.find(c.note) != std::string::npos;
            EXPECT_FALSE(starts_with(l, LEAK)) << out;
        }
        EXPECT_TRUE(found) << "expected a note with: " << c.note << "\n" << out;
        // With no problem lines all_leak would stay true, and the leak case would pass without
        // evidence.
        ASSERT_FALSE(o.problems.empty()) << out;
        bool all_leak = true;
        for (const std::string &l : o.problems)
            all_leak = all_leak && starts_with(l, LEAK);
        // In the severe case a single unlabelled problem line is enough to make all_leak false.
        EXPECT_EQ(all_leak, c.leak) << out;
    }
}

// gtest accepts letters, digits and underscores in these names and needs them to be unique, so the
// format names have to follow that.
INSTANTIATE_TEST_SUITE_P(Formats, FsckClass, ::testing::ValuesIn(fixture::SMALL_FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
