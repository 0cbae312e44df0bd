#!/usr/bin/env bash
# The benchmark: one workload against tarvik on UFS2 (32768/4096) and UFS1
# (16384/2048) images, fuse2fs on an ext4 image and a minimal libfuse 2
# passthrough of a tmpfs folder, interleaved round by round, every image
# made anew in a RAM folder. Prints per phase the medians of wall time, the
# daemon's CPU time and (tarvik) the device transfers its buffer layer
# counted, and the medians of the per-round ratios against fuse2fs and the
# passthrough. Not a test: it asserts nothing and CTest never runs it.
#
#   bash bench/run.sh [--rounds N] [--quick] [--baseline REV] [--current REV]
#                     [--only "CONTENDERS"] [--out FILE]
#
#   --rounds N      rounds (default 5; 2 with --quick)
#   --quick         smaller sizes and fewer rounds, for iterating
#   --baseline REV  also run tarvik built from commit REV of this repository
#                   (contenders base-ufs2 / base-ufs1), for before/after
#   --current REV   build the tarvik under test from commit REV instead of
#                   the working tree
#   --only LIST     run only these of ufs2 ufs1 ext4 pass (the baseline's
#                   pair is added with --baseline)
#   --out FILE      also write the tables (markdown) to FILE
# Needs root (mounting, apt-get for what is missing). Environment:
#   BENCH_DIR    RAM folder for images and trees (default: under /dev/shm)
#   BENCH_BUILD  build folder (default: build-bench/ in the repository)
#   BENCH_FUSE_OPTS  extra -o options given to every contender (e.g.
#                attr_timeout=0), empty by default: each runs with its defaults
set -euo pipefail
shopt -s inherit_errexit

src=$(cd "$(dirname "$0")/.." && pwd)
rounds=
quick=0
baseline=
current=
only=
out=
while [ $# -gt 0 ]; do
    case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --baseline) baseline=$2; shift 2 ;;
    --current) current=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

if [ "$quick" = 1 ]; then
    rounds=${rounds:-2}
    seq_mib=64 randread_s=1 ncreate=2000 nrename=500 img_mib=512
    bigdirs="1000 3000 10000" tree=/usr/include/linux
else
    rounds=${rounds:-5}
    seq_mib=256 randread_s=3 ncreate=5000 nrename=1000 img_mib=1024
    bigdirs="1000 10000 30000" tree=/usr/include
fi
nlookup=1000

# --- tools --------------------------------------------------------------
need=()
for pair in fio:fio fuse2fs:fuse2fs mkfs.ext4:e2fsprogs makefs:makefs fusermount:fuse cmake:cmake \
    g++:g++ pkg-config:pkg-config mountpoint:util-linux tar:tar; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || need+=("${pair#*:}")
