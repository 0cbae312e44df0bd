// Listing a directory a reply at a time, as libfuse asks for it when the
// entries carry positions: every name once and in directory order however
// the replies cut the listing, a position inside a record, names removed
// or made between replies, small directories handed over whole, a position
// past the end.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

struct Entry {
    std::string name;
    off_t next;
};

// A filler with room for `room` entries, as a reply buffer would have.
struct Reply {
    size_t room;
    std::vector<Entry> got;
};

int fill_reply(void *buf, const char *name, const struct stat *, off_t off) {
    auto *r = static_cast<Reply *>(buf);
    if (r->got.size() == r->room)
        return 1;
    r->got.push_back({name, off});
    return 0;
}

// The whole listing as libfuse would collect it: replies of `room` entries,
// each call from the position of the last entry taken; `between` runs
// after each reply with the last name taken.
std::vector<Entry> list_by_replies(const std::string &dir, size_t room,
                                   const std::function<void(const std::string &)> &between = {}) {
    std::vector<Entry> all;
    off_t at = 0;
    for (int calls = 0; calls < 100000; calls++) {
        Reply r{room, {}};
        EXPECT_EQ(op_readdir(dir.c_str(), &r, fill_reply, at, nullptr), 0) << "at " << at;
        if (r.got.empty())
            return all;
        for (const Entry &e : r.got) {
            EXPECT_GT(e.next, at) << e.name << ": positions must grow";
            at = e.next;
            all.push_back(e);
        }
        if (between)
            between(r.got.back().name);
    }
    ADD_FAILURE() << "the listing never ended";
    return all;
}

std::vector<std::string> names_of(const std::vector<Entry> &v) {
    std::vector<std::string> out;
    for (const Entry &e : v)
        out.push_back(e.name);
    return out;
}

std::string name(int i) { return "entry-with-a-longer-name-" + std::to_string(i); }

constexpr int NAMES = 1500;

std::string image() {
    return fixture::make_image(
        [](const std::string &d) {
            fixture::run("mkdir " + d + "/big " + d + "/small");
            std::string cmd = "cd " + d + "/big && touch";
            for (int i = 0; i < NAMES; i++) {
                cmd += ' ';
                cmd += name(i);
            }
            fixture::run(cmd);
            fixture::run("touch " + d + "/small/a " + d + "/small/b");
        },
        "-s 16m -o version=2,bsize=16384,fsize=2048");
}

TEST(ReaddirOffsets, EveryNameOnceInOrderWhateverTheReplySize) {
    std::string img = image();
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    // One call with unlimited room is the directory order.
    const std::vector<std::string> order = names_of(list_by_replies("/big", SIZE_MAX));
    ASSERT_EQ(order.size(), (size_t)NAMES + 2);
    EXPECT_EQ(order[0], ".");
    EXPECT_EQ(order[1], "..");
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
    for (size_t room : {1, 2, 7, 100, 511})
        EXPECT_EQ(names_of(list_by_replies("/big", room)), order) << room << " a reply";
    // From a position inside a record (where one may point once the
    // records of its chunk are packed together): the listing goes on with
    // the first record that starts after it.
    const std::vector<Entry> all = list_by_replies("/big", SIZE_MAX);
    for (size_t i : {size_t(1), size_t(2), size_t(40), size_t(700), all.size() - 2}) {
        Reply from{1, {}};
        ASSERT_EQ(op_readdir("/big", &from, fill_reply, all[i].next - 4, nullptr), 0) << i;
        ASSERT_EQ(from.got.size(), 1u) << i;
        EXPECT_EQ(from.got[0].name, all[i + 1].name) << i;
    }
    // Past the end, nothing.
    Reply r{SIZE_MAX, {}};
    const off_t end = (off_t)m.sb()->fs_bsize * 1000;
    EXPECT_EQ(op_readdir("/big", &r, fill_reply, end, nullptr), 0);
    EXPECT_TRUE(r.got.empty());
    EXPECT_EQ(op_readdir("/big", &r, fill_reply, -1, nullptr), -EINVAL);
}

