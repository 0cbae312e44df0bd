# Helpers for the mount tests: images made with makefs, private copies of the
# BSD-made images, mounting with the real binary, waiting for the mount,
# always unmounting, the consistency checker and tree comparison.
#
# Source it first thing:  . "$(dirname "$0")/lib.sh"
# Environment (set by CTest): TARVIK_BIN, TARVIK_FSCK_BIN, TARVIK_SOURCE_DIR,
# TARVIK_BINARY_DIR. TARVIK_KEEP_SCRATCH=1 keeps the scratch directory.

set -uo pipefail

: "${TARVIK_BIN:?TARVIK_BIN is not set}"
: "${TARVIK_SOURCE_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${TARVIK_FSCK_BIN:=}"

T_NAME=$(basename "$0" .sh)
if [ -n "${TARVIK_BINARY_DIR:-}" ] && [ -d "$TARVIK_BINARY_DIR" ]; then
    mkdir -p "$TARVIK_BINARY_DIR/mount-scratch"
    SCRATCH=$(mktemp -d "$TARVIK_BINARY_DIR/mount-scratch/$T_NAME.XXXXXX")
else
    SCRATCH=$(mktemp -d "/tmp/tarvik-$T_NAME.XXXXXX")
fi
T_FAILS=0
T_MOUNTS=()              # mount points still mounted by this test
T_RMDIRS=()              # empty directories outside $SCRATCH to remove at exit
declare -A T_PIDS=()     # mount point -> pid of the serving daemon

t_cleanup() {
    local m
    for m in "${T_MOUNTS[@]}"; do
        [ -n "$m" ] && tarvik_unmount "$m" >/dev/null 2>&1
    done
    for m in "${T_RMDIRS[@]}"; do
        is_mounted "$m" || rmdir "$m" 2>/dev/null
    done
    if [ -z "${TARVIK_KEEP_SCRATCH:-}" ]; then
        # Never remove anything below a directory that is still mounted.
        if ! grep -q " $SCRATCH/" /proc/mounts 2>/dev/null; then
            rm -rf "$SCRATCH"
        fi
    fi
}
trap t_cleanup EXIT
trap 'exit 130' INT TERM

log() { printf '%s\n' "$*"; }

# Record a failed check and go on; t_finish reports the outcome.
check_fail() {
    log "FAIL: $*"
    T_FAILS=$((T_FAILS + 1))
}
# Stop the test now.
die() {
    log "FAIL: $*"
    exit 1
}
skip() {
    log "SKIP: $*"
    exit 77
}
t_finish() {
    if [ "$T_FAILS" -ne 0 ]; then
        log "$T_NAME: $T_FAILS check(s) failed"
        exit 1
    fi
    log "$T_NAME: all checks passed"
    exit 0
}

# expect_eq ACTUAL EXPECTED WHAT
expect_eq() {
    if [ "$1" != "$2" ]; then
        check_fail "$3: got '$1', expected '$2'"
        return 1
    fi
    return 0
}
# expect_contains FILE TEXT WHAT
expect_contains() {
    if ! grep -qF -- "$2" "$1"; then
        check_fail "$3: '$2' not found in output:"
        sed 's/^/    | /' "$1"
        return 1
    fi
    return 0
}
expect_not_contains() {
    if grep -qF -- "$2" "$1"; then
        check_fail "$3: '$2' unexpectedly in output:"
        sed 's/^/    | /' "$1"
        return 1
    fi
    return 0
}

need_root_fuse() {
    [ "$(id -u)" -eq 0 ] || skip "mount tests need root"
    [ -c /dev/fuse ] || skip "/dev/fuse is absent"
    command -v fusermount >/dev/null || skip "fusermount is absent"
}
need_makefs() {
    command -v makefs >/dev/null || skip "makefs is absent"
}

# make_image IMAGE TREE MAKEFS_ARGS...   e.g. make_image a.img tree -s 4m -o version=2
make_image() {
    local image=$1 tree=$2
    shift 2
    if ! makefs -t ffs "$@" "$image" "$tree" >"$SCRATCH/makefs.log" 2>&1; then
        cat "$SCRATCH/makefs.log"
        die "makefs $* failed"
    fi
}

