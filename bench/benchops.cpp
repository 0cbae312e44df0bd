// Metadata workloads of the benchmark, one system call per operation so that
// the filesystem's cost is measured and not that of starting a process per
// name. Prints nothing on success; the first failure ends it with a message.
//   benchops create DIR FIRST COUNT     create DIR/fFIRST .. (empty files)
//   benchops stat DIR COUNT             stat DIR/f0 .. DIR/f(COUNT-1)
//   benchops rename DIR COUNT           DIR/fI -> DIR/rI for I < COUNT
//   benchops link DIR COUNT             DIR/lI as a second name of DIR/fI+COUNT
//   benchops lookup DIR NAMES COUNT     COUNT stats of random names among NAMES
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string name(const char *dir, const char *prefix, long i) {
    return std::string(dir) + "/" + prefix + std::to_string(i);
}

int fail(const std::string &what) {
    std::fprintf(stderr, "benchops: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: benchops create|stat|rename|link|lookup DIR ...\n");
        return 2;
    }
    const std::string op = argv[1];
    const char *dir = argv[2];
    struct stat st;
    if (op == "create" && argc == 5) {
        const long first = std::atol(argv[3]), count = std::atol(argv[4]);
        for (long i = first; i < first + count; i++) {
            const std::string n = name(dir, "f", i);
            int fd = open(n.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (fd < 0)
                return fail("create " + n);
            close(fd);
        }
        return 0;
    }
    if (op == "stat") {
        const long count = std::atol(argv[3]);
        for (long i = 0; i < count; i++)
            if (const std::string n = name(dir, "f", i); lstat(n.c_str(), &st) != 0)
                return fail("stat " + n);
        return 0;
    }
    if (op == "rename") {
        const long count = std::atol(argv[3]);
        for (long i = 0; i < count; i++)
            if (rename(name(dir, "f", i).c_str(), name(dir, "r", i).c_str()) != 0)
                return fail("rename " + name(dir, "f", i));
        return 0;
    }
    if (op == "link") {
        const long count = std::atol(argv[3]);
        for (long i = 0; i < count; i++)
            if (link(name(dir, "f", i + count).c_str(), name(dir, "l", i).c_str()) != 0)
                return fail("link " + name(dir, "f", i + count));
        return 0;
    }
    if (op == "lookup" && argc == 5) {
        const long names = std::atol(argv[3]), count = std::atol(argv[4]);
        uint64_t x = 88172645463325252ull;  // xorshift: the same names in every run
        for (long i = 0; i < count; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            if (const std::string n = name(dir, "f", (long)(x % (uint64_t)names)); lstat(n.c_str(), &st) != 0)
                return fail("lookup " + n);
        }
        return 0;
    }
    std::fprintf(stderr, "benchops: unknown operation %s\n", argv[1]);
    return 2;
}
