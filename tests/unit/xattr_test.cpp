// Extended attributes through the handlers: the record format against a
// hand-built area, damaged areas, the requests' flags and errors, growth to
// two blocks and back to none, ACLs in both forms, and the refusals of UFS1
// and read-only mounts; every writing case ends with the checker.
#include <sys/stat.h>
#include <sys/xattr.h>

#include "fixture.h"

namespace {

using fixture::expect_fsck_clean;

// Both rows have the same geometry and differ only in byte order, so one set of expected sizes
// serves both. The suite at the end names its instances from the row index, and a further row
// would need a name of its own there.
const char *const UFS2_FORMATS[] = {"-s 8m -o version=2,bsize=8192,fsize=1024",
                                    "-s 8m -B be -o version=2,bsize=8192,fsize=1024"};

// Populates the image with a 100-byte /f, a directory and a symbolic link. The cases test the
// returned name for emptiness before they mount it.
std::string make(const char *args) {
    return fixture::make_image(
        [](const std::string &d) {
            fixture::write_pattern_file(d + "/f", 100, 1);
            mkdir((d + "/dir").c_str(), 0755);
            symlink("f", (d + "/link").c_str());
        },
        args);
}

// A failed request and an empty value both come back as an empty string; only `err` tells them
// apart, holding the negative errno or 0. The buffer is far larger than the biggest value stored
// here, 8192 + 100 bytes.
std::string get(const char *path, const char *name, int *err = nullptr) {
    char buf[70000];
    const int n = op_getxattr(path, name, buf, sizeof buf);
    if (err)
        *err = n < 0 ? n : 0;
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

// The handler packs the names one after another, each ending in a NUL, so the step is the name's
// length plus one. A negative result never enters the loop and yields an empty list, just as a
// file without attributes does.
std::vector<std::string> names(const char *path) {
    char buf[4096];
    const int n = op_listxattr(path, buf, sizeof buf);
    std::vector<std::string> out;
    for (int i = 0; i < n; i += (int)std::strlen(buf + i) + 1)
        out.emplace_back(buf + i);
    return out;
}

// Passes the value by its length, not as a C string, so ACL records with zero bytes go through
// whole. Returns the handler's result unchanged, 0 or a negative errno.
int set(const char *path, const char *name, const std::string &v, int flags = 0) {
    return op_setxattr(path, name, v.data(), v.size(), flags);
}

// A failed getattr is recorded without stopping the case; the caller then gets whatever is in a
// structure that started as zeros.
struct stat st_of(const char *path) {
    struct stat st {};
    EXPECT_EQ(op_getattr(path, &st), 0) << path;
    return st;
}

// The record layout, written out by hand: 8-aligned records of length,
// namespace, content padding, name length, name, content.
TEST(ExtattrRecords, EncodeMatchesTheLayoutAndParsesBack) {
    // The second attribute has no content, which covers a record that ends right after its padded
    // name.
    const std::vector<ufs_extattr> attrs = {{1, "ab", {'x', 'y', 'z'}}, {2, "sys", {}}};
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap);
        const std::vector<uint8_t> area = ufs_extattr_encode(attrs, swap);
        // 7 + 2 -> 16, + 3 -> 24; 7 + 3 -> 16, + 0 -> 16.
        std::vector<uint8_t> want(40, 0);
        // The length is a 4-byte word, so 24 lands in byte 0 in little-endian order and in byte 3
        // when swapped. The other header fields are single bytes and stay put.
        want[swap ? 3 : 0] = 24;
        // Byte 5 is the padding after the content: 16 + 3 = 19 is rounded up to 24, which leaves
        // 5. The name starts at byte 7, directly after its length byte.
        want[4] = 1, want[5] = 5, want[6] = 2, want[7] = 'a', want[8] = 'b';
        want[16] = 'x', want[17] = 'y', want[18] = 'z';
        // The second record starts where the first one's length ends, at 24. Its name fills 31 to
        // 33 and the record stops at 40 with no content padding.
        want[24 + (swap ? 3 : 0)] = 16;
        want[28] = 2, want[29] = 0, want[30] = 3, want[31] = 's', want[32] = 'y', want[33] = 's';
        EXPECT_EQ(area, want);
        std::vector<ufs_extattr> back;
        ASSERT_TRUE(ufs_extattr_parse(area.data(), area.size(), swap, &back, nullptr));
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0].name, "ab");
        EXPECT_EQ(back[0].value, attrs[0].value);
        EXPECT_EQ(back[1].ns, 2);
        EXPECT_TRUE(back[1].value.empty());
    }
}