# Directory of the BSD-made images, or nothing when absent.
shared_images_dir() {
    local d
    for d in "${TARVIK_SHARED_IMAGES:-}" "$TARVIK_SOURCE_DIR/../shared/images"; do
        if [ -n "$d" ] && [ -f "$d/MANIFEST.md" ]; then
            printf '%s\n' "$d"
            return 0
        fi
    done
    return 1
}
# shared_image NAME.img.gz DEST: decompress a private copy; fails when absent.
shared_image() {
    local dir
    dir=$(shared_images_dir) || return 1
    [ -f "$dir/$1" ] || return 1
    gzip -dc "$dir/$1" >"$2"
}

# Pid of the daemon serving mount point $1 (its command line names the
# binary and the mount point), or nothing.
t_daemon_pid() {
    local mnt=$1 p arg found
    for p in /proc/[0-9]*; do
        [ -r "$p/cmdline" ] || continue
        found=0
        local -a argv=()
        mapfile -d '' -t argv <"$p/cmdline" 2>/dev/null || continue
        [ "${#argv[@]}" -ge 3 ] || continue
        [ "${argv[0]}" = "$TARVIK_BIN" ] || continue
        for arg in "${argv[@]:1}"; do
            [ "$arg" = "$mnt" ] && found=1
        done
        if [ "$found" -eq 1 ]; then
            printf '%s\n' "${p#/proc/}"
            return 0
        fi
    done
    return 1
}

t_pid_alive() {
    [ -e "/proc/$1" ] || return 1
    # A zombie has finished its work.
    [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != "Z" ]
}

is_mounted() {
    awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/mounts
}

# wait_mounted MNT: up to 10 s for the mount to appear.
wait_mounted() {
    local i
    for i in $(seq 100); do
        is_mounted "$1" && return 0
        sleep 0.1
    done
    return 1
}

# tarvik_mount IMAGE MNT [ARGS...]: start the real binary (it daemonizes once
# the mount is in place), wait for the mount. Its standard output and error
# are left in $SCRATCH/mount.out and $SCRATCH/mount.err. Returns the binary's
# status; on success the mount is recorded for unmounting.
tarvik_mount() {
    local image=$1 mnt=$2 rc pid
    shift 2
    mkdir -p "$mnt"
    "$TARVIK_BIN" "$image" "$mnt" "$@" </dev/null >"$SCRATCH/mount.out" 2>"$SCRATCH/mount.err"
    rc=$?
    if [ "$rc" -ne 0 ]; then
        return "$rc"
    fi
    if ! wait_mounted "$mnt"; then
        log "mount of $image on $mnt did not appear; stderr:"
        sed 's/^/    | /' "$SCRATCH/mount.err"
        return 1
    fi
    T_MOUNTS+=("$mnt")
    pid=$(t_daemon_pid "$mnt") && T_PIDS["$mnt"]=$pid
    return 0
}

# mount_or_die IMAGE MNT [ARGS...]
mount_or_die() {
    tarvik_mount "$@" || {
        sed 's/^/    | /' "$SCRATCH/mount.err"
        die "could not mount $1 on $2 (args: ${*:3})"
    }
}

# tarvik_unmount MNT: fusermount -u (retried briefly), umount -l as the last
# resort; then wait for the daemon to finish its unmount work (the write-back
# happens after the kernel has let go of the mount).
tarvik_unmount() {
    local mnt=$1 i pid=${T_PIDS[$1]:-} rc=0
    if is_mounted "$mnt"; then
        for i in $(seq 20); do
            fusermount -u "$mnt" 2>/dev/null && break
            sleep 0.25
        done
        if is_mounted "$mnt"; then
            log "fusermount -u $mnt kept failing; detaching it"
            umount -l "$mnt" 2>/dev/null
            rc=1
        fi
    fi
    if [ -n "$pid" ]; then
        for i in $(seq 300); do
            t_pid_alive "$pid" || break
            sleep 0.1
        done
        if t_pid_alive "$pid"; then
            log "daemon $pid for $mnt did not exit after unmount; stopping it"
            kill "$pid" 2>/dev/null
            rc=1
        fi
    fi
    local -a rest=()
    for i in "${T_MOUNTS[@]}"; do
        [ "$i" != "$mnt" ] && rest+=("$i")
    done
    T_MOUNTS=("${rest[@]}")
    unset 'T_PIDS[$mnt]'
    return "$rc"
}

