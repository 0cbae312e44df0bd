// Superblock search, conversion and write-back on makefs images, hand-edited
// copies of them and the real BSD-made images.
#include <cerrno>
#include <functional>

#include "damage.h"
#include "libufs_util.h"

using namespace libufs_test;

namespace {

const char U1LE[] = "-s 4m -o version=1";
const char U1BE[] = "-B be -s 4m -o version=1";
const char U2LE[] = "-s 4m -o version=2";
const char U2BE[] = "-B be -s 4m -o version=2";
const char U2F2K[] = "-s 4m -o version=2,bsize=16384,fsize=2048";
// Two cylinder groups.
const char U2BE_2CG[] = "-B be -s 14m -o version=2,bsize=4096,fsize=512";
const char U1LE_2CG[] = "-s 14m -o version=1,bsize=4096,fsize=512";

constexpr int64_t SB8K = 8192;  // where makefs puts the superblock

// Move the 8192-byte superblock image from `from` to `to` with its
// fs_sblockloc naming the new place, and destroy the magic at `from`.
void move_sb(const std::string &img, int64_t from, int64_t to) {
    auto sb = read_bytes(img, from, SBLOCKSIZE);
    int64_t loc = to;
    memcpy(sb.data() + offsetof(fs, fs_sblockloc), &loc, 8);
    write_bytes(img, to, sb.data(), sb.size());
    poke<int32_t>(img, from + offsetof(fs, fs_magic), 0);
}

struct SearchCase {
    const char *name;
    const char *makefs;
    std::function<void(const std::string &)> edit;
    int ufs;             // expected d_ufs; 0 = the search fails
    int be;              // expected d_is_BE
    int64_t sblock;      // expected d_sblock (device blocks of 512 bytes)
    const char *error;   // expected error text of sbread when ufs == 0
};

const SearchCase search_cases[] = {
    {"ufs1 at 8192", U1LE, nullptr, 1, 0, 16, nullptr},
    {"ufs1 at 8192 whatever its sblockloc", U1LE,
     [](const std::string &i) { poke<int64_t>(i, SB8K + offsetof(fs, fs_sblockloc), 123456789); }, 1, 0, 16,
     nullptr},
    {"ufs1 copy inside the data at 65536 is not the filesystem", U1LE,
     [](const std::string &i) {
         auto sb = read_bytes(i, SB8K, SBLOCKSIZE);
         write_bytes(i, 65536, sb.data(), sb.size());
     },
     1, 0, 16, nullptr},
    {"ufs2 at 8192 naming 8192", U2LE, nullptr, 2, 0, 16, nullptr},
    {"ufs2 naming another offset", U2LE,
     [](const std::string &i) { poke<int64_t>(i, SB8K + offsetof(fs, fs_sblockloc), 65536); }, 0, 0, 0,
     "no usable known superblock found"},
    {"ufs2 at 65536, fsize 2048", U2F2K, [](const std::string &i) { move_sb(i, SB8K, 65536); }, 2, 0, 128,
     nullptr},
    {"ufs2 at 0", U2LE, [](const std::string &i) { move_sb(i, SB8K, 0); }, 2, 0, 0, nullptr},
    {"ufs2 at 262144", U2LE, [](const std::string &i) { move_sb(i, SB8K, 262144); }, 2, 0, 512, nullptr},
    {"ufs2 at 262144 naming 8192", U2LE,
     [](const std::string &i) {
         move_sb(i, SB8K, 262144);
         poke<int64_t>(i, 262144 + offsetof(fs, fs_sblockloc), 8192);
     },
     0, 0, 0, "no usable known superblock found"},
    {"fs_bsize 1375", U2LE, [](const std::string &i) { poke<int32_t>(i, SB8K + offsetof(fs, fs_bsize), 1375); },
     0, 0, 0, "no usable known superblock found"},
    {"fs_bsize 1376", U2LE, [](const std::string &i) { poke<int32_t>(i, SB8K + offsetof(fs, fs_bsize), 1376); },
     2, 0, 16, nullptr},
    {"fs_bsize 65536", U1LE,
     [](const std::string &i) { poke<int32_t>(i, SB8K + offsetof(fs, fs_bsize), 65536); }, 1, 0, 16, nullptr},
    {"fs_bsize 65537", U1LE,
     [](const std::string &i) { poke<int32_t>(i, SB8K + offsetof(fs, fs_bsize), 65537); }, 0, 0, 0,
     "no usable known superblock found"},
    {"fs_fsbtodb out of range", U2LE,
     [](const std::string &i) { poke<int32_t>(i, SB8K + offsetof(fs, fs_fsbtodb), 40); }, 0, 0, 0,
     "no usable known superblock found"},
    {"fs_fsize 0", U2LE, [](const std::string &i) { poke<int32_t>(i, SB8K + offsetof(fs, fs_fsize), 0); }, 0, 0,
     0, "no usable known superblock found"},
    {"big-endian ufs2", U2BE, nullptr, 2, 1, 16, nullptr},
    {"big-endian ufs1 is not recognised", U1BE, nullptr, 0, 0, 0, "no usable known superblock found"},
    {"image of 73727 bytes", U1LE, [](const std::string &i) { ASSERT_EQ(truncate(i.c_str(), 73727), 0); }, 0, 0,
     0, "non-existent or truncated superblock"},
    {"image of 73728 bytes", U1LE, [](const std::string &i) { ASSERT_EQ(truncate(i.c_str(), 73728), 0); }, 1, 0,
     16, nullptr},
};

void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.name; }

class SuperblockSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SuperblockSearch, FindsOrRejects) {
    const SearchCase &c = GetParam();
    std::string img = image(c.makefs);
    ASSERT_FALSE(img.empty());
    if (c.edit)
        c.edit(img);
    ASSERT_FALSE(HasFatalFailure());

    Disk d;
    ASSERT_EQ(ufs_disk_fillout_blank(d.get(), img.c_str()), 0);
    d.open = true;
    errno = 0;
    testing::internal::CaptureStderr();
    int r = sbread(d.get());
    int err = errno;
    std::string log = testing::internal::GetCapturedStderr();
    if (c.ufs == 0) {
        EXPECT_EQ(r, -1);
        EXPECT_STREQ(d->d_error, c.error);
        EXPECT_EQ(d->d_ufs, 0);
        EXPECT_EQ(d->d_is_BE, 0);
        std::string line = std::string("libufs in sbread: ") + c.error;
        EXPECT_NE(log.find(line), std::string::npos) << log;
        if (strcmp(c.error, "no usable known superblock found") == 0) {
            EXPECT_EQ(err, ENOENT);
            EXPECT_NE(log.find(line + ": " + strerror(ENOENT) + "\n"), std::string::npos) << log;
        }
        return;
    }
    ASSERT_EQ(r, 0) << log;
    EXPECT_EQ(d->d_error, nullptr);
    EXPECT_EQ(log.rfind("libufs in sbread\n", 0), 0u) << log;
    EXPECT_EQ(d->d_ufs, c.ufs);
    EXPECT_EQ(d->d_is_BE, c.be);
    EXPECT_EQ(d->d_bsize, 512);
    EXPECT_EQ(d->d_sblock, c.sblock);
    EXPECT_EQ(d->d_fs.fs_magic, c.ufs == 1 ? FS_UFS1_MAGIC : FS_UFS2_MAGIC);
    EXPECT_GT(d->d_fs.fs_ncg, 0);
    EXPECT_EQ(d->d_fs.fs_csp, nullptr);  // nothing from the device passes for a pointer
}

