// Default ACLs passed on at creation, through the handlers: the masking
// rule row by row, then create, mknod, mkdir and symlink in directories
// with and without a default ACL under a umask (which a default ACL
// overrides), nested directories, a filesystem with ACLs off, UFS1, a
// damaged default ACL and a full filesystem (nothing left behind), and the
// records as they read back after a remount. Every writing case ends with
// the checker.
#include <sys/stat.h>

#include "fixture.h"

namespace {

using fixture::expect_fsck_clean;

constexpr uint32_t NOID = 0xffffffffu;
constexpr uint32_t UO = ACL_TAG_USER_OBJ, U = ACL_TAG_USER, GO = ACL_TAG_GROUP_OBJ, G = ACL_TAG_GROUP,
                   M = ACL_TAG_MASK, O = ACL_TAG_OTHER;

using Entries = std::vector<std::array<uint32_t, 3>>;  // tag, id, perm

std::vector<ufs_acl_entry> entries(const Entries &e) {
    std::vector<ufs_acl_entry> out;
    for (const auto &x : e)
        out.push_back(ufs_acl_entry{x[0], x[1], x[2]});
    return out;
}
Entries plain(const std::vector<ufs_acl_entry> &e) {
    Entries out;
    for (const auto &x : e)
        out.push_back({x.tag, x.id, x.perm});
    return out;
}

// Linux's ACL form: version 2, then (tag, perm, id) in 16, 16 and 32 bits.
std::string linux_acl(const Entries &e) {
    std::string s = {2, 0, 0, 0};
    for (const auto &x : e) {
        const uint32_t tag = x[0], id = x[1], perm = x[2];
        s += {(char)tag, (char)(tag >> 8), (char)perm, (char)(perm >> 8)};
        s += {(char)id, (char)(id >> 8), (char)(id >> 16), (char)(id >> 24)};
    }
    return s;
}

struct MaskRow {
    const char *name;
    Entries def;       // the directory's default ACL
    mode_t mode;       // asked by the create
    Entries access;    // the new inode's access ACL
    mode_t got;        // its mode
    bool stored;       // whether the ACL says more than the mode
};
void PrintTo(const MaskRow &r, std::ostream *os) { *os << r.name; }

const MaskRow MASK_ROWS[] = {
    {"named_user_mask_cut",
     {{UO, NOID, 7}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 7}, {O, NOID, 5}},
     0666,
     {{UO, NOID, 6}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 6}, {O, NOID, 4}},
     0664,
     true},
    {"owning_group_kept_under_mask",
     {{UO, NOID, 7}, {GO, NOID, 7}, {G, 1001, 5}, {M, NOID, 5}, {O, NOID, 0}},
     0700,
     {{UO, NOID, 7}, {GO, NOID, 7}, {G, 1001, 5}, {M, NOID, 0}, {O, NOID, 0}},
     0700,
     true},
    {"base_entries_only",
     {{UO, NOID, 7}, {GO, NOID, 5}, {O, NOID, 0}},
     0666,
     {{UO, NOID, 6}, {GO, NOID, 4}, {O, NOID, 0}},
     0640,
     false},
    {"mask_without_named_entries",
     {{UO, NOID, 6}, {GO, NOID, 7}, {M, NOID, 5}, {O, NOID, 4}},
     0777,
     {{UO, NOID, 6}, {GO, NOID, 7}, {M, NOID, 5}, {O, NOID, 4}},
     0654,
     true},
    {"special_bits_stay",
     {{UO, NOID, 7}, {GO, NOID, 7}, {O, NOID, 7}},
     S_ISUID | S_ISGID | S_ISVTX | 0750,
     {{UO, NOID, 7}, {GO, NOID, 5}, {O, NOID, 0}},
     S_ISUID | S_ISGID | S_ISVTX | 0750,
     false},
    {"mode_zero",
     {{UO, NOID, 7}, {U, 5, 7}, {GO, NOID, 7}, {M, NOID, 7}, {O, NOID, 7}},
     0,
     {{UO, NOID, 0}, {U, 5, 7}, {GO, NOID, 7}, {M, NOID, 0}, {O, NOID, 0}},
     0,
     true},
};

