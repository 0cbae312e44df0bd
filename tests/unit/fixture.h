// Test fixtures: images made by makefs from small trees, copies of the real
// BSD-made images, the consistency checker, and a handler-level mount that
// runs op_init/op_destroy through the request-context seam.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers.h"

namespace fixture {

// Deterministic generator (splitmix64), the same on every platform.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    bool pct(unsigned p) { return below(100) < p; }
};

// A fresh directory under the test scratch area (removed at process exit).
std::string scratch_dir(const std::string &hint = "t");

// Run a shell command; returns its exit status (or -1).
int run(const std::string &cmd, std::string *output = nullptr);

// Build a tree with `populate(dir)` and make an image of it:
//   makefs -t ffs <makefs_args> <image> <tree>
// e.g. makefs_args = "-s 8m -o version=2,bsize=8192,fsize=1024" (add "-B be").
// Fails the current test (and returns "") when makefs fails.
std::string make_image(const std::function<void(const std::string &dir)> &populate,
                       const std::string &makefs_args);

// An ACL in Linux's extended-attribute form (system.posix_acl_access):
// version 2, then per entry (tag, permissions, id) in 16, 16 and 32 bits,
// little-endian.
std::string linux_acl(std::initializer_list<std::array<uint32_t, 3>> entries);

// Directory holding the real BSD-made images (*.img.gz), or "" when absent.
std::string shared_images_dir();
// Decompressed private copy of a shared image, or "" when it is absent
// (callers GTEST_SKIP then).
std::string shared_image(const std::string &gzname);

// The real BSD-made images that whole-image tests run on.
inline constexpr const char *REAL_IMAGES[] = {
    "freebsd-ufs2-be.img.gz", "freebsd-ufs1-le.img.gz", "freebsd-ufs2-ckhash.img.gz",
    "freebsd-ufs1-symlinks.img.gz", "freebsd4-ufs1-root.img.gz",
};
// Test-name suffix for a real image: "freebsd-ufs2-be.img.gz" -> "freebsd_ufs2_be".
std::string real_image_test_name(const testing::TestParamInfo<const char *> &info);

// Private copy of a file.
std::string copy_file(const std::string &src);

// Run tarvik-fsck on an image (with `options`, e.g. "-y"; none: check only);
// returns its exit status, output in *out.
int fsck(const std::string &image, std::string *out = nullptr, const std::string &options = "");

// The lines of a program's output.
std::vector<std::string> lines_of(const std::string &out);

// Fails the current test unless tarvik-fsck finds the image clean.
void expect_fsck_clean(const std::string &image);

// Raw access to an image file, for tests that look at or damage on-disk
// structures directly.
std::vector<unsigned char> read_bytes(const std::string &path, uint64_t off, size_t len);
void write_bytes(const std::string &path, uint64_t off, const void *data, size_t len);

// A command line for the start-up code: argv[argc] is null.
struct Argv {
    std::vector<std::string> s;
    std::vector<char *> p;
    explicit Argv(std::vector<std::string> a) : s(std::move(a)) {
        for (auto &x : s)
            p.push_back(x.data());
        p.push_back(nullptr);
    }
    int argc() const { return (int)s.size(); }
    char **argv() { return p.data(); }
};

// Handler-level mount: a ufs_data record with the device set, installed as
// the request context, op_init run on it. The destructor runs op_destroy and
// removes the context.
class Mount {
  public:
    explicit Mount(const std::string &image, bool readonly = true, uid_t uid = 0, gid_t gid = 0);
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    uufsd_t *ufs() { return &data_->ufs; }
    fs *sb() { return &data_->ufs.d_fs; }
    ufs_data *data() { return data_.get(); }
    // Change the caller's ids seen by the handlers.
    void as(uid_t uid, gid_t gid);
    // Unmount now (op_destroy); the destructor then does nothing.
    void unmount();

  private:
    std::unique_ptr<ufs_data> data_;
    std::string device_;
    bool mounted_ = false;
};

// Free-space and inode counters summed over the groups at each of their
// three levels: the group blocks on disk, the in-memory summary array and
// the superblock totals.
struct Counts {
    int64_t ndir, nifree, nbfree, nffree;
    bool operator==(const Counts &) const = default;
};
struct Levels {
    Counts disk, csp, total;
    bool operator==(const Levels &) const = default;
};
Levels levels(Mount &m);

// A makefs layout that a table of cases runs on, and what a case needs to
// know of its geometry (0 or false where the table does not say). Tables
// that size their images per test leave -s out of the arguments. A table
// that needs more of a row (a seed, a file the row adds) derives its own
// row from this one.
struct Format {
    const char *name;
    const char *makefs_args;
    int bsize = 0, fsize = 0;  // block and fragment bytes
    int nindir = 0;            // addresses an indirect block holds
    bool be = false;           // made with -B be
    int maxsymlinklen = 0;     // fs_maxsymlinklen: shorter targets stay in the inode
};
inline void PrintTo(const Format &f, std::ostream *os) { *os << f.name; }

// One small image of each layout the driver writes: UFS1, UFS2 and
// big-endian UFS2, 8K blocks of 1K fragments, 200 inodes.
inline constexpr Format SMALL_FORMATS[] = {
    {"ufs1", "-s 4m -f 200 -o version=1,bsize=8192,fsize=1024"},
    {"ufs2", "-s 4m -f 200 -o version=2,bsize=8192,fsize=1024"},
    {"ufs2be", "-s 4m -f 200 -B be -o version=2,bsize=8192,fsize=1024"},
};

// What a tree holds, path by path ("/" for its top): type and permission
// bits, owners, and for files and links their size, modification time, link
// count and bytes (a link's target). A directory's size, times and count
// depend on the filesystem that holds it and are left at 0.
struct Node {
    uint32_t mode = 0;
    uint32_t uid = 0, gid = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    uint64_t nlink = 0;
    std::string data;
    bool operator==(const Node &) const = default;
};
using Tree = std::map<std::string, Node>;
std::ostream &operator<<(std::ostream &os, const Node &n);
// The tree under a host directory, and the tree an image holds (read
// through a read-only handler-level mount; fails the test on errors; the
// bytes of a file above 64 MiB, necessarily sparse, are not read).
Tree host_tree(const std::string &dir);
Tree image_tree(const std::string &image);
// The directory make_image made `image` from.
inline std::string tree_of(const std::string &image) { return image.substr(0, image.rfind('/')) + "/tree"; }

// Write a file of `size` bytes with a recognisable pattern (byte i of the
// file = pattern_byte(i, seed)).
unsigned char pattern_byte(uint64_t i, unsigned seed);
void write_pattern_file(const std::string &path, uint64_t size, unsigned seed);

}  // namespace fixture

// After a handler returns, no vnode may still be held.
#define EXPECT_NO_HOLDERS() EXPECT_EQ(vnode_table_holders(), 0)