# run_fsck IMAGE: the consistency checker must find the image clean (when
# the checker has been built).
run_fsck() {
    if [ -z "$TARVIK_FSCK_BIN" ] || [ ! -x "$TARVIK_FSCK_BIN" ]; then
        log "note: tarvik-fsck not built; consistency check skipped for $1"
        return 0
    fi
    if ! "$TARVIK_FSCK_BIN" "$1" >"$SCRATCH/fsck.out" 2>&1; then
        check_fail "tarvik-fsck reports problems on $1:"
        sed 's/^/    | /' "$SCRATCH/fsck.out"
        return 1
    fi
    return 0
}

# t_tree_listing DIR: type, mode, owner, size (regular files), whole-second
# modification time (not for symbolic links) and link target of every entry.
t_tree_listing() {
    (cd "$1" && find . -mindepth 1 \( -type f -printf '%p f %m %U:%G %s %T@\n' \) -o \
        \( -type d -printf '%p d %m %U:%G - %T@\n' \) -o \
        \( -type l -printf '%p l %m %U:%G -> %l\n' \) -o -printf '%p %y %m %U:%G\n') |
        sed -E 's/ ([0-9]+)\.[0-9]+$/ \1/' | LC_ALL=C sort
}

# compare_trees SRC MNT: same entries, attributes and file contents.
compare_trees() {
    if ! diff <(t_tree_listing "$1") <(t_tree_listing "$2") >"$SCRATCH/tree.diff"; then
        check_fail "tree under $2 differs from $1:"
        sed 's/^/    | /' "$SCRATCH/tree.diff"
        return 1
    fi
    if ! diff -r --no-dereference "$1" "$2" >"$SCRATCH/tree.diff" 2>&1; then
        check_fail "file contents under $2 differ from $1:"
        sed 's/^/    | /' "$SCRATCH/tree.diff"
        return 1
    fi
    return 0
}

# --- Reading the superblock straight from an image (for expected values) ---
# sb_locate IMAGE: sets SB_IMG, SB_OFF and SB_ENDIAN (little|big); fails when
# no superblock is found.
sb_locate() {
    local off magic
    SB_IMG=$1
    for off in 65536 8192 0 262144; do
        for SB_ENDIAN in little big; do
            magic=$(od -An -t d4 --endian=$SB_ENDIAN -j $((off + 1372)) -N4 "$1" 2>/dev/null | tr -d ' ')
            # UFS1 only in little-endian order; UFS2 where fs_sblockloc names
            # its own offset.
            if [ "$SB_ENDIAN" = little ] && [ "$magic" = 72020 ]; then
                SB_OFF=$off
                return 0
            fi
            if [ "$magic" = 424935705 ] &&
                [ "$(od -An -t d8 --endian=$SB_ENDIAN -j $((off + 1000)) -N8 "$1" | tr -d ' ')" = "$off" ]; then
                SB_OFF=$off
                return 0
            fi
        done
    done
    return 1
}
sb_i32() { od -An -t d4 --endian=$SB_ENDIAN -j $((SB_OFF + $1)) -N4 "$SB_IMG" | tr -d ' '; }
sb_i64() { od -An -t d8 --endian=$SB_ENDIAN -j $((SB_OFF + $1)) -N8 "$SB_IMG" | tr -d ' '; }