class InheritMask : public testing::TestWithParam<MaskRow> {};

TEST_P(InheritMask, CreateModeCutsOwnerGroupClassAndOther) {
    const MaskRow &r = GetParam();
    std::vector<ufs_acl_entry> acl = entries(r.def);
    mode_t mode = r.mode | S_IFREG;
    EXPECT_EQ(acl_inherit_access(&acl, &mode), r.stored);
    EXPECT_EQ(plain(acl), r.access);
    EXPECT_EQ(mode, r.got | S_IFREG);
}

INSTANTIATE_TEST_SUITE_P(Rows, InheritMask, testing::ValuesIn(MASK_ROWS),
                         [](const testing::TestParamInfo<MaskRow> &i) { return std::string(i.param.name); });

// The stored form both ways, in either byte order; a damaged one refused.
TEST(AclRecords, EncodeDecodeAndDamage) {
    const Entries e = {{UO, NOID, 7}, {U, 1000, 6}, {GO, NOID, 5}, {M, NOID, 7}, {O, NOID, 1}};
    for (bool swap : {false, true}) {
        const std::vector<uint8_t> bsd = acl_encode(entries(e), swap);
        EXPECT_EQ(bsd.size(), 388u);
        std::vector<ufs_acl_entry> back;
        ASSERT_EQ(acl_decode(bsd, swap, &back), 0);
        EXPECT_EQ(plain(back), e);
        // Owner entry twice; named entry without a mask; unknown tag; count
        // past the record.
        for (const Entries &bad : {Entries{{UO, NOID, 7}, {UO, NOID, 7}, {GO, NOID, 5}, {O, NOID, 1}},
                                   Entries{{UO, NOID, 7}, {U, 3, 7}, {GO, NOID, 5}, {O, NOID, 1}},
                                   Entries{{UO, NOID, 7}, {0x40, NOID, 7}, {GO, NOID, 5}, {O, NOID, 1}}})
            EXPECT_EQ(acl_decode(acl_encode(entries(bad), swap), swap, &back), -EIO);
        std::vector<uint8_t> cut = bsd;
        cut.resize(40);
        EXPECT_EQ(acl_decode(cut, swap, &back), -EIO);
    }
}

// ---------------------------------------------------------------------------
// Through the handlers.

const char *const UFS2_FORMATS[] = {"-s 8m -f 200 -o version=2,bsize=8192,fsize=1024",
                                    "-s 8m -f 200 -B be -o version=2,bsize=8192,fsize=1024"};

std::string make(const char *args) {
    return fixture::make_image(
        [](const std::string &d) {
            for (auto sub : {"/inh", "/plain"})
                mkdir((d + sub).c_str(), 0755);
        },
        args);
}

std::string get(const char *path, const char *name, int *err = nullptr) {
    char buf[4096];
    const int n = op_getxattr(path, name, buf, sizeof buf);
    if (err)
        *err = n < 0 ? n : 0;
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}
int set(const char *path, const char *name, const std::string &v) {
    return op_setxattr(path, name, v.data(), v.size(), 0);
}
mode_t mode_of(const char *path) {
    struct stat st {};
    EXPECT_EQ(op_getattr(path, &st), 0) << path;
    return st.st_mode;
}
int create(const char *path, mode_t mode) {
    struct fuse_file_info fi {};
    fi.flags = O_WRONLY;
    int r = op_create(path, S_IFREG | mode, &fi);
    if (r == 0)
        r = op_release(path, &fi);
    return r;
}

// /inh's default ACL: user 1000 rwx, owning group r-x, mask rwx, other r-x.
const Entries DEF = {{UO, NOID, 7}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 7}, {O, NOID, 5}};

struct Expect {
    const char *path;
    mode_t mode;           // type and permission bits
    Entries access;        // empty: no access ACL
    bool has_default;      // the default ACL is DEF
};