TEST(ExtattrRecords, DamagedAreasAreRefused) {
    // This record is 24 bytes long: 7 + 4 rounds up to 16, and 3 bytes of content round up to 24.
    // The offsets and values in the table below depend on that size and on the unswapped order,
    // where byte 0 is the low byte of the length.
    const std::vector<uint8_t> good = ufs_extattr_encode({{1, "name", {1, 2, 3}}}, false);
    struct Case {
        const char *what;
        size_t at;
        uint8_t value;
        size_t len;
    } cases[] = {
        {"length not a multiple of 8", 0, 23, good.size()},
        {"length beyond the area", 0, 32, good.size()},
        {"length below a header", 0, 0, good.size()},
        {"unknown namespace", 4, 3, good.size()},
        {"empty name", 6, 0, good.size()},
        {"padding beyond the record", 5, 20, good.size()},
        {"area ends inside a header", 0, 24, good.size() + 4},
    };
    // Each case changes one byte or the area's length and leaves the rest valid, so the refusal
    // comes from the named damage. With padding 20, for example, only 8 bytes follow the padded
    // name. In the last case the first record stays good and 4 bytes remain, too few for a 7-byte
    // header.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> area = good;
        area.resize(c.len, 0);
        area[c.at] = c.value;
        std::vector<ufs_extattr> out;
        std::string why;
        EXPECT_FALSE(ufs_extattr_parse(area.data(), area.size(), false, &out, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(out.empty());
    }
}

// The ACL record: a count and fixed three-word entries in the filesystem's
// byte order, padded with zeros to the full 32 entries.
TEST(AclRecords, EncodeMatchesTheLayoutAndDecodesBack) {
    const std::vector<ufs_acl_entry> entries = {{0x1, 0xffffffffu, 6}, {0x2, 1001, 5}, {0x20, 0xffffffffu, 0}};
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap);
        std::vector<uint8_t> rec;
        ASSERT_TRUE(ufs_acl_encode(entries, swap, &rec));
        std::vector<uint8_t> want(UFS_ACL_SIZE, 0);
        // Stores a word at byte `at`, least significant byte first, or last when swapped: put(0,
        // 3) sets byte 0 or byte 3.
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; i++)
                want[at + (size_t)(swap ? 3 - i : i)] = (uint8_t)(v >> (8 * i));
        };
        put(0, 3);
        // Entries follow the 4-byte count at 12 bytes apiece, so the second one has its tag at 16,
        // its id at 20 and its permissions at 24.
        for (size_t i = 0; i < entries.size(); i++) {
            put(4 + 12 * i, entries[i].tag);
            put(8 + 12 * i, entries[i].id);
            put(12 + 12 * i, entries[i].perm);
        }
        EXPECT_EQ(rec, want);
        std::vector<ufs_acl_entry> back;
        ASSERT_TRUE(ufs_acl_decode(rec.data(), rec.size(), swap, &back));
        ASSERT_EQ(back.size(), entries.size());
        for (size_t i = 0; i < back.size(); i++) {
            EXPECT_EQ(back[i].tag, entries[i].tag) << i;
            EXPECT_EQ(back[i].id, entries[i].id) << i;
            EXPECT_EQ(back[i].perm, entries[i].perm) << i;
        }
    }
}

