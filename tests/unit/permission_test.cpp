// The driver's access decisions on a filesystem with ACLs, through the
// handlers: a table of ACLs, modes and callers (ids and supplementary
// groups) against access(), then the search of the directories of a path,
// adding and removing names (the sticky rule), a directory that changes
// parents, and the same requests where the kernel decides. Both byte orders;
// the image passes the checker after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace {

constexpr uint32_t NOID = 0xffffffffu;
constexpr uint32_t UO = 0x1, U = 0x2, GO = 0x4, G = 0x8, M = 0x10, O = 0x20;

using fixture::linux_acl;

int set_acl(const char *path, const std::string &acl) {
    return op_setxattr(path, "system.posix_acl_access", acl.data(), acl.size(), 0);
}

struct Caller {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
const Caller OWNER{1001, 1001, {}}, NAMED{1002, 1002, {}}, MEMBER{1003, 1003, {1001}}, OTHER{1004, 1004, {}},
    IN_1002{1005, 1005, {1002}}, ROOT{0, 0, {}};

class Permission : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        img_ = fixture::make_image(
            [](const std::string &d) {
                fixture::write_pattern_file(d + "/f", 10, 1);
                mkdir((d + "/d").c_str(), 0700);
                fixture::write_pattern_file(d + "/d/f", 10, 2);
                mkdir((d + "/c").c_str(), 0755);
                mkdir((d + "/c/sub").c_str(), 0755);
                mkdir((d + "/s").c_str(), 0777);
                fixture::write_pattern_file(d + "/s/r", 10, 3);
            },
            GetParam());
        ASSERT_FALSE(img_.empty());
    }
    // A mount whose filesystem has ACLs and whose handlers decide.
    std::unique_ptr<fixture::Mount> mount(bool decide = true) {
        auto m = std::make_unique<fixture::Mount>(img_, false);
        m->sb()->fs_flags |= FS_ACLS;
        m->data()->acl_checks = decide;
        return m;
    }
    static void as(fixture::Mount &m, const Caller &c) {
        m.as(c.uid, c.gid);
        set_test_groups(c.groups);
    }
    std::string img_;
};

// Each row: the ACL set on /f (owned by 1001:1001; empty: none), the mode
// set after it (0: the one the ACL implies), a caller and the rights asked.
TEST_P(Permission, AccessAsExt4DecidesIt) {
    struct Row {
        const char *what;
        std::string acl;
        mode_t mode;
        Caller who;
        int mask, expect;
    };
    const std::string grant = linux_acl({{UO, 6, NOID}, {U, 4, 1002}, {GO, 0, NOID}, {M, 4, NOID}, {O, 0, NOID}});
    const std::string deny = linux_acl({{UO, 6, NOID}, {U, 0, 1002}, {GO, 4, NOID}, {M, 4, NOID}, {O, 4, NOID}});
    const std::string group = linux_acl({{UO, 6, NOID}, {GO, 0, NOID}, {G, 6, 1002}, {M, 6, NOID}, {O, 0, NOID}});
    const std::string wide = linux_acl({{UO, 6, NOID}, {U, 6, 1002}, {GO, 4, NOID}, {M, 6, NOID}, {O, 4, NOID}});
    const Row rows[] = {
        {"named user granted read", grant, 0, NAMED, R_OK, 0},
        {"named user not granted write", grant, 0, NAMED, W_OK, -EACCES},
        {"owning group gets its entry, not the mask", grant, 0, MEMBER, R_OK, -EACCES},
        {"others get the other entry", grant, 0, OTHER, R_OK, -EACCES},
        {"owner gets the owner bits", grant, 0, OWNER, R_OK | W_OK, 0},
        {"deny entry on a readable file", deny, 0, NAMED, R_OK, -EACCES},
        {"deny entry leaves the others", deny, 0, OTHER, R_OK, 0},
        {"named group through a supplementary group", group, 0, IN_1002, R_OK | W_OK, 0},
        {"owning group without rights", group, 0, MEMBER, R_OK, -EACCES},
        {"the mask cuts a named user", wide, 0660 | 04, NAMED, W_OK, 0},
        {"the mask cuts a named user, narrowed", wide, 0644, NAMED, W_OK, -EACCES},
        {"a group class of ---: the other bits for a named user", wide, 0604, NAMED, R_OK, 0},
        {"a group class of ---: nothing for the owning group", wide, 0604, MEMBER, R_OK, -EACCES},
        {"mode bits alone: the group", "", 0640, MEMBER, R_OK, 0},
        {"mode bits alone: the group may not write", "", 0640, MEMBER, W_OK, -EACCES},
        {"the owner is not given the group's bits", "", 0070, OWNER, R_OK, -EACCES},
        {"root reads and writes anything", "", 0000, ROOT, R_OK | W_OK, 0},
        {"root executes only with an execute bit", "", 0600, ROOT, X_OK, -EACCES},
        {"root executes with another's execute bit", "", 0601, ROOT, X_OK, 0},
        {"existence is no right", "", 0000, OTHER, F_OK, 0},
    };
    auto m = mount();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        as(*m, ROOT);
        ASSERT_EQ(op_chown("/f", 1001, 1001), 0);
        // A minimal ACL clears the extended one.
        ASSERT_EQ(set_acl("/f", r.acl.empty() ? linux_acl({{UO, 6, NOID}, {GO, 4, NOID}, {O, 4, NOID}}) : r.acl), 0);
        if (r.mode) {
            ASSERT_EQ(op_chmod("/f", r.mode), 0);
        }
        as(*m, r.who);
        EXPECT_EQ(op_access("/f", r.mask), r.expect);
        // open asks the same for reading and writing.
        if (r.mask == R_OK || r.mask == W_OK) {
            struct fuse_file_info fi {};
            fi.flags = r.mask == R_OK ? O_RDONLY : O_WRONLY;
            const int ret = op_open("/f", &fi);
            EXPECT_EQ(ret, r.expect);
            if (ret == 0) {
                EXPECT_EQ(op_release("/f", &fi), 0);
            }
        }
    }
    as(*m, ROOT);
    m.reset();
    fixture::expect_fsck_clean(img_);
}