INSTANTIATE_TEST_SUITE_P(Cases, SuperblockSearch, ::testing::ValuesIn(search_cases),
                         [](const auto &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; p++)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

TEST(DiskHandle, FilloutReportsTheSearchFailure) {
    std::string img = image(U1BE);
    ASSERT_FALSE(img.empty());
    Disk d;
    testing::internal::CaptureStderr();
    EXPECT_EQ(d.fillout(img), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(d->d_error, "could not read superblock to fill out disk");
    EXPECT_NE(log.find("libufs in ufs_disk_fillout: could not read superblock to fill out disk"), std::string::npos);
    EXPECT_GE(d->d_fd, 0);  // the descriptor stays open
}

// The fields that size the mount's allocations and arrays held to what the
// geometry implies, and the summary area kept clear of every group's
// metadata: each damage is refused by the mount's check with its reason, and
// reported by the checker; a summary area moved to free data space is fine.
struct GeometryCase {
    const char *name;
    const char *makefs;
    std::function<void(fixture::Image &)> edit;
    const char *why;        // the mount's reason; null when accepted
    const char *fsck_says;  // part of the checker's superblock line
};

void geo_set32(fixture::Image &d, size_t field, int64_t v) { d.put<int32_t>(d.sb_field(field), (int32_t)v); }

// The summary area's address; UFS1 keeps it in the old field as well.
void geo_csaddr(fixture::Image &d, int64_t v) {
    d.put<int64_t>(d.sb_field(offsetof(fs, fs_csaddr)), v);
    if (d.sb().fs_magic == FS_UFS1_MAGIC)
        geo_set32(d, offsetof(fs, fs_old_csaddr), v);
}

// Group c's first fragment, a fragment offset within it, as an address.
int64_t geo_at(const fs &f, int c, int32_t rel) { return cg_start(&f, c) + rel; }

const char CSSIZE[] = "fs_cssize is not the size of one summary record a cylinder group";
const char OVERLAP[] = "summary area overlaps the boot area, a superblock, a cylinder-group block or an inode table";
const char GROUPS[] = "bad group geometry";

const GeometryCase geometry_cases[] = {
    {"fs_cssize one fragment more", U2LE,
     [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_cssize), d.sb().fs_cssize + d.sb().fs_fsize); },
     CSSIZE, "fs_cssize is"},
    {"fs_cssize of almost 2 GiB", U2LE, [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_cssize), 0x7ffffc00); },
     CSSIZE, "fs_cssize is 2147482624"},
    {"fs_cssize not rounded to a fragment", U1LE_2CG,
     [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_cssize), d.sb().fs_ncg * 16); }, CSSIZE,
     "the summaries of 2 groups take 512 bytes"},
    {"fs_cssize 0", U2BE, [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_cssize), 0); }, CSSIZE,
     "fs_cssize is 0"},
    {"summary on the boot area", U2LE, [](fixture::Image &d) { geo_csaddr(d, 1); }, OVERLAP,
     "the boot area and primary superblock"},
    {"summary on the primary superblock", U2BE,
     [](fixture::Image &d) { geo_csaddr(d, geo_at(d.sb(), 0, d.sb().fs_sblkno)); }, OVERLAP,
     "the superblock copy of group 0"},
    {"summary on group 0's block", U1LE,
     [](fixture::Image &d) { geo_csaddr(d, geo_at(d.sb(), 0, d.sb().fs_cblkno)); }, OVERLAP,
     "the cylinder-group block of group 0"},
    {"summary on group 0's last inode fragment", U2LE,
     [](fixture::Image &d) { geo_csaddr(d, geo_at(d.sb(), 0, d.sb().fs_dblkno - 1)); }, OVERLAP,
     "the inode table of group 0"},
    {"summary on group 1's superblock copy", U2BE_2CG,
     [](fixture::Image &d) { geo_csaddr(d, geo_at(d.sb(), 1, d.sb().fs_sblkno)); }, OVERLAP,
     "the superblock copy of group 1"},
    {"summary running into group 1's superblock copy", U1LE_2CG,
     [](fixture::Image &d) {
         const fs &f = d.sb();
         geo_csaddr(d, geo_at(f, 1, f.fs_sblkno) - f.fs_cssize / f.fs_fsize + 1);
     },
     OVERLAP, "the superblock copy of group 1"},
    {"summary on group 1's inode table", U1LE_2CG,
     [](fixture::Image &d) { geo_csaddr(d, geo_at(d.sb(), 1, d.sb().fs_iblkno + 3)); }, OVERLAP,
     "the inode table of group 1"},
    {"summary past the end", U2LE,
     [](fixture::Image &d) { geo_csaddr(d, d.sb().fs_size - d.sb().fs_cssize / d.sb().fs_fsize + 1); },
     "summary area outside the filesystem", "lies outside the filesystem"},
    {"summary moved to the last fragments", U2BE_2CG,
     [](fixture::Image &d) { geo_csaddr(d, d.sb().fs_size - d.sb().fs_cssize / d.sb().fs_fsize); }, nullptr,
     nullptr},
    {"summary moved to group 1's first data fragment", U1LE_2CG,
     [](fixture::Image &d) { geo_csaddr(d, geo_at(d.sb(), 1, d.sb().fs_dblkno)); }, nullptr, nullptr},
    {"fs_cgsize smaller than its maps", U2LE,
     [](fixture::Image &d) {
         const fs &f = d.sb();
         geo_set32(d, offsetof(fs, fs_cgsize), (int64_t)sizeof(cg) + (f.fs_ipg + 7) / 8 + (f.fs_fpg + 7) / 8 - 1);
     },
     GROUPS, "the superblock cannot be mounted: bad group geometry"},
    {"fs_cgsize beyond the block", U2LE,
     [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_cgsize), d.sb().fs_bsize + d.sb().fs_fsize); },
     GROUPS, "fs_cgsize"},
    {"fs_ipg not whole inode blocks", U1LE,
     [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_ipg), d.sb().fs_ipg - 1); }, GROUPS,
     "is not a positive multiple of fs_inopb"},
    {"fs_fpg not whole blocks", U2BE,
     [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_fpg), d.sb().fs_fpg - 1); }, GROUPS,
     "is not a positive multiple of fs_frag"},
    {"fs_contigsumsize 17", U2LE, [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_contigsumsize), 17); },
     "bad cluster summary size", "fs_contigsumsize 17 is outside 0 .. 16"},
    {"fs_sbsize 0", U2LE, [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_sbsize), 0); },
     "bad superblock size", "fs_sbsize 0 is outside"},
    {"fs_sbsize 8193", U1LE, [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_sbsize), 8193); },
     "bad superblock size", "fs_sbsize 8193 is outside"},
    {"fs_bsize 2048", U2LE, [](fixture::Image &d) { geo_set32(d, offsetof(fs, fs_bsize), 2048); },
     "bad block size", "fs_bsize 2048 is not a power of two from 4096"},
    // UFS1 staggers a group's metadata by fs_old_cgoffset for the groups
    // fs_old_cgmask selects: a whole group's worth moves group 1's past it.
    {"group 1's metadata staggered out of the group", U1LE_2CG,
     [](fixture::Image &d) {
         geo_set32(d, offsetof(fs, fs_old_cgoffset), d.sb().fs_fpg);
         geo_set32(d, offsetof(fs, fs_old_cgmask), 0);
     },
     "cylinder groups do not match the filesystem size or their own layout", "cannot hold its metadata"},
};

