# Handing the disk back safe: the clean flag while mounted, after a crash and
# after unmount; check-hashes valid after a workload; the refusal of every
# filesystem state that cannot be written safely (and rw+ overriding it);
# one read-write mount of a device at a time; a read-only device refused
# read-write.
. "$(dirname "$0")/lib.sh"

need_root_fuse
command -v python3 >/dev/null || skip "python3 is absent"
SBTOOL="$TARVIK_SOURCE_DIR/tests/mount/sbtool.py"
sbtool() { python3 "$SBTOOL" "$@"; }

ORIG=$SCRATCH/ckhash.img
shared_image freebsd-ufs2-ckhash.img.gz "$ORIG" || skip "no freebsd-ufs2-ckhash.img.gz"
# The same filesystem keeping all three hashes, computed by the test's own
# CRC-32C.
ORIG7=$SCRATCH/ckhash7.img
cp "$ORIG" "$ORIG7"
sbtool set "$ORIG7" metackhash 7
sbtool stamp "$ORIG7"
sbtool verify "$ORIG7" || die "the test's own hashes do not verify"
MNT=$SCRATCH/mnt

# A workload that allocates and frees in every structure.
workload() {
    local m=$1
    mkdir -p "$m/w/sub" && cp -r "$TARVIK_SOURCE_DIR/tests/fixtures" "$m/w/sub/" &&
        head -c 300000 /dev/urandom >"$m/w/big" && ln "$m/w/big" "$m/w/big2" &&
        mv "$m/w/sub" "$m/w/moved" && rm "$m/w/big" && rm -r "$m/w/moved/fixtures" && sync "$m/w/big2"
}

# --- The clean flag, and hashes after a workload -------------------------
for base in "$ORIG" "$ORIG7"; do
    name=$(basename "$base" .img)
    img=$SCRATCH/$name-work.img
    cp "$base" "$img"
    time0=$(sbtool get "$img" time)
    mount_or_die "$img" "$MNT" -o rw
    expect_eq "$(sbtool get "$img" clean)" 1 "$name: a mount that has not written leaves fs_clean"
    workload "$MNT" || check_fail "$name: workload failed"
    expect_eq "$(sbtool get "$img" clean)" 0 "$name: fs_clean while mounted and written"
    if [ -x "$TARVIK_FSCK_BIN" ]; then
        "$TARVIK_FSCK_BIN" "$img" >"$SCRATCH/fsck.out" 2>&1
        expect_eq "$(head -1 "$SCRATCH/fsck.out")" \
            "tarvik-fsck: $img is in use by a read-write mount; what it reads may be changing" \
            "$name: the checker's first line while mounted read-write"
    fi
    mtime=$(sbtool get "$img" mtime)
    [ "$mtime" -ge "$(($(date +%s) - 600))" ] || check_fail "$name: fs_mtime not set at the first write ($mtime)"
    tarvik_unmount "$MNT" || check_fail "$name: unmount failed"
    expect_eq "$(sbtool get "$img" clean)" 1 "$name: fs_clean after unmount"
    [ "$(sbtool get "$img" time)" -gt "$time0" ] || check_fail "$name: fs_time did not advance"
    sbtool verify "$img" >"$SCRATCH/verify.out" || check_fail "$name: hashes after unmount: $(head -3 "$SCRATCH/verify.out")"
    run_fsck "$img"

    # A read-write mount that only reads writes nothing at all.
    cp "$base" "$img"
    mount_or_die "$img" "$MNT" -o rw
    find "$MNT" -type f -exec cat {} + >/dev/null
    ls -laR "$MNT" >/dev/null
    sync "$MNT/test_file" "$MNT/test_dir"
    tarvik_unmount "$MNT"
    cmp -s "$base" "$img" || check_fail "$name: a read-write mount that wrote nothing changed the image"
done