TEST(AclRecords, DamagedRecordsAndTooManyEntriesAreRefused) {
    std::vector<uint8_t> rec;
    ASSERT_TRUE(ufs_acl_encode({{0x1, 0xffffffffu, 7}, {0x4, 0xffffffffu, 5}}, false, &rec));
    struct Case {
        const char *what;
        uint32_t count;
        size_t len;
    } cases[] = {
        {"shorter than its count", 2, 4 + 12 * 2 - 1},
        {"no room for a count", 2, 3},
        {"count over 32 entries", 33, UFS_ACL_SIZE},
    };
    // Two entries need 4 + 24 = 28 bytes and the first case gives 27. The last case has the full
    // record length, so only its count of 33 can be the reason for refusal.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = rec;
        // The count is patched in before the resize, because a buffer already cut to 3 bytes could
        // not take the 4-byte copy.
        std::memcpy(bad.data(), &c.count, 4);
        bad.resize(c.len);
        // Starts with a junk entry, so an empty result proves that the decoder clears its output
        // when it refuses.
        std::vector<ufs_acl_entry> out = {{9, 9, 9}};
        EXPECT_FALSE(ufs_acl_decode(bad.data(), bad.size(), false, &out));
        EXPECT_TRUE(out.empty());
    }
    // A refused encode must leave the caller's record as it was, so `rec` still holds the
    // two-entry ACL here.
    const std::vector<uint8_t> before = rec;
    EXPECT_FALSE(ufs_acl_encode(std::vector<ufs_acl_entry>(33, {0x2, 1, 4}), false, &rec));
    EXPECT_EQ(rec, before);
}

class Xattr : public testing::TestWithParam<const char *> {};

// Runs the requests on a writable mount, then mounts the image again read-only, so the second
// round of values has to come from what was written to the image.
TEST_P(Xattr, RequestsFlagsAndErrors) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        EXPECT_TRUE(names("/f").empty());
        int err = 0;
        get("/f", "user.none", &err);
        EXPECT_EQ(err, -ENODATA);
        EXPECT_EQ(set("/f", "user.a", "one"), 0);
        // XATTR_CREATE demands that the name be absent and XATTR_REPLACE that it exist. The
        // refused `user.b` must not turn up in the name list below.
        EXPECT_EQ(set("/f", "user.a", "again", XATTR_CREATE), -EEXIST);
        EXPECT_EQ(set("/f", "user.b", "x", XATTR_REPLACE), -ENODATA);
        EXPECT_EQ(set("/f", "user.a", "two", XATTR_REPLACE), 0);
        EXPECT_EQ(set("/f", "user.empty", ""), 0);
        EXPECT_EQ(get("/f", "user.a"), "two");
        // The value is empty either way, so the check of `err` is what shows that the attribute
        // exists.
        EXPECT_EQ(get("/f", "user.empty", &err), "");
        EXPECT_EQ(err, 0);
        // Compared as a sequence, so the order counts too: replacing `user.a` has to leave it
        // ahead of `user.empty`.
        EXPECT_EQ((std::vector<std::string>{"user.a", "user.empty"}), names("/f"));
        // Short buffers: the size is reported for a zero-length one.
        char small[2];
        EXPECT_EQ(op_getxattr("/f", "user.a", small, 0), 3);
        EXPECT_EQ(op_getxattr("/f", "user.a", small, 2), -ERANGE);
        // The names take 7 and 11 bytes with their terminating NULs, 18 together.
        EXPECT_EQ(op_listxattr("/f", small, 0), 18);
        EXPECT_EQ(op_listxattr("/f", small, 2), -ERANGE);
        // Namespaces without a place in the area, and bad names.
        EXPECT_EQ(set("/f", "security.selinux", "x"), -EOPNOTSUPP);
        EXPECT_EQ(set("/f", "trusted.x", "x"), -EOPNOTSUPP);
        EXPECT_EQ(set("/f", "user.", "x"), -EINVAL);
        // The name length is a single byte in the record, so 255 is the most it can hold, and 256
        // characters after the prefix are one too many.
        EXPECT_EQ(set("/f", ("user." + std::string(256, 'n')).c_str(), "x"), -ERANGE);
        EXPECT_EQ(set("/missing", "user.a", "x"), -ENOENT);
        // System attributes: root only; the NFSv4 ACL is shown, never set.
        EXPECT_EQ(set("/f", "system.bsd.label", "L"), 0);
        EXPECT_EQ(set("/f", "system.bsd.nfs4.acl", "x"), -EPERM);
        // From here the caller is an ordinary user, until the switch back to root below; the later
        // writes to root's files depend on that switch.
        m.as(1000, 100);
        EXPECT_EQ(set("/f", "system.bsd.label", "M"), -EPERM);
        EXPECT_EQ(set("/f", "user.a", "x"), -EACCES) << "a 0644 file of root";
        // Reading a system attribute is open to this user, and the value shows that the refused
        // "M" changed nothing.
        EXPECT_EQ(get("/f", "system.bsd.label"), "L");
        m.as(0, 0);
        // User attributes belong to files and directories only.
        EXPECT_EQ(set("/dir", "user.d", "dd"), 0);
        EXPECT_EQ(get("/dir", "user.d"), "dd");
        EXPECT_EQ(op_removexattr("/f", "user.none"), -ENODATA);
        EXPECT_EQ(op_removexattr("/f", "user.empty"), 0);
        // What remains is `user.a` and `system.bsd.label`.
        EXPECT_EQ(names("/f").size(), 2u);
        // No vnode may still be held at this point, so the requests that failed above must have
        // given back their references as well.
        EXPECT_EQ(vnode_table_holders(), 0);
    }
    {
        fixture::Mount m(img);
        EXPECT_EQ(get("/f", "user.a"), "two");
        EXPECT_EQ(get("/f", "system.bsd.label"), "L");
        EXPECT_EQ(get("/dir", "user.d"), "dd");
        EXPECT_EQ(set("/f", "user.a", "x"), -EROFS);
        EXPECT_EQ(op_removexattr("/f", "user.a"), -EROFS);
    }
    expect_fsck_clean(img);
}

