// tarvik-tune run in this process on makefs images: each setting written to
// the primary superblock and every group's copy in both byte orders, the
// check-hash kept exact, FFSv2ea's magic kept, the refusals, and the
// printed settings; every image that was written ends with the checker.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "libufs_util.h"

int tarvik_tune_main(int argc, char **argv);

namespace {

using namespace libufs_test;

// Runs the program with `args` (the image last); its status, standard
// output in *out.
int tune(std::vector<std::string> args, std::string *out = nullptr) {
    args.insert(args.begin(), "tarvik-tune");
    fixture::Argv a(args);
    testing::internal::CaptureStdout();
    const int st = tarvik_tune_main(a.argc(), a.argv());
    const std::string o = testing::internal::GetCapturedStdout();
    if (out)
        *out = o;
    return st;
}

// The superblock records of the primary and of every group's copy, as the
// device holds them, converted to host order.
std::vector<fs> copies(const std::string &img) {
    Disk d;
    EXPECT_EQ(d.fillout(img), 0);
    std::vector<fs> out;
    std::vector<int64_t> at = {d->d_sblock * d->d_bsize};
    for (int c = 0; c < d->d_fs.fs_ncg; c++)
        at.push_back(fsbtodb(&d->d_fs, cg_start(&d->d_fs, c) + d->d_fs.fs_sblkno) * d->d_bsize);
    for (int64_t off : at) {
        auto raw = read_bytes(img, off, SBLOCKSIZE);
        fs f;
        memcpy(&f, raw.data(), sizeof f);
        if (d->d_is_BE)
            sbswapen(&f);
        out.push_back(f);
    }
    return out;
}

// Sets `magic` (host order) in every superblock copy.
void set_magic(const std::string &img, int32_t magic) {
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    std::vector<int64_t> at = {d->d_sblock * d->d_bsize};
    for (int c = 0; c < d->d_fs.fs_ncg; c++)
        at.push_back(fsbtodb(&d->d_fs, cg_start(&d->d_fs, c) + d->d_fs.fs_sblkno) * d->d_bsize);
    const int32_t v = d->d_is_BE ? (int32_t)bswap32((uint32_t)magic) : magic;
    for (int64_t off : at)
        poke<int32_t>(img, off + offsetof(fs, fs_magic), v);
}

const char *const LAYOUTS[] = {
    "-s 14m -o version=2,bsize=4096,fsize=512",
    "-s 14m -B be -o version=2,bsize=4096,fsize=512",
    "-s 14m -o version=1,bsize=4096,fsize=512",
};

class Tune : public ::testing::TestWithParam<const char *> {};

TEST_P(Tune, EverySettingReachesEveryCopy) {
    const std::string img = image(GetParam());
    ASSERT_FALSE(img.empty());
    const bool ufs1 = std::string(GetParam()).find("version=1") != std::string::npos;
    ASSERT_GE(copies(img).size(), 3u);  // two groups at least
    std::vector<std::string> args = {"-L", "bsd-data_1.x", "-m", "3"};
    if (!ufs1)
        args.insert(args.begin(), {"-a", "enable"});
    args.push_back(img);
    std::string out;
    ASSERT_EQ(tune(args, &out), 0) << out;
    if (!ufs1) {
        EXPECT_NE(out.find("POSIX.1e ACLs enabled"), std::string::npos) << out;
    }
    for (const fs &f : copies(img)) {
        EXPECT_EQ(f.fs_minfree, 3);
        EXPECT_STREQ(f.fs_volname, "bsd-data_1.x");
        EXPECT_EQ((f.fs_flags & FS_ACLS) != 0, !ufs1);
    }
    fixture::expect_fsck_clean(img);
    if (ufs1)
        return;
    ASSERT_EQ(tune({"-a", "disable", "-L", "", img}), 0);
    for (const fs &f : copies(img)) {
        EXPECT_EQ(f.fs_flags & FS_ACLS, 0);
        EXPECT_EQ(f.fs_volname[0], '\0');
        EXPECT_EQ(f.fs_minfree, 3);
    }
    fixture::expect_fsck_clean(img);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Tune, ::testing::ValuesIn(LAYOUTS));

// With the superblock hash kept, every copy written carries the hash of its
// new bytes; the magic of an FFSv2ea filesystem stays in every copy.
TEST(TuneHash, CheckHashExactAndFfsv2eaMagicKept) {
    for (const char *layout : {LAYOUTS[0], LAYOUTS[1]}) {
        SCOPED_TRACE(layout);
        const std::string img = image(layout);
        ASSERT_FALSE(img.empty());
        set_magic(img, FS_UFS2EA_MAGIC);
        {
            Disk d;
            ASSERT_EQ(d.fillout(img), 0);
            ASSERT_EQ(d->d_ffsv2ea, 1);
            d->d_fs.fs_flags |= FS_METACKHASH;
            d->d_fs.fs_sparecon32[FS_METACKHASH_IDX] = CK_SUPERBLOCK;
            ASSERT_EQ(sbwrite(d.get(), 1), 0);
        }
        ASSERT_EQ(tune({"-a", "enable", "-m", "5", img}), 0);
        Disk d;
        ASSERT_EQ(d.fillout(img), 0);
        EXPECT_TRUE(ufs_sb_ckhash_ok(d.get()));
        EXPECT_EQ(d->d_ffsv2ea, 1);
        std::vector<int64_t> at = {d->d_sblock * d->d_bsize};
        for (int c = 0; c < d->d_fs.fs_ncg; c++)
            at.push_back(fsbtodb(&d->d_fs, cg_start(&d->d_fs, c) + d->d_fs.fs_sblkno) * d->d_bsize);
        constexpr size_t hash_off = offsetof(fs, fs_sparecon32) + 4 * FS_CKHASH_IDX;
        for (int64_t off : at) {
            auto raw = read_bytes(img, off, SBLOCKSIZE);
            const uint32_t m = peek<uint32_t>(raw, offsetof(fs, fs_magic));
            EXPECT_EQ(d->d_is_BE ? bswap32(m) : m, (uint32_t)FS_UFS2EA_MAGIC) << off;
            uint32_t stored = peek<uint32_t>(raw, hash_off);
            if (d->d_is_BE)
                stored = bswap32(stored);
            memset(raw.data() + hash_off, 0, 4);
            EXPECT_EQ(stored, ffs_calc_crc32c(0xFFFFFFFFu, raw.data(), (size_t)d->d_fs.fs_sbsize)) << off;
        }
        ufs_disk_close(d.get());
        d.open = false;
        fixture::expect_fsck_clean(img);
    }
}

// A FreeBSD-made filesystem that keeps cylinder-group check-hashes: the
// groups, which are not written, keep theirs, and FreeBSD's flags beside
// FS_ACLS stay as they were in every copy.
TEST(TuneHash, RealCheckHashImage) {
    const std::string img = fixture::shared_image("freebsd-ufs2-ckhash.img.gz");
    if (img.empty())
        GTEST_SKIP() << "the BSD-made images are absent";
    const auto before = copies(img);
    ASSERT_TRUE(before[0].fs_flags & FS_METACKHASH);
    std::string out;
    ASSERT_EQ(tune({"-a", "enable", "-L", "tuned", "-m", "6", "-p", img}, &out), 0) << out;
    EXPECT_NE(out.find("check-hashes cylinder-groups\n"), std::string::npos) << out;
    EXPECT_NE(out.find("flags       0x210 (acls check-hashes)\n"), std::string::npos) << out;
    for (const fs &f : copies(img)) {
        EXPECT_EQ(f.fs_flags, before[0].fs_flags | FS_ACLS);
        EXPECT_EQ(f.fs_minfree, 6);
        EXPECT_STREQ(f.fs_volname, "tuned");
    }
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    EXPECT_TRUE(ufs_sb_ckhash_ok(d.get()));
    ufs_disk_close(d.get());
    d.open = false;
    fixture::expect_fsck_clean(img);
}

TEST(TuneRefusals, BadArgumentsAndFilesystemsThatCannotTakeTheChange) {
    const std::string img = image(LAYOUTS[0]);
    const std::string u1 = image(LAYOUTS[2]);
    ASSERT_FALSE(img.empty());
    ASSERT_FALSE(u1.empty());
    const auto before = read_file(img);
    struct Row {
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {{img}, 2},                                  // nothing asked
        {{"-a", "on", img}, 2},
        {{"-m", "100", img}, 2},
        {{"-m", "-1", img}, 2},
        {{"-m", "5x", img}, 2},
        {{"-L", "has space", img}, 2},
        {{"-L", std::string(32, 'a'), img}, 2},     // no room for the NUL
        {{"-m", "5", img, img}, 2},                 // two operands
        {{"-m", "5", img + ".absent"}, 1},
        {{"-a", "enable", u1}, 1},                  // UFS1 keeps no attributes
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args[r.args.size() - 1]);
        testing::internal::CaptureStderr();
        EXPECT_EQ(tune(r.args), r.status);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(err.empty());
    }
    EXPECT_TRUE(read_file(img) == before);
    // A label of 31 characters fits.
    ASSERT_EQ(tune({"-L", std::string(31, 'b'), img}), 0);
    EXPECT_EQ(std::string(copies(img)[0].fs_volname, 31), std::string(31, 'b'));

