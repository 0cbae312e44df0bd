# Start-up of the real binary: every failure row (exit status, messages,
# nothing mounted), and what the mount options turn into at the kernel.
. "$(dirname "$0")/lib.sh"

FAILLINE="$TARVIK_BIN failed : "

# run_tarvik ARGS...: run the binary in $SCRATCH; sets RC, OUT, ERR (files).
run_tarvik() {
    OUT=$SCRATCH/run.out
    ERR=$SCRATCH/run.err
    (cd "$SCRATCH" && "$TARVIK_BIN" "$@" </dev/null >"$OUT" 2>"$ERR")
    RC=$?
}

# The usage text, with the libfuse version as fuse_version() reports it.
fuse_ver=$(pkg-config --modversion fuse 2>/dev/null | awk -F. '{print $1 * 10 + $2}')
expected_usage() {
    printf '\n%s\n\n%s\n\n%s\n%s\n\n%s\n\n%s\n\n' \
        "tarvik 0.0.1 $fuse_ver - tarvik FS Driver" \
        "Usage:    tarvik <device|image_file> <mount_point> [-o option[,...]]" \
        "Options:  ro, force, allow_others" \
        "          Please see details in the manual." \
        "Example:  tarvik /dev/sda1 /mnt/sda1" \
        "https://github.com/tarvik-fs/tarvik"
}

# --- Help ------------------------------------------------------------------
for h in -h --help; do
    run_tarvik "$h"
    expect_eq "$RC" 9 "status of $h"
    if [ -n "$fuse_ver" ]; then
        expect_eq "$(cat "$OUT")" "$(expected_usage)" "usage text of $h"
        expect_eq "$(head -1 "$ERR")" "version:'0.0.1', fuse_version:'$fuse_ver'" "version line"
    fi
    expect_not_contains "$ERR" "failed :" "$h prints no failure line"
done

# --- Failures before the device is opened ----------------------------------
IMG=$SCRATCH/disk.img
MNT=$SCRATCH/mnt
mkdir -p "$MNT"
: >"$IMG"
# status|message on standard output|failure text|arguments (split on blanks)
while IFS='|' read -r status msg why args; do
    [ -z "$status" ] && continue
    # shellcheck disable=SC2086
    run_tarvik $args
    expect_eq "$RC" "$status" "status for '$args'"
    if [ -n "$msg" ]; then
        expect_contains "$OUT" "tarvik: $msg [parse_options (" "message for '$args'"
    fi
    expect_contains "$OUT" "Usage:    tarvik" "usage text for '$args'"
    expect_contains "$ERR" "$FAILLINE$why" "failure line for '$args'"
done <<EOF
22|Unknown option '-x'|Invalid argument|-x $IMG $MNT
22|Unknown option '--bogus'|Invalid argument|$IMG $MNT --bogus
22|Unknown option '-o'|Invalid argument|$IMG $MNT -o
22|Cannot mount no-such-image|Invalid argument|no-such-image $MNT
22|You must specify exactly one device and exactly one mount point|Invalid argument|$IMG $MNT extra
22|No device is specified|Invalid argument|
22|No device is specified|Invalid argument|-v -o ro
22|No mountpoint is specified|Invalid argument|$IMG
EOF

run_tarvik /no/such/dir/disk.img "$MNT"
expect_eq "$RC" 13 "status for an inaccessible device"
expect_contains "$OUT" "tarvik: Failed to access '/no/such/dir/disk.img' [" "access message"
expect_contains "$ERR" "${FAILLINE}Permission denied" "access failure line"

# An image without a superblock: empty, too short for the first candidate,
# and long enough but all zeros.
truncate -s 70000 "$SCRATCH/short.img"
truncate -s 1m "$SCRATCH/zeros.img"
for bad in "$IMG" "$SCRATCH/short.img" "$SCRATCH/zeros.img"; do
    run_tarvik "$bad" "$MNT"
    expect_eq "$RC" 6 "status for $(basename "$bad")"
    expect_contains "$OUT" "tarvik: Error while trying to open $bad : could not read superblock to fill out disk) [do_probe (" \
        "probe message for $(basename "$bad")"
    expect_contains "$OUT" "tarvik: Probe failed [" "probe failure for $(basename "$bad")"
    expect_contains "$ERR" "${FAILLINE}No such device or address" "probe failure line"
done

# --- Failures with a real image --------------------------------------------
need_makefs
TREE=$SCRATCH/tree
mkdir -p "$TREE/sub"
echo "shared with everyone" >"$TREE/public.txt"
echo "root only" >"$TREE/secret.txt"
chmod 0600 "$TREE/secret.txt"
chmod 0644 "$TREE/public.txt"
chmod 0755 "$TREE" "$TREE/sub"
ln -s public.txt "$TREE/link"
make_image "$SCRATCH/ufs2.img" "$TREE" -s 4m -o version=2
IMG=$SCRATCH/ufs2.img
cp "$IMG" "$SCRATCH/pristine.img"