// The area grows to two blocks and shrinks back; its space is counted in the
// inode's sectors and comes back when the last attribute goes.
TEST_P(Xattr, GrowthLimitsAndRelease) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        const int64_t bsize = m.sb()->fs_bsize, fsize = m.sb()->fs_fsize;
        const struct stat st0 = st_of("/f");
        // Free space counted in fragments, whole blocks plus loose ones, so the comparison at the
        // end does not depend on how the space is split between them.
        const int64_t free0 = m.sb()->fs_cstotal.cs_nbfree * m.sb()->fs_frag + m.sb()->fs_cstotal.cs_nffree;
        ASSERT_EQ(set("/f", "user.small", std::string(100, 's')), 0);
        // The record takes 120 bytes (7 + 5 rounds up to 16, plus 100, rounded up to 8), which
        // fits in one fragment: 1024 / 512 = 2 more sectors.
        EXPECT_EQ(st_of("/f").st_blocks, st0.st_blocks + fsize / 512);
        const std::string big(bsize + 100, 'b');
        ASSERT_EQ(set("/f", "user.big", big), 0);
        EXPECT_EQ(get("/f", "user.big"), big);
        EXPECT_EQ(get("/f", "user.small"), std::string(100, 's'));
        // A full block and the fragments the rest needs.
        const int64_t area = (int64_t)ufs_extattr_record_size(5, 100) + (int64_t)ufs_extattr_record_size(3, big.size());
        // With 8192-byte blocks the records take 120 + 8312 = 8432 bytes: 8 fragments for the full
        // block and 1 for the remaining 240 bytes, so 9 fragments or 18 sectors.
        const int64_t frags = bsize / fsize + (area - bsize + fsize - 1) / fsize;
        EXPECT_EQ(st_of("/f").st_blocks, st0.st_blocks + frags * fsize / 512);
        // This record would add 8208 bytes to the 8432 in use, and 16640 is more than the 16384
        // that two blocks hold.
        EXPECT_EQ(set("/f", "user.huge", std::string(bsize, 'h')), -E2BIG);
        EXPECT_EQ(get("/f", "user.big"), big) << "a refused change leaves the area as it was";
        ASSERT_EQ(op_removexattr("/f", "user.big"), 0);
        ASSERT_EQ(op_removexattr("/f", "user.small"), 0);
        EXPECT_EQ(st_of("/f").st_blocks, st0.st_blocks);
        EXPECT_EQ(m.sb()->fs_cstotal.cs_nbfree * m.sb()->fs_frag + m.sb()->fs_cstotal.cs_nffree, free0);
        EXPECT_TRUE(names("/f").empty());
    }
    expect_fsck_clean(img);
}