void PrintTo(const GeometryCase &c, std::ostream *os) { *os << c.name; }

class SuperblockGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(SuperblockGeometry, RefusedWithItsReasonOrAccepted) {
    const GeometryCase &c = GetParam();
    std::string img = image(c.makefs);
    ASSERT_FALSE(img.empty());
    fixture::Image ed(img);
    c.edit(ed);
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    const char *why = nullptr;
    std::string out;
    const int rc = fixture::fsck(img, &out);
    if (c.why == nullptr) {
        EXPECT_EQ(ufs_check_geometry(&d->d_fs, &why), 0) << why;
        EXPECT_EQ(out.find("superblock:"), std::string::npos) << out;
        return;
    }
    EXPECT_EQ(ufs_check_geometry(&d->d_fs, &why), -1);
    EXPECT_STREQ(why, c.why);
    EXPECT_NE(rc, 0) << out;
    bool said = false;
    for (const std::string &l : fixture::lines_of(out))
        said = said || (l.find("superblock:") != std::string::npos && l.find(c.fsck_says) != std::string::npos);
    EXPECT_TRUE(said) << "expected a superblock line with: " << c.fsck_says << "\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SuperblockGeometry, ::testing::ValuesIn(geometry_cases),
                         [](const ::testing::TestParamInfo<GeometryCase> &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

// Every real image is found with its format, byte order and geometry, and
// its root inode reads as a directory through the conversions.
struct RealImage {
    const char *gz;
    int ufs, be, bsize, fsize;
    int64_t sblock;
};
const RealImage real_images[] = {
    {"freebsd-ufs2-be.img.gz", 2, 1, 32768, 4096, 128},
    {"freebsd-ufs1-le.img.gz", 1, 0, 8192, 1024, 16},
    {"freebsd-ufs2-ckhash.img.gz", 2, 0, 32768, 4096, 128},
    {"freebsd-ufs1-symlinks.img.gz", 1, 0, 32768, 4096, 16},
    {"freebsd4-ufs1-root.img.gz", 1, 0, 16384, 2048, 16},
};

TEST(RealImages, FoundWithFormatAndByteOrder) {
    int seen = 0;
    for (const auto &ri : real_images) {
        SCOPED_TRACE(ri.gz);
        std::string img = fixture::shared_image(ri.gz);
        if (img.empty())
            continue;
        seen++;
        Disk d;
        ASSERT_EQ(d.fillout(img), 0);
        EXPECT_EQ(d->d_ufs, ri.ufs);
        EXPECT_EQ(d->d_is_BE, ri.be);
        EXPECT_EQ(d->d_fs.fs_bsize, ri.bsize);
        EXPECT_EQ(d->d_fs.fs_fsize, ri.fsize);
        EXPECT_EQ(d->d_bsize, 512);
        EXPECT_EQ(d->d_sblock, ri.sblock);
        const char *why = nullptr;
        EXPECT_EQ(ufs_check_geometry(&d->d_fs, &why), 0) << why;
        void *dino = nullptr;
        int mode = -1;
        ASSERT_EQ(getino(d.get(), &dino, ROOTINO, &mode), 0);
        EXPECT_EQ(mode, 040000);
    }
    if (seen == 0)
        GTEST_SKIP() << "no real images";
}

// The 2003 superblock keeps size, summary address and totals only in the old
// 32-bit fields; reading it widens them and marks the flags as moved.
TEST(RealImages, OldUfs1SuperblockIsWidened) {
    std::string img = fixture::shared_image("freebsd4-ufs1-root.img.gz");
    if (img.empty())
        GTEST_SKIP() << "image absent";
    auto raw = read_bytes(img, SB8K, SBLOCKSIZE);
    ASSERT_EQ(peek<int64_t>(raw, offsetof(fs, fs_size)), 0);  // really absent on disk
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    const fs &f = d->d_fs;
    EXPECT_EQ(f.fs_size, 1024);
    EXPECT_EQ(f.fs_dsize, 983);
    EXPECT_EQ(f.fs_csaddr, 40);
    EXPECT_EQ(f.fs_cstotal.cs_ndir, 3);
    EXPECT_EQ(f.fs_cstotal.cs_nbfree, 121);
    EXPECT_EQ(f.fs_cstotal.cs_nifree, 251);
    EXPECT_EQ(f.fs_cstotal.cs_nffree, 12);
    EXPECT_EQ(f.fs_time, f.fs_old_time);
    EXPECT_EQ(f.fs_maxbsize, 16384);
    EXPECT_EQ(f.fs_sblockloc, 8192);
    EXPECT_EQ(f.fs_flags, 0x2);  // soft updates, moved from fs_old_flags
    EXPECT_EQ((uint8_t)f.fs_old_flags, 0x82);
    // Present on this superblock already, and left as they are.
    EXPECT_EQ(f.fs_qbmask, 16383);
    EXPECT_EQ(f.fs_qfmask, 2047);
    EXPECT_EQ(f.fs_maxsymlinklen, 60);
    EXPECT_EQ(f.fs_nindir, 4096);
}

// Writing a UFS1 superblock back copies the 64-bit totals and time into the
// old fields; a later read sees the same numbers from either side.
TEST(SuperblockWrite, Ufs1OldFieldsFollowTheTotals) {
    std::string img = fixture::shared_image("freebsd4-ufs1-root.img.gz");
    if (img.empty())
        GTEST_SKIP() << "image absent";
    auto before = read_bytes(img, SB8K, SBLOCKSIZE);
    {
        Disk d;
        ASSERT_EQ(d.fillout(img), 0);
        d->d_fs.fs_cstotal.cs_nffree -= 1;
        d->d_fs.fs_time += 10;
        ASSERT_EQ(sbwrite(d.get(), 0), 0);
        auto raw = read_bytes(img, SB8K, SBLOCKSIZE);
        EXPECT_EQ(peek<int32_t>(raw, offsetof(fs, fs_old_cstotal) + 12), 11);
        EXPECT_EQ(peek<int32_t>(raw, offsetof(fs, fs_old_time)), peek<int32_t>(before, offsetof(fs, fs_old_time)) + 10);
        EXPECT_EQ(peek<int64_t>(raw, offsetof(fs, fs_size)), 1024);
        EXPECT_EQ(peek<int32_t>(raw, offsetof(fs, fs_maxbsize)), 16384);
        EXPECT_EQ(memcmp(raw.data() + FS_PTRAREA_OFF, before.data() + FS_PTRAREA_OFF, FS_PTRAREA_LEN), 0);
        d->d_fs.fs_cstotal.cs_nffree += 1;
        d->d_fs.fs_time -= 10;
        ASSERT_EQ(sbwrite(d.get(), 0), 0);
    }
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    EXPECT_EQ(d->d_fs.fs_cstotal.cs_nffree, 12);
    EXPECT_EQ(d->d_fs.fs_old_cstotal.cs_nffree, 12);
    EXPECT_EQ(d->d_fs.fs_size, 1024);
    EXPECT_EQ(d->d_fs.fs_flags, 0x2);
    auto raw = read_bytes(img, SB8K, SBLOCKSIZE);
    EXPECT_EQ(memcmp(raw.data(), before.data(), offsetof(fs, fs_old_flags)), 0);
    EXPECT_EQ(fixture::fsck(img), 0);
}

// An unchanged superblock written back leaves the whole image as it was,
// pointer area included, even while the in-memory pointer fields hold real
// addresses. With `all`, every group's copy is the same big-endian image.
TEST(SuperblockWrite, BigEndianPrimaryAndEveryGroup) {
    std::string img = image(U2BE_2CG);
    ASSERT_FALSE(img.empty());
    // Give the pointer area bytes that must survive.
    unsigned char ptrs[FS_PTRAREA_LEN];
    for (int i = 0; i < FS_PTRAREA_LEN; i++)
        ptrs[i] = (unsigned char)(0xA0 + i);
    write_bytes(img, SB8K + FS_PTRAREA_OFF, ptrs, sizeof ptrs);
    auto original = read_file(img);

    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    ASSERT_EQ(d->d_is_BE, 1);
    ASSERT_EQ(d->d_fs.fs_ncg, 2);
    fs saved = d->d_fs;
    csum dummy[2] = {};
    d->d_fs.fs_csp = dummy;

    ASSERT_EQ(sbwrite(d.get(), 0), 0);
    EXPECT_TRUE(read_file(img) == original) << "primary write of an unchanged superblock changed the image";

    ASSERT_EQ(sbwrite(d.get(), 1), 0);
    EXPECT_EQ(d->d_fs.fs_magic, FS_UFS2_MAGIC);  // memory stays host order
    EXPECT_EQ(d->d_fs.fs_csp, dummy);
    EXPECT_EQ(memcmp(&d->d_fs.fs_ncg, &saved.fs_ncg, FS_PTRAREA_OFF - offsetof(fs, fs_ncg)), 0);
    auto primary = read_bytes(img, SB8K, SBLOCKSIZE);
    EXPECT_TRUE(primary == std::vector<uint8_t>(original.begin() + SB8K, original.begin() + SB8K + SBLOCKSIZE));
    EXPECT_EQ(peek<int32_t>(primary, offsetof(fs, fs_magic)), FS_UFS2_MAGIC_SWAPPED);
    for (int c = 0; c < 2; c++) {
        int64_t at = fsbtodb(&d->d_fs, cg_start(&d->d_fs, c) + d->d_fs.fs_sblkno) * d->d_bsize;
        EXPECT_TRUE(read_bytes(img, at, SBLOCKSIZE) == primary) << "group " << c;
    }
    ufs_disk_close(d.get());
    d.open = false;

    Disk again;
    ASSERT_EQ(again.fillout(img), 0);
    EXPECT_EQ(again->d_is_BE, 1);
    EXPECT_EQ(memcmp(&again->d_fs, &saved, FS_PTRAREA_OFF), 0);
    EXPECT_EQ(fixture::fsck(img), 0);
}

// With the superblock hash kept, the written image carries it, in the
// filesystem's byte order, over fs_sbsize bytes with the hash word zeroed;
// without the 0x200 flag nothing is stamped.
TEST(SuperblockWrite, CheckHashStampedOnlyWhenKept) {
    struct Row {
        const char *makefs;
        int32_t flags, metackhash;
        bool stamped;
    } rows[] = {
        {U2BE, FS_METACKHASH, CK_SUPERBLOCK, true},
        {U2LE, FS_METACKHASH, CK_SUPERBLOCK | CK_CYLGRP, true},
        {U2LE, 0, CK_SUPERBLOCK, false},
        {U2LE, FS_METACKHASH, CK_CYLGRP, false},
    };
    constexpr size_t hash_off = offsetof(fs, fs_sparecon32) + 4 * FS_CKHASH_IDX;
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.makefs) + " flags " + std::to_string(row.flags));
        std::string img = image(row.makefs);
        ASSERT_FALSE(img.empty());
        Disk d;
        ASSERT_EQ(d.fillout(img), 0);
        d->d_fs.fs_flags |= row.flags;
        d->d_fs.fs_sparecon32[FS_METACKHASH_IDX] = row.metackhash;
        d->d_fs.fs_sparecon32[FS_CKHASH_IDX] = 0x12345678;
        ASSERT_EQ(sbwrite(d.get(), 0), 0);
        auto raw = read_bytes(img, d->d_sblock * d->d_bsize, SBLOCKSIZE);
        uint32_t stored = peek<uint32_t>(raw, hash_off);
        if (d->d_is_BE)
            stored = bswap32(stored);
        memset(raw.data() + hash_off, 0, 4);
        uint32_t want = ffs_calc_crc32c(0xFFFFFFFFu, raw.data(), (size_t)d->d_fs.fs_sbsize);
        if (row.stamped)
            EXPECT_EQ(stored, want);
        else
            EXPECT_EQ(stored, 0x12345678u);
    }
}

