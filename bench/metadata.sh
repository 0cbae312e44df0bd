#!/usr/bin/env bash
# Metadata phases of a read-write mount under two sets of mount options,
# interleaved round by round, with the median wall time of each phase. Used
# to weigh the attribute timeout of read-write mounts (0 by default; libfuse
# keeps attributes per name, so a cached value goes stale through another
# hard link). Not a test: it asserts nothing and is never run by CTest.
#   bash bench/metadata.sh [build-dir] [rounds] [options-A] [options-B]
# Defaults: build, 5 rounds, A "rw" (the default timeout 0), B
# "rw,attr_timeout=1" (libfuse's own default).
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
optA=${3:-rw}
optB=${4:-rw,attr_timeout=1}
tarvik=$(realpath "$build/tarvik")
work=$(mktemp -d /dev/shm/tarvik-bench.XXXXXX)
trap 'fusermount -u "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/empty" "$work/mnt" "$work/src"
# A real tree from files already on the machine, about 2,000 entries.
tar -C /usr/include -cf "$work/tree.tar" --exclude='c++' linux asm-generic 2>/dev/null || true

phases=(create stat rename link untar du tarc rmrf)
now() { date +%s.%N; }
run_round() { # options result-file
    makefs -t ffs -s 256m -f 40000 -o version=2,bsize=32768,fsize=4096 "$work/img" "$work/empty" >/dev/null
    "$tarvik" "$work/img" "$work/mnt" -o "$1" 2>/dev/null
    local m=$work/mnt t0 out=()
    mkdir "$m/d"
    t0=$(now); for i in $(seq 1 3000); do : > "$m/d/f$i"; done; out+=("$(echo "$(now) - $t0" | bc)")
    t0=$(now); for i in $(seq 1 3000); do stat -c %h "$m/d/f$i"; done > /dev/null; out+=("$(echo "$(now) - $t0" | bc)")
    t0=$(now); for i in $(seq 1 1000); do mv "$m/d/f$i" "$m/d/r$i"; done; out+=("$(echo "$(now) - $t0" | bc)")
    t0=$(now); for i in $(seq 1001 2000); do ln "$m/d/f$i" "$m/d/l$i"; done; out+=("$(echo "$(now) - $t0" | bc)")
    t0=$(now); tar -C "$m" -xf "$work/tree.tar"; out+=("$(echo "$(now) - $t0" | bc)")
    t0=$(now); du -s "$m" > /dev/null; out+=("$(echo "$(now) - $t0" | bc)")
    t0=$(now); tar -C "$m" -cf - . | cat > /dev/null; out+=("$(echo "$(now) - $t0" | bc)")
    t0=$(now); rm -rf "$m"/*; out+=("$(echo "$(now) - $t0" | bc)")
    fusermount -u "$m"
    "$build/tarvik-fsck" "$work/img" >/dev/null
    echo "${out[*]}" >> "$2"
}
for r in $(seq 1 "$rounds"); do
    run_round "$optA" "$work/A"
    run_round "$optB" "$work/B"
done
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
printf '%-8s %12s %12s %8s\n' phase "A s" "B s" "A/B"
for k in "${!phases[@]}"; do
    a=$(awk -v k=$((k + 1)) '{print $k}' "$work/A" | median)
    b=$(awk -v k=$((k + 1)) '{print $k}' "$work/B" | median)
    printf '%-8s %12.3f %12.3f %8.2f\n' "${phases[$k]}" "$a" "$b" "$(echo "$a / $b" | bc -l)"
done
echo "A: -o $optA   B: -o $optB   ($rounds rounds, medians)"
