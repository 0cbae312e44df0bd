#!/usr/bin/env bash
# Rough throughput of a mount: sequential write and read of one large file,
# and creation and removal of many small files. Not a test: it asserts
# nothing and is never run by CTest.
#   bash bench/throughput.sh [build-dir] [size-MiB]
set -euo pipefail
# The timing needs bc, which nothing else uses.
bash "$(dirname "$0")/../scripts/setup-deps.sh" bc >/dev/null
build=${1:-build}
size=${2:-200}
tarvik=$build/tarvik
work=$(mktemp -d)
trap 'fusermount -u "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/tree" "$work/mnt"
makefs -t ffs -f 4000 -s $((size * 2 + 64))m -o version=2,bsize=32768,fsize=4096 "$work/img" "$work/tree" >/dev/null
dd if=/dev/urandom of="$work/src" bs=1M count="$size" status=none

mount_rw() { "$tarvik" "$work/img" "$work/mnt" -o rw 2>/dev/null; sleep 0.3; }
unmount() { fusermount -u "$work/mnt"; sleep 0.5; }
t() { local s=$(date +%s.%N); "$@"; echo "$(echo "$(date +%s.%N) - $s" | bc)"; }

mount_rw
w=$(t cp "$work/src" "$work/mnt/big")
unmount
echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
mount_rw
r=$(t bash -c "cat '$work/mnt/big' > /dev/null")
c=$(t bash -c "mkdir '$work/mnt/d'; for i in \$(seq 1 2000); do echo \$i > '$work/mnt/d/f'\$i; done")
d=$(t rm -rf "$work/mnt/d")
unmount
printf 'write %s MiB: %ss\nread %s MiB: %ss\ncreate 2000 files: %ss\nremove them: %ss\n' "$size" "$w" "$size" "$r" "$c" "$d"
"$build/tarvik-fsck" "$work/img"
