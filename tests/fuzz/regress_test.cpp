// Replays, without the fuzzer, every input kept under tests/fuzz/regress/
// through the same path the fuzz targets take (fuzz_walk::run_input), each
// mode in a child process: a crash, an abort on a broken rule, a sanitizer
// report or a leak there fails the case. The seed layouts must mount, so
// that a change which made every input be refused is caught too.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuzz_walk.h"
#include "fixture.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

namespace fs_ = std::filesystem;

constexpr int CHILD_MOUNTED = 0;
constexpr int CHILD_REFUSED = 3;
constexpr int CHILD_LEAK = 7;

std::vector<uint8_t> slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The child's exit status, or 128 + the signal that ended it.
int replay(const std::vector<uint8_t> &bytes, fuzz_walk::Mode mode) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        auto o = fuzz_walk::run_input(bytes.data(), bytes.size(), mode);
        if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0)
            _exit(CHILD_LEAK);
        _exit(o == fuzz_walk::Outcome::MOUNTED ? CHILD_MOUNTED : CHILD_REFUSED);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<std::string> kept_inputs() {
    std::vector<std::string> v;
    std::error_code ec;
    for (auto &e : fs_::directory_iterator(std::string(TARVIK_SOURCE_DIR) + "/tests/fuzz/regress", ec))
        if (e.is_regular_file() && e.path().filename() != "README")
            v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
}

class KeptInput : public testing::TestWithParam<std::string> {};
// Until the fuzzer has found something, there is nothing to replay.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KeptInput);

TEST_P(KeptInput, ReplaysCleanlyReadOnlyAndReadWrite) {
    const auto bytes = slurp(GetParam());
    ASSERT_FALSE(bytes.empty()) << GetParam();
    for (auto mode : {fuzz_walk::Mode::READ, fuzz_walk::Mode::WRITE}) {
        int r = replay(bytes, mode);
        EXPECT_TRUE(r == CHILD_MOUNTED || r == CHILD_REFUSED)
            << GetParam() << (mode == fuzz_walk::Mode::READ ? " read-only" : " read-write") << ": child ended with "
            << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Regress, KeptInput, testing::ValuesIn(kept_inputs()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string n = fs_::path(info.param).stem().string();
                             for (char &c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

void seed_tree(const std::string &d) {
    fs_::create_directories(d + "/dir/sub");
    fixture::write_pattern_file(d + "/dir/sub/ind", 13 * 8192 + 5, 1);
    fixture::write_pattern_file(d + "/small", 100, 2);
    ASSERT_EQ(symlink("target", (d + "/ln").c_str()), 0);
}

class SeedLayout : public testing::TestWithParam<fixture::Format> {};

TEST_P(SeedLayout, MountsReadOnlyAndReadWrite) {
    std::string img = fixture::make_image(seed_tree, GetParam().makefs_args);
    ASSERT_FALSE(img.empty());
    const auto bytes = slurp(img);
    EXPECT_EQ(replay(bytes, fuzz_walk::Mode::READ), CHILD_MOUNTED);
    EXPECT_EQ(replay(bytes, fuzz_walk::Mode::WRITE), CHILD_MOUNTED);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SeedLayout, testing::ValuesIn(fixture::SMALL_FORMATS),
                         [](const testing::TestParamInfo<fixture::Format> &info) { return std::string(info.param.name); });

// An input the probe refuses is skipped, not mounted (op_init would end the
// process on it).
TEST(FuzzInput, RefusesWhatTheProbeRefuses) {
    std::vector<uint8_t> zeros(256 * 1024, 0);
    EXPECT_EQ(replay(zeros, fuzz_walk::Mode::READ), CHILD_REFUSED);
    EXPECT_EQ(replay(zeros, fuzz_walk::Mode::WRITE), CHILD_REFUSED);
}

}  // namespace