for opt in ro rw rw+ debug silent; do
    for val in "=1" "="; do
        run_tarvik "$IMG" "$MNT" -o "sync,$opt$val"
        expect_eq "$RC" 22 "status for -o $opt$val"
        expect_contains "$OUT" "tarvik: '$opt' option should not have value [parse_mount_options (" "message for -o $opt$val"
        expect_contains "$ERR" "${FAILLINE}Invalid argument" "failure line for -o $opt$val"
        is_mounted "$MNT" && check_fail "-o $opt$val mounted"
    done
done

# A read-write mount of an image that cannot be opened for writing: the
# image seen through a read-only bind mount.
mkdir -p "$SCRATCH/ro-src" "$SCRATCH/ro-view"
cp "$IMG" "$SCRATCH/ro-src/disk.img"
if [ "$(id -u)" -eq 0 ] && mount --bind "$SCRATCH/ro-src" "$SCRATCH/ro-view" 2>/dev/null; then
    if mount -o remount,bind,ro "$SCRATCH/ro-view" 2>/dev/null; then
        run_tarvik "$SCRATCH/ro-view/disk.img" "$MNT" -o rw
        expect_eq "$RC" 30 "status for rw on a read-only device"
        expect_contains "$ERR" "Unable to open disk for Read-Write" "read-write refusal"
        expect_contains "$ERR" "${FAILLINE}Read-only file system" "read-write failure line"
        expect_not_contains "$ERR" "Mounting" "no read-write notice"
        # Read-only still works there.
        run_tarvik "$SCRATCH/ro-view/disk.img" "$MNT" -o ro
        [ "$RC" -eq 0 ] && wait_mounted "$MNT" && T_MOUNTS+=("$MNT") && tarvik_unmount "$MNT"
    else
        log "note: cannot remount a bind mount read-only here; row skipped"
    fi
    umount "$SCRATCH/ro-view"
else
    log "note: bind mounts unavailable; read-write refusal row skipped"
fi

need_root_fuse

# libfuse refuses: a missing mount point, an option it does not know (passed
# on with its value). Nothing is mounted and the failure is not hidden.
run_tarvik "$IMG" "$SCRATCH/no-such-mnt"
expect_eq "$RC" 1 "status for a missing mount point"
expect_contains "$ERR" "fuse: bad mount point" "libfuse's reason"
expect_contains "$ERR" "$FAILLINE" "failure line for a missing mount point"
run_tarvik "$IMG" "$MNT" -o no_such_fuse_option=5
expect_eq "$RC" 1 "status for an option libfuse rejects"
expect_contains "$ERR" "no_such_fuse_option=5" "unknown option reaches libfuse with its value"
is_mounted "$MNT" && check_fail "a refused mount is mounted"

# --- What the options become at the kernel ---------------------------------
# mount_line MNT: "source type options" from /proc/mounts.
mount_line() { awk -v m="$1" '$2 == m { print $1, $3, $4 }' /proc/mounts; }
has_opt() { [[ ",$1," == *",$2,"* ]]; }

# opts|expect ro or rw|options that must appear|options that must not
while IFS='|' read -r opts mode want dont; do
    args=()
    [ -n "$opts" ] && args=(-o "$opts")
    if ! tarvik_mount "$IMG" "$MNT" "${args[@]}"; then
        check_fail "mount with '$opts' failed:"
        sed 's/^/    | /' "$SCRATCH/mount.err"
        continue
    fi
    read -r src type mopts <<<"$(mount_line "$MNT")"
    expect_eq "$src" "$IMG" "source of the mount with '$opts'"
    has_opt "$mopts" "$mode" || check_fail "'$opts' mounted ${mopts%%,*}, expected $mode"
    for o in $want; do
        if [[ "$o" == type=* ]]; then
            expect_eq "$type" "${o#type=}" "type with '$opts'"
        else
            has_opt "$mopts" "$o" || check_fail "'$opts': $o missing from $mopts"
        fi
    done
    for o in $dont; do
        has_opt "$mopts" "$o" && check_fail "'$opts': $o in $mopts"
    done
    if [ "$mode" = rw ]; then
        expect_contains "$SCRATCH/mount.err" "Mounting $IMG in Read-Write mode" "read-write notice with '$opts'"
    else
        expect_not_contains "$SCRATCH/mount.err" "Read-Write" "no read-write notice with '$opts'"
    fi
    ls "$MNT" >/dev/null || check_fail "listing the mount with '$opts'"
    tarvik_unmount "$MNT" || check_fail "unmount after '$opts'"
done <<'EOF'
|ro|type=fuse|default_permissions allow_other
ro,rw|rw||
rw,ro|ro||
rw+|rw||
silent|ro||
allow_other|ro|allow_other default_permissions|
allow_root|ro|default_permissions|
allow_other,default_permissions|ro|allow_other default_permissions|
max_read=65536,subtype=ufs|ro|max_read=65536 type=fuse.ufs|
EOF

