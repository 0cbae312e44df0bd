// Helpers of the file-data writing tests: the image formats they run on,
// files opened through the handlers' own paths, free-space counts, raw
// reads of runs, and capture of the unconditional standard-output lines.
#pragma once

#include <fcntl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace write_test {

// Rows give makefs_args without -s, and bsize, fsize and nindir.
using fixture::Format;

// What a file should hold after a sequence of writes and size changes: the
// model a case compares the file with. Bytes never written read as zeros.
struct Model {
    std::string bytes;
    void write(uint64_t off, const std::string &d) {
        if (bytes.size() < off + d.size())
            bytes.resize(off + d.size(), '\0');
        bytes.replace(off, d.size(), d);
    }
    void resize(uint64_t n) { bytes.resize(n, '\0'); }
};

inline std::string format_name(const testing::TestParamInfo<Format> &i) { return i.param.name; }

// Fragments free in the filesystem, from the in-memory totals.
inline int64_t free_frags(const fs *f) {
    return f->fs_cstotal.cs_nbfree * f->fs_frag + f->fs_cstotal.cs_nffree;
}

// A referenced file of the mounted image.
struct File {
    ino_t ino = 0;
    VnodeRef v;
    struct inode *ip() const { return v.inode(); }
};

inline File open_vnode(uufsd_t *ufs, const std::string &path) {
    File f;
    ufs_vnode *vn = nullptr;
    EXPECT_EQ(do_readvnode(ufs, path.c_str(), &f.ino, &vn), 0) << path;
    f.v = VnodeRef(vn);
    return f;
}

// The whole file, read through an open-file object.
inline std::string read_all(uufsd_t *ufs, const std::string &path) {
    ufs_file_t file = do_open(ufs, path.c_str(), O_RDONLY);
    EXPECT_NE(file, nullptr) << path;
    if (!file)
        return "";
    uint64_t size = 0;
    EXPECT_EQ(ufs_file_get_size(file, &size), 0);
    std::string out(size, '\0');
    unsigned int got = 0;
    EXPECT_EQ(ufs_file_read(file, out.data(), (unsigned int)size, &got), 0);
    EXPECT_EQ(got, size);
    EXPECT_EQ(do_release(file), 0);
    return out;
}

// `n` bytes of the file at `offset`, through an open-file object.
inline std::string read_at(uufsd_t *ufs, const std::string &path, uint64_t offset, size_t n) {
    ufs_file_t file = do_open(ufs, path.c_str(), O_RDONLY);
    EXPECT_NE(file, nullptr) << path;
    if (!file)
        return "";
    std::string out(n, '\0');
    unsigned int got = 0;
    EXPECT_EQ(ufs_file_lseek(file, offset, SEEK_SET, nullptr), 0);
    EXPECT_EQ(ufs_file_read(file, out.data(), (unsigned int)n, &got), 0);
    out.resize(got);
    EXPECT_EQ(do_release(file), 0);
    return out;
}

// `n` bytes at fragment address `addr`, straight from the device.
inline std::string read_raw(uufsd_t *ufs, ufs2_daddr_t addr, size_t n) {
    std::string out(n, '\0');
    EXPECT_EQ(bread(ufs, fsbtodb(&ufs->d_fs, addr), out.data(), n), (ssize_t)n);
    return out;
}

inline std::string pattern(uint64_t from, size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)fixture::pattern_byte(from + i, seed);
    return s;
}

// Write `data` at `offset` of `path` through a handle, as a write request.
inline ssize_t write_at(uufsd_t *ufs, const std::string &path, uint64_t offset, const std::string &data) {
    ufs_file_t file = do_open(ufs, path.c_str(), O_RDWR);
    EXPECT_NE(file, nullptr) << path;
    if (!file)
        return -ENOENT;
    ssize_t r = do_write(file, data.data(), data.size(), (off_t)offset);
    EXPECT_EQ(do_release(file), 0);
    return r;
}

// Standard output of `fn` (unconditional lines of the driver).
template <typename Fn> std::string captured(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// Unmount and check the image with the consistency checker.
inline void unmount_and_check(fixture::Mount &m, const std::string &image) {
    m.unmount();
    std::string out;
    EXPECT_EQ(fixture::fsck(image, &out), 0) << out;
}

}  // namespace write_test