// The superblocks of a little- and a big-endian image of the same tree agree
// field by field once the big-endian one is converted: sbswapen converts
// every integer by its width. UFS1 is compared too, from raw bytes, although
// the search does not accept big-endian UFS1.
TEST(ByteOrder, SuperblocksOfBothOrdersAgree) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        std::string le = image(version == 1 ? U1LE : U2LE);
        std::string be = image(version == 1 ? U1BE : U2BE);
        ASSERT_FALSE(le.empty() || be.empty());
        auto a = read_bytes(le, SB8K, sizeof(fs));
        auto b = read_bytes(be, SB8K, sizeof(fs));
        ASSERT_NE(a, b);
        sbswapen(reinterpret_cast<fs *>(b.data()));
        // The pointer area holds whatever makefs had in memory.
        for (size_t i = 0; i < sizeof(fs); i++) {
            if (i < FS_PTRAREA_OFF || i >= FS_PTRAREA_OFF + FS_PTRAREA_LEN) {
                EXPECT_EQ(a[i], b[i]) << "byte " << i;
            }
        }
        sbswapen(reinterpret_cast<fs *>(b.data()));
        EXPECT_TRUE(b == read_bytes(be, SB8K, sizeof(fs))) << "sbswapen twice is not the identity";
    }
}

