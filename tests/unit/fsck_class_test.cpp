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

#include "damage.h"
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

using fixture::Image;

// Rows of the damage catalogue and the line each must cause.
struct Row {
    const char *damage;
    const char *expect;  // part of the line the damage must cause
    bool leak;           // true: every problem line is a leak
};

const std::vector<Row> &rows() {
    static const std::vector<Row> table = {
        // Leaks.
        {"fragment marked in use that nothing holds", "are marked in use but nothing holds them", true},
        {"free block marked in use", "are marked in use but nothing holds them", true},
        {"free inode marked in use in the inode map", "marked in use in the inode map but free", true},
        {"link count one above the entries", "(/a): link count is 2, but 1", true},
        {"file that no entry names", "in use (regular file, link count 1) but no directory entry names it", true},
        {"empty inode of link count 0 that no entry names", "in use (regular file, link count 0) but no directory entry names it", true},
        {"group's free-fragment count", "group 0: cs_nffree is", true},
        {"group's directory count", "group 0: cs_ndir is", true},
        {"summary-area entry", "summary area: entry of group 0: cs_nifree is", true},
        {"superblock free-block total", "superblock: fs_cstotal.cs_nbfree is", true},
        {"free-run count", "group 0: cg_frsum[2] is", true},
        {"cluster-count entry", "group 0: cluster-count entry 1 is", true},
        {"free block marked in use in the cluster map only", " in use, the free-fragment map says free", true},
        // Severe problems, whatever leaks come with them; a file unlinked while
        // open is a leak.
        {"fragment held by a file but marked free", "(/a) but marked free in the free-fragment map", false},
        {"link count of /a one below its entries", "(/a): link count is 0, but 1", false},
        {"entry naming a free inode", "names free inode", false},
        {"file holding data of link count 0 that no entry names", "in use (regular file, link count 0) but no directory entry names it", true},
        {"inode in use marked free in the inode map", "in use but marked free in the inode map", false},
        {"block claimed by two files", "are claimed by more than one inode", false},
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
    bool check_damaged(const std::string &img, const std::function<void(Image &)> &apply, std::string *out,
                       Output *o) {
        std::string copy = fixture::copy_file(img);
        Image ed(copy);
        apply(ed);
        if (HasFatalFailure())
            return false;
        EXPECT_EQ(fixture::fsck(copy, out), 4) << *out;
        *o = sort_output(*out);
        return true;
    }
};

TEST_P(FsckClass, SeededDamages) {
    std::string img = base();
    ASSERT_FALSE(img.empty());
    fixture::expect_fsck_clean(img);
    for (const Row &dm : rows()) {
        SCOPED_TRACE(dm.damage);
        std::string out;
        Output o;
        if (!check_damaged(img, [&](Image &d) { fixture::apply_damage(d, {dm.damage}); }, &out, &o))
            return;
        bool found = false;
        for (const std::string &l : o.problems) {
            if (l.find(dm.expect) != std::string::npos) {
                found = true;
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
        std::function<void(Image &)> apply;
        const char *note;
        bool leak;
    };
    const Case cases[] = {
        {"more separate leaked fragments in one group than are shown",
         [](Image &d) {
             for (int64_t k = 0; k < 25; k++) {
                 int64_t frag = d.sb().fs_size - 1 - 2 * k;
                 ASSERT_TRUE(d.frag_free(frag)) << frag;
                 d.set_frag_free(frag, false);
             }
         },
         "more free-fragment map mismatches not shown", true},
        {"more problems of one inode than are shown",
         [](Image &d) {
             ino_t a = d.lookup("a");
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
        ASSERT_FALSE(o.problems.empty()) << out;
        bool all_leak = true;
        for (const std::string &l : o.problems)
            all_leak = all_leak && starts_with(l, LEAK);
        EXPECT_EQ(all_leak, c.leak) << out;
    }
}

// gtest accepts letters, digits and underscores in these names and needs them to be unique, so the
// format names have to follow that.
INSTANTIATE_TEST_SUITE_P(Formats, FsckClass, ::testing::ValuesIn(fixture::SMALL_FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
