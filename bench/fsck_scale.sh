#!/bin/bash
# Time and peak memory of tarvik-fsck at scale: UFS2 images made by makefs
# from a generated tree of many small files and directories (about 150,000
# and 1,000,000 inodes in use), checked with -n -f and repaired with -y (on a
# copy). Not a test: it asserts nothing; it prints one line per run.
#
#   bash bench/fsck_scale.sh [--sizes "150000 1000000"] [--fsck PATH] [--rounds N]
#
# Images and trees live in a RAM folder (BENCH_DIR, default /dev/shm) so that
# the device is not timed; they are kept between runs (delete BENCH_DIR/fsck-scale
# to make them anew).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fsck="$here/build/tarvik-fsck"
sizes="150000 1000000"
rounds=3
while [ $# -gt 0 ]; do
    case "$1" in
        --sizes) sizes="$2"; shift 2 ;;
        --fsck) fsck="$2"; shift 2 ;;
        --rounds) rounds="$2"; shift 2 ;;
        *) echo "usage: $0 [--sizes LIST] [--fsck PATH] [--rounds N]" >&2; exit 16 ;;
    esac
done
work="${BENCH_DIR:-/dev/shm}/fsck-scale"
mkdir -p "$work"

# A tree of n inodes shaped like source trees: directories of 50 entries,
# names of about 20 bytes, each file 0..2000 bytes of its own name (one or
# two fragments), a symbolic link every 40 files.
make_tree() {
    local n="$1" dir="$2"
    python3 - "$n" "$dir" <<'PY'
import os, sys
n, top = int(sys.argv[1]), sys.argv[2]
os.makedirs(top, exist_ok=True)
made, d = 0, 0
while made < n:
    sub = os.path.join(top, "d%03d" % (d // 100), "e%03d" % (d % 100))
    os.makedirs(sub, exist_ok=True)
    made += 1 + (1 if d % 100 == 0 else 0)
    for i in range(50):
        if made >= n:
            break
        p = os.path.join(sub, "source_file_%02d.c" % i)
        if i % 40 == 39:
            os.symlink("source_file_00.c", p)
        else:
            with open(p, "wb") as fh:
                fh.write((p.encode() * 200)[: (i * 61) % 2000])
        made += 1
    d += 1
PY
}

for n in $sizes; do
    img="$work/ufs2-$n.img"
    if [ ! -f "$img" ]; then
        tree="$work/tree-$n"
        rm -rf "$tree"
        make_tree "$n" "$tree"
        makefs -t ffs -o version=2,bsize=8192,fsize=1024 -b 10% -f $((n / 10 + 1000)) "$img" "$tree" >/dev/null
        rm -rf "$tree"
    fi
    used=$("$fsck" -n -f -v "$img" 2>&1 | sed -n 's/.* \([0-9]*\) inodes in use.*/\1/p' | tail -1 || true)
    for r in $(seq 1 "$rounds"); do
        for mode in "-n -f" "-y -f"; do
            target="$img"
            if [ "$mode" = "-y -f" ]; then
                target="$work/copy.img"
                cp "$img" "$target"
            fi
            # shellcheck disable=SC2086
            /usr/bin/time -f "%e %M" -o "$work/time.out" "$fsck" $mode "$target" >/dev/null 2>&1 || true
            read -r secs kb < <(tail -1 "$work/time.out")
            printf 'inodes %s (in use %s)  fsck %-6s  %6.2f s  %8d KB peak  %.2f us/inode  %d B/inode\n' \
                "$n" "${used:-?}" "$mode" "$secs" "$kb" \
                "$(echo "$secs * 1000000 / ${used:-$n}" | bc -l)" "$((kb * 1024 / ${used:-$n}))"
        done
    done
    rm -f "$work/copy.img"
done
