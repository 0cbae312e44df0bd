# Randomized model test: model.py runs a random sequence of creates, writes
# across fragment, block and indirect boundaries, truncations, renames, hard
# links, unlinks, mkdir/rmdir, chmod and utimens on a read-write mount and on
# a shadow directory, with unmounts and remounts (read-write and read-only)
# in between; both must agree after every operation. Then the checker must
# find the image clean. The small filesystem runs out of space and inodes.
# The recorded cases in model_cases/ are replayed as they are.
#
# TARVIK_MODEL_STEPS (per configuration), TARVIK_MODEL_SEED,
# TARVIK_MODEL_CONFIGS (comma-separated names) and TARVIK_MODEL_SHRINK_SECS
# (time spent shortening a failing sequence) change the run;
# explicitly set mtimes are compared to the nanosecond unless
# TARVIK_MODEL_NSEC=0.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
command -v python3 >/dev/null || skip "python3 is absent"

HERE=$(cd "$(dirname "$0")" && pwd)
STEPS=${TARVIK_MODEL_STEPS:-4000}
SEED=${TARVIK_MODEL_SEED:-20240611}
SHRINK=${TARVIK_MODEL_SHRINK_SECS:-60}
EXTRA=()
[ "${TARVIK_MODEL_NSEC:-1}" != 0 ] && EXTRA+=(--mtime-ns)
MNT=$SCRATCH/mnt
# Hard links are separate kernel inodes under libfuse's path-based
# interface: with attribute caching the link count and size seen through
# one name would lag behind a change made through another.
MOPTS=attr_timeout=0
IMG=$SCRATCH/model.img

# name ufs bsize fsize steps-factor(%) makefs arguments
CONFIGS=(
    "ufs1-4k 1 4096 512 100 -s 64m -o version=1,bsize=4096,fsize=512"
    "ufs2-4k 2 4096 512 100 -s 64m -o version=2,bsize=4096,fsize=512"
    "ufs2be-4k 2 4096 512 100 -B be -s 64m -o version=2,bsize=4096,fsize=512"
    "ufs1-32k 1 32768 4096 100 -s 256m -o version=1,bsize=32768,fsize=4096"
    "ufs2-32k 2 32768 4096 100 -s 256m -o version=2,bsize=32768,fsize=4096"
    "ufs2be-32k 2 32768 4096 100 -B be -s 256m -o version=2,bsize=32768,fsize=4096"
    "small 2 4096 512 100 -s 2m -o version=2,bsize=4096,fsize=512,density=65536"
)

# The tree each image starts from: a file of fragments, one past the direct
# blocks, one in a subdirectory.
make_tree() {
    local tree=$1 bsize=$2
    rm -rf "$tree"
    mkdir -p "$tree/d0"
    head -c 5000 /dev/urandom >"$tree/f0"
    head -c $((3 * bsize + 100)) /dev/urandom >"$tree/d0/f1"
}

# serve_model NAME MAKEFS_ARGS... -- DRIVER_ARGS...: a fresh image mounted
# read-write, then the driver, whose requests (remount, reset) this loop
# carries out. Returns the driver's status.
serve_model() {
    local name=$1
    shift
    local -a mkargs=() dargs=()
    while [ "$1" != "--" ]; do mkargs+=("$1"); shift; done
    shift
    dargs=("$@")
    local tree=$SCRATCH/tree-$name shadow=$SCRATCH/shadow-$name
    make_tree "$tree" "${dargs[1]}"
    rm -f "$IMG"
    make_image "$IMG" "$tree" "${mkargs[@]}"
    rm -rf "$shadow"
    cp -a "$tree" "$shadow"
    sb_locate "$IMG" || die "$name: no superblock found in the new image"
    dargs+=(--maxfilesize "$(sb_i64 1328)")
    mount_or_die "$IMG" "$MNT" -o "rw,$MOPTS"

    coproc MODEL { exec python3 "$HERE/model.py" --mnt "$MNT" --shadow "$shadow" --tree "$tree" \
        --config "$name" --ufs "${dargs[0]}" --bsize "${dargs[1]}" --fsize "${dargs[2]}" \
        --shrink-seconds "$SHRINK" "${EXTRA[@]}" "${dargs[@]:3}"; }
    local in=${MODEL[0]} out=${MODEL[1]} pid=$MODEL_PID cmd arg reply
    exec {min}<&"$in" {mout}>&"$out"
    while read -r cmd arg <&"$min"; do
        reply=ok
        case $cmd in
        remount)
            tarvik_unmount "$MNT" || reply=unmount
            if [ "$reply" = ok ] && [ -x "${TARVIK_FSCK_BIN:-}" ] &&
                ! "$TARVIK_FSCK_BIN" "$IMG" >"$SCRATCH/fsck.out" 2>&1; then
                sed 's/^/    | /' "$SCRATCH/fsck.out" >&2
                reply=fsck
            fi
            if [ "$reply" != unmount ] && ! tarvik_mount "$IMG" "$MNT" -o "$arg,$MOPTS"; then
                sed 's/^/    | /' "$SCRATCH/mount.err" >&2
                reply=mount
            fi
            ;;
        reset)
            tarvik_unmount "$MNT"
            rm -f "$IMG"
            make_image "$IMG" "$tree" "${mkargs[@]}"
            tarvik_mount "$IMG" "$MNT" -o "rw,$MOPTS" || reply=mount
            ;;
        *) reply=unknown ;;
        esac
        printf '%s\n' "$reply" >&"$mout"
    done
    exec {min}<&- {mout}>&-
    wait "$pid"
    local rc=$?
    tarvik_unmount "$MNT" || check_fail "$name: unmount at the end failed"
    run_fsck "$IMG"
    return "$rc"
}

# split_config LINE: sets C_NAME C_UFS C_BSIZE C_FSIZE C_PCT C_MKARGS.
split_config() {
    local -a f
    read -r -a f <<<"$1"
    C_NAME=${f[0]} C_UFS=${f[1]} C_BSIZE=${f[2]} C_FSIZE=${f[3]} C_PCT=${f[4]}
    C_MKARGS=("${f[@]:5}")
}

for line in "${CONFIGS[@]}"; do
    split_config "$line"
    if [ -n "${TARVIK_MODEL_CONFIGS:-}" ] && [[ ",$TARVIK_MODEL_CONFIGS," != *",$C_NAME,"* ]]; then
        continue
    fi
    serve_model "$C_NAME" "${C_MKARGS[@]}" -- "$C_UFS" "$C_BSIZE" "$C_FSIZE" \
        --seed "$SEED" --steps $((STEPS * C_PCT / 100)) ||
        check_fail "$C_NAME: the model run failed (seed $SEED)"
done

# Recorded sequences that once failed, replayed on their configuration.
for case in "$HERE"/model_cases/*.json; do
    [ -e "$case" ] || continue
    cname=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["config"])' "$case")
    for line in "${CONFIGS[@]}"; do
        split_config "$line"
        [ "$C_NAME" = "$cname" ] || continue
        serve_model "$C_NAME" "${C_MKARGS[@]}" -- "$C_UFS" "$C_BSIZE" "$C_FSIZE" --replay "$case" ||
            check_fail "$(basename "$case"): the recorded sequence fails again"
    done
done

t_finish