// What the creations below give: the default ACL's entries cut by the
// create mode, the umask (077) left out; without a default ACL, the umask.
const Expect AFTER[] = {
    {"/inh/f", S_IFREG | 0664, {{UO, NOID, 6}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 6}, {O, NOID, 4}}, false},
    {"/inh/x", S_IFREG | 0750, {{UO, NOID, 7}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 5}, {O, NOID, 0}}, false},
    {"/inh/fifo", S_IFIFO | 0644, {{UO, NOID, 6}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 4}, {O, NOID, 4}}, false},
    {"/inh/sub", S_IFDIR | 0775, {{UO, NOID, 7}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 7}, {O, NOID, 5}}, true},
    {"/inh/sub/g", S_IFREG | 0660, {{UO, NOID, 6}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 6}, {O, NOID, 0}}, false},
    {"/inh/sub/deeper", S_IFDIR | 0700, {{UO, NOID, 7}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 0}, {O, NOID, 0}},
     true},
    {"/inh/link", S_IFLNK | 0777, {}, false},
    {"/plain/f", S_IFREG | 0600, {}, false},
    {"/plain/d", S_IFDIR | 0700, {}, false},
    {"/plain/fifo", S_IFIFO | 0600, {}, false},
};

void make_all() {
    ASSERT_EQ(create("/inh/f", 0666), 0);
    ASSERT_EQ(create("/inh/x", 0750), 0);
    ASSERT_EQ(op_mknod("/inh/fifo", S_IFIFO | 0644, 0), 0);
    ASSERT_EQ(op_mkdir("/inh/sub", 0777), 0);
    ASSERT_EQ(create("/inh/sub/g", 0660), 0);
    ASSERT_EQ(op_mkdir("/inh/sub/deeper", 0700), 0);
    ASSERT_EQ(op_symlink("f", "/inh/link"), 0);
    ASSERT_EQ(create("/plain/f", 0666), 0);
    ASSERT_EQ(op_mkdir("/plain/d", 0777), 0);
    ASSERT_EQ(op_mknod("/plain/fifo", S_IFIFO | 0666, 0), 0);
}

void expect_all() {
    for (const Expect &e : AFTER) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(mode_of(e.path), e.mode);
        int err = 0;
        const std::string access = get(e.path, "system.posix_acl_access", &err);
        if (e.access.empty()) {
            EXPECT_EQ(err, -ENODATA);
        } else {
            EXPECT_EQ(access, linux_acl(e.access));
        }
        const std::string def = get(e.path, "system.posix_acl_default", &err);
        if (e.has_default) {
            EXPECT_EQ(def, linux_acl(DEF));
        } else {
            EXPECT_EQ(err, -ENODATA);
        }
    }
}

class Inherit : public testing::TestWithParam<const char *> {};

TEST_P(Inherit, NewInodesTakeTheDirectorysDefaultAcl) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        m.sb()->fs_flags |= FS_ACLS;
        ASSERT_EQ(set("/inh", "system.posix_acl_default", linux_acl(DEF)), 0);
        set_test_umask(077);
        make_all();
        expect_all();
        EXPECT_NO_HOLDERS();
    }
    expect_fsck_clean(img);
    // The same from the disk.
    {
        fixture::Mount m(img, true);
        expect_all();
    }
}

// With ACLs off the stored default ACL decides nothing: the umask does.
TEST_P(Inherit, NothingInheritedWhereAclsAreOff) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        m.sb()->fs_flags |= FS_ACLS;
        ASSERT_EQ(set("/inh", "system.posix_acl_default", linux_acl(DEF)), 0);
        m.sb()->fs_flags &= ~FS_ACLS;
        set_test_umask(027);
        ASSERT_EQ(create("/inh/f", 0666), 0);
        ASSERT_EQ(op_mkdir("/inh/d", 0777), 0);
        EXPECT_EQ(mode_of("/inh/f"), S_IFREG | 0640u);
        EXPECT_EQ(mode_of("/inh/d"), S_IFDIR | 0750u);
        int err = 0;
        get("/inh/f", "system.posix_acl_access", &err);
        EXPECT_EQ(err, -ENODATA);
        get("/inh/d", "system.posix_acl_default", &err);
        EXPECT_EQ(err, -ENODATA);
    }
    expect_fsck_clean(img);
}