# expected_statfs IMAGE: "bsize frsize blocks bfree bavail files ffree namemax"
# as statfs must report them for this image. A UFS1 superblock written
# before the 64-bit fields existed (fs_maxbsize differs from fs_bsize) keeps
# its size and totals in the old 32-bit fields.
expected_statfs() {
    sb_locate "$1" || return 1
    local bsize fsize fragshift minfree fsbtodb ncg ipg dsize nbfree nifree nffree pblocks pinodes
    bsize=$(sb_i32 48)
    fsize=$(sb_i32 52)
    minfree=$(sb_i32 60)
    fragshift=$(sb_i32 96)
    fsbtodb=$(sb_i32 100)
    ncg=$(sb_i32 44)
    ipg=$(sb_i32 184)
    if [ "$(sb_i32 1372)" = 72020 ] && [ "$(sb_i32 860)" != "$bsize" ]; then
        dsize=$(sb_i32 40)
        nbfree=$(sb_i32 196)
        nifree=$(sb_i32 200)
        nffree=$(sb_i32 204)
        pblocks=0
        pinodes=0
    else
        dsize=$(sb_i64 1088)
        nbfree=$(sb_i64 1016)
        nifree=$(sb_i64 1024)
        nffree=$(sb_i64 1032)
        pblocks=$(sb_i64 1104)
        pinodes=$(sb_i32 1112)
    fi
    local free=$(((nbfree << fragshift) + nffree + (pblocks >> fsbtodb)))
    local avail=$((free - minfree * dsize / 100))
    [ "$avail" -lt 0 ] && avail=0
    echo "$bsize $fsize $dsize $free $avail $((ncg * ipg - 2)) $((nifree + pinodes)) 255"
}

# statfs_of MNT: the same fields as the kernel reports them.
statfs_of() {
    stat -f -c '%s %S %b %f %a %c %d %l' "$1"
}

# Tables of cases run as users on a mount: CASES holds lines
# "UID|COMMAND|RESULT", RESULT one of ok, ok:OUTPUT (new lines as \n), EACCES,
# EPERM, EOPNOTSUPP or fail; the test defines `as UID CMD...`, which runs a
# command as that user.
# run_cases ROOT NAME: runs every case in ROOT; a line "N uid: command =>
# result" each in $SCRATCH/NAME.results.
run_cases() {
    local root=$1 out=$SCRATCH/$2.results n=0 uid cmd want rc got text
    : >"$out"
    while IFS='|' read -r uid cmd want; do
        n=$((n + 1))
        rc=0
        (cd "$root" && as "$uid" sh -c "$cmd") >"$SCRATCH/out" 2>"$SCRATCH/err" </dev/null || rc=$?
        if [ "$rc" -eq 0 ]; then
            got=ok
            text=$(cat "$SCRATCH/out")
            [ -n "$text" ] && got="ok:${text//$'\n'/\\n}"
        elif grep -q "Permission denied" "$SCRATCH/err"; then
            got=EACCES
        elif grep -q "Operation not permitted" "$SCRATCH/err"; then
            got=EPERM
        elif grep -q "Operation not supported" "$SCRATCH/err"; then
            got=EOPNOTSUPP
        else
            got=fail
        fi
        printf '%s %s: %s => %s\n' "$n" "$uid" "$cmd" "$got" >>"$out"
    done <<<"$CASES"
}
# compare NAME WHAT: NAME's results against the table.
compare() {
    local n=0 uid cmd want
    while IFS='|' read -r uid cmd want; do
        n=$((n + 1))
        printf '%s %s: %s => %s\n' "$n" "$uid" "$cmd" "$want"
    done <<<"$CASES" >"$SCRATCH/expected"
    if ! diff "$SCRATCH/expected" "$SCRATCH/$1.results" >"$SCRATCH/$1.diff"; then
        check_fail "$2 differs from the table (< table, > $1):"
        sed 's/^/    | /' "$SCRATCH/$1.diff"
    fi
}

# detach_loops: every loop device over a file of this test's scratch
# directory, its partitions first.
detach_loops() {
    local l
    for l in $(losetup -l -n -O NAME,BACK-FILE 2>/dev/null | awk -v s="$SCRATCH/" 'index($2, s) == 1 { print $1 }'); do
        partx -d "$l" 2>/dev/null
        losetup -d "$l" 2>/dev/null
    done
}
# For a test that attaches loop devices: at exit unmount first, then
# detach, then the rest (`trap loops_cleanup EXIT`).
loops_cleanup() {
    local m
    for m in "${T_MOUNTS[@]}"; do
        [ -n "$m" ] && tarvik_unmount "$m" >/dev/null 2>&1
    done
    detach_loops
    t_cleanup
}
