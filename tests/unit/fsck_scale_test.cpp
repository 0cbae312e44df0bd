// tarvik-fsck at scale: what the check keeps of the inodes costs for the
// inodes in use, not for every inode of the table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "libufs.h"

namespace {

// Peak resident set of one run of the checker on `image`, in bytes; its
// exit status in *status.
int64_t fsck_peak(const std::string &image, const char *mode, int *status) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl(TARVIK_FSCK_BIN, "tarvik-fsck", mode, "-f", image.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &st, 0, &ru) != pid) {
        ADD_FAILURE() << "cannot run " << TARVIK_FSCK_BIN;
        return -1;
    }
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return (int64_t)ru.ru_maxrss * 1024;
}

uint64_t table_inodes(const std::string &image) {
    auto disk = std::make_unique<uufsd>();
    if (ufs_disk_fillout(disk.get(), image.c_str()) != 0) {
        ADD_FAILURE() << "no superblock in " << image;
        return 0;
    }
    const uint64_t n = (uint64_t)disk->d_fs.fs_ncg * (uint64_t)disk->d_fs.fs_ipg;
    ufs_disk_close(disk.get());
    return n;
}

void small_tree(const std::string &dir) {
    for (int i = 0; i < 20; i++)
        fixture::write_pattern_file(dir + "/f" + std::to_string(i), (uint64_t)i * 700, (unsigned)i);
}

// Two filesystems of the same size holding the same few files, one with
// the default inode density, one with an inode for every 128 bytes: the
// checker's peak grows by the bits of the bigger inode table, far less
// than the 7 bytes an inode that tables sized by the whole inode table
// cost.
TEST(FsckScale, FreeInodesCostTheirBitsOnly) {
    const std::string few = fixture::make_image(small_tree, "-s 256m -o version=1");
    const std::string many = fixture::make_image(small_tree, "-s 256m -o version=1,density=128");
    ASSERT_FALSE(few.empty());
    ASSERT_FALSE(many.empty());
    const uint64_t n_few = table_inodes(few), n_many = table_inodes(many);
    ASSERT_GT(n_many, n_few + 200000) << n_few << " and " << n_many << " inodes";
    int st_few = -1, st_many = -1;
    const int64_t peak_few = fsck_peak(few, "-n", &st_few);
    const int64_t peak_many = fsck_peak(many, "-n", &st_many);
    EXPECT_EQ(st_few, 0);
    EXPECT_EQ(st_many, 0);
    const double per_inode = (double)(peak_many - peak_few) / (double)(n_many - n_few);
    EXPECT_LT(per_inode, 3.0) << "peak " << peak_few << " bytes with " << n_few << " inodes, " << peak_many
                              << " with " << n_many;
}

}  // namespace
