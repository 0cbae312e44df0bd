// Helpers of the disk-layer tests: a heap-held disk handle, raw byte access
// to image files, and the makefs images the tests share.
#pragma once

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "libufs.h"

namespace libufs_test {

// A zeroed disk handle (it is too large for the stack) that is closed when
// it goes out of scope, if it was opened.
struct Disk {
    std::unique_ptr<uufsd> h{new uufsd()};
    bool open = false;
    Disk() { h->d_fd = -1; }
    ~Disk() {
        if (open)
            ufs_disk_close(h.get());
    }
    int fillout(const std::string &path) {
        name = path;
        int r = ufs_disk_fillout(h.get(), name.c_str());
        open = h->d_fd >= 0;
        return r;
    }
    uufsd *operator->() { return h.get(); }
    uufsd *get() { return h.get(); }
    std::string name;
};

inline std::vector<uint8_t> read_bytes(const std::string &path, int64_t off, size_t n) {
    std::vector<uint8_t> v(n);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0)
        return v;
    EXPECT_EQ(pread(fd, v.data(), n, off), (ssize_t)n) << path << " at " << off;
    close(fd);
    return v;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    off_t size = fd >= 0 ? lseek(fd, 0, SEEK_END) : 0;
    if (fd >= 0)
        close(fd);
    return read_bytes(path, 0, (size_t)size);
}

inline void write_bytes(const std::string &path, int64_t off, const void *p, size_t n) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, p, n, off), (ssize_t)n);
    close(fd);
}

template <typename T> inline void poke(const std::string &path, int64_t off, T v) {
    write_bytes(path, off, &v, sizeof v);
}

template <typename T> inline T peek(const std::vector<uint8_t> &b, size_t off) {
    T v;
    memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// The small tree every makefs image here holds: a few files, a directory,
// a symbolic link and a FIFO.
inline void populate_tree(const std::string &dir) {
    fixture::write_pattern_file(dir + "/small", 100, 1);
    fixture::write_pattern_file(dir + "/frags", 3000, 2);
    fixture::write_pattern_file(dir + "/blocks", 70000, 3);
    fixture::run("mkdir -p '" + dir + "/sub/deeper' && ln -s ../small '" + dir + "/sub/link' && mkfifo '" +
                 dir + "/fifo'");
    fixture::write_pattern_file(dir + "/sub/deeper/file", 5000, 4);
}

// A makefs image of populate_tree with fixed timestamps, made once per test
// program for each argument string and copied for each use, so that a test
// may change its copy. Big images are made sparse.
inline std::string image(const std::string &makefs_args) {
    static std::map<std::string, std::string> made;
    auto it = made.find(makefs_args);
    if (it == made.end()) {
        std::string img = fixture::make_image(populate_tree, "-T 1700000000 " + makefs_args);
        if (img.empty())
            return "";
        fixture::run("fallocate -d '" + img + "'");
        it = made.emplace(makefs_args, img).first;
    }
    return fixture::copy_file(it->second);
}

}  // namespace libufs_test