// A small directory goes whole, with no positions: libfuse then keeps it
// and asks no more.
TEST(ReaddirOffsets, SmallDirectoryGoesWhole) {
    std::string img = image();
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img);
    Reply r{SIZE_MAX, {}};
    ASSERT_EQ(op_readdir("/small", &r, fill_reply, 0, nullptr), 0);
    std::vector<std::string> got = names_of(r.got);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, (std::vector<std::string>{".", "..", "a", "b"}));
    for (const Entry &e : r.got)
        EXPECT_EQ(e.next, 0) << e.name;
}

// Between replies, names are removed: the one the next reply starts with
// (its record is taken into the one before, so the position handed out
// lies inside that record now), and others further on. Every other name is
// still listed once; the removed ones are not.
TEST(ReaddirOffsets, RemovalsBetweenRepliesHideNoOtherName) {
    std::string img = image();
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    const std::vector<std::string> order = names_of(list_by_replies("/big", SIZE_MAX));
    std::set<std::string> removed;
    const size_t room = 37;
    auto remove_ahead = [&](const std::string &last) {
        const size_t at = (size_t)(std::find(order.begin(), order.end(), last) - order.begin());
        // The next name to list, and one a few replies on.
        for (size_t k : {at + 1, at + 3 * room + 5}) {
            while (k < order.size() && removed.count(order[k]))
                k++;
            if (k >= order.size())
                continue;
            ASSERT_EQ(op_unlink(("/big/" + order[k]).c_str()), 0) << order[k];
            removed.insert(order[k]);
        }
    };
    const std::vector<std::string> got = names_of(list_by_replies("/big", room, remove_ahead));
    std::vector<std::string> want;
    for (const std::string &n : order)
        if (!removed.count(n))
            want.push_back(n);
    EXPECT_GT(removed.size(), 40u);
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < std::max(got.size(), want.size()); i++) {
        if (i >= got.size() || i >= want.size() || got[i] != want[i]) {
            ADD_FAILURE() << "first difference at " << i << ": got " << (i < got.size() ? got[i] : "-")
                          << ", want " << (i < want.size() ? want[i] : "-") << " (" << got.size() << " vs "
                          << want.size() << ")";
            break;
        }
    }
    m.unmount();
    std::string out;
    EXPECT_EQ(fixture::fsck(img, &out), 0) << out;
}

}  // namespace

namespace {

// Between replies, names ahead of the position are removed and longer ones
// made. Every call succeeds, no name is listed twice, and every name listed
// is one the directory held.
TEST(ReaddirOffsets, ChangesBetweenRepliesNeverBreakTheListing) {
    std::string img = image();
    ASSERT_FALSE(img.empty());
    fixture::Mount m(img, false);
    const std::vector<std::string> order = names_of(list_by_replies("/big", SIZE_MAX));
    std::set<std::string> known(order.begin(), order.end()), removed;
    int made = 0;
    auto churn = [&](const std::string &last) {
        const size_t at = (size_t)(std::find(order.begin(), order.end(), last) - order.begin());
        // Every other name of the next few, then new names of more bytes.
        for (size_t k = at + 2; k < order.size() && k < at + 12; k += 2) {
            if (removed.insert(order[k]).second) {
                ASSERT_EQ(op_unlink(("/big/" + order[k]).c_str()), 0) << order[k];
            }
        }
        for (int j = 0; j < 3; j++) {
            const std::string n = "made-between-replies-with-a-much-longer-name-" + std::to_string(made++);
            known.insert(n);
            ASSERT_EQ(do_create(m.ufs(), ("/big/" + n).c_str(), S_IFREG | 0644, 0, nullptr), 0) << n;
        }
    };
    const std::vector<std::string> got = names_of(list_by_replies("/big", 29, churn));
    std::set<std::string> seen;
    for (const std::string &n : got) {
        EXPECT_TRUE(known.count(n)) << "not a name of the directory: " << n;
        EXPECT_TRUE(seen.insert(n).second) << "listed twice: " << n;
    }
    EXPECT_GT(made, 100);
    m.unmount();
    std::string out;
    EXPECT_EQ(fixture::fsck(img, &out), 0) << out;
}

}  // namespace
