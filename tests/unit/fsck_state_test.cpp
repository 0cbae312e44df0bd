// tarvik-fsck and the state the superblock records: an unclean or
// needs-check filesystem is a leak, unknown flags and check-hash kinds are
// severe, journals and snapshots are state lines that change nothing; and a
// device held by a read-write mount is named as such on the first line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "libufs.h"

namespace {

// Superblock fields the rows change, as byte offsets inside the record.
constexpr int64_t SB_CLEAN = 209;
constexpr int64_t SB_UNREFS = 864;  // NetBSD: WAPBL version, then location
constexpr int64_t SB_SNAPINUM = 1116;
constexpr int64_t SB_METACKHASH = 1308;
constexpr int64_t SB_FLAGS = 1312;

bool starts_with(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

using fixture::lines_of;

// The checker's output sorted by its own rule: "tarvik-fsck: " lines are
// no problems; of them, those about the superblock's state are kept apart
// from the in-use line and the final count.
struct Output {
    std::vector<std::string> all;
    std::vector<std::string> problems;
    std::vector<std::string> states;  // "tarvik-fsck: superblock: ..."
    std::string summary;              // the last line
};

Output sort_output(const std::string &out) {
    Output o;
    o.all = lines_of(out);
    for (const std::string &l : o.all) {
        if (starts_with(l, "tarvik-fsck: superblock: "))
            o.states.push_back(l);
        else if (!starts_with(l, "tarvik-fsck: "))
            o.problems.push_back(l);
    }
    if (!o.all.empty())
        o.summary = o.all.back();
    return o;
}

// The superblock of an image file, changed in the filesystem's byte order.
class Sb {
  public:
    explicit Sb(const std::string &path) : path_(path) {
        auto d = std::make_unique<uufsd>();
        if (ufs_disk_fillout(d.get(), path.c_str()) != 0) {
            ADD_FAILURE() << "no superblock in " << path;
            return;
        }
        be_ = d->d_is_BE != 0;
        off_ = d->d_sblock * d->d_bsize;
        ufs_disk_close(d.get());
    }
    uint32_t get32(int64_t at) const {
        auto b = fixture::read_bytes(path_, (uint64_t)(off_ + at), 4);
        return be_ ? (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]
                   : (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
    }
    void set32(int64_t at, uint32_t v) const {
        unsigned char b[4];
        for (int i = 0; i < 4; i++)
            b[be_ ? 3 - i : i] = (unsigned char)(v >> (8 * i));
        fixture::write_bytes(path_, (uint64_t)(off_ + at), b, 4);
    }
    void or32(int64_t at, uint32_t bits) const { set32(at, get32(at) | bits); }
    void set8(int64_t at, uint8_t v) const { fixture::write_bytes(path_, (uint64_t)(off_ + at), &v, 1); }
    // Stamp the superblock check-hash as a writer does (nothing when the
    // filesystem keeps none).
    void restamp() const {
        auto d = std::make_unique<uufsd>();
        ASSERT_EQ(ufs_disk_fillout(d.get(), path_.c_str()), 0);
        auto raw = fixture::read_bytes(path_, (uint64_t)off_, SBLOCKSIZE);
        ufs_sb_ckhash_stamp(d.get(), raw.data());
        ufs_disk_close(d.get());
        fixture::write_bytes(path_, (uint64_t)off_, raw.data(), raw.size());
    }

  private:
    std::string path_;
    bool be_ = false;
    int64_t off_ = 0;
};

// The images the table runs on: makefs images of both byte orders and both
// versions, and FreeBSD's own with cylinder-group check-hashes.
struct Base {
    const char *name;
    const char *makefs_args;  // null: the shared image below
    const char *shared;
    bool ufs2;
};
constexpr Base BASES[] = {
    {"ufs2", "-s 4m -f 200 -o version=2,bsize=8192,fsize=1024", nullptr, true},
    {"ufs2be", "-s 4m -f 200 -B be -o version=2,bsize=8192,fsize=1024", nullptr, true},
    {"ufs1", "-s 4m -f 200 -o version=1,bsize=8192,fsize=1024", nullptr, false},
    {"freebsd-ckhash", nullptr, "freebsd-ufs2-ckhash.img.gz", true},
};

std::string base_image(const Base &b) {
    if (b.shared != nullptr)
        return fixture::shared_image(b.shared);
    return fixture::make_image(
        [](const std::string &dir) {
            FILE *f = fopen((dir + "/file").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("contents\n", f);
            fclose(f);
        },
        b.makefs_args);
}

// An expected line: the whole line, or with `prefix` its beginning (for a
// line that carries values of the image).
struct Line {
    const char *text;
    bool prefix = false;
};

bool line_matches(const std::string &got, const Line &want) {
    return want.prefix ? starts_with(got, want.text) : got == want.text;
}

void expect_lines(const std::vector<std::string> &got, const std::vector<Line> &want, const std::string &out) {
    EXPECT_EQ(got.size(), want.size()) << out;
    for (size_t i = 0; i < std::min(got.size(), want.size()); i++)
        EXPECT_TRUE(line_matches(got[i], want[i])) << "line " << got[i] << " is not " << want[i].text << "\n"
                                                   << out;
}

struct Condition {
    const char *name;
    void (*apply)(const Sb &);
    bool ufs2_only;             // check-hashes exist on UFS2 only
    int status;                 // 0 clean, 4 problems
    std::vector<Line> problems; // problem lines, in order
    std::vector<Line> states;   // state lines, in order
};

constexpr const char *UNCLEAN = "leak: superblock: the filesystem was not unmounted cleanly";
constexpr const char *SUJ = "tarvik-fsck: superblock: the filesystem uses a soft-updates journal";

const std::vector<Condition> &conditions() {
    static const std::vector<Condition> table = {
        // Left by a crash or a mount in progress: what a preen clears.
        {"fs_clean 0", [](const Sb &s) { s.set8(SB_CLEAN, 0); }, false, 4, {{UNCLEAN}}, {}},
        {"fs_clean 2, NetBSD's mounted read-write", [](const Sb &s) { s.set8(SB_CLEAN, 2); }, false, 4, {{UNCLEAN}}, {}},
        {"fs_flags unclean at mount", [](const Sb &s) { s.or32(SB_FLAGS, FS_UNCLEAN); }, false, 4, {{UNCLEAN}}, {}},
        {"fs_flags needs fsck", [](const Sb &s) { s.or32(SB_FLAGS, FS_NEEDSFSCK); }, false, 4, {{"leak: superblock: the filesystem is marked as needing a check"}}, {}},
        {"a crash under a soft-updates journal",
         [](const Sb &s) {
             s.set8(SB_CLEAN, 0);
             s.or32(SB_FLAGS, FS_DOSOFTDEP | FS_SUJ);
         },
         false, 4, {{UNCLEAN}}, {{SUJ}}},
        // What no known system defines.
        {"an unknown fs_flags bit", [](const Sb &s) { s.or32(SB_FLAGS, 0x40000); }, false, 4, {{"superblock: the superblock carries flags that no known system defines (0x40000)"}}, {}},
        {"an unknown check-hash kind",
         [](const Sb &s) {
             s.or32(SB_FLAGS, 0x200);
             s.set32(SB_METACKHASH, 0x10);
         },
         true, 4, {{"superblock: the superblock asks for check-hashes of unknown kinds (fs_metackhash 0x10)"}}, {}},
        // A superblock whose hash is kept: a wrong one is one line, with its
        // values; a restamped one leaves the state alone to be reported.
        {"a wrong superblock check-hash",
         [](const Sb &s) {
             s.or32(SB_FLAGS, 0x200);
             s.or32(SB_METACKHASH, CK_SUPERBLOCK);
         },
         true, 4, {{"superblock: superblock check-hash is ", true}}, {}},
        {"fs_clean 0 under a restamped superblock check-hash",
         [](const Sb &s) {
             s.or32(SB_FLAGS, 0x200);
             s.or32(SB_METACKHASH, CK_SUPERBLOCK);
             s.set8(SB_CLEAN, 0);
             s.restamp();
         },
         true, 4, {{UNCLEAN}}, {}},
        // State, no problem.
        {"soft-updates journal", [](const Sb &s) { s.or32(SB_FLAGS, FS_DOSOFTDEP | FS_SUJ); }, false, 0, {},
         {{SUJ}}},
        {"gjournal", [](const Sb &s) { s.or32(SB_FLAGS, FS_GJOURNAL); }, false, 0, {},
         {{"tarvik-fsck: superblock: the filesystem uses gjournal, whose journal only FreeBSD replays"}}},
        {"a live snapshot", [](const Sb &s) { s.set32(SB_SNAPINUM, 5); }, false, 0, {},
         {{"tarvik-fsck: superblock: the filesystem has a live snapshot (inode 5)"}}},
        {"a WAPBL log inside the filesystem",
         [](const Sb &s) {
             s.or32(SB_FLAGS, FS_NETBSD_WAPBL);
             s.set8(SB_UNREFS, 1);
             s.set8(SB_UNREFS + 1, 2);
         },
         false, 0, {}, {{"tarvik-fsck: superblock: the filesystem carries a WAPBL log, which only NetBSD replays"}}},
        // Neither problem nor state.
        {"fs_clean 3, NetBSD's clean", [](const Sb &s) { s.set8(SB_CLEAN, 3); }, false, 0, {}, {}},
        {"plain soft updates", [](const Sb &s) { s.or32(SB_FLAGS, FS_DOSOFTDEP); }, false, 0, {}, {}},
        {"the WAPBL flag without a log (FreeBSD's NFSv4 ACLs)",
         [](const Sb &s) { s.or32(SB_FLAGS, FS_NETBSD_WAPBL); }, false, 0, {}, {}},
    };
    return table;
}

TEST(FsckState, SuperblockConditions) {
    int bases = 0;
    for (const Base &b : BASES) {
        SCOPED_TRACE(b.name);
        std::string img = base_image(b);
        if (img.empty() && b.shared != nullptr)
            continue;
        ASSERT_FALSE(img.empty());
        bases++;
        fixture::expect_fsck_clean(img);
        for (const Condition &c : conditions()) {
            if (c.ufs2_only && !b.ufs2)
                continue;
            SCOPED_TRACE(c.name);
            std::string copy = fixture::copy_file(img);
            c.apply(Sb(copy));
            if (HasFatalFailure())
                return;
            std::string out;
            EXPECT_EQ(fixture::fsck(copy, &out), c.status) << out;
            Output o = sort_output(out);
            expect_lines(o.problems, c.problems, out);
            expect_lines(o.states, c.states, out);
            // State lines are not counted: the count line agrees with the
            // problem lines alone.
            std::string count = ", " + std::to_string(c.problems.size()) + (c.problems.size() == 1 ? " problem" : " problems");
            EXPECT_TRUE(o.summary.size() >= count.size() &&
                        o.summary.compare(o.summary.size() - count.size(), count.size(), count) == 0)
                << out;
            EXPECT_NE(o.summary.find(c.status == 0 ? ": clean: " : ": PROBLEMS FOUND: "), std::string::npos) << out;
        }
    }
    EXPECT_GE(bases, 3);
}

// A lock on the image taken by this process, on its own open file, as a
// mount of the driver takes it: LOCK_SH as a read-only mount (opened
// read-only, shared lock), LOCK_EX as a read-write one.
class HeldLock {
  public:
    HeldLock(const std::string &path, int op) {
        if (op == 0)
            return;
        EXPECT_EQ(ufs_device_open(&dev_, path.c_str(), op == LOCK_EX ? UFS_DEV_RW : 0), 0) << path;
        std::string what;
        EXPECT_EQ(ufs_device_hold(&dev_, op == LOCK_EX, &what), 0) << path;
        open_ = true;
    }
    ~HeldLock() {
        if (open_)
            ufs_device_close(&dev_);
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

  private:
    ufs_device dev_{};
    bool open_ = false;
};

// An exclusive lock (a read-write mount) puts the in-use line first, before
// the superblock's own lines, and changes neither the check nor its status;
// a shared lock (a read-only mount) or none puts nothing there. The checker
// never waits for the lock: a wait would hang here.
TEST(FsckState, ReadWriteMountNamedFirst) {
    std::string img = base_image(BASES[0]);
    ASSERT_FALSE(img.empty());
    struct Case {
        const char *name;
        int lock;  // 0, LOCK_SH or LOCK_EX
        bool journal;
        bool in_use;
    };
    const Case cases[] = {
        {"no lock", 0, false, false},
        {"shared lock", LOCK_SH, false, false},
        {"exclusive lock", LOCK_EX, false, true},
        {"exclusive lock on a journalled filesystem", LOCK_EX, true, true},
        {"shared lock on a journalled filesystem", LOCK_SH, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = fixture::copy_file(img);
        if (c.journal)
            Sb(copy).or32(SB_FLAGS, FS_DOSOFTDEP | FS_SUJ);
        const std::string in_use = "tarvik-fsck: " + copy + " is in use by a read-write mount; what it reads may be changing";
        std::string out;
        int rc;
        {
            HeldLock held(copy, c.lock);
            rc = fixture::fsck(copy, &out);
        }
        EXPECT_EQ(rc, 0) << out;
        Output o = sort_output(out);
        ASSERT_FALSE(o.all.empty());
        EXPECT_TRUE(o.problems.empty()) << out;
        size_t expect_lines = 1 + (c.in_use ? 1 : 0) + (c.journal ? 1 : 0);
        ASSERT_EQ(o.all.size(), expect_lines) << out;
        EXPECT_EQ(o.all[0] == in_use, c.in_use) << out;
        if (c.journal) {
            EXPECT_EQ(o.all[c.in_use ? 1 : 0], SUJ) << out;
        }
        EXPECT_NE(o.summary.find(": clean: "), std::string::npos) << out;
        // The line is about the lock held now: once it is gone, nothing is said.
        std::string after;
        EXPECT_EQ(fixture::fsck(copy, &after), 0) << after;
        EXPECT_EQ(after.find(" is in use by a read-write mount"), std::string::npos) << after;
    }
}

// A repair needs the device to itself: with a mount's lock held (either
// kind), -p and -y stop with status 8 and write nothing; without it, they
// repair. The damage is a leak, which both repair.
TEST(FsckState, NoRepairWhileMounted) {
    std::string img = base_image(BASES[0]);
    ASSERT_FALSE(img.empty());
    for (const char *mode : {"-p", "-y"}) {
        for (int lock : {LOCK_SH, LOCK_EX}) {
            SCOPED_TRACE(std::string(mode) + (lock == LOCK_SH ? " shared lock" : " exclusive lock"));
            std::string copy = fixture::copy_file(img);
            Sb(copy).set8(SB_CLEAN, 0);
            const auto before = fixture::read_bytes(copy, 0, 4 << 20);
            std::string out;
            {
                HeldLock held(copy, lock);
                EXPECT_EQ(fixture::fsck(copy, &out, mode), 8) << out;
            }
            EXPECT_NE(out.find("is mounted; it is not repaired while it is"), std::string::npos) << out;
            EXPECT_TRUE(fixture::read_bytes(copy, 0, 4 << 20) == before);
            EXPECT_EQ(fixture::fsck(copy, &out, mode), 1) << out;
            fixture::expect_fsck_clean(copy);
        }
    }
}

// A loop device over an image copy, detached at the end; empty when this
// machine gives none (not root, no loop driver).
class LoopDevice {
  public:
    explicit LoopDevice(const std::string &image) {
        std::string out;
        if (fixture::run("losetup -f --show '" + image + "'", &out) != 0)
            return;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        dev_ = out;
    }
    ~LoopDevice() {
        if (!dev_.empty())
            fixture::run("losetup -d '" + dev_ + "'");
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    const std::string &dev() const { return dev_; }

  private:
    std::string dev_;
};

// A block device that a read-write mount opened with O_EXCL is named in use
// even without a lock on the node; a plain open by someone else is not.
TEST(FsckState, ExclusivelyOpenBlockDeviceNamedFirst) {
    std::string img = base_image(BASES[0]);
    ASSERT_FALSE(img.empty());
    std::string copy = fixture::copy_file(img);
    LoopDevice loop(copy);
    if (loop.dev().empty() || !starts_with(loop.dev(), "/dev/"))
        GTEST_SKIP() << "no loop device here";
    const std::string in_use =
        "tarvik-fsck: " + loop.dev() + " is in use by a read-write mount; what it reads may be changing";
    for (int flags : {O_RDONLY, O_RDONLY | O_EXCL}) {
        SCOPED_TRACE(flags & O_EXCL ? "held with O_EXCL" : "held open plainly");
        int fd = open(loop.dev().c_str(), flags);
        ASSERT_GE(fd, 0) << loop.dev();
        std::string out;
        EXPECT_EQ(fixture::fsck(loop.dev(), &out), 0) << out;
        close(fd);
        auto lines = lines_of(out);
        ASSERT_EQ(lines.size(), (flags & O_EXCL) ? 2u : 1u) << out;
        EXPECT_EQ(lines[0] == in_use, (flags & O_EXCL) != 0) << out;
        EXPECT_NE(lines.back().find(": clean: "), std::string::npos) << out;
    }
}

}  // namespace
