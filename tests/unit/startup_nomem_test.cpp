// Start-up when memory or libfuse's argument list runs out. This executable
// is linked with calloc, realloc, strdup and fuse_opt_add_arg wrapped, so a
// case can make the k-th call from now fail; unarmed, the wrappers only pass
// the calls on.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

// Calls left before the armed one fails (0: not armed).
int calloc_fails_in, realloc_fails_in, strdup_fails_in, addarg_fails_in;

bool trip(int &left) { return left > 0 && --left == 0; }

}  // namespace

extern "C" {
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
char *__real_strdup(const char *s);
int __real_fuse_opt_add_arg(struct fuse_args *args, const char *arg);

void *__wrap_calloc(size_t n, size_t size) { return trip(calloc_fails_in) ? nullptr : __real_calloc(n, size); }
void *__wrap_realloc(void *p, size_t size) { return trip(realloc_fails_in) ? nullptr : __real_realloc(p, size); }
char *__wrap_strdup(const char *s) { return trip(strdup_fails_in) ? nullptr : __real_strdup(s); }
int __wrap_fuse_opt_add_arg(struct fuse_args *args, const char *arg) {
    return trip(addarg_fails_in) ? -1 : __real_fuse_opt_add_arg(args, arg);
}
}

namespace {

using fixture::Argv;

void disarm() { calloc_fails_in = realloc_fails_in = strdup_fails_in = addarg_fails_in = 0; }

// The option text for libfuse: no result string, or no copy of the user's
// text, is status 12; the copy's failure has its own line.
TEST(StartupNoMemory, MountOptions) {
    std::string dev = fixture::scratch_dir("nomem") + "/disk.img";
    std::ofstream(dev) << "x";
    struct Case {
        const char *what;
        int *counter;
        const char *line;  // "" when none is written
    } cases[] = {
        {"result string", &calloc_fails_in, ""},
        {"copy of the options", &strdup_fails_in, "tarvik: strdup failed [parse_mount_options ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ufs_data d{};
        d.device = __real_strdup(dev.c_str());
        int err = 0;
        testing::internal::CaptureStdout();
        *c.counter = 1;
        char *got = parse_mount_options("ro,debug", &d, &err);
        disarm();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(err, 12);
        if (*c.line)
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
        ufs_free_mem(&got);
        ufs_free_mem(&d.device);
    }
}

// Joining a second -o fails: the line, the usage text, status 22, and the
// text joined so far is kept as it was.
TEST(StartupNoMemory, JoiningOptions) {
    std::string dev = fixture::scratch_dir("nomem") + "/disk.img";
    std::ofstream(dev) << "x";
    Argv a({"tarvik", "-o", "rw", "-o", "debug", dev, "/mnt/x"});
    ufs_data d{};
    testing::internal::CaptureStdout();
    realloc_fails_in = 2;  // the first -o is appended, the "," before the second is not
    int rc = parse_options(a.argc(), a.argv(), &d);
    disarm();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 22);
    EXPECT_NE(out.find("tarvik: Memory realloction failed [strappend ("), std::string::npos) << out;
    EXPECT_NE(out.find("Usage:    tarvik <device|image_file>"), std::string::npos) << out;
    EXPECT_STREQ(d.options, "rw");
    ufs_free_mem(&d.options);
    ufs_free_mem(&d.device);
    ufs_free_mem(&d.volname);
}

// libfuse's argument list cannot be built: status 5 after the probe, with
// the line and the failure line; libfuse is never entered.
TEST(StartupNoMemory, FuseArguments) {
    std::string img = fixture::make_image([](const std::string &d) { std::ofstream(d + "/f") << "x"; },
                                          "-s 4m -o version=2");
    ASSERT_FALSE(img.empty());
    std::string mnt = fixture::scratch_dir("mnt");
    for (int k : {1, 3, 5}) {
        SCOPED_TRACE(k);
        Argv a({"tarvik", img, mnt});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        addarg_fails_in = k;
        int rc = tarvik_main(a.argc(), a.argv());
        disarm();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 5);
        EXPECT_NE(out.find("tarvik: Failed to set FUSE options [tarvik_main ("), std::string::npos) << out;
        EXPECT_NE(err.find("tarvik failed : " + std::string(std::strerror(5))), std::string::npos) << err;
    }
}

}  // namespace
