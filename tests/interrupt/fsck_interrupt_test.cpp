// A repair cut short: tarvik-fsck -y run in this process with the disk
// layer's transfer seam losing every write from the N-th on, for every N
// of the run's writes. The disk it leaves is no worse: still checkable, a
// preen still repairs it when the damage was of the class a preen repairs,
// and a full repair afterwards ends clean with every file the damage did
// not touch as the tree holds it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "damage.h"
#include "fixture.h"
#include "libufs.h"

int tarvik_fsck_main(int argc, char **argv);

namespace {

using fixture::Image;

// Writes pass until the `lose_from`-th (counting from 1), which and every
// later one are reported done and never reach the device; 0 passes all.
struct Tap {
    int64_t lose_from = 0;
    int64_t writes = 0;
    static ssize_t before(void *arg, const uufsd *, int write, ufs2_daddr_t, const void *, size_t) {
        auto *t = static_cast<Tap *>(arg);
        if (!write)
            return UFS_IO_PASS;
        t->writes++;
        return t->lose_from != 0 && t->writes >= t->lose_from ? UFS_IO_LOST : UFS_IO_PASS;
    }
};

// tarvik-fsck with `mode` on `image` in this process behind the tap `io`;
// returns its status, its output in *out (dropped when null).
int fsck_with_tap(const std::string &mode, const std::string &image, ufs_io_tap *io, std::string *out) {
    std::vector<std::string> args = {"tarvik-fsck", mode, image};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = image + ".out";
    fflush(stdout);
    int saved = dup(1);
    int sink = open(out != nullptr ? log.c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(sink, 1);
    close(sink);
    optind = 0;
    libufs_io_tap = io;
    int rc = tarvik_fsck_main((int)args.size(), argv.data());
    libufs_io_tap = nullptr;
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    if (out != nullptr) {
        struct stat st {};
        stat(log.c_str(), &st);
        auto bytes = fixture::read_bytes(log, 0, (size_t)st.st_size);
        out->assign(bytes.begin(), bytes.end());
    }
    return rc;
}

// tarvik-fsck with `mode` on `image` in this process, its output dropped;
// returns its status and counts its writes in *writes.
int fsck_in_process(const std::string &mode, const std::string &image, int64_t lose_from, int64_t *writes) {
    Tap tap{lose_from, 0};
    ufs_io_tap io{Tap::before, &tap};
    int rc = fsck_with_tap(mode, image, &io, nullptr);
    if (writes != nullptr)
        *writes = tap.writes;
    return rc;
}

void base_tree(const std::string &d) {
    fixture::write_pattern_file(d + "/a", 8192, 1);
    // Past the direct blocks of every block size below: an indirect block.
    fixture::write_pattern_file(d + "/big", 12 * 8192 + 100, 5);
    fixture::write_pattern_file(d + "/b", 8192, 2);
    fixture::write_pattern_file(d + "/empty", 0, 3);
    mkdir((d + "/d1").c_str(), 0755);
    mkdir((d + "/d1/d2").c_str(), 0755);
    fixture::write_pattern_file(d + "/d1/x", 20000, 4);
}

// The base tree's image in format f, and the tree as it was written ("" and
// nothing when makefs failed, which has failed the test).
std::pair<std::string, fixture::Tree> base_image(const fixture::Format &f) {
    std::string img = fixture::make_image(base_tree, f.makefs_args);
    if (img.empty())
        return {};
    fixture::Tree host = fixture::host_tree(fixture::tree_of(img));
    return {img, host};
}

// A damage made of rows of the damage catalogue, in turn; what the cut
// repairs may change; whether a preen repairs it.
struct Damage {
    const char *name;
    std::vector<const char *> rows;
    std::vector<std::string> touched;
    bool leak;  // of the class a preen repairs
    void apply(Image &d) const { fixture::apply_damage(d, rows); }
};

const std::vector<Damage> &damages() {
    static const std::vector<Damage> table = {
        {"counts and a leaked block", {"free block marked in use", "group's directory count"}, {}, true},
        {"unnamed file (lost+found made)", {"file that no entry names"}, {"/b"}, true},
        // Fixes of passes 3 and 4 and the maps, made in one round.
        {"unnamed file, a count above its names, a leaked block",
         {"file that no entry names", "link count one above the entries", "free block marked in use"}, {"/b"}, true},
        {"unnamed directory holding files", {"directory with files that no entry names"}, {"/d1"}, false},
        {"block claimed twice", {"block claimed by two files"}, {"/a", "/b"}, false},
        {"entry naming a free inode, link count below its names",
         {"entry of /empty naming a free inode", "link count of /a one below its entries"}, {"/empty"}, false},
    };
    return table;
}

// Every path of `host` outside the trees named in `touched` is in `image`
// as the host holds it (`note`, the run's output, is shown with a
// difference).
void expect_untouched(const fixture::Tree &host, const std::string &image, const std::vector<std::string> &touched,
                      const std::string &note = "") {
    const fixture::Tree got = fixture::image_tree(image);
    for (const auto &[path, node] : host) {
        bool skip = false;
        for (const std::string &t : touched)
            skip = skip || path == t || path.rfind(t + "/", 0) == 0;
        if (skip)
            continue;
        auto it = got.find(path);
        EXPECT_TRUE(it != got.end() && it->second == node) << path << (note.empty() ? "" : "\n") << note;
    }
}

class FsckInterrupt : public ::testing::TestWithParam<fixture::Format> {};

TEST_P(FsckInterrupt, EveryCutLeavesTheDiskNoWorse) {
    const auto [img, host] = base_image(GetParam());
    ASSERT_FALSE(img.empty());
    for (const Damage &dm : damages()) {
        SCOPED_TRACE(dm.name);
        std::string damaged = fixture::copy_file(img);
        Image ed(damaged);
        dm.apply(ed);
        if (HasFatalFailure())
            return;
        std::string work = fixture::copy_file(damaged);
        int64_t writes = 0;
        ASSERT_EQ(fsck_in_process("-y", work, 0, &writes), 1);
        ASSERT_GT(writes, 0);
        for (int64_t n = 1; n <= writes; n++) {
            SCOPED_TRACE("writes from the " + std::to_string(n) + "th of " + std::to_string(writes) + " lost");
            std::string cut = fixture::copy_file(damaged);
            fsck_in_process("-y", cut, n, nullptr);
            std::string out;
            int rc = fixture::fsck(cut, &out);
            ASSERT_TRUE(rc == 0 || rc == 4) << out;
            if (dm.leak) {
                std::string p = fixture::copy_file(cut);
                EXPECT_LE(fixture::fsck(p, &out, "-p -f"), 1) << out;
                fixture::expect_fsck_clean(p);
            }
            EXPECT_LE(fixture::fsck(cut, &out, "-y"), 1) << out;
            fixture::expect_fsck_clean(cut);
            expect_untouched(host, cut, dm.touched);
        }
    }
}

// The owner of the image rewrites a group header while the repair runs
// (the lock is advisory): the first read of the group block after the
// repair's first write finds another header there. The repair must not
// follow it (no write through its offsets, no crash under the sanitizers),
// says so in one line, and a later -y repairs what the owner left.
struct Rewriter {
    std::string path;
    int64_t cg_block = 0;     // device block of the group's block
    int64_t field_off = 0;    // byte offset in the image of the header field
    std::vector<uint8_t> bytes;
    int64_t writes = 0;
    bool done = false;
    static ssize_t before(void *arg, const uufsd *, int write, ufs2_daddr_t blockno, const void *, size_t) {
        auto *r = static_cast<Rewriter *>(arg);
        if (write) {
            r->writes++;
        } else if (r->writes > 0 && !r->done && blockno == r->cg_block) {
            r->done = true;
            fixture::write_bytes(r->path, (uint64_t)r->field_off, r->bytes.data(), r->bytes.size());
        }
        return UFS_IO_PASS;
    }
};

class FsckReread : public ::testing::TestWithParam<fixture::Format> {};

TEST_P(FsckReread, ChangedGroupHeaderIsNotFollowed) {
    const auto [img, host] = base_image(GetParam());
    ASSERT_FALSE(img.empty());
    struct Change {
        const char *name;
        size_t field;
        int32_t value;
    };
    const Change changes[] = {
        {"inode map far past the block", offsetof(cg, cg_iusedoff), 0x7fff0000},
        {"free-fragment map before the block", offsetof(cg, cg_freeoff), -100000},
        {"cluster map far past the block", offsetof(cg, cg_clusteroff), 0x40000000},
        {"cluster count beyond the map", offsetof(cg, cg_nclusterblks), 0x40000000},
        {"magic destroyed", offsetof(cg, cg_magic), 0},
        {"another group's number", offsetof(cg, cg_cgx), 7},
    };
    // What makes the repair read group 0 again: its maps rebuilt (pass 5),
    // or lost+found made in it (pass 3).
    const Damage *uses[] = {&damages()[0], &damages()[1]};
    for (const Damage *dm : uses) {
        for (const Change &ch : changes) {
            SCOPED_TRACE(std::string(dm->name) + ", " + ch.name);
            std::string work = fixture::copy_file(img);
            Image ed(work);
            dm->apply(ed);
            if (HasFatalFailure())
                return;
            Image d(work);
            Rewriter rw;
            rw.path = work;
            rw.cg_block = fsbtodb(&d.sb(), cgtod(&d.sb(), 0));
            rw.field_off = d.cg_field(0, ch.field);
            // In the image's byte order.
            d.put<int32_t>(rw.field_off, ch.value);
            rw.bytes = fixture::read_bytes(work, (uint64_t)rw.field_off, 4);
            // Put back what the check must see; the tap rewrites it.
            {
                auto orig = fixture::read_bytes(img, (uint64_t)rw.field_off, 4);
                fixture::write_bytes(work, (uint64_t)rw.field_off, orig.data(), orig.size());
            }
            ufs_io_tap io{Rewriter::before, &rw};
            std::string out;
            int rc = fsck_with_tap("-y", work, &io, &out);
            ASSERT_TRUE(rw.done) << "the repair never read group 0 again\n" << out;
            EXPECT_NE(out.find("group 0: has a header other than the one checked when read again for the repair"),
                      std::string::npos) << out;
            EXPECT_TRUE(rc == 1 || rc == 4) << rc << "\n" << out;
            // What the owner left is damage a later repair makes good.
            EXPECT_LE(fixture::fsck(work, &out, "-y"), 1) << out;
            fixture::expect_fsck_clean(work);
            expect_untouched(host, work, dm->touched);
        }
    }
}

// A device on which one fragment cannot be read (EIO every time; writes
// pass): the check reports it, the repair goes on around it and treats it
// as damage of what it belongs to. Once the fragment reads again, a repair
// ends clean with every file the unreadable block does not own intact.
struct BadSpot {
    int64_t frag_bytes = 0;  // byte offset of the fragment on the device
    int64_t fails = 0;
    static ssize_t before(void *arg, const uufsd *disk, int write, ufs2_daddr_t blockno, const void *, size_t size) {
        auto *b = static_cast<BadSpot *>(arg);
        int64_t from = (int64_t)blockno * disk->d_bsize;
        if (write || b->frag_bytes < from || b->frag_bytes >= from + (int64_t)size)
            return UFS_IO_PASS;
        b->fails++;
        return UFS_IO_FAIL;
    }
};

class FsckUnreadable : public ::testing::TestWithParam<fixture::Format> {};

TEST_P(FsckUnreadable, BadBlocksAreReportedAndSkipped) {
    const auto [img, host] = base_image(GetParam());
    ASSERT_FALSE(img.empty());
    struct Spot {
        const char *name;
        std::function<int64_t(const Image &)> frag;
        std::vector<std::string> owned;  // what the block holds or names
        const char *seen;
    };
    const Spot spots[] = {
        {"the inode block of /a", [](const Image &d) { return ino_to_fsba(&d.sb(), d.lookup("a")); }, {},
         "cannot read the inode table"},
        {"the indirect block of /big", [](const Image &d) { return d.db(d.lookup("big"), NDADDR); }, {"/big"},
         "cannot read indirect block"},
        {"the block of /d1", [](const Image &d) { return d.db(d.lookup("d1"), 0); }, {"/d1"},
         "cannot read directory block"},
        {"group 0's block", [](const Image &d) { return cgtod(&d.sb(), 0); }, {}, "cannot read the cylinder-group block"},
    };
    for (const Spot &sp : spots) {
        SCOPED_TRACE(sp.name);
        std::string work = fixture::copy_file(img);
        // Something to repair besides: a leaked block.
        Image ed(work);
        damages()[0].apply(ed);
        BadSpot bad;
        {
            Image d(work);
            bad.frag_bytes = d.frag_off(sp.frag(d));
        }
        // A read error where a superblock is looked for is
        // FsckUnreadableSuperblock's case.
        bool at_sb = false;
        for (int64_t sb : {0, 8192, 65536, 262144})
            at_sb = at_sb || (bad.frag_bytes >= sb && bad.frag_bytes < sb + SBLOCKSIZE);
        if (at_sb)
            continue;
        ufs_io_tap io{BadSpot::before, &bad};
        std::string out;
        int rc = fsck_with_tap("-y", work, &io, &out);
        if (getenv("TARVIK_SHOW_REPAIRS"))
            printf("--- %s\n%s", sp.name, out.c_str());
        EXPECT_GT(bad.fails, 0);
        EXPECT_NE(out.find(sp.seen), std::string::npos) << out;
        EXPECT_TRUE(rc == 1 || rc == 4) << rc << "\n" << out;
        // Readable again.
        EXPECT_LE(fixture::fsck(work, &out, "-y"), 1) << out;
        fixture::expect_fsck_clean(work);
        expect_untouched(host, work, sp.owned, out);
    }
}

// A standard superblock place that cannot be read is reported and gone
// past. These images keep their superblock at 8192 (UFS2 too): when 65536
// fails, the check goes on as usual (on UFS1 the summary area lies there,
// whose loss is reported); when 8192 fails, the superblock comes from a
// group's copy.
TEST(FsckUnreadableSuperblock, PlacesThatFailAreSkipped) {
    struct Row {
        const char *makefs_args;
        int64_t place;
        int status;        // of -n
        const char *seen;  // besides the line about the place
    };
    const char *ufs1 = "-s 4m -f 200 -o version=1,bsize=8192,fsize=1024";
    const char *ufs2 = "-s 4m -f 200 -o version=2,bsize=8192,fsize=1024";
    const char *ufs2be = "-s 4m -f 200 -B be -o version=2,bsize=4096,fsize=512";
    const Row rows[] = {
        {ufs1, 65536, 4, "cannot read the summary area"},
        {ufs2, 65536, 0, ": clean:"},
        {ufs2be, 65536, 0, ": clean:"},
        // Big enough for a second group, whose copy is then used.
        {"-s 64m -f 200 -o version=1,bsize=8192,fsize=1024", 8192, 4, "using the superblock copy"},
        {"-s 64m -f 200 -o version=2,bsize=8192,fsize=1024", 8192, 4, "using the superblock copy"},
        {"-s 32m -f 200 -B be -o version=2,bsize=4096,fsize=512", 8192, 4, "using the superblock copy"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.makefs_args);
        std::string img = fixture::make_image(base_tree, r.makefs_args);
        ASSERT_FALSE(img.empty());
        BadSpot bad;
        bad.frag_bytes = r.place;
        ufs_io_tap io{BadSpot::before, &bad};
        std::string out;
        EXPECT_EQ(fsck_with_tap("-n", img, &io, &out), r.status) << out;
        EXPECT_GT(bad.fails, 0);
        EXPECT_NE(out.find("cannot read the superblock place at byte " + std::to_string(r.place) + ": skipped"),
                  std::string::npos) << out;
        EXPECT_NE(out.find(r.seen), std::string::npos) << out;
        fixture::expect_fsck_clean(img);
    }
}

constexpr fixture::Format FORMATS[] = {
    {"ufs1", "-s 4m -f 200 -o version=1,bsize=8192,fsize=1024"},
    {"ufs2", "-s 4m -f 200 -o version=2,bsize=8192,fsize=1024"},
    {"ufs2be", "-s 4m -f 200 -B be -o version=2,bsize=4096,fsize=512"},
};
INSTANTIATE_TEST_SUITE_P(Formats, FsckInterrupt, ::testing::ValuesIn(FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Formats, FsckReread, ::testing::ValuesIn(FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Formats, FsckUnreadable, ::testing::ValuesIn(FORMATS),
                         [](const auto &info) { return std::string(info.param.name); });


// Another program writes the superblock while the check reads (a mount that
// reached the same bytes by a name no lock meets): at its first write the
// repair reads the superblock back, finds it changed, and writes nothing.
struct OtherWriterTap {
    std::string image;
    bool poked = false;
    int64_t writes_passed = 0;
    static ssize_t before(void *arg, const uufsd *disk, int write, ufs2_daddr_t, const void *, size_t) {
        auto *t = static_cast<OtherWriterTap *>(arg);
        if (write) {
            t->writes_passed++;
            return UFS_IO_PASS;
        }
        if (!t->poked && disk->d_sbseen_valid) {
            // fs_time, one byte of it, as the other program's mount mark.
            const int64_t at = disk->d_sblock * disk->d_bsize + 1072;
            uint8_t b = fixture::read_bytes(t->image, at, 1)[0] ^ 0x5A;
            fixture::write_bytes(t->image, at, &b, 1);
            t->poked = true;
        }
        return UFS_IO_PASS;
    }
};

TEST(FsckOtherWriter, RepairRefusedWhenTheSuperblockChanged) {
    std::string img = fixture::make_image(base_tree, "-s 4m -o version=2");
    ASSERT_FALSE(img.empty());
    {
        // Marked in use: -y marks and repairs.
        Image dev(img);
        dev.put<uint8_t>(dev.sb_field(offsetof(fs, fs_clean)), 0);
    }
    OtherWriterTap t{img};
    ufs_io_tap io{OtherWriterTap::before, &t};
    std::vector<std::string> args = {"tarvik-fsck", "-y", img};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    libufs_io_tap = &io;
    const int rc = tarvik_fsck_main((int)args.size(), argv.data());
    libufs_io_tap = nullptr;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(t.poked);
    EXPECT_EQ(rc, 8) << out << err;
    EXPECT_EQ(t.writes_passed, 0) << out;
    EXPECT_NE(err.find(img + ": the superblock on the device is not the one this program read: another program has "
                             "written the filesystem since; every write is refused"),
              std::string::npos)
        << err;
    // Without the other program, the same repair goes through.
    std::string fout;
    EXPECT_EQ(fixture::fsck(img, &fout, "-y"), 1) << fout;
    fixture::expect_fsck_clean(img);
}

}  // namespace
