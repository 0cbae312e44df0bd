// libFuzzer target: the input is a filesystem image, mounted read-only and
// walked through the read handlers.
#include "fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An image the start-up checks refuse teaches nothing more: keep it out
    // of the corpus.
    return fuzz_walk::run_input(data, size, fuzz_walk::Mode::READ) == fuzz_walk::Outcome::MOUNTED ? 0 : -1;
}