// The byte fields and the pointer area are never converted.
TEST(ByteOrder, SuperblockBytesLeftAlone) {
    std::vector<uint8_t> buf(sizeof(fs));
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (uint8_t)(i * 7 + 3);
    auto orig = buf;
    sbswapen(reinterpret_cast<fs *>(buf.data()));
    EXPECT_EQ(memcmp(buf.data() + offsetof(fs, fs_fmod), orig.data() + offsetof(fs, fs_fmod),
                     offsetof(fs, fs_swuid) - offsetof(fs, fs_fmod)),
              0);
    EXPECT_EQ(memcmp(buf.data() + FS_PTRAREA_OFF, orig.data() + FS_PTRAREA_OFF, FS_PTRAREA_LEN), 0);
    // And each integer is reversed by its own width.
    EXPECT_EQ(peek<uint32_t>(buf, offsetof(fs, fs_magic)), bswap32(peek<uint32_t>(orig, offsetof(fs, fs_magic))));
    EXPECT_EQ(peek<uint64_t>(buf, offsetof(fs, fs_swuid)), bswap64(peek<uint64_t>(orig, offsetof(fs, fs_swuid))));
    EXPECT_EQ(peek<uint64_t>(buf, offsetof(fs, fs_qfmask)), bswap64(peek<uint64_t>(orig, offsetof(fs, fs_qfmask))));
    EXPECT_EQ(peek<uint32_t>(buf, offsetof(fs, fs_maxbsize)),
              bswap32(peek<uint32_t>(orig, offsetof(fs, fs_maxbsize))));
}

