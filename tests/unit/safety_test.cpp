// What a read-write mount does about the state it finds: a filesystem that
// was not clean gets its summary rebuilt from the groups and stays marked
// unclean; a group whose check-hash is wrong serves nothing and is never
// rewritten; the superblock is marked in use before the first write.
#include <fcntl.h>

#include "fixture.h"

namespace {

using fixture::read_bytes;
using fixture::write_bytes;

void tree(const std::string &dir) {
    fixture::write_pattern_file(dir + "/a", 5000, 1);
    fixture::write_pattern_file(dir + "/b", 40000, 2);
}

int64_t get_i64(const std::string &img, uint64_t off) {
    int64_t v;
    auto b = read_bytes(img, off, 8);
    std::memcpy(&v, b.data(), 8);
    return v;
}
void put_i32(const std::string &img, uint64_t off, int32_t v) { write_bytes(img, off, &v, 4); }
void put_i64(const std::string &img, uint64_t off, int64_t v) { write_bytes(img, off, &v, 8); }

void create_file(const char *path) {
    struct fuse_file_info fi {};
    fi.flags = O_RDWR;
    ASSERT_EQ(op_create(path, S_IFREG | 0644, &fi), 0) << path;
    EXPECT_EQ(op_write(path, "data", 4, 0, &fi), 4);
    EXPECT_EQ(op_release(path, &fi), 0);
}

// A crash leaves group counters newer than the summary area and the totals.
// A read-write mount of such a filesystem takes its figures from the groups,
// and, since nothing showed the filesystem consistent, leaves it marked
// unclean at unmount for the next check.
TEST(Safety, UncleanFilesystemGetsItsSummaryFromTheGroups) {
    for (const char *args : {"-s 8m -o version=1,bsize=8192,fsize=1024", "-s 8m -o version=2,bsize=8192,fsize=1024"}) {
        SCOPED_TRACE(args);
        std::string img = fixture::make_image(tree, args);
        ASSERT_FALSE(img.empty());
        uint64_t sb, csarea;
        {
            fixture::Mount probe(img);
            sb = (uint64_t)probe.sb()->fs_sblockloc;
            csarea = (uint64_t)probe.sb()->fs_csaddr * (uint64_t)probe.sb()->fs_fsize;
        }
        // Stale figures: group 0's entry and the free-block total.
        put_i32(img, csarea + offsetof(csum, cs_nbfree), 1);
        put_i64(img, sb + offsetof(fs, fs_cstotal) + offsetof(csum_total, cs_nbfree), 3);
        const int8_t unclean = 0;
        write_bytes(img, sb + offsetof(fs, fs_clean), &unclean, 1);
        {
            fixture::Mount m(img, false);
            fixture::Levels l = fixture::levels(m);
            EXPECT_EQ(l.csp, l.disk);
            EXPECT_EQ(l.total, l.disk);
            create_file("/new");
            l = fixture::levels(m);
            EXPECT_EQ(l.csp, l.disk);
            EXPECT_EQ(l.total, l.disk);
        }
        EXPECT_EQ(read_bytes(img, sb + offsetof(fs, fs_clean), 1)[0], 0);
        std::string out;
        EXPECT_EQ(fixture::fsck(img, &out), 4);
        EXPECT_NE(out.find("leak: superblock: the filesystem was not unmounted cleanly"), std::string::npos) << out;
        const int8_t clean = 1;
        write_bytes(img, sb + offsetof(fs, fs_clean), &clean, 1);
        fixture::expect_fsck_clean(img);
    }
}

// The first write of a mount is preceded by the superblock marked in use;
// a mount that never writes leaves it alone, and unmount marks it clean
// with the time.
TEST(Safety, CleanFlagAroundTheFirstWrite) {
    std::string img = fixture::make_image(tree, "-s 8m -o version=2,bsize=8192,fsize=1024");
    ASSERT_FALSE(img.empty());
    std::string pristine = fixture::copy_file(img);
    uint64_t sb;
    {
        fixture::Mount m(img, false);
        sb = (uint64_t)m.sb()->fs_sblockloc;
        struct stat st;
        EXPECT_EQ(op_getattr("/a", &st), 0);
    }
    EXPECT_EQ(read_bytes(img, 0, 1 << 20), read_bytes(pristine, 0, 1 << 20));
    {
        fixture::Mount m(img, false);
        m.ufs()->now = 1900000000;
        ASSERT_EQ(op_mkdir("/d", 0755), 0);
        EXPECT_EQ(read_bytes(img, sb + offsetof(fs, fs_clean), 1)[0], 0);
        EXPECT_EQ(get_i64(img, sb + offsetof(fs, fs_sparecon32)), 1900000000);  // fs_mtime
        EXPECT_EQ(get_i64(img, sb + offsetof(fs, fs_time)), 1900000000);
        m.ufs()->now = 1900000100;
    }
    EXPECT_EQ(read_bytes(img, sb + offsetof(fs, fs_clean), 1)[0], 1);
    EXPECT_EQ(get_i64(img, sb + offsetof(fs, fs_sparecon32)), 1900000000);
    EXPECT_EQ(get_i64(img, sb + offsetof(fs, fs_time)), 1900000100);
    fixture::expect_fsck_clean(img);
}

// A group whose stored check-hash is wrong: reported once, never used by
// the allocators, never written back (a fresh hash would hide the damage).
TEST(Safety, GroupWithWrongCheckHashIsLeftAlone) {
    std::string img = fixture::shared_image("freebsd-ufs2-ckhash.img.gz");
    if (img.empty())
        GTEST_SKIP() << "no freebsd-ufs2-ckhash.img.gz";
    uint64_t cgoff;
    size_t cgsize;
    int ncg;
    {
        fixture::Mount probe(img);
        ASSERT_TRUE(ufs_keeps_ckhash(probe.sb(), CK_CYLGRP));
        ncg = probe.sb()->fs_ncg;
        ASSERT_GE(ncg, 2);
        cgoff = (uint64_t)cgtod(probe.sb(), 0) * (uint64_t)probe.sb()->fs_fsize;
        cgsize = (size_t)probe.sb()->fs_cgsize;
    }
    auto hash = read_bytes(img, cgoff + CG_CKHASH_OFF, 4);
    hash[0] ^= 0x40;
    write_bytes(img, cgoff + CG_CKHASH_OFF, hash.data(), 4);
    const auto spoilt = read_bytes(img, cgoff, cgsize);
    {
        fixture::Mount m(img, false);
        std::vector<char> buf((size_t)m.sb()->fs_bsize);
        testing::internal::CaptureStdout();
        const int load0 = ufs_cg_load(m.ufs(), 0, buf.data());
        const int again = ufs_cg_load(m.ufs(), 0, buf.data());
        const int load1 = ufs_cg_load(m.ufs(), 1, buf.data());
        // Files and directories go to the other groups; the release of
        // blocks in group 0 fails and says so (they stay marked in use,
        // which a check gives back).
        const int mkdir = op_mkdir("/d1", 0755);
        create_file("/f1");
        create_file("/test_dir/f2");
        const int unlink = op_unlink("/test_file");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(load0, -EIO);
        EXPECT_EQ(again, -EIO);
        EXPECT_EQ(load1, 0);
        EXPECT_EQ(mkdir, 0);
        EXPECT_EQ(unlink, -EIO);
        size_t lines = 0;
        for (size_t p = out.find("cylinder group 0: check-hash failed"); p != std::string::npos;
             p = out.find("cylinder group 0: check-hash failed", p + 1))
            lines++;
        EXPECT_EQ(lines, 1u) << out;
    }
    EXPECT_EQ(read_bytes(img, cgoff, cgsize), spoilt);
    std::string out;
    EXPECT_NE(fixture::fsck(img, &out), 0);
    EXPECT_NE(out.find("group 0"), std::string::npos) << out;
}

}  // namespace
