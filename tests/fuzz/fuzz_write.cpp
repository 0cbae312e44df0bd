// libFuzzer target: the input is a filesystem image, mounted read-write,
// changed by a short fixed sequence of writes and walked again.
#include "fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz_walk::run_input(data, size, fuzz_walk::Mode::WRITE) == fuzz_walk::Outcome::MOUNTED ? 0 : -1;
}
