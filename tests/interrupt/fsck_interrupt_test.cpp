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
#include <vector>

#include "damage.h"
#include "fixture.h"
#include "libufs.h"

int tarvik_fsck_main(int argc, char **argv);

namespace {

using fixture::Dev;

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

// tarvik-fsck with `mode` on `image` in this process, its output dropped;
// returns its status and counts its writes in *writes.
int fsck_in_process(const std::string &mode, const std::string &image, int64_t lose_from, int64_t *writes) {
    Tap tap{lose_from, 0};
    ufs_io_tap io{Tap::before, &tap};
    std::vector<std::string> args = {"tarvik-fsck", mode, image};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    optind = 0;
    libufs_io_tap = &io;
    int rc = tarvik_fsck_main((int)args.size(), argv.data());
    libufs_io_tap = nullptr;
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    if (writes != nullptr)
        *writes = tap.writes;
    return rc;
}

void base_tree(const std::string &d) {
    fixture::write_pattern_file(d + "/a", 8192, 1);
    fixture::write_pattern_file(d + "/b", 8192, 2);
    fixture::write_pattern_file(d + "/empty", 0, 3);
    mkdir((d + "/d1").c_str(), 0755);
    mkdir((d + "/d1/d2").c_str(), 0755);
    fixture::write_pattern_file(d + "/d1/x", 20000, 4);
}

struct Damage {
    const char *name;
    std::function<void(const Dev &)> apply;
    std::vector<std::string> touched;
    bool leak;  // of the class a preen repairs
};

const std::vector<Damage> &damages() {
    static const std::vector<Damage> table = {
        {"counts and a leaked block",
         [](const Dev &d) {
             int64_t b = d.free_block();
             for (int i = 0; i < d.sb().fs_frag; i++)
                 d.set_frag_free(b + i, false);
             d.add<int32_t>(d.cg_field(0, offsetof(cg, cg_cs) + offsetof(csum, cs_ndir)), 1);
         },
         {}, true},
        {"unnamed file (lost+found made)", [](const Dev &d) { d.unname("b"); }, {"/b"}, true},
        {"unnamed directory holding files", [](const Dev &d) { d.unname("d1"); }, {"/d1"}, false},
        {"block claimed twice", [](const Dev &d) { d.set_db(d.lookup("b"), 0, d.db(d.lookup("a"), 0)); },
         {"/a", "/b"}, false},
        {"entry naming a free inode, link count below its names",
         [](const Dev &d) {
             d.put<uint32_t>(d.entry("empty"), (uint32_t)d.free_inode());
             d.add<int16_t>(d.nlink_off(d.lookup("a")), -1);
         },
         {"/empty"}, false},
    };
    return table;
}

class FsckInterrupt : public ::testing::TestWithParam<fixture::Format> {};

TEST_P(FsckInterrupt, EveryCutLeavesTheDiskNoWorse) {
    std::string img = fixture::make_image(base_tree, GetParam().makefs_args);
    ASSERT_FALSE(img.empty());
    const fixture::Tree host = fixture::host_tree(fixture::tree_of(img));
    for (const Damage &dm : damages()) {
        SCOPED_TRACE(dm.name);
        std::string damaged = fixture::copy_file(img);
        dm.apply(Dev(damaged));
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
            const fixture::Tree got = fixture::image_tree(cut);
            for (const auto &[path, node] : host) {
                bool skip = false;
                for (const std::string &t : dm.touched)
                    skip = skip || path == t || path.rfind(t + "/", 0) == 0;
                if (skip)
                    continue;
                auto it = got.find(path);
                EXPECT_TRUE(it != got.end() && it->second == node) << path;
            }
        }
    }
}

constexpr fixture::Format FORMATS[] = {
    {"ufs1", "-s 4m -f 200 -o version=1,bsize=8192,fsize=1024"},
    {"ufs2", "-s 4m -f 200 -o version=2,bsize=8192,fsize=1024"},
    {"ufs2be", "-s 4m -f 200 -B be -o version=2,bsize=4096,fsize=512"},
};
INSTANTIATE_TEST_SUITE_P(Formats, FsckInterrupt, ::testing::ValuesIn(FORMATS),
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
        Dev dev(img);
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