# A daemon killed while mounted leaves fs_clean 0 for the next check.
img=$SCRATCH/killed.img
cp "$ORIG7" "$img"
mount_or_die "$img" "$MNT" -o rw
workload "$MNT" || check_fail "killed: workload failed"
pid=${T_PIDS[$MNT]:-}
[ -n "$pid" ] && kill -9 "$pid"
sleep 0.3
tarvik_unmount "$MNT"
expect_eq "$(sbtool get "$img" clean)" 0 "fs_clean after SIGKILL"
if [ -x "$TARVIK_FSCK_BIN" ]; then
    "$TARVIK_FSCK_BIN" "$img" >"$SCRATCH/fsck.out" 2>&1
    expect_contains "$SCRATCH/fsck.out" "leak: superblock: the filesystem was not unmounted cleanly" "checker after SIGKILL"
fi

# --- Refusals ---------------------------------------------------------------
# name|base image|edits (sbtool set/or commands, ';' between)|reason text
REFUSALS=(
    "unclean|$ORIG|set clean 0|was not unmounted cleanly"
    "unclean with journal|$ORIG|set clean 0;or flags 0xa|was not unmounted cleanly"
    "needs-fsck|$ORIG|or flags 0x4|marked as needing a check"
    "gjournal|$ORIG|or flags 0x40|uses gjournal"
    "snapshot|$ORIG|set snapinum0 5|has a live snapshot (inode 5)"
    "WAPBL log|$ORIG|or flags 0x100;set wapbl 0x0102|carries a WAPBL log"
    "unknown flags|$ORIG|or flags 0x100000|flags that no known system defines (0x100000)"
    "unknown check-hashes|$ORIG|or metackhash 0x8|check-hashes of unknown kinds"
    "superblock hash|$ORIG7|set mtime 12345|superblock check-hash is wrong"
)
for row in "${REFUSALS[@]}"; do
    IFS='|' read -r name base edits reason <<<"$row"
    img=$SCRATCH/refused.img
    cp "$base" "$img"
    IFS=';' read -ra cmds <<<"$edits"
    for c in "${cmds[@]}"; do
        # shellcheck disable=SC2086
        sbtool ${c%% *} "$img" ${c#* }
    done
    cp "$img" "$SCRATCH/refused.pristine"

    tarvik_mount "$img" "$MNT" -o rw
    rc=$?
    expect_eq "$rc" 30 "$name: status of -o rw"
    expect_contains "$SCRATCH/mount.err" "$reason" "$name: the reason"
    expect_contains "$SCRATCH/mount.err" "mount it read-only (-o ro), or check it first" "$name: the advice"
    is_mounted "$MNT" && { check_fail "$name: mounted although refused"; tarvik_unmount "$MNT"; }
    cmp -s "$SCRATCH/refused.pristine" "$img" || check_fail "$name: a refused mount changed the image"

    if tarvik_mount "$img" "$MNT" -o ro; then
        ls "$MNT" >/dev/null || check_fail "$name: listing the read-only mount failed"
        tarvik_unmount "$MNT"
    else
        check_fail "$name: -o ro refused"
    fi
    cmp -s "$SCRATCH/refused.pristine" "$img" || check_fail "$name: a read-only mount changed the image"

    if tarvik_mount "$img" "$MNT" -o rw+; then
        expect_contains "$SCRATCH/mount.err" "mounting it read-write anyway (rw+)" "$name: the rw+ warning"
        echo data >"$MNT/written" || check_fail "$name: writing through rw+ failed"
        tarvik_unmount "$MNT"
    else
        check_fail "$name: -o rw+ refused: $(cat "$SCRATCH/mount.err")"
    fi
    # What rw+ wrote is sound once the row's own condition is taken away. A
    # filesystem that was not clean (or needed a check) is left marked
    # unclean: nothing showed it consistent.
    case $name in
        unclean*|needs-fsck)
            expect_eq "$(sbtool get "$img" clean)" 0 "$name: fs_clean after rw+"
            sbtool set "$img" clean 1
            sbtool set "$img" flags "$(sbtool get "$base" flags)" ;;
        "superblock hash") ;;  # rewritten with a valid hash
        *) for c in "${cmds[@]}"; do
               f=$(set -- $c; echo "$2")
               sbtool set "$img" "$f" "$(sbtool get "$base" "$f")"
           done ;;
    esac
    run_fsck "$img"