done
pkg-config --exists fuse 2>/dev/null || need+=(libfuse-dev)
if [ ${#need[@]} -gt 0 ]; then
    echo "bench: installing ${need[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null >/dev/null
fi
[ -c /dev/fuse ] || modprobe fuse 2>/dev/null || true

# --- builds -------------------------------------------------------------
build=${BENCH_BUILD:-$src/build-bench}
mkdir -p "$build"
cmake_build() {  # source-dir build-dir
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$2" -j2 --target tarvik tarvik-fsck >/dev/null
}
# A tree of commit REV in the build folder, built once: prints its build dir.
# Two benchmarks started at once build the same commit one after the other.
build_rev() {
    local rev
    rev=$(git -C "$src" rev-parse --short "$1")
    (
        flock 9
        if [ ! -x "$build/rev-$rev/build/tarvik" ]; then
            echo "bench: building $rev" >&2
            rm -rf "$build/rev-$rev"
            mkdir -p "$build/rev-$rev/src"
            git -C "$src" archive "$rev" | tar -x -C "$build/rev-$rev/src"
            cmake_build "$build/rev-$rev/src" "$build/rev-$rev/build"
        fi
    ) 9>"$build/.lock-$rev"
    [ -x "$build/rev-$rev/build/tarvik" ] || { echo "bench: building $rev failed" >&2; exit 1; }
    echo "$build/rev-$rev/build"
}
if [ -n "$current" ]; then
    cur_build=$(build_rev "$current")
    cur_name=$(git -C "$src" rev-parse --short "$current")
else
    echo "bench: building tarvik from the working tree" >&2
    cmake_build "$src" "$build/cur"
    cur_build=$build/cur
    cur_name="$(git -C "$src" rev-parse --short HEAD)$(git -C "$src" diff --quiet HEAD -- driver libufs || echo '+changes')"
fi
fuse_flags=$(pkg-config --cflags --libs fuse)
# shellcheck disable=SC2086
g++ -std=c++20 -O2 -Wall -Wextra "$src/bench/passthrough.cpp" $fuse_flags -o "$build/passthrough"
g++ -std=c++20 -O2 -Wall -Wextra "$src/bench/benchops.cpp" -o "$build/benchops"
declare -A tarvik_bin=([ufs2]="$cur_build/tarvik" [ufs1]="$cur_build/tarvik")
contenders=${only:-ufs2 ufs1 ext4 pass}
if [ -n "$baseline" ]; then
    rev=$(git -C "$src" rev-parse --short "$baseline")
    base_build=$(build_rev "$baseline")
    tarvik_bin[base-ufs2]="$base_build/tarvik"
    tarvik_bin[base-ufs1]="$base_build/tarvik"
    set -- $contenders
    contenders=
    for c in "$@"; do
        contenders="$contenders $c"
        case $c in ufs2|ufs1) contenders="$contenders base-$c" ;; esac
    done
    contenders=${contenders# }
fi
ops=$build/benchops

# --- RAM folder ---------------------------------------------------------
work=$(mktemp -d "${BENCH_DIR:-/dev/shm}/tarvik-bench.XXXXXX")
mnt=$work/mnt
mkdir -p "$mnt" "$work/empty"
pid=
cleanup() {
    if mountpoint -q "$mnt" 2>/dev/null; then fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
case $(stat -f -c %T "$work") in
tmpfs|ramfs) ;;
*) echo "bench: warning: $work is not in RAM" >&2 ;;
esac

echo "bench: preparing the source data in $work" >&2
head -c $((seq_mib << 20)) /dev/urandom >"$work/big.src"
tar -cf "$work/tree.tar" -C "$(dirname "$tree")" "$(basename "$tree")"
tree_name=$(basename "$tree")
tree_entries=$(tar -tf "$work/tree.tar" | wc -l)

# --- mounting -----------------------------------------------------------
mkimage() {
    rm -rf "$work/img" "$work/ptroot"
    case $1 in
    *ufs2) makefs -t ffs -s ${img_mib}m -f 120000 -o version=2,bsize=32768,fsize=4096 "$work/img" "$work/empty" >/dev/null ;;
    *ufs1) makefs -t ffs -s ${img_mib}m -f 120000 -o version=1,bsize=16384,fsize=2048 "$work/img" "$work/empty" >/dev/null ;;
    ext4) truncate -s ${img_mib}m "$work/img"; mkfs.ext4 -F -q -N 120000 "$work/img" ;;
    pass) mkdir "$work/ptroot" ;;
    esac
}

# The daemon serving the mount: the process whose arguments name it.
daemon_pid() {
    local p
    for p in /proc/[0-9]*; do
        if tr '\0' '\n' 2>/dev/null <"$p/cmdline" | grep -qxF -- "$mnt"; then
            echo "${p#/proc/}"
            return 0
        fi
    done
    return 1
}

fuse_opts() { [ -n "${BENCH_FUSE_OPTS:-}" ] && echo ",$BENCH_FUSE_OPTS" || true; }

# The mount command alone is timed into mount_us (microseconds): each
# contender's command returns once the mount is in place.
mount_fs() {
    local t0=${EPOCHREALTIME/./}
    case $1 in
    *ufs*) TARVIK_STATS=$work/stats "${tarvik_bin[$1]}" "$work/img" "$mnt" -o "rw$(fuse_opts)" >/dev/null 2>&1 ;;
    ext4) fuse2fs "$work/img" "$mnt" -o "rw$(fuse_opts)" >/dev/null 2>&1 ;;
    pass) "$build/passthrough" "$work/ptroot" "$mnt" -s ${BENCH_FUSE_OPTS:+-o "$BENCH_FUSE_OPTS"} ;;
    esac
    mount_us=$((${EPOCHREALTIME/./} - t0))
    local i
    for i in $(seq 100); do mountpoint -q "$mnt" && break; sleep 0.05; done
    mountpoint -q "$mnt" || { echo "bench: $1 did not mount" >&2; exit 1; }
    pid=$(daemon_pid) || { echo "bench: no daemon found for $1" >&2; exit 1; }
}