// A default ACL that is no whole ACL refuses the create with EIO, and
// leaves nothing: no name, no inode, no block.
TEST_P(Inherit, DamagedDefaultAclRefusesAndLeavesNothing) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        m.sb()->fs_flags |= FS_ACLS;
        ino_t ino = 0;
        ufs_vnode *v = nullptr;
        ASSERT_EQ(do_readvnode(m.ufs(), "/inh", &ino, &v), 0);
        VnodeRef dir(v);
        // Named user, no mask: no ACL the driver writes, stored by hand.
        const std::vector<uint8_t> bad =
            acl_encode(entries({{UO, NOID, 7}, {U, 1000, 7}, {GO, NOID, 5}, {O, NOID, 5}}), m.ufs()->d_is_BE != 0);
        ASSERT_EQ(ext_area_store(m.ufs(), dir.get(), {ufs_extattr{EXTATTR_NAMESPACE_SYSTEM, "posix1e.acl_default", bad}}),
                  0);
        ASSERT_EQ(dir.reset(0), 0);
        const fixture::Levels before = fixture::levels(m);
        EXPECT_EQ(create("/inh/f", 0666), -EIO);
        EXPECT_EQ(op_mkdir("/inh/d", 0777), -EIO);
        EXPECT_EQ(op_mknod("/inh/p", S_IFIFO | 0644, 0), -EIO);
        struct stat st {};
        EXPECT_EQ(op_getattr("/inh/f", &st), -ENOENT);
        EXPECT_EQ(op_getattr("/inh/d", &st), -ENOENT);
        EXPECT_EQ(fixture::levels(m), before);
        // A symbolic link takes no ACL, so the damage does not stop it.
        EXPECT_EQ(op_symlink("x", "/inh/l"), 0);
        EXPECT_NO_HOLDERS();
    }
    // The checker does not judge ACL contents; the rest must be clean.
    expect_fsck_clean(img);
}

// No fragment left for the new area: ENOSPC, and what the create took
// (inode, name, the directory's block for the new directory) goes back.
TEST_P(Inherit, NoSpaceForTheAreaGivesEverythingBack) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        m.sb()->fs_flags |= FS_ACLS;
        ASSERT_EQ(set("/inh", "system.posix_acl_default", linux_acl(DEF)), 0);
        // Fill every fragment (root may take the reserve too).
        struct fuse_file_info fi {};
        fi.flags = O_WRONLY;
        ASSERT_EQ(op_create("/fill", S_IFREG | 0644, &fi), 0);
        const std::string chunk(65536, 'z');
        off_t off = 0;
        for (int i = 0; i < 1000; i++) {
            const int w = op_write("/fill", chunk.data(), chunk.size(), off, &fi);
            if (w <= 0)
                break;
            off += w;
        }
        for (size_t n = 8192; n >= 1; n /= 2)
            while (op_write("/fill", chunk.data(), n, off, &fi) == (int)n)
                off += (off_t)n;
        ASSERT_EQ(op_release("/fill", &fi), 0);
        // The fragments a large file cannot use, one small file each.
        for (int i = 0; i < 150; i++) {
            const std::string p = "/s" + std::to_string(i);
            struct fuse_file_info sfi {};
            sfi.flags = O_WRONLY;
            ASSERT_EQ(op_create(p.c_str(), S_IFREG | 0644, &sfi), 0);
            const int w = op_write(p.c_str(), chunk.data(), 1, 0, &sfi);
            ASSERT_EQ(op_release(p.c_str(), &sfi), 0);
            if (w != 1)
                break;
        }
        const fixture::Levels before = fixture::levels(m);
        ASSERT_EQ(before.total.nffree + before.total.nbfree, 0) << "the filesystem is not full";
        EXPECT_EQ(create("/inh/f", 0666), -ENOSPC);
        EXPECT_EQ(op_mknod("/inh/p", S_IFIFO | 0644, 0), -ENOSPC);
        EXPECT_EQ(op_mkdir("/inh/d", 0777), -ENOSPC);
        struct stat st {};
        EXPECT_EQ(op_getattr("/inh/f", &st), -ENOENT);
        EXPECT_EQ(fixture::levels(m), before);
        // Once there is room again the same creates work.
        ASSERT_EQ(op_unlink("/fill"), 0);
        EXPECT_EQ(create("/inh/f", 0666), 0);
        EXPECT_EQ(op_mkdir("/inh/d", 0777), 0);
        EXPECT_EQ(get("/inh/f", "system.posix_acl_access"),
                  linux_acl({{UO, NOID, 6}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 6}, {O, NOID, 4}}));
        EXPECT_NO_HOLDERS();
    }
    expect_fsck_clean(img);
}