done

# A clean filesystem with soft updates and their journal is written
# normally; fs_mtime advances, so FreeBSD knows the journal is stale.
img=$SCRATCH/suj.img
cp "$ORIG" "$img"
sbtool or "$img" flags 0xa
flags=$(sbtool get "$img" flags)
mtime0=$(sbtool get "$img" mtime)
mount_or_die "$img" "$MNT" -o rw
workload "$MNT" || check_fail "journal: workload failed"
tarvik_unmount "$MNT"
[ "$(sbtool get "$img" mtime)" -gt "$mtime0" ] || check_fail "journal: fs_mtime did not advance"
expect_eq "$(sbtool get "$img" flags)" "$flags" "journal: flags as found"
expect_eq "$(sbtool get "$img" clean)" 1 "journal: fs_clean after unmount"
run_fsck "$img"

# --- One read-write mount at a time -------------------------------------
img=$SCRATCH/shared.img
cp "$ORIG" "$img"
MNT2=$SCRATCH/mnt2
# first mode|second mode|second's status
for row in "rw|rw|16" "rw|ro|16" "ro|rw|16" "ro|ro|0"; do
    IFS='|' read -r first second want <<<"$row"
    cp "$img" "$SCRATCH/shared.pristine"
    mount_or_die "$img" "$MNT" -o "$first"
    tarvik_mount "$img" "$MNT2" -o "$second"
    rc=$?
    expect_eq "$rc" "$want" "$first then $second: status of the second mount"
    if [ "$want" -ne 0 ]; then
        expect_contains "$SCRATCH/mount.err" "already in use" "$first then $second: the reason"
    else
        tarvik_unmount "$MNT2"
    fi
    tarvik_unmount "$MNT"
    cmp -s "$SCRATCH/shared.pristine" "$img" || check_fail "$first then $second: the image changed"
done
# After the first mount is gone, the device is free again.
mount_or_die "$img" "$MNT" -o rw
tarvik_unmount "$MNT"

# Block devices: the same through a loop device, and a read-only one.
if LOOP=$(losetup -f --show "$img" 2>/dev/null); then
    mount_or_die "$LOOP" "$MNT" -o rw
    tarvik_mount "$LOOP" "$MNT2" -o rw
    expect_eq "$?" 16 "loop device: status of a second read-write mount"
    expect_contains "$SCRATCH/mount.err" "already in use" "loop device: the reason"
    echo data >"$MNT/via-loop" || check_fail "loop device: write failed"
    tarvik_unmount "$MNT"
    losetup -d "$LOOP"
    run_fsck "$img"
else
    log "note: no loop device here; block-device rows skipped"
fi
if LOOP=$(losetup -r -f --show "$img" 2>/dev/null); then
    cp "$img" "$SCRATCH/ro.pristine"
    tarvik_mount "$LOOP" "$MNT" -o rw
    expect_eq "$?" 30 "read-only loop device: status of -o rw"
    expect_contains "$SCRATCH/mount.err" "Unable to open disk for Read-Write" "read-only loop device: the reason"
    if tarvik_mount "$LOOP" "$MNT" -o ro; then
        ls "$MNT" >/dev/null || check_fail "read-only loop device: listing failed"
        tarvik_unmount "$MNT"
    else
        check_fail "read-only loop device: -o ro refused"
    fi
    losetup -d "$LOOP"
    cmp -s "$SCRATCH/ro.pristine" "$img" || check_fail "read-only loop device: the image changed"
fi

t_finish
