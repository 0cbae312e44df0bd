#!/usr/bin/env bash
# How the cost of one name operation grows with the directory: creating a
# name and looking one up (stat of a name the kernel has not seen) in a
# directory that already holds 1,000, 10,000 and 30,000 names, for this
# tree's tarvik and for a base revision's (main by default), built side by
# side in a RAM folder and run interleaved. UFS2, 32768/4096 by default,
# images made by makefs in /dev/shm. Not a test: it asserts nothing and is
# never run by CTest.
#   bash bench/dirscale.sh [rounds]
# BASE=<rev> compares another revision; FORMAT=<makefs -o text> another
# layout (e.g. FORMAT=version=1,bsize=16384,fsize=2048).
# Needs: bash, cmake, g++, makefs, perl, flock, fusermount, /dev/fuse.
set -euo pipefail
rounds=${1:-3}
base=${BASE:-main}
format=${FORMAT:-version=2,bsize=32768,fsize=4096}
sizes=(1000 10000 30000)
creates=300   # names created after the fill, timed
lookups=1000  # names looked up after a remount, timed

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /dev/shm/dirscale.XXXXXX)
mnt=$work/mnt
cleanup() {
    fusermount -u "$mnt" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$mnt"

build() {  # build SRC OUT: the daemon and the checker, no tests
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$2" -j2 --target tarvik tarvik-fsck >/dev/null
}
echo "building $base and this tree in $work ..." >&2
mkdir -p "$work/base-src"
git -C "$root" archive "$base" | tar -x -C "$work/base-src"
build "$work/base-src" "$work/build-base"
build "$root" "$work/build-this"

# One image per size: a directory d holding f1..fN, made by makefs.
for n in "${sizes[@]}"; do
    tree=$work/tree-$n
    mkdir -p "$tree/d"
    perl -e 'my ($d, $n) = @ARGV; for my $i (1..$n) { open(my $f, ">", "$d/f$i") or die "$d/f$i: $!"; close $f }' \
        "$tree/d" "$n"
    makefs -t ffs -s 512m -f $((n + creates + 2000)) -o "$format" \
        "$work/base-$n.img" "$tree" >/dev/null
    rm -rf "$tree"
done

mount_img() {  # mount_img TARVIK IMAGE
    "$1" "$2" "$mnt" -o rw </dev/null >/dev/null 2>&1
    for _ in $(seq 100); do
        grep -q " $mnt " /proc/mounts && return 0
        sleep 0.05
    done
    echo "mount of $2 did not appear" >&2
    return 1
}
unmount_img() {  # unmount_img IMAGE: and wait until the daemon has let go
    fusermount -u "$mnt"
    for _ in $(seq 200); do
        flock -n "$1" true 2>/dev/null && return 0
        sleep 0.05
    done
    echo "daemon of $1 did not finish" >&2
    return 1
}

# Microseconds per creation of `k` new names in dir.
time_creates() {
    perl -MTime::HiRes=time -e '
        my ($d, $k) = @ARGV; my $t = time;
        for my $i (1..$k) { open(my $f, ">", "$d/new$i") or die "$d/new$i: $!"; close $f }
        printf "%.1f\n", (time - $t) * 1e6 / $k;' "$1" "$2"
}
# Microseconds per stat of `l` distinct names among f1..fn of dir.
time_lookups() {
    perl -MTime::HiRes=time -e '
        my ($d, $n, $l) = @ARGV; $l = $n if $l > $n;
        my @p = map { "$d/f" . (($_ * 7919) % $n + 1) } 0 .. $l - 1;
        my $t = time;
        for (@p) { my @s = stat($_) or die "$_: $!" }
        printf "%.1f\n", (time - $t) * 1e6 / $l;' "$1" "$2" "$3"
}

declare -A res
for r in $(seq "$rounds"); do
    for n in "${sizes[@]}"; do
        order=(base this)
        [ $((r % 2)) -eq 0 ] && order=(this base)
        for which in "${order[@]}"; do
            bin=$work/build-$which/tarvik
            img=$work/run.img
            cp "$work/base-$n.img" "$img"
            mount_img "$bin" "$img"
            c=$(time_creates "$mnt/d" "$creates")
            unmount_img "$img"
            mount_img "$bin" "$img"
            l=$(time_lookups "$mnt/d" "$n" "$lookups")
            unmount_img "$img"
            "$work/build-this/tarvik-fsck" "$img" >/dev/null || { echo "checker: $which $n not clean" >&2; exit 1; }
            res[$which,$n,c]+="$c "
            res[$which,$n,l]+="$l "
            echo "round $r $which N=$n: create ${c}us lookup ${l}us" >&2
        done
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
printf '\nmedians of %s rounds, microseconds per name (%s)\n' "$rounds" "$format"
printf '%-8s %12s %12s %12s %12s\n' names "create $base" "create this" "lookup $base" "lookup this"
for n in "${sizes[@]}"; do
    printf '%-8s %12s %12s %12s %12s\n' "$n" \
        "$(echo "${res[base,$n,c]}" | median)" "$(echo "${res[this,$n,c]}" | median)" \
        "$(echo "${res[base,$n,l]}" | median)" "$(echo "${res[this,$n,l]}" | median)"
done