    // A superblock whose check-hash is wrong is left alone.
    int64_t primary = 0;
    {
        Disk d;
        ASSERT_EQ(d.fillout(img), 0);
        d->d_fs.fs_flags |= FS_METACKHASH;
        d->d_fs.fs_sparecon32[FS_METACKHASH_IDX] = CK_SUPERBLOCK;
        ASSERT_EQ(sbwrite(d.get(), 1), 0);
        primary = d->d_sblock * d->d_bsize;
    }
    poke<int32_t>(img, primary + offsetof(fs, fs_sparecon32) + 4 * FS_CKHASH_IDX, 0x1234);
    const auto damaged = read_file(img);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tune({"-m", "9", img}), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("check-hash is wrong"), std::string::npos);
    EXPECT_TRUE(read_file(img) == damaged);
}

// A holder of the image's lock (a mount) keeps every change out; printing
// still works.
TEST(TuneRefusals, LockedImageIsNotChanged) {
    const std::string img = image(LAYOUTS[0]);
    ASSERT_FALSE(img.empty());
    const auto before = read_file(img);
    const int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tune({"-m", "1", img}), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is mounted; it is not changed while it is"),
              std::string::npos);
    std::string out;
    EXPECT_EQ(tune({"-p", img}, &out), 0);
    std::string minfree = "(-m)     ";
    minfree += std::to_string(copies(img)[0].fs_minfree);
    minfree += "%\n";
    EXPECT_NE(out.find(minfree), std::string::npos) << out;
    close(fd);
    EXPECT_TRUE(read_file(img) == before);
}

TEST(TunePrint, SettingsAndState) {
    const std::string img = image(LAYOUTS[1]);
    ASSERT_FALSE(img.empty());
    set_magic(img, FS_UFS2EA_MAGIC);
    std::string out;
    ASSERT_EQ(tune({"-a", "enable", "-L", "vol", "-m", "4", "-p", img}, &out), 0);
    for (const char *want : {"tarvik-tune: POSIX.1e ACLs: (-a)                        enabled\n",
                             "tarvik-tune: volume label: (-L)                         vol\n",
                             "tarvik-tune: minimum percentage of free space: (-m)     4%\n",
                             "format      UFS2 (FFSv2ea), big-endian, magic 0x19012038\n", "clean       1\n",
                             "flags       0x10 (acls)\n", "check-hashes none\n"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    fixture::expect_fsck_clean(img);
}

}  // namespace
