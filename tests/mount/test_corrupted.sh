# Damaged images through real mounts: seeded damage (corrupt.py) to small
# makefs images of each format and to copies of the BSD-made images. Each
# damaged image is mounted read-only and walked, then mounted rw+ and written.
# A refused mount is a fine answer; a daemon that dies before unmount, a
# request that does not answer, a read-only mount that changes a byte, or an
# image file that grows is a failure, printed with its seed and its damage.
#
# TARVIK_CORRUPT_COUNT (default 400) damaged images in all, seeds from
# TARVIK_CORRUPT_SEED (default 1) on; a seed names its image too (round-robin),
# so TARVIK_CORRUPT_SEED=N TARVIK_CORRUPT_COUNT=1 repeats the case of seed N.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
command -v python3 >/dev/null || skip "python3 is absent"
CORRUPT="$TARVIK_SOURCE_DIR/tests/mount/corrupt.py"
COUNT=${TARVIK_CORRUPT_COUNT:-400}
SEED0=${TARVIK_CORRUPT_SEED:-1}
LIMIT=20 # seconds for one request-issuing command: past it, a request hangs
MNT=$SCRATCH/mnt
CASE=$SCRATCH/case.img
BEFORE=$SCRATCH/before.img

# In a sanitizer build every report ends the process: the daemon then dies
# before unmount (its standard error is gone once it has daemonized), and the
# checker's report fails the case.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"
c_sanitizer() {
    grep -q -E 'runtime error:|ERROR: AddressSanitizer' "$2" 2>/dev/null || return 0
    c_fail "sanitizer report from the $1: $(grep -m1 -E 'runtime error:|ERROR: AddressSanitizer' "$2")"
    grep -m8 -E '^ +#[0-9]' "$2" | sed 's/^/    | /'
}

# --- The images ------------------------------------------------------------
TREE=$SCRATCH/tree
mkdir -p "$TREE/sub/deeper" "$TREE/dir200"
echo "a small file" >"$TREE/sub/small"
echo "deeper" >"$TREE/sub/deeper/f"
# Past the twelve direct blocks of every block size used below.
head -c 460000 /dev/urandom >"$TREE/big"
ln -s sub/small "$TREE/short-link"
ln -s "$(printf 'long-target/%.0s' $(seq 20))" "$TREE/long-link"
for i in $(seq 200); do : >"$TREE/dir200/entry-number-$i"; done

declare -A BASE=()
NAMES=()
add_made() {
    make_image "$SCRATCH/$1.img" "$TREE" "${@:2}"
    BASE[$1]=$SCRATCH/$1.img
    NAMES+=("$1")
}
add_made ufs1 -s 2m -o version=1,bsize=8192,fsize=1024
add_made ufs2 -s 4m -o version=2
add_made ufs2be -s 3m -o version=2,bsize=16384,fsize=2048 -B be
for f in freebsd-ufs1-le freebsd-ufs1-symlinks freebsd-ufs2-be freebsd-ufs2-ckhash freebsd4-ufs1-root; do
    if shared_image "$f.img.gz" "$SCRATCH/$f.img"; then
        BASE[$f]=$SCRATCH/$f.img
        NAMES+=("$f")
    else
        log "note: $f.img.gz absent; its cases are skipped"
    fi
done

# Damage found to break the driver once, kept as fixed cases: image, then
# either a seed of corrupt.py or the pokes it printed.
FIXED=(
    # A summary entry's free-inode count at INT32_MIN: the allocation of an
    # inode decremented it past the bottom.
    "freebsd-ufs1-symlinks poke 262152:00000080"
    # The free-inode total at INT64_MAX: a release incremented it past the top.
    "ufs2 poke 9216:ffffffffffffff7f"
)

# --- One case --------------------------------------------------------------
declare -A N_CASES=() N_RO=() N_RW=() N_FAIL=()
C_LABEL=
C_WHAT=

c_fail() {
    check_fail "$C_LABEL: $* [damage: $C_WHAT]"
    C_FAILED=1
}

# c_run CMD...: run a request-issuing command under the time limit; its own
# errors are expected. Returns 1 when it did not finish in time.
c_run() {
    timeout -k 2 "$LIMIT" "$@" >/dev/null 2>"$SCRATCH/run.err" </dev/null
    local rc=$?
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        c_fail "no answer within ${LIMIT}s: ${*/#$MNT/MNT}"
        return 1
    fi
    if [ "$rc" -ne 0 ] && [ "$C_STRICT" -eq 1 ]; then
        c_fail "status $rc on the undamaged image: $* ($(head -1 "$SCRATCH/run.err"))"
    fi
    return 0
}

# The FUSE connection of mount point $1, aborted so that a hung daemon lets
# go of its callers and the unmount can proceed.
c_abort() {
    local minor
    minor=$(awk -v m="$1" '$5 == m { split($3, a, ":"); print a[2] }' /proc/self/mountinfo)
    [ -n "$minor" ] && [ -e "/sys/fs/fuse/connections/$minor/abort" ] &&
        echo 1 >"/sys/fs/fuse/connections/$minor/abort"
}