// A UFS1 image with several groups: sbwrite(all) puts the primary image in
// every group's copy, at cg_start + fs_sblkno with the UFS1 stagger.
TEST(SuperblockWrite, Ufs1EveryGroup) {
    std::string img = image(U1LE_2CG);
    ASSERT_FALSE(img.empty());
    Disk d;
    ASSERT_EQ(d.fillout(img), 0);
    ASSERT_EQ(d->d_fs.fs_ncg, 2);
    ASSERT_EQ(sbwrite(d.get(), 1), 0);
    auto primary = read_bytes(img, SB8K, SBLOCKSIZE);
    for (int c = 0; c < 2; c++) {
        int64_t at = fsbtodb(&d->d_fs, cg_start(&d->d_fs, c) + d->d_fs.fs_sblkno) * d->d_bsize;
        EXPECT_TRUE(read_bytes(img, at, SBLOCKSIZE) == primary) << "group " << c;
    }
    EXPECT_EQ(fixture::fsck(img), 0);
}


// Each record's conversion reverses every integer by its own width and
// leaves the byte fields alone: a patterned record, converted, checked range
// by range. The ranges tile the whole record, so a field left out of a
// conversion (or converted that should not be) shows here even when it is
// zero in every image makefs writes.
struct SwapRange {
    size_t from, to;
    int width;  // 1: left as it is
};
struct SwapCase {
    const char *record;
    size_t size;
    std::function<void(void *)> swap;
    std::vector<SwapRange> ranges;
};

