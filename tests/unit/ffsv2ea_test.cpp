// NetBSD's FFSv2ea (UFS2 under magic 0x19012038) through the disk layer and
// the handlers in both byte orders: found, written back under its own magic
// in every copy with the check-hash over it, attributes kept across a
// remount; and noxattr, which refuses every attribute write on plain UFS2
// only. Every image written ends with the checker.
#include <sys/xattr.h>

#include "libufs_util.h"

using namespace libufs_test;

namespace {

const char *const UFS2_LAYOUTS[] = {"-s 14m -o version=2,bsize=4096,fsize=512",
                                    "-s 14m -B be -o version=2,bsize=4096,fsize=512"};

std::vector<int64_t> sb_places(uufsd *d) {
    std::vector<int64_t> at = {d->d_sblock * d->d_bsize};
    for (int c = 0; c < d->d_fs.fs_ncg; c++)
        at.push_back(fsbtodb(&d->d_fs, cg_start(&d->d_fs, c) + d->d_fs.fs_sblkno) * d->d_bsize);
    return at;
}

// The magic of every copy as the device holds it, in host order.
std::vector<uint32_t> magics(const std::string &img) {
    Disk d;
    EXPECT_EQ(d.fillout(img), 0);
    std::vector<uint32_t> out;
    for (int64_t off : sb_places(d.get())) {
        const uint32_t m = peek<uint32_t>(read_bytes(img, off + offsetof(fs, fs_magic), 4), 0);
        out.push_back(d->d_is_BE ? bswap32(m) : m);
    }
    return out;
}

void set_magic(const std::string &img, int32_t magic) {
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    const int32_t v = d->d_is_BE ? (int32_t)bswap32((uint32_t)magic) : magic;
    for (int64_t off : sb_places(d.get()))
        poke<int32_t>(img, off + offsetof(fs, fs_magic), v);
}

std::string ea_image(const char *layout) {
    const std::string img = fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/f", 3000, 7);
            mkdir((d + "/dir").c_str(), 0755);
        },
        layout);
    if (!img.empty())
        set_magic(img, FS_UFS2EA_MAGIC);
    return img;
}

TEST(MagicKind, EveryKnownMagicInEitherOrder) {
    struct Row {
        uint32_t magic;
        int kind;
        bool swapped, ea;
    } rows[] = {
        {0x011954, 1, false, false},     {0x19540119, 2, false, false}, {0x19015419, 2, true, false},
        {0x19012038, 2, false, true},    {0x38200119, 2, true, true},   {0x54190100, 0, false, false},
        {0, 0, false, false},            {0x19012039, 0, false, false},
    };
    for (const auto &r : rows) {
        bool swapped = !r.swapped, ea = !r.ea;
        EXPECT_EQ(ufs_magic_kind((int32_t)r.magic, &swapped, &ea), r.kind) << std::hex << r.magic;
        EXPECT_EQ(swapped, r.swapped) << std::hex << r.magic;
        EXPECT_EQ(ea, r.ea) << std::hex << r.magic;
    }
}

class Ffsv2ea : public ::testing::TestWithParam<const char *> {};

// Found as UFS2, named FFSv2ea; a write-back of the unchanged superblock
// gives the device back its own bytes, and one with a check-hash kept
// stamps the hash over the magic the device holds.
TEST_P(Ffsv2ea, FoundAsUfs2AndWrittenBackUnderItsMagic) {
    const std::string img = ea_image(GetParam());
    ASSERT_FALSE(img.empty());
    const auto before = read_file(img);
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    EXPECT_EQ(d->d_ufs, 2);
    EXPECT_EQ(d->d_ffsv2ea, 1);
    EXPECT_EQ(d->d_fs.fs_magic, FS_UFS2_MAGIC);
    EXPECT_EQ(ufs_sb_magic(d.get()), FS_UFS2EA_MAGIC);
    EXPECT_STREQ(ufs_format_name(d.get()), "UFS2 (FFSv2ea)");
    ASSERT_GE(d->d_fs.fs_ncg, 2);
    ASSERT_EQ(sbwrite(d.get(), 1), 0);
    EXPECT_TRUE(read_file(img) == before);

    d->d_fs.fs_flags |= FS_METACKHASH;
    d->d_fs.fs_sparecon32[FS_METACKHASH_IDX] = CK_SUPERBLOCK;
    ASSERT_EQ(sbwrite(d.get(), 1), 0);
    ufs_disk_close(d.get());
    d.open = false;
    for (uint32_t m : magics(img))
        EXPECT_EQ(m, (uint32_t)FS_UFS2EA_MAGIC);
    Disk again;
    ASSERT_EQ(again.fillout(img), 0);
    EXPECT_TRUE(ufs_sb_ckhash_ok(again.get()));
    EXPECT_EQ(ufs_sb_state(again.get()) & SB_BAD_SBHASH, 0u);
    EXPECT_EQ(again->d_ffsv2ea, 1);
    ufs_disk_close(again.get());
    again.open = false;
    fixture::expect_fsck_clean(img);
}