# c_finish_mount HUNG: the daemon must still be serving, then unmount.
c_finish_mount() {
    local hung=$1 pid=${T_PIDS[$MNT]:-}
    if [ -z "$pid" ]; then
        c_fail "no daemon found serving the mount"
    elif ! t_pid_alive "$pid"; then
        c_fail "daemon $pid died before unmount"
    fi
    if [ "$hung" -ne 0 ]; then
        c_abort "$MNT"
        # A daemon stuck in a request never returns to its loop.
        [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    fi
    tarvik_unmount "$MNT" >/dev/null 2>&1 || c_fail "unmount did not complete (daemon kept running)"
}

# Every regular file is read, but only its first 4 MiB and its last 64 KiB:
# damage can make a sparse file of exabytes, all of it a valid answer.
READ_EACH='for f; do head -c 4194304 "$f"; tail -c 65536 "$f"; done >/dev/null'
c_walk() {
    local m=$1
    c_run find "$m" &&
        c_run find "$m" -exec stat {} + &&
        c_run find "$m" -type l -exec readlink {} + &&
        c_run find "$m" -type f -exec sh -c "$READ_EACH" sh {} + &&
        c_run ls -lR "$m"
}

c_write() {
    local m=$1 victim
    c_run sh -c "echo new >'$m/new-file'" &&
        c_run sh -c "head -c 102400 /dev/zero >'$m/new-100k'" &&
        c_run mkdir "$m/new-dir" &&
        c_run mv "$m/new-100k" "$m/new-dir/moved" || return 1
    # And the damaged structures themselves: rename and remove what is there.
    victim=$(timeout -k 2 "$LIMIT" find "$m" -maxdepth 1 -mindepth 1 ! -name 'new-*' 2>/dev/null | head -1)
    [ -n "$victim" ] && { c_run mv "$victim" "$m/new-renamed" || return 1; }
    victim=$(timeout -k 2 "$LIMIT" find "$m" -type f ! -name 'new-*' 2>/dev/null | head -1)
    [ -n "$victim" ] && { c_run rm -f "$victim" || return 1; }
    c_run rm -rf "$m/new-dir" "$m/new-file"
}

# c_case NAME apply SEED | c_case NAME poke POKES...
# With C_STRICT=1 (the undamaged images) every mount, request and the checker
# must also succeed: the walk and the writes really reach the filesystem.
C_STRICT=0
c_case() {
    local name=$1 mode=$2 base=${BASE[$1]} size0 size1 rc
    shift 2
    C_LABEL="$name $mode $*"
    C_FAILED=0
    if ! python3 "$CORRUPT" "$mode" "$base" "$CASE" "$@" >"$SCRATCH/what" 2>&1; then
        C_WHAT=$(head -3 "$SCRATCH/what")
        c_fail "corrupt.py failed"
        return
    fi
    C_WHAT=$(cat "$SCRATCH/what")
    [ "$C_STRICT" -eq 1 ] || N_CASES[$name]=$((${N_CASES[$name]:-0} + 1))
    cp "$CASE" "$BEFORE"
    size0=$(stat -c %s "$CASE")

    # 1. Read-only: walk everything; not one byte may change.
    if tarvik_mount "$CASE" "$MNT" -o ro; then
        [ "$C_STRICT" -eq 1 ] || N_RO[$name]=$((${N_RO[$name]:-0} + 1))
        c_walk "$MNT"
        c_finish_mount $?
    elif [ "$C_STRICT" -eq 1 ]; then
        c_fail "read-only mount refused: $(head -1 "$SCRATCH/mount.err")"
    fi
    cmp -s "$CASE" "$BEFORE" || c_fail "the read-only mount changed the image ($(cmp "$CASE" "$BEFORE" | head -1))"

    # 2. rw+: a few writes; the image file never grows.
    if tarvik_mount "$CASE" "$MNT" -o rw+; then
        [ "$C_STRICT" -eq 1 ] || N_RW[$name]=$((${N_RW[$name]:-0} + 1))
        c_write "$MNT"
        c_finish_mount $?
    elif [ "$C_STRICT" -eq 1 ]; then
        c_fail "rw+ mount refused: $(head -1 "$SCRATCH/mount.err")"
    fi
    size1=$(stat -c %s "$CASE")
    [ "$size1" = "$size0" ] || c_fail "the image grew from $size0 to $size1 bytes"

    # The checker reads the result: any verdict, but an answer.
    if [ -x "$TARVIK_FSCK_BIN" ]; then
        timeout -k 2 "$LIMIT" "$TARVIK_FSCK_BIN" "$CASE" >/dev/null 2>"$SCRATCH/fsck.err"
        rc=$?
        [ "$rc" -lt 124 ] || c_fail "tarvik-fsck ended with status $rc (hung or crashed)"
        c_sanitizer checker "$SCRATCH/fsck.err"
        [ "$C_STRICT" -eq 0 ] || run_fsck "$CASE" || C_FAILED=1
    fi
    [ "$C_FAILED" -eq 0 ] || N_FAIL[$name]=$((${N_FAIL[$name]:-0} + 1))
}

# --- The runs --------------------------------------------------------------
C_STRICT=1
for name in "${NAMES[@]}"; do
    c_case "$name" poke
done
C_STRICT=0
for row in "${FIXED[@]}"; do
    read -r -a f <<<"$row"
    [ -n "${BASE[${f[0]}]:-}" ] && c_case "${f[@]}"
done
for ((seed = SEED0; seed < SEED0 + COUNT; seed++)); do
    c_case "${NAMES[seed % ${#NAMES[@]}]}" apply "$seed"
done

for name in "${NAMES[@]}"; do
    log "$name: ${N_CASES[$name]:-0} damaged images, ${N_RO[$name]:-0} mounted read-only," \
        "${N_RW[$name]:-0} mounted rw+, ${N_FAIL[$name]:-0} failed"
done
t_finish
