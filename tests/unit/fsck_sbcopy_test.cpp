// tarvik-fsck with the superblock lost at every standard place: a group's
// copy found by a search (group 0's, or group 1's when that one is gone too),
// checked against another group's copy, and the primary rewritten from it by
// -y, with every file as the tree it was made from holds it (a preen only
// reports it); -b naming a copy by hand; a copy another copy contradicts is
// not used.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "fixture.h"
#include "libufs.h"

namespace {

struct Layout {
    const char *name;
    const char *makefs_args;
};
// Two and three cylinder groups of 4096/512, in each format.
constexpr Layout LAYOUTS[] = {
    {"ufs1", "-s 20m -o version=1,bsize=4096,fsize=512"},
    {"ufs2", "-s 20m -o version=2,bsize=4096,fsize=512"},
    {"ufs2be", "-s 20m -B be -o version=2,bsize=4096,fsize=512"},
    {"ufs1_3cg", "-s 34m -o version=1,bsize=4096,fsize=512"},
    {"ufs2be_3cg", "-s 34m -B be -o version=2,bsize=4096,fsize=512"},
};

void tree(const std::string &d) {
    mkdir((d + "/dir").c_str(), 0755);
    for (int i = 1; i <= 4; i++)
        fixture::write_pattern_file(d + "/dir/f" + std::to_string(i), (uint64_t)i * 7000, (unsigned)i);
    fixture::write_pattern_file(d + "/small", 3, 9);
    ASSERT_EQ(symlink("dir/f1", (d + "/link").c_str()), 0);
}

const int64_t STANDARD[] = {65536, 8192, 0, 262144};

// The byte offset of group c's superblock copy, by the image's geometry.
int64_t copy_at(const std::string &img, int64_t c) {
    uufsd disk{};
    EXPECT_EQ(ufs_disk_fillout(&disk, img.c_str()), 0);
    const fs *f = &disk.d_fs;
    const int64_t at = (cg_start(f, c) + f->fs_sblkno) * f->fs_fsize;
    ufs_disk_close(&disk);
    return at;
}

int64_t ncg_of(const std::string &img) {
    uufsd disk{};
    EXPECT_EQ(ufs_disk_fillout(&disk, img.c_str()), 0);
    const int64_t n = disk.d_fs.fs_ncg;
    ufs_disk_close(&disk);
    return n;
}

// The magic gone from the superblock image at byte `at`, if one lies there
// (the standard places that hold none hold file data).
void kill_magic(const std::string &img, int64_t at) {
    const uint64_t off = (uint64_t)at + offsetof(fs, fs_magic);
    int32_t magic;
    const auto b = fixture::read_bytes(img, off, sizeof magic);
    memcpy(&magic, b.data(), sizeof magic);
    if (magic != FS_UFS1_MAGIC && magic != FS_UFS2_MAGIC && magic != FS_UFS2_MAGIC_SWAPPED)
        return;
    const unsigned char zero[4] = {0, 0, 0, 0};
    fixture::write_bytes(img, off, zero, sizeof zero);
}

bool has_line(const std::string &out, const std::string &part) {
    for (const std::string &l : fixture::lines_of(out))
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

class FsckLostSuperblock : public ::testing::TestWithParam<Layout> {
  protected:
    void SetUp() override {
        base_ = fixture::make_image(tree, GetParam().makefs_args);
        ASSERT_FALSE(base_.empty());
        host_ = fixture::host_tree(fixture::tree_of(base_));
        for (int64_t c = 0; c < ncg_of(base_); c++)
            copies_.push_back(copy_at(base_, c));
        ASSERT_GE(copies_.size(), 2u);
    }
    // A copy of the image with every standard place's magic destroyed.
    std::string lost() const {
        std::string img = fixture::copy_file(base_);
        for (int64_t at : STANDARD)
            kill_magic(img, at);
        return img;
    }
    // -n names the copy and leaves the image as it is; -y rewrites the
    // primary from it; afterwards the image is clean and holds the tree.
    void expect_restored_from(const std::string &img, int64_t copy, const std::string &opts = "") {
        const std::string pick = "using the superblock copy at byte " + std::to_string(copy);
        std::string out;
        const auto before = fixture::read_bytes(img, 0, 300 * 1024);
        EXPECT_EQ(fixture::fsck(img, &out, opts), 4) << out;
        EXPECT_TRUE(has_line(out, pick)) << out;
        EXPECT_TRUE(has_line(out, "superblock: no usable superblock at byte")) << out;
        EXPECT_TRUE(fixture::read_bytes(img, 0, 300 * 1024) == before) << "-n wrote";
        EXPECT_EQ(fixture::fsck(img, &out, opts.empty() ? "-y" : opts + " -y"), 1) << out;
        EXPECT_TRUE(has_line(out, pick)) << out;
        EXPECT_TRUE(has_line(out, "repaired: superblock: rewritten at byte ")) << out;
        fixture::expect_fsck_clean(img);
        expect_tree(img);
    }
    // Every file as the tree holds it.
    void expect_tree(const std::string &img) const {
        const fixture::Tree got = fixture::image_tree(img);
        EXPECT_EQ(got.size(), host_.size());
        for (const auto &[path, node] : host_) {
            auto it = got.find(path);
            if (it == got.end())
                ADD_FAILURE() << path << " is gone";
            else
                EXPECT_TRUE(it->second == node) << path << ": " << it->second << " against " << node;
        }
    }
    std::string base_;
    fixture::Tree host_;
    std::vector<int64_t> copies_;
};

TEST_P(FsckLostSuperblock, Group0CopyRestoresThePrimary) {
    expect_tree(base_);
    const std::string img = lost();
    // A preen does not rewrite a superblock, whatever the copy's clean flag.
    const auto before = fixture::read_bytes(img, 0, 300 * 1024);
    std::string out;
    EXPECT_EQ(fixture::fsck(img, &out, "-p"), 4) << out;
    EXPECT_TRUE(has_line(out, "UNEXPECTED INCONSISTENCY")) << out;
    EXPECT_TRUE(fixture::read_bytes(img, 0, 300 * 1024) == before) << "-p wrote";
    expect_restored_from(img, copies_[0]);
}

TEST_P(FsckLostSuperblock, Group1CopyWhenGroup0sIsGoneToo) {
    const std::string img = lost();
    kill_magic(img, copies_[0]);
    expect_restored_from(img, copies_[1]);
}

// -b takes the copy it names, even where the search would find another.
TEST_P(FsckLostSuperblock, CopyNamedByHand) {
    const std::string img = lost();
    const int64_t last = copies_.back();
    std::string out;
    EXPECT_EQ(fixture::fsck(img, &out, "-y -b " + std::to_string(last)), 1) << out;
    EXPECT_TRUE(has_line(out, "superblock named by -b; using the superblock copy at byte " + std::to_string(last)))
        << out;
    fixture::expect_fsck_clean(img);
    expect_tree(img);
    // An offset where no superblock lies.
    EXPECT_EQ(fixture::fsck(img, &out, "-b 4096"), 8) << out;
    EXPECT_TRUE(has_line(out, "no usable superblock at the offset -b names (4096)")) << out;
}

// A copy that another group's copy contradicts (another filesystem's
// layout) is not trusted; with nothing else left the image cannot be
// checked, and nothing is written.
TEST_P(FsckLostSuperblock, ContradictedCopyIsNotUsed) {
    const std::string img = lost();
    kill_magic(img, copies_[0]);
    // Group 2's copy, or group 0's again where there are two groups.
    const int64_t other = copies_.size() > 2 ? copies_[2] : copies_[0];
    const auto bytes = fixture::read_bytes(base_, (uint64_t)copies_[1], SBLOCKSIZE);
    fixture::write_bytes(img, (uint64_t)other, bytes.data(), bytes.size());
    const int32_t ncg = 1000;
    unsigned char raw[4];
    memcpy(raw, &ncg, 4);
    if (std::string(GetParam().makefs_args).find("-B be") != std::string::npos)
        std::swap(raw[0], raw[3]), std::swap(raw[1], raw[2]);
    fixture::write_bytes(img, (uint64_t)other + offsetof(fs, fs_ncg), raw, 4);
    const auto before = fixture::read_bytes(img, 0, 300 * 1024);
    std::string out;
    EXPECT_EQ(fixture::fsck(img, &out, "-y"), 8) << out;
    EXPECT_TRUE(has_line(out, "nor a group's copy")) << out;
    EXPECT_TRUE(fixture::read_bytes(img, 0, 300 * 1024) == before) << "a write happened";
}

INSTANTIATE_TEST_SUITE_P(Layouts, FsckLostSuperblock, ::testing::ValuesIn(LAYOUTS),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