// Search of every directory on the path, asked before the name: a missing
// name under a directory the caller may not search is refused, not absent.
// Adding and removing names needs write and search on the directory; a
// sticky one lets only the owners remove; a directory moving to another
// parent needs write on itself. Where the kernel decides, none of this is
// asked here.
TEST_P(Permission, DirectoriesAsExt4DecidesThem) {
    auto m = mount();
    as(*m, ROOT);
    ASSERT_EQ(op_chown("/d", 1001, 1001), 0);
    ASSERT_EQ(set_acl("/d", linux_acl({{UO, 7, NOID}, {U, 1, 1002}, {GO, 0, NOID}, {M, 1, NOID}, {O, 0, NOID}})), 0);
    ASSERT_EQ(op_chown("/c", 1001, 1001), 0);
    ASSERT_EQ(set_acl("/c", linux_acl({{UO, 7, NOID}, {U, 7, 1002}, {GO, 5, NOID}, {M, 7, NOID}, {O, 5, NOID}})), 0);
    ASSERT_EQ(op_chmod("/s", 01777), 0);
    struct stat st {};
    const struct {
        const char *what;
        Caller who;
        std::function<int()> call;
        int expect;
    } rows[] = {
        {"search granted by a named entry", NAMED, [&] { return op_getattr("/d/f", &st); }, 0},
        {"a missing name under a searchable directory", NAMED, [&] { return op_getattr("/d/none", &st); }, -ENOENT},
        {"search refused", MEMBER, [&] { return op_getattr("/d/f", &st); }, -EACCES},
        {"a missing name under a directory not searchable", MEMBER, [&] { return op_getattr("/d/none", &st); },
         -EACCES},
        {"search alone does not open for reading", NAMED, [&] {
             struct fuse_file_info fi {};
             return op_open("/d", &fi);
         }, -EACCES},
        {"create by a named user with write", NAMED, [&] { return op_mknod("/c/n", S_IFREG | 0644, 0); }, 0},
        {"create by the owning group, without write", MEMBER, [&] { return op_mknod("/c/m", S_IFREG | 0644, 0); },
         -EACCES},
        {"mkdir without write", MEMBER, [&] { return op_mkdir("/c/m", 0755); }, -EACCES},
        {"symlink without write", OTHER, [&] { return op_symlink("x", "/c/m"); }, -EACCES},
        {"unlink without write", MEMBER, [&] { return op_unlink("/c/n"); }, -EACCES},
        {"rename within, with write", NAMED, [&] { return op_rename("/c/n", "/c/n2"); }, 0},
        {"a directory to another parent needs write on it", NAMED, [&] { return op_rename("/c/sub", "/s/sub"); },
         -EACCES},
        {"unlink with write", NAMED, [&] { return op_unlink("/c/n2"); }, 0},
        {"sticky: another's file", NAMED, [&] { return op_unlink("/s/r"); }, -EPERM},
        {"sticky: one's own file", NAMED, [&] {
             int ret = op_mknod("/s/mine", S_IFREG | 0644, 0);
             return ret ? ret : op_unlink("/s/mine");
         }, 0},
        {"sticky: another's file by rename", OTHER, [&] { return op_rename("/s/r", "/s/r2"); }, -EPERM},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        as(*m, r.who);
        EXPECT_EQ(r.call(), r.expect);
    }
    // Where the kernel decides (default_permissions), the handlers do not.
    m->data()->acl_checks = 0;
    as(*m, MEMBER);
    EXPECT_EQ(op_getattr("/d/f", &st), 0);
    as(*m, ROOT);
    m.reset();
    fixture::expect_fsck_clean(img_);
}

INSTANTIATE_TEST_SUITE_P(Formats, Permission,
                         ::testing::Values("-s 8m -o version=2,bsize=8192,fsize=1024",
                                           "-s 8m -B be -o version=2,bsize=8192,fsize=1024"));

}  // namespace