# Whether the daemon still runs: its /proc entry is there and not a zombie
# (this machine's init reaps orphans only about once a second).
daemon_alive() {
    local s
    s=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    s=${s##*) }
    [ "${s%% *}" != Z ]
}

# Until the daemon has exited (it writes what it owes the disk first), timed
# into unmount_us: a busy wait on /proc, so that no sleep rounds it up.
unmount_fs() {
    local t0=${EPOCHREALTIME/./}
    fusermount -u "$mnt"
    local limit=$((t0 + 10000000)) i
    while daemon_alive && [ "${EPOCHREALTIME/./}" -lt "$limit" ]; do :; done
    unmount_us=$((${EPOCHREALTIME/./} - t0))
    for i in $(seq 400); do [ -d "/proc/$pid" ] || break; sleep 0.025; done
}

# The counters the daemon wrote into its stats file at unmount (no signal:
# it has exited).
dev_stats_final() {
    case $fs in *ufs*) ;; *) echo "- - - -"; return ;; esac
    local line
    line=$(grep '^total ' "$work/stats" || true)
    [ -n "$line" ] || { echo "- - - -"; return; }
    # shellcheck disable=SC2086
    set -- $line
    echo "$2 $3 $4 $5"
}

# An unmount recorded as a phase NAME (microseconds), with what the daemon
# wrote for it.
unmount_phase() {
    local d0 c0
    d0=$(dev_stats)
    c0=$(cpu_ms)
    unmount_fs
    echo "$round $fs $1 $unmount_us - $(delta "$d0" "$(dev_stats_final)")" >>"$results"
}

remount() { unmount_fs; mount_fs "$fs"; }

# CPU time of the daemon in milliseconds (all threads): utime + stime.
tick=$(getconf CLK_TCK)
cpu_ms() {
    local s
    s=$(cat "/proc/$pid/stat")
    s=${s##*) }
    # shellcheck disable=SC2086
    set -- $s
    echo $(((${12} + ${13}) * 1000 / tick))
}

# tarvik's device counters: "reads writes read_bytes written_bytes".
dev_stats() {
    case $fs in *ufs*) ;; *) echo "- - - -"; return ;; esac
    local seq0 i
    seq0=$(sed -n 's/^seq //p' "$work/stats" 2>/dev/null)
    kill -USR1 "$pid"
    for i in $(seq 200); do
        [ "$(sed -n 's/^seq //p' "$work/stats" 2>/dev/null)" != "$seq0" ] && break
        sleep 0.005
    done
    local line
    line=$(grep '^total ' "$work/stats" || true)
    [ -n "$line" ] || { echo "- - - -"; return; }
    # shellcheck disable=SC2086
    set -- $line
    echo "$2 $3 $4 $5"
}

now_ns() { date +%s%N; }
results=$work/results

# phase NAME COMMAND...: runs COMMAND on the mount, records wall ms, daemon
# CPU ms and device reads, writes and bytes.
phase() {
    local name=$1
    shift
    local d0 d1 c0 c1 t0 t1
    d0=$(dev_stats)
    c0=$(cpu_ms)
    t0=$(now_ns)
    "$@"
    t1=$(now_ns)
    c1=$(cpu_ms)
    d1=$(dev_stats)
    echo "$round $fs $name $(((t1 - t0) / 1000000)) $((c1 - c0)) $(delta "$d0" "$d1")" >>"$results"
}
delta() {  # "r w rb wb" before, after -> "reads writes MB-written"
    # shellcheck disable=SC2086
    set -- $1 $2
    if [ "$1" = - ]; then echo "- - -"; return; fi
    echo "$(($5 - $1)) $(($6 - $2)) $(((${8} - ${4}) / 1048576))"
}

