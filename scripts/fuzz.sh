#!/usr/bin/env bash
# Coverage-guided fuzzing of the handlers and of the partition-table reader
# (tests/fuzz): installs clang when it
# is missing, builds the fuzz targets in build-fuzz/, makes the seed images,
# replays the kept inputs of tests/fuzz/regress/ and runs each target, one
# process at a time, then prints the inputs run per target.
#   scripts/fuzz.sh                 short mode (CI): 2000 inputs per target
#   scripts/fuzz.sh --runs N        N inputs per target
#   scripts/fuzz.sh --long S [W]    S seconds of the read target and W (default
#                                   S/2) of the write and the table targets
# The corpora grow in build-fuzz/corpus-{read,write,ptable}/ from run to run; a
# crash, hang (10 s), leak or sanitizer report leaves its input in
# build-fuzz/artifacts/ and makes the script fail once every target has run.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=2000
read_secs=""
write_secs=""
case "${1:-}" in
"") ;;
--runs) runs=${2:?--runs needs a count} ;;
--long)
    read_secs=${2:?--long needs seconds}
    write_secs=${3:-$((read_secs / 2))}
    ;;
*)
    sed -n '2,13p' "$0"
    exit 2
    ;;
esac

if ! command -v clang++ >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
fi
bash scripts/setup-deps.sh

b=build-fuzz
CC=clang CXX=clang++ cmake -S . -B $b -DTARVIK_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build $b -j2 --target fuzz_read fuzz_write fuzz_ptable
rm -rf $b/seeds
bash tests/fuzz/make_seeds.sh $b/seeds
rm -rf $b/artifacts
mkdir -p $b/artifacts $b/corpus-read $b/corpus-write $b/corpus-ptable

# The disk layer traces to standard error: the targets' own output is
# closed, libFuzzer's and the sanitizers' reports stay.
common=(-close_fd_mask=3 -timeout=10 -max_len=5242880 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix=$b/artifacts/)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=0
summary=()
regress=(tests/fuzz/regress/*)
for t in read write ptable; do
    if [ -e "${regress[0]}" ]; then
        echo "== fuzz_$t: replaying ${#regress[@]} kept inputs"
        $b/tests/fuzz/fuzz_$t -close_fd_mask=3 -timeout=10 "${regress[@]}" >$b/fuzz_$t-regress.log 2>&1 ||
            { failed=1; tail -40 $b/fuzz_$t-regress.log; }
    fi
    if [ -n "$read_secs" ]; then
        secs=$read_secs
        [ $t != read ] && secs=$write_secs
        # One worker process that carries on past a crash, so that a long
        # run reports every fault it meets, not just the first.
        limit=(-max_total_time="$secs" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    else
        limit=(-runs="$runs")
    fi
    echo "== fuzz_$t: ${limit[*]}"
    log=$b/fuzz_$t.log
    if ! $b/tests/fuzz/fuzz_$t "${common[@]}" "${limit[@]}" $b/corpus-$t $b/seeds >$log 2>&1; then
        failed=1
        grep -E "ERROR|SUMMARY|fuzz_walk|artifact|Test unit written" $log | head -20 || true
    fi
    n=$(grep -oE '^#[0-9]+' $log | tail -1 | tr -d '#' || true)
    cov=$(grep -oE '^#[0-9]+.*cov: [0-9]+' $log | tail -1 | grep -oE 'cov: [0-9]+' || echo 'cov: ?')
    summary+=("fuzz_$t: ${n:-?} inputs run, $cov, corpus $(ls $b/corpus-$t | wc -l) files")
done
echo "== figures"
printf '%s\n' "${summary[@]}"
found=$(ls $b/artifacts | wc -l)
echo "artifacts: $found in $b/artifacts/"
[ "$found" -eq 0 ] || failed=1
exit $failed