// A plain UFS2 image is no FFSv2ea and keeps its own magic.
TEST_P(Ffsv2ea, PlainUfs2StaysPlain) {
    const std::string img = image(GetParam());
    ASSERT_FALSE(img.empty());
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    EXPECT_EQ(d->d_ffsv2ea, 0);
    EXPECT_STREQ(ufs_format_name(d.get()), "UFS2");
    ASSERT_EQ(sbwrite(d.get(), 1), 0);
    ufs_disk_close(d.get());
    d.open = false;
    for (uint32_t m : magics(img))
        EXPECT_EQ(m, (uint32_t)FS_UFS2_MAGIC);
}

// Attributes written through the handlers, read after a remount; the
// checker finds the filesystem clean and the magic is as it was.
TEST_P(Ffsv2ea, AttributesKeptAcrossARemount) {
    const std::string img = ea_image(GetParam());
    ASSERT_FALSE(img.empty());
    const std::string big(5000, 'v');  // an area larger than a block
    {
        fixture::Mount m(img, false);
        EXPECT_EQ(op_setxattr("/f", "user.colour", "blue", 4, 0), 0);
        EXPECT_EQ(op_setxattr("/dir", "user.big", big.data(), big.size(), 0), 0);
        EXPECT_EQ(op_setxattr("/f", "user.gone", "x", 1, 0), 0);
        EXPECT_EQ(op_removexattr("/f", "user.gone"), 0);
    }
    {
        fixture::Mount m(img);
        char buf[8192];
        ASSERT_EQ(op_getxattr("/f", "user.colour", buf, sizeof buf), 4);
        EXPECT_EQ(std::string(buf, 4), "blue");
        ASSERT_EQ(op_getxattr("/dir", "user.big", buf, sizeof buf), (int)big.size());
        EXPECT_EQ(std::string(buf, big.size()), big);
        EXPECT_EQ(op_getxattr("/f", "user.gone", buf, sizeof buf), -ENODATA);
    }
    for (uint32_t m : magics(img))
        EXPECT_EQ(m, (uint32_t)FS_UFS2EA_MAGIC);
    fixture::expect_fsck_clean(img);
}

// The checker checks and repairs FFSv2ea as UFS2: a filesystem left unclean
// is marked clean by a preen, and one whose primary superblock is gone is
// found through a group's copy and rewritten from it; the magic stays in
// every copy.
TEST_P(Ffsv2ea, CheckerRepairsItAndKeepsTheMagic) {
    const std::string img = ea_image(GetParam());
    ASSERT_FALSE(img.empty());
    std::string out;
    EXPECT_EQ(fixture::fsck(img, &out, "-f"), 0) << out;
    int64_t primary = 0;
    {
        Disk d;
        ASSERT_EQ(d.fillout(img), 0);
        d->d_fs.fs_clean = 0;
        ASSERT_EQ(sbwrite(d.get(), 0), 0);
        primary = d->d_sblock * d->d_bsize;
    }
    EXPECT_EQ(fixture::fsck(img, &out, "-p"), 1) << out;
    EXPECT_NE(out.find("repaired: superblock: marked clean"), std::string::npos) << out;
    for (uint32_t m : magics(img))
        EXPECT_EQ(m, (uint32_t)FS_UFS2EA_MAGIC);
    fixture::expect_fsck_clean(img);

    poke<int32_t>(img, primary + offsetof(fs, fs_magic), 0);
    EXPECT_EQ(fixture::fsck(img, &out, "-y"), 1) << out;
    EXPECT_NE(out.find("repaired: superblock: rewritten at byte"), std::string::npos) << out;
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    EXPECT_EQ(d->d_ffsv2ea, 1);
    EXPECT_EQ(d->d_sblock * d->d_bsize, primary);
    ufs_disk_close(d.get());
    d.open = false;
    for (uint32_t m : magics(img))
        EXPECT_EQ(m, (uint32_t)FS_UFS2EA_MAGIC);
    fixture::expect_fsck_clean(img);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Ffsv2ea, ::testing::ValuesIn(UFS2_LAYOUTS));