randread() {
    local line
    line=$(fio --name=rr --filename="$mnt/big" --rw=randread --bs=4k --size=${seq_mib}m --runtime="$randread_s" \
        --time_based --ioengine=psync --minimal 2>/dev/null)
    # Field 8 of the terse line: read IOPS. Recorded as microseconds per read.
    rr_us=$(echo "$line" | awk -F';' '{ if ($8 > 0) printf "%d", 1000000 / $8; else print 0 }')
}

workload() {
    mkimage "$fs"
    # Mount and unmount of the empty image (microseconds), then the
    # unmount that follows a write phase.
    mount_fs "$fs"
    echo "$round $fs mount $mount_us - - - -" >>"$results"
    unmount_phase unmount
    mount_fs "$fs"
    phase seqwrite dd if="$work/big.src" of="$mnt/big" bs=1M conv=fsync status=none
    unmount_phase unmount-w
    mount_fs "$fs"
    phase coldread dd if="$mnt/big" of=/dev/null bs=1M status=none
    remount
    # A fixed time: recorded as microseconds per read in place of the wall.
    local d0 c0
    d0=$(dev_stats); c0=$(cpu_ms)
    randread
    echo "$round $fs randread $rr_us $(($(cpu_ms) - c0)) $(delta "$d0" "$(dev_stats)")" >>"$results"
    mkdir "$mnt/c"
    phase create "$ops" create "$mnt/c" 0 "$ncreate"
    remount
    phase stat "$ops" stat "$mnt/c" "$ncreate"
    phase rename "$ops" rename "$mnt/c" "$nrename"
    phase link "$ops" link "$mnt/c" "$nrename"
    phase untar tar -xf "$work/tree.tar" -C "$mnt"
    remount
    phase du du -s "$mnt/$tree_name" >/dev/null
    remount
    phase tarc sh -c "tar -cf - -C '$mnt' '$tree_name' | cat >/dev/null"
    phase rmrf rm -rf "$mnt/$tree_name"
    local n
    for n in $bigdirs; do
        mkdir "$mnt/d$n"
        [ "$n" -gt 1000 ] && "$ops" create "$mnt/d$n" 0 $((n - 1000))
        phase "create@$n" "$ops" create "$mnt/d$n" $((n - 1000)) 1000
    done
    remount
    for n in $bigdirs; do
        phase "lookup@$n" "$ops" lookup "$mnt/d$n" "$n" "$nlookup"
    done
    unmount_fs
    case $fs in
    *ufs*)
        local fsck=${tarvik_bin[$fs]%/tarvik}/tarvik-fsck
        if ! "$fsck" "$work/img" >"$work/fsck.out" 2>&1; then
            echo "bench: round $round: $fs image NOT clean after the workload:" >&2
            head -20 "$work/fsck.out" >&2
        fi
        ;;
    esac
}

