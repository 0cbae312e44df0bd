#!/usr/bin/env bash
# How the cost of a name operation grows with the depth of the tree: one
# process makes a chain of directories (mkdir d, chdir d, again), and the
# time of each thousand levels is printed, for this tree's tarvik and a base
# revision's (main by default), on a fresh UFS2 image in /dev/shm each. Not a
# test: it asserts nothing and CTest never runs it.
#   bash bench/depth.sh [depth] [step]       (default 20000 1000)
# BASE=<rev> compares another revision. Needs root, perl, makefs, cmake, g++.
set -euo pipefail
depth=${1:-20000}
step=${2:-1000}
base=${BASE:-main}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /dev/shm/depth.XXXXXX)
mnt=$work/mnt
cleanup() {
    fusermount -u "$mnt" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$mnt" "$work/empty"

build() {  # build SRC OUT: the daemon alone
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$2" -j4 --target tarvik >/dev/null
}
echo "building $base and this tree in $work ..." >&2
mkdir -p "$work/base-src"
git -C "$root" archive "$base" | tar -x -C "$work/base-src"
build "$work/base-src" "$work/build-base"
build "$root" "$work/build-this"

cat >"$work/deep.pl" <<'PERL'
use strict; use Time::HiRes qw(time);
my ($dir, $n, $step) = @ARGV; chdir $dir or die "$dir: $!";
my $t = time;
for my $i (1..$n) {
    mkdir "d" or die "mkdir at depth $i: $!";
    chdir "d" or die "chdir at depth $i: $!";
    if ($i % $step == 0) { my $now = time; printf "%d %.0f\n", $i, ($now - $t) * 1000; $t = $now; }
}
PERL

run() {  # run NAME BUILD: prints "depth ms" lines into $work/NAME.out
    makefs -t ffs -s 1g -f $((depth + 1000)) -o version=2,bsize=32768,fsize=4096 "$work/$1.img" "$work/empty" >/dev/null
    "$2/tarvik" -o rw "$work/$1.img" "$mnt" >/dev/null 2>&1
    perl "$work/deep.pl" "$mnt" "$depth" "$step" >"$work/$1.out"
    fusermount -u "$mnt"
}
run this "$work/build-this"
run base "$work/build-base"
echo "ms per $step levels (mkdir + chdir), this tree ($(git -C "$root" rev-parse --short HEAD)) and $base"
echo
echo "| depth | this | $base |"
echo "|---|---|---|"
join "$work/this.out" "$work/base.out" | awk '{ printf "| %d | %d | %d |\n", $1, $2, $3 }'
