#!/usr/bin/env bash
# Install what is missing, build, and run every test (unit and mount tests)
# with CTest, after building the programs in build-release/ as well (a
# Release build, which optimises harder). Fails when any build or test fails.
#   --sanitize   build in build-asan/ with AddressSanitizer and
#                UndefinedBehaviorSanitizer and run the tests there instead
#                (the randomized model and corruption tests shorter).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
if [ "${1:-}" = "--sanitize" ]; then
    # The sanitizers slow everything several times over: the randomized
    # tests run shorter there (their full length runs in the normal build).
    export TARVIK_MODEL_STEPS=${TARVIK_MODEL_STEPS:-1500}
    export TARVIK_CORRUPT_COUNT=${TARVIK_CORRUPT_COUNT:-150}
    export TARVIK_REPAIR_RANDOM_COUNT=${TARVIK_REPAIR_RANDOM_COUNT:-60}
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARVIK_SANITIZE=ON >/dev/null
    cmake --build build-asan -j2
    exec ctest --test-dir build-asan -j2 --output-on-failure
fi
bash scripts/build.sh
# The two programs once more as packagers build them (-O3, no debug
# information), so that a warning only that optimisation level raises
# fails here as it would fail them.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release -j2 --target tarvik tarvik-fsck tarvik-tune
ctest --test-dir build -j2 --output-on-failure