# Options after the operands, and repeated -o.
if tarvik_mount "$IMG" "$MNT" -o ro -o rw; then
    has_opt "$(mount_line "$MNT" | awk '{print $3}')" rw || check_fail "-o ro -o rw did not mount read-write"
    tarvik_unmount "$MNT"
else
    check_fail "mount with -o ro -o rw failed"
fi

# A relative image path is made absolute; an absolute one stays as given,
# symbolic links and all.
ln -s ufs2.img "$SCRATCH/alias.img"
if (cd "$SCRATCH" && tarvik_mount ufs2.img "$MNT"); then
    T_MOUNTS+=("$MNT")
    T_PIDS["$MNT"]=$(t_daemon_pid "$MNT")
    expect_eq "$(mount_line "$MNT" | awk '{print $1}')" "$IMG" "source of a relative image path"
    tarvik_unmount "$MNT"
else
    check_fail "mount of a relative image path failed"
fi
if tarvik_mount "$SCRATCH/alias.img" "$MNT"; then
    expect_eq "$(mount_line "$MNT" | awk '{print $1}')" "$SCRATCH/alias.img" "source of a symlinked path"
    tarvik_unmount "$MNT"
else
    check_fail "mount through a symbolic link failed"
fi

# A comma in the path survives libfuse's option splitting.
cp "$IMG" "$SCRATCH/with,comma.img"
if tarvik_mount "$SCRATCH/with,comma.img" "$MNT"; then
    expect_eq "$(mount_line "$MNT" | awk '{print $1}')" "$SCRATCH/with,comma.img" "source of a path with a comma"
    ls "$MNT" >/dev/null || check_fail "listing the mount of a path with a comma"
    tarvik_unmount "$MNT"
else
    check_fail "mount of a path with a comma failed"
    sed 's/^/    | /' "$SCRATCH/mount.err"
fi

# allow_other: another user reads what the modes allow and nothing else,
# because the kernel checks the permission bits.
if command -v setpriv >/dev/null; then
    PUB=$(mktemp -d /tmp/tarvik-shared.XXXXXX)
    T_RMDIRS+=("$PUB")
    chmod 0755 "$PUB"
    if tarvik_mount "$IMG" "$PUB" -o allow_other; then
        as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
        expect_eq "$(as_nobody cat "$PUB/public.txt" 2>&1)" "shared with everyone" "other user reads a 0644 file"
        if as_nobody cat "$PUB/secret.txt" >"$SCRATCH/nobody.out" 2>&1; then
            check_fail "other user read a 0600 file of root through an allow_other mount"
        fi
        expect_contains "$SCRATCH/nobody.out" "Permission denied" "other user refused by the kernel"
        expect_eq "$(cat "$PUB/secret.txt")" "root only" "owner reads the 0600 file"
        tarvik_unmount "$PUB"
    else
        check_fail "allow_other mount failed"
    fi
fi

# -o debug holds libfuse in the foreground: the handlers' debug lines print,
# and the process ends with status 0 after the unmount.
"$TARVIK_BIN" "$IMG" "$MNT" -o debug </dev/null >"$SCRATCH/fg.out" 2>"$SCRATCH/fg.err" &
fg_pid=$!
if wait_mounted "$MNT"; then
    T_MOUNTS+=("$MNT")
    stat -f "$MNT" >/dev/null
    tarvik_unmount "$MNT"
    wait "$fg_pid"
    expect_eq "$?" 0 "status after unmount"
    expect_contains "$SCRATCH/fg.out" "tarvik: FileSystem ReadOnly [op_init (" "debug lines with -o debug"
    expect_contains "$SCRATCH/fg.out" "[op_statfs (" "statfs debug line"
else
    check_fail "foreground mount did not appear"
    kill "$fg_pid" 2>/dev/null
    wait "$fg_pid"
fi

# -o silent,debug: libfuse debug, but no handler lines.
"$TARVIK_BIN" "$IMG" "$MNT" -o debug,silent </dev/null >"$SCRATCH/fg.out" 2>"$SCRATCH/fg.err" &
fg_pid=$!
if wait_mounted "$MNT"; then
    T_MOUNTS+=("$MNT")
    stat -f "$MNT" >/dev/null
    tarvik_unmount "$MNT"
    wait "$fg_pid"
    expect_eq "$?" 0 "status after unmount (silent)"
    expect_not_contains "$SCRATCH/fg.out" "[op_init (" "silent suppresses handler lines"
else
    check_fail "foreground silent mount did not appear"
    kill "$fg_pid" 2>/dev/null
    wait "$fg_pid"
fi

# None of this changed the image.
cmp "$SCRATCH/pristine.img" "$IMG" || check_fail "start-up tests changed the image"
run_fsck "$IMG"

t_finish