TEST(ByteOrder, EveryFieldReversedByItsWidth) {
    const SwapCase cases[] = {
        {"fs", sizeof(fs), [](void *p) { sbswapen(static_cast<fs *>(p)); },
         {{0, 208, 4},                                            // fs_firstfield .. fs_old_cstotal
          {208, 712, 1},                                          // one-byte flags, fs_fsmnt, fs_volname
          {712, 720, 8},                                          // fs_swuid
          {720, FS_PTRAREA_OFF, 4},                               // fs_pad, fs_cgrotor
          {FS_PTRAREA_OFF, FS_PTRAREA_OFF + FS_PTRAREA_LEN, 1},   // pointer area
          {856, 864, 4},                                          // fs_old_cpc, fs_maxbsize
          {864, 1112, 8},                                         // fs_unrefs .. fs_pendingblocks
          {1112, 1328, 4},                                        // fs_pendinginodes .. fs_old_inodefmt
          {1328, 1352, 8},                                        // fs_maxfilesize, fs_qbmask, fs_qfmask
          {1352, 1376, 4}}},                                      // fs_state .. fs_magic
        {"cg", sizeof(cg), [](void *p) { cgswapen(static_cast<cg *>(p)); },
         {{0, 16, 4},      // cg_firstfield .. cg_cgx
          {16, 20, 2},     // cg_old_ncyl, cg_old_niblk
          {20, 136, 4},    // cg_ndblk .. cg_sparecon32
          {136, 168, 8}}}, // cg_time, cg_sparecon64
        {"ufs1_dinode", sizeof(ufs1_dinode), [](void *p) { ufs1inoswapen(static_cast<ufs1_dinode *>(p)); },
         {{0, 8, 2},        // di_mode, di_nlink, the two old ids
          {8, 16, 8},       // di_size
          {16, 128, 4}}},   // times, addresses, flags, blocks, gen, ids, spares
        {"ufs2_dinode", sizeof(ufs2_dinode), [](void *p) { ufs2inoswapen(static_cast<ufs2_dinode *>(p)); },
         {{0, 4, 2},        // di_mode, di_nlink
          {4, 16, 4},       // di_uid, di_gid, di_blksize
          {16, 64, 8},      // di_size, di_blocks, the four times
          {64, 96, 4},      // nanoseconds, di_gen, di_kernflags, di_flags, di_extsize
          {96, 256, 8}}},   // di_extb, di_db, di_ib, spares
    };
    for (const SwapCase &c : cases) {
        SCOPED_TRACE(c.record);
        std::vector<uint8_t> orig(c.size);
        for (size_t i = 0; i < orig.size(); i++)
            orig[i] = (uint8_t)(i * 7 + 3);
        std::vector<uint8_t> buf = orig;
        c.swap(buf.data());
        size_t at = 0;
        for (const SwapRange &r : c.ranges) {
            ASSERT_EQ(r.from, at) << "ranges must tile the record";
            for (size_t w = r.from; w < r.to; w += (size_t)r.width)
                for (int k = 0; k < r.width; k++)
                    EXPECT_EQ(buf[w + (size_t)k], orig[w + (size_t)(r.width - 1 - k)]) << "byte " << w + (size_t)k;
            at = r.to;
        }
        EXPECT_EQ(at, c.size);
        c.swap(buf.data());
        EXPECT_TRUE(buf == orig) << "converting twice is not the identity";
    }
}

}  // namespace