echo "bench: $rounds rounds, contenders: $contenders; tree $tree ($tree_entries entries), $seq_mib MiB file" >&2
: >"$results"
read -ra cs <<<"$contenders"
for round in $(seq "$rounds"); do
    # Rotated each round so that no contender always runs first.
    for ((i = 0; i < ${#cs[@]}; i++)); do
        fs=${cs[$(((i + round - 1) % ${#cs[@]}))]}
        echo "bench: round $round: $fs" >&2
        workload
    done
done
cp "$results" "$build/results.last"

# --- summary ------------------------------------------------------------
summary() {
    awk -v contenders="$contenders" -v rounds="$rounds" '
    function median(list,   n, a, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
        if (n == 0) return "-"
        if (a[1] == "-") return "-"
        return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function fmt(v) { return v == "-" ? "-" : sprintf("%.0f", v) }
    function ratio(x, y) { return (y + 0 > 0) ? x / y : (x + 0 > 0 ? 99 : 1) }
    {
        r = $1; f = $2; p = $3; present[f] = 1
        if (!(p in seen)) { seen[p] = 1; order[++np] = p }
        wall[f, p] = wall[f, p] " " $4; cpu[f, p] = cpu[f, p] " " $5
        rd[f, p] = rd[f, p] " " $6; wr[f, p] = wr[f, p] " " $7; mb[f, p] = mb[f, p] " " $8
        w[r, f, p] = $4
    }
    END {
        nc = split(contenders, c, " ")
        printf "Wall time, medians of %d rounds (ms; randread: microseconds per 4 KiB read; mount, unmount, unmount-w: microseconds)\n\n", rounds
        printf "| phase |"; for (i = 1; i <= nc; i++) printf " %s |", c[i]; printf "\n|---|"
        for (i = 1; i <= nc; i++) printf "---|"; printf "\n"
        for (k = 1; k <= np; k++) {
            p = order[k]; printf "| %s |", p
            for (i = 1; i <= nc; i++) printf " %s |", fmt(median(wall[c[i], p])); printf "\n"
        }
        printf "\nMedians of the per-round ratios of wall time (>1: tarvik slower)\n\n| phase |"
        nt = 0; has_ext = 0; has_pass = 0; has_base = 0
        for (i = 1; i <= nc; i++) {
            if (c[i] ~ /ufs/) t[++nt] = c[i]
            if (c[i] == "ext4") has_ext = 1
            if (c[i] == "pass") has_pass = 1
            if (c[i] ~ /^base-/) has_base = 1
        }
        ncol = 0
        for (i = 1; i <= nt; i++) {
            if (has_ext) { printf " %s/fuse2fs |", t[i]; ncol++ }
            if (has_pass) { printf " %s/pass |", t[i]; ncol++ }
        }
        if (has_base) { printf " ufs2/base-ufs2 | ufs1/base-ufs1 |"; ncol += 2 }
        printf "\n|---|"; for (i = 1; i <= ncol; i++) printf "---|"; printf "\n"
        for (k = 1; k <= np; k++) {
            p = order[k]; printf "| %s |", p
            for (i = 1; i <= nt; i++) {
                le = ""; lp = ""
                for (r = 1; r <= rounds; r++) {
                    le = le " " ratio(w[r, t[i], p], w[r, "ext4", p])
                    lp = lp " " ratio(w[r, t[i], p], w[r, "pass", p])
                }
                if (has_ext) printf " %.2f |", median(le)
                if (has_pass) printf " %.2f |", median(lp)
            }
            if (has_base) for (s = 1; s <= 2; s++) {
                cur = s == 1 ? "ufs2" : "ufs1"; lb = ""
                for (r = 1; r <= rounds; r++) lb = lb " " ratio(w[r, cur, p], w[r, "base-" cur, p])
                printf " %s |", (("base-" cur) in present) ? sprintf("%.2f", median(lb)) : "-"
            }
            printf "\n"
        }
        printf "\nDaemon CPU time, medians (ms)\n\n| phase |"
        for (i = 1; i <= nc; i++) printf " %s |", c[i]; printf "\n|---|"
        for (i = 1; i <= nc; i++) printf "---|"; printf "\n"
        for (k = 1; k <= np; k++) {
            p = order[k]; printf "| %s |", p
            for (i = 1; i <= nc; i++) printf " %s |", fmt(median(cpu[c[i], p])); printf "\n"
        }
        printf "\ntarvik device transfers counted by its buffer layer, medians (reads / writes / MiB written)\n\n| phase |"
        for (i = 1; i <= nt; i++) printf " %s |", t[i]; printf "\n|---|"
        for (i = 1; i <= nt; i++) printf "---|"; printf "\n"
        for (k = 1; k <= np; k++) {
            p = order[k]; printf "| %s |", p
            for (i = 1; i <= nt; i++) printf " %s / %s / %s |", fmt(median(rd[t[i], p])), fmt(median(wr[t[i], p])), fmt(median(mb[t[i], p]))
            printf "\n"
        }
    }' "$results"
}
{
    echo "tarvik $cur_name${baseline:+, baseline (base-*) $rev}; $rounds rounds; $(nproc) CPUs; $(uname -r)"
    echo "seqwrite/coldread/randread: $seq_mib MiB file; create/stat: $ncreate names; rename/link: $nrename;"
    echo "untar/du/tarc/rmrf: $tree ($tree_entries entries); create@N: the last 1000 of N names in one directory;"
    echo "lookup@N: $nlookup lookups of random names among N after a remount"
    echo
    summary
} | tee "${out:-/dev/null}"