// A FIFO's inherited ACL is the one space it holds: the checker counts it,
// and mends a count that disagrees instead of clearing the area.
TEST_P(Inherit, CheckerCountsANodesAttributeBlocks) {
    const std::string img = make(GetParam());
    ASSERT_FALSE(img.empty());
    uint64_t held = 0;
    {
        fixture::Mount m(img, false);
        m.sb()->fs_flags |= FS_ACLS;
        ASSERT_EQ(set("/inh", "system.posix_acl_default", linux_acl(DEF)), 0);
        ASSERT_EQ(op_mknod("/inh/fifo", S_IFIFO | 0644, 0), 0);
        struct stat st {};
        ASSERT_EQ(op_getattr("/inh/fifo", &st), 0);
        held = (uint64_t)st.st_blocks;
        EXPECT_EQ(held, (uint64_t)m.sb()->fs_fsize / 512) << "one fragment of attributes";
    }
    expect_fsck_clean(img);
    {
        fixture::Mount m(img, false);
        ino_t ino = 0;
        ufs_vnode *v = nullptr;
        ASSERT_EQ(do_readvnode(m.ufs(), "/inh/fifo", &ino, &v), 0);
        v->inode.i_blocks += 2;
        EXPECT_EQ(ufs_write_inode(m.ufs(), ino, v), 0);
        ASSERT_EQ(vnode_put(v, 0), 0);
    }
    std::string out;
    EXPECT_EQ(fixture::fsck(img, &out), 4);
    EXPECT_NE(out.find("di_blocks is " + std::to_string(held + 2) + " sectors, but the FIFO's attribute area holds " +
                       std::to_string(held)),
              std::string::npos)
        << out;
    EXPECT_EQ(fixture::fsck(img, &out, "-y"), 1) << out;
    expect_fsck_clean(img);
    fixture::Mount m(img, true);
    EXPECT_EQ(get("/inh/fifo", "system.posix_acl_access"),
              linux_acl({{UO, NOID, 6}, {U, 1000, 7}, {GO, NOID, 5}, {M, NOID, 4}, {O, NOID, 4}}));
}

INSTANTIATE_TEST_SUITE_P(Formats, Inherit, testing::ValuesIn(UFS2_FORMATS),
                         [](const testing::TestParamInfo<const char *> &i) { return i.index ? "ufs2be" : "ufs2"; });

// UFS1 keeps no ACLs: the umask alone decides, also with ACLs on.
TEST(InheritUfs1, UmaskOnly) {
    const std::string img = make("-s 8m -f 200 -o version=1,bsize=8192,fsize=1024");
    ASSERT_FALSE(img.empty());
    {
        fixture::Mount m(img, false);
        m.sb()->fs_flags |= FS_ACLS;
        set_test_umask(022);
        ASSERT_EQ(create("/inh/f", 0666), 0);
        ASSERT_EQ(op_mkdir("/inh/d", 0777), 0);
        ASSERT_EQ(op_mknod("/inh/p", S_IFIFO | 0666, 0), 0);
        ASSERT_EQ(op_symlink("f", "/inh/l"), 0);
        EXPECT_EQ(mode_of("/inh/f"), S_IFREG | 0644u);
        EXPECT_EQ(mode_of("/inh/d"), S_IFDIR | 0755u);
        EXPECT_EQ(mode_of("/inh/p"), S_IFIFO | 0644u);
        EXPECT_EQ(mode_of("/inh/l"), S_IFLNK | 0777u);
    }
    expect_fsck_clean(img);
}

}  // namespace