// With no block to be had the change fails with ENOSPC and nothing moves.
TEST_P(Xattr, NoSpace) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        // Stored before the disk fills up, so the failing change below has to enlarge an existing
        // area and not create a first one.
        ASSERT_EQ(set("/f", "user.keep", "kept"), 0);
        struct fuse_file_info fi {};
        fi.flags = O_WRONLY;
        ASSERT_EQ(op_create("/fill", S_IFREG | 0644, &fi), 0);
        off_t off = 0;
        // Large writes use up most of the space quickly, then 1 KiB writes continue from the same
        // offset to take what a 64 KiB request could not get. A short write moves the offset by
        // what was really written.
        for (size_t size : {65536, 1024}) {
            const std::string chunk(size, 'z');
            int n;
            while ((n = op_write("/fill", chunk.data(), chunk.size(), off, &fi)) > 0)
                off += n;
        }
        ASSERT_EQ(op_release("/fill", &fi), 0);
        // The fragments left in broken blocks go to small files.
        const std::string frag(m.sb()->fs_fsize, 'y');
        // The bound and the breaks end the loop even if the fragment count never reaches zero. A
        // file whose write failed is still released before the loop stops.
        for (int i = 0; m.sb()->fs_cstotal.cs_nffree > 0 && i < 10000; i++) {
            const std::string p = "/s" + std::to_string(i);
            struct fuse_file_info sfi {};
            sfi.flags = O_WRONLY;
            if (op_create(p.c_str(), S_IFREG | 0644, &sfi) != 0)
                break;
            const int n = op_write(p.c_str(), frag.data(), frag.size(), 0, &sfi);
            ASSERT_EQ(op_release(p.c_str(), &sfi), 0);
            if (n < 0)
                break;
        }
        // Precondition of the ENOSPC check: with even one block or fragment free, the reason for a
        // failure would be unclear.
        ASSERT_EQ(m.sb()->fs_cstotal.cs_nffree + m.sb()->fs_cstotal.cs_nbfree, 0);
        const struct stat before = st_of("/f");
        // Together with `user.keep` the area would need 24 + 3016 = 3040 bytes, three fragments
        // where it now has one.
        EXPECT_EQ(set("/f", "user.more", std::string(3000, 'm')), -ENOSPC);
        EXPECT_EQ(get("/f", "user.keep"), "kept");
        EXPECT_EQ(st_of("/f").st_blocks, before.st_blocks);
        ASSERT_EQ(op_unlink("/fill"), 0);
        // The same request succeeds once space is back, so the earlier refusal left the area
        // usable.
        EXPECT_EQ(set("/f", "user.more", std::string(3000, 'm')), 0);
    }
    expect_fsck_clean(img);
}

using fixture::linux_acl;
// The id carried by entries that name no particular user or group.
constexpr uint32_t NOID = 0xffffffffu;

TEST_P(Xattr, PosixAclsOnlyWhereTheFilesystemHasThem) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    // The tags are those of Linux ACLs: 1 the owner, 2 a named user, 4 the owning group, 0x10 the
    // mask and 0x20 everyone else.
    const std::string acl = linux_acl({{1, 6, NOID}, {2, 6, 1000}, {4, 4, NOID}, {0x10, 6, NOID}, {0x20, 4, NOID}});
    {
        fixture::Mount m(img, false);
        EXPECT_EQ(set("/f", "system.posix_acl_access", acl), -EOPNOTSUPP);
        // Turns ACLs on in the mounted superblock directly, so the same image serves for the
        // refusal above and the cases below.
        m.sb()->fs_flags |= FS_ACLS;
        // Malformed ACLs: no owner entry, a named user without a mask.
        EXPECT_EQ(set("/f", "system.posix_acl_access", linux_acl({{4, 4, NOID}, {0x20, 4, NOID}})), -EINVAL);
        EXPECT_EQ(set("/f", "system.posix_acl_access", linux_acl({{1, 6, NOID}, {2, 6, 1}, {4, 4, NOID}, {0x20, 4, NOID}})),
                  -EINVAL);
        EXPECT_EQ(set("/f", "system.posix_acl_default", acl), -EACCES) << "default ACLs belong to directories";
        m.as(1000, 100);
        EXPECT_EQ(set("/f", "system.posix_acl_access", acl), -EPERM) << "only the owner sets an ACL";
        m.as(0, 0);
        ASSERT_EQ(set("/f", "system.posix_acl_access", acl), 0);
        EXPECT_EQ(st_of("/f").st_mode & 0777, 0664u) << "the mask is the group class";
        EXPECT_EQ(get("/f", "system.posix_acl_access"), acl);
        // chmod changes what the ACL's owner, mask and other entries say.
        ASSERT_EQ(op_chmod("/f", 0640), 0);
        // The new group bits go to the mask, 6 to 4, and the last digit to the other entry, 4 to
        // 0. The owning group's 4 and the named user's 6 stay as set; the mask now limits that
        // user to 4.
        EXPECT_EQ(get("/f", "system.posix_acl_access"),
                  linux_acl({{1, 6, NOID}, {2, 6, 1000}, {4, 4, NOID}, {0x10, 4, NOID}, {0x20, 0, NOID}}));
        ASSERT_EQ(set("/dir", "system.posix_acl_default", acl), 0);
        // An ACL that says no more than a mode sets the mode and is not kept.
        ASSERT_EQ(set("/f", "system.posix_acl_access", linux_acl({{1, 7, NOID}, {4, 5, NOID}, {0x20, 1, NOID}})), 0);
        // Owner 7, group 5 and other 1 become the mode 0751, and the ACL stored earlier has to be
        // gone as well.
        EXPECT_EQ(st_of("/f").st_mode & 0777, 0751u);
        int err = 0;
        get("/f", "system.posix_acl_access", &err);
        EXPECT_EQ(err, -ENODATA);
        EXPECT_EQ(names("/dir"), std::vector<std::string>{"system.posix_acl_default"});
    }
    expect_fsck_clean(img);
}

