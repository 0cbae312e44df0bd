// One fuzz input, run: the bytes become a device (a memory file), the
// start-up checks decide whether it mounts, and the handlers walk it (and on
// a read-write mount change it first). Shared by the libFuzzer targets and by
// the replay of the kept inputs under tests/fuzz/regress/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_walk {

enum class Mode { READ, WRITE };

// What happened to one input.
enum class Outcome {
    REFUSED,  // the start-up checks (or the size bounds below) turned it away
    MOUNTED,  // mounted, walked and unmounted
};

// Images whose summary area or device lie beyond this are not mounted: they
// would only make the run long, not reach new code.
constexpr uint64_t MAX_DEVICE_BYTES = 64ull << 20;

// Runs one input. A handler that breaks the driver's rules (a status that is
// neither 0 nor a negative errno, a byte count beyond the request, an inode
// reference left held, a read-write mount writing past the end of the
// filesystem) ends the process with abort() after one line on stderr, so
// that the fuzzer and the replay test both see it.
Outcome run_input(const uint8_t *data, size_t size, Mode mode);

}  // namespace fuzz_walk