// noxattr: every attribute write is refused and changes nothing, reads and
// listings go on; on FFSv2ea and on a filesystem with ACLs start-up drops it.
TEST(NoXattr, WritesRefusedReadsWork) {
    const std::string img = image(UFS2_LAYOUTS[1]);
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        ASSERT_EQ(op_setxattr("/", "user.kept", "1", 1, 0), 0);
    }
    const auto before = read_file(img);
    {
        fixture::Mount m(img, false);
        m.data()->noxattr = 1;
        startup_format_notes(m.data());
        EXPECT_EQ(m.data()->noxattr, 1);
        EXPECT_EQ(op_setxattr("/", "user.new", "2", 1, 0), -EOPNOTSUPP);
        EXPECT_EQ(op_setxattr("/", "user.kept", "3", 1, XATTR_REPLACE), -EOPNOTSUPP);
        EXPECT_EQ(op_setxattr("/", "system.bsd.x", "3", 1, 0), -EOPNOTSUPP);
        EXPECT_EQ(op_removexattr("/", "user.kept"), -EOPNOTSUPP);
        EXPECT_EQ(op_setxattr("/absent", "user.new", "2", 1, 0), -ENOENT);
        char buf[64];
        ASSERT_EQ(op_getxattr("/", "user.kept", buf, sizeof buf), 1);
        EXPECT_EQ(buf[0], '1');
        ASSERT_GT(op_listxattr("/", buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "user.kept");
    }
    EXPECT_TRUE(read_file(img) == before);
    fixture::expect_fsck_clean(img);
}

TEST(NoXattr, DroppedWhereTheFilesystemIsMarkedForAttributes) {
    struct Row {
        const char *what;
        bool ea, acls;
        uint8_t kept;
        const char *note;
    } rows[] = {
        {"plain UFS2", false, false, 1, nullptr},
        {"FFSv2ea", true, false, 0, "(FFSv2ea): noxattr does not apply"},
        {"ACLs enabled", false, true, 0, "(ACLs enabled): noxattr does not apply"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string img = r.ea ? ea_image(UFS2_LAYOUTS[0]) : image(UFS2_LAYOUTS[0]);
        ASSERT_FALSE(img.empty());
        if (r.acls) {
            Disk d;
            ASSERT_EQ(d.fillout(img), 0);
            d->d_fs.fs_flags |= FS_ACLS;
            ASSERT_EQ(sbwrite(d.get(), 1), 0);
        }
        fixture::Mount m(img, false);
        m.data()->noxattr = 1;
        testing::internal::CaptureStderr();
        startup_format_notes(m.data());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.data()->noxattr, r.kept);
        EXPECT_EQ(err.find("FFSv2ea, magic 0x19012038") != std::string::npos, r.ea) << err;
        if (r.note) {
            EXPECT_NE(err.find(r.note), std::string::npos) << err;
            EXPECT_EQ(op_setxattr("/", "user.a", "1", 1, 0), 0);
        } else {
            EXPECT_EQ(op_setxattr("/", "user.a", "1", 1, 0), -EOPNOTSUPP);
        }
        m.unmount();
        fixture::expect_fsck_clean(img);
    }
}

}  // namespace