// A damaged area gives EIO and is left alone; the checker names it.
TEST_P(Xattr, DamagedAreaIsReportedAndLeftAlone) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    // Declared outside the mount's scope because the image is patched only after the unmount.
    int64_t at = 0;
    {
        fixture::Mount m(img, false);
        ASSERT_EQ(set("/f", "user.a", "value"), 0);
        ino_t ino = 0;
        ufs_vnode *v = nullptr;
        ASSERT_EQ(do_readvnode(m.ufs(), "/f", &ino, &v), 0);
        // The inode stores the area's address in fragments; multiplied by the fragment size it is
        // a byte offset into the image. The vnode reference is given back before the mount ends.
        at = v->inode.i_din2.di_extb[0] * m.sb()->fs_fsize;
        ASSERT_EQ(vnode_put(v, 0), 0);
    }
    const unsigned char bad_namespace = 7;
    // Byte 4 follows the 4-byte length and is the namespace in both byte orders, so one patch
    // serves both formats. 7 is neither of the two namespaces the records use.
    fixture::write_bytes(img, (uint64_t)at + 4, &bad_namespace, 1);
    std::string out;
    EXPECT_NE(fixture::fsck(img, &out), 0);
    EXPECT_NE(out.find("extended-attribute area is damaged"), std::string::npos) << out;
    // Eight bytes cover the 7-byte header and the first letter of the name. They are read again
    // after the second mount has ended, when anything it wrote would show.
    const auto damaged = fixture::read_bytes(img, (uint64_t)at, 8);
    {
        fixture::Mount m(img, false);
        int err = 0;
        get("/f", "user.a", &err);
        EXPECT_EQ(err, -EIO);
        char buf[64];
        EXPECT_EQ(op_listxattr("/f", buf, sizeof buf), -EIO);
        EXPECT_EQ(set("/f", "user.b", "x"), -EIO);
    }
    EXPECT_EQ(fixture::read_bytes(img, (uint64_t)at, 8), damaged);
}

// UFS1 inodes have no extended-attribute area, so all four requests must answer EOPNOTSUPP and
// not, say, ENODATA for the missing name.
TEST(XattrUfs1, NotSupported) {
    const std::string img = make("-s 8m -o version=1,bsize=8192,fsize=1024");
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        char buf[16];
        EXPECT_EQ(op_listxattr("/f", buf, sizeof buf), -EOPNOTSUPP);
        EXPECT_EQ(op_getxattr("/f", "user.a", buf, sizeof buf), -EOPNOTSUPP);
        EXPECT_EQ(set("/f", "user.a", "x"), -EOPNOTSUPP);
        EXPECT_EQ(op_removexattr("/f", "user.a"), -EOPNOTSUPP);
    }
    expect_fsck_clean(img);
}

// Runs each TEST_P case once per format. Index 0 is the little-endian row, and any other index
// gets the big-endian name.
INSTANTIATE_TEST_SUITE_P(Formats, Xattr, testing::ValuesIn(UFS2_FORMATS),
                         [](const testing::TestParamInfo<const char *> &i) { return i.index ? "ufs2be" : "ufs2"; });

}  // namespace
