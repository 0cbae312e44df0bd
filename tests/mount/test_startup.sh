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
    printf '\n%s\n\n%s\n' "tarvik 0.0.1 $fuse_ver - tarvik FS Driver" \
        "Usage:    tarvik <device|image_file> <mount_point> [-o option[,...]]"
    cat <<'USAGE'
          tarvik -l <device|image_file>

Options:  -o, --options OPT[,...]  mount options (may be repeated):
            ro       read-only (the default)
            rw       read-write
            rw+      read-write even where rw is refused, with a warning
            debug    handler debug lines and libfuse's debug mode
            silent   no handler debug lines
            noxattr  refuse every extended-attribute write (plain UFS2)
            trusted  let set-user-id files and device nodes work
            cache_size=N  MiB for the metadata block cache (default 32)
            part=NAME     the partition of a whole disk (1, 2, 1a, a, ...)
            offset=BYTES  the filesystem's start on the device (a multiple of 512)
            and libfuse's own, such as allow_other, default_permissions,
            uid=N, gid=N, umask=M, attr_timeout=S, subtype=NAME, max_read=N
          -f, --foreground         stay in the foreground
          -l, --list               list the device's partitions and exit
          -v, --verbose            print the handlers' debug lines
          -V, --version            print the versions and exit
          -h, --help               print this text and exit
          Details: man 8 tarvik.

USAGE
    printf '%s\n\n%s\n\n' "Example:  tarvik /dev/sda1 /mnt/sda1" "https://github.com/tarvik-fs/tarvik"
}

# --- Help and version --------------------------------------------------------
for h in -h --help; do
    run_tarvik "$h"
    expect_eq "$RC" 9 "status of $h"
    if [ -n "$fuse_ver" ]; then
        expect_eq "$(cat "$OUT")" "$(expected_usage)" "usage text of $h"
        expect_eq "$(head -1 "$ERR")" "version:'0.0.1', fuse_version:'$fuse_ver'" "version line"
    fi
    expect_not_contains "$ERR" "failed :" "$h prints no failure line"
done
# The switches the usage text lists are known to the parser (the mount
# options it lists are mounted below).
for sw in -f --foreground -v --verbose; do
    run_tarvik "$sw"
    expect_eq "$(grep -v -e '^libufs in ' -e '^version:' "$ERR")" "No device is specified
${FAILLINE}Invalid argument" "$sw is an option"
done
for v in -V --version; do
    run_tarvik "$v"
    expect_eq "$RC" 0 "status of $v"
    if [ -n "$fuse_ver" ]; then
        expect_eq "$(cat "$OUT")" "tarvik 0.0.1 (libfuse $((fuse_ver / 10)).$((fuse_ver % 10)))" "output of $v"
    fi
done

# --- Start-up failures: exit status and the exact lines -----------------------
# Apart from the disk layer's trace lines and the version line, standard
# error holds the one message line and then the failure line naming the
# cause; standard output holds the usage text where the row says so.
IMG=$SCRATCH/disk.img
MNT=$SCRATCH/mnt
mkdir -p "$MNT" "$SCRATCH/adir"
: >"$IMG"
truncate -s 70000 "$SCRATCH/short.img"
truncate -s 1m "$SCRATCH/zeros.img"
NOSB="no UFS superblock found (is it a UFS1/UFS2 filesystem?)"
ROWS=$SCRATCH/rows
# status|message|cause in the failure line|usage when set|arguments
cat >"$ROWS" <<ROWS
22|Unknown option '-x'|Invalid argument|usage|-x $IMG $MNT
22|Unknown option '--bogus'|Invalid argument|usage|$IMG $MNT --bogus
22|Unknown option '-o'|Invalid argument|usage|$IMG $MNT -o
22|no-such-image: No such file or directory|No such file or directory||no-such-image $MNT
22|You must specify exactly one device and exactly one mount point|Invalid argument|usage|$IMG $MNT extra
22|No device is specified|Invalid argument|usage|
22|No device is specified|Invalid argument|usage|-v -o ro
22|No mountpoint is specified|Invalid argument|usage|$IMG
13|/no/such/dir/disk.img: No such file or directory|No such file or directory||/no/such/dir/disk.img $MNT
6|$SCRATCH/adir: is a directory|Is a directory||$SCRATCH/adir $MNT
6|$IMG: $NOSB|not a UFS filesystem||$IMG $MNT
6|$SCRATCH/short.img: $NOSB|not a UFS filesystem||$SCRATCH/short.img $MNT
6|$SCRATCH/zeros.img: $NOSB|not a UFS filesystem||$SCRATCH/zeros.img $MNT
ROWS
if command -v mkfs.ext4 >/dev/null && mkfs.ext4 -q -F "$SCRATCH/ext4.img" 4M >/dev/null 2>&1; then
    echo "6|$SCRATCH/ext4.img: $NOSB|not a UFS filesystem||$SCRATCH/ext4.img $MNT" >>"$ROWS"
fi
if command -v makefs >/dev/null; then
    mkdir -p "$SCRATCH/small"
    echo small >"$SCRATCH/small/f"
    make_image "$SCRATCH/be1.img" "$SCRATCH/small" -s 4m -B be -o version=1
    make_image "$SCRATCH/good.img" "$SCRATCH/small" -s 4m -o version=2
    cp "$SCRATCH/good.img" "$SCRATCH/trunc.img"
    truncate -s 3m "$SCRATCH/trunc.img"
    cat >>"$ROWS" <<ROWS
6|$SCRATCH/be1.img: UFS1 big-endian filesystems are not supported|unsupported filesystem||$SCRATCH/be1.img $MNT
30|$SCRATCH/trunc.img: the file holds 3145728 bytes but the filesystem needs 4194304 (truncated copy?)|a truncated filesystem is not mounted read-write||$SCRATCH/trunc.img $MNT -o rw
1|unknown mount option 'no_such_fuse_option=5'|Invalid argument||$SCRATCH/good.img $MNT -o no_such_fuse_option=5
1|unknown mount option 'allow_others'|Invalid argument||$SCRATCH/good.img $MNT -o ro,allow_others
1|'rw' option should not have value|Invalid argument||$SCRATCH/good.img $MNT -o sync,rw=1
1|'cache_size' wants a number of MiB (0 to 1048576)|Invalid argument||$SCRATCH/good.img $MNT -o cache_size=8M
ROWS
fi
while IFS='|' read -r status msg why usage args; do
    # shellcheck disable=SC2086
    run_tarvik $args
    expect_eq "$RC" "$status" "status for '$args'"
    expect_eq "$(grep -v -e '^libufs in ' -e '^version:' "$ERR")" "$msg
$FAILLINE$why" "standard error for '$args'"
    if [ -n "$usage" ]; then
        expect_contains "$OUT" "Usage:    tarvik" "usage text for '$args'"
    else
        expect_eq "$(cat "$OUT")" "" "standard output for '$args'"
    fi
    is_mounted "$MNT" && check_fail "'$args' mounted"
    # Closing the device does not fail: its trace line names no errno
    # left over from the failure before it.
    expect_not_contains "$ERR" "libufs in ufs_disk_close:" "close trace line for '$args'"
done <"$ROWS"
# tarvik-fsck gives the same one-line reason as tarvik for a device neither
# can use. (A whole-disk image, partitioned, is a row of its own once the
# driver finds the partition itself.)
if [ -f "$SCRATCH/be1.img" ] && [ -n "$TARVIK_FSCK_BIN" ] && [ -x "$TARVIK_FSCK_BIN" ]; then
    for row in "be1.img|" "trunc.img|-o rw"; do
        IFS='|' read -r f opts <<<"$row"
        # shellcheck disable=SC2086
        run_tarvik "$SCRATCH/$f" "$MNT" $opts
        theirs=$(grep "^$SCRATCH/$f: " "$ERR" | head -1)
        "$TARVIK_FSCK_BIN" -n "$SCRATCH/$f" >"$SCRATCH/fsck.out" 2>&1
        expect_eq "$?" 8 "tarvik-fsck -n $f: status"
        expect_eq "$(grep 'cannot check' "$SCRATCH/fsck.out")" \
            "tarvik-fsck: cannot check $SCRATCH/$f: ${theirs#"$SCRATCH/$f: "}" "tarvik-fsck -n $f: the reason tarvik gives"
    done
fi
# The disk layer's trace lines name an errno only for a call that failed:
# the probe of a good image names none.
if [ -f "$SCRATCH/good.img" ]; then
    run_tarvik "$SCRATCH/good.img" "$MNT" -o sync,rw=1
    expect_eq "$(grep -c '^libufs in [a-z_]*:' "$ERR")" 0 "trace lines of a good probe"
fi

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
        # As an unknown option.
        expect_eq "$RC" 1 "status for -o $opt$val"
        expect_contains "$ERR" "'$opt' option should not have value" "message for -o $opt$val"
        expect_contains "$ERR" "${FAILLINE}Invalid argument" "failure line for -o $opt$val"
        is_mounted "$MNT" && check_fail "-o $opt$val mounted"
    done
done

# The read-write notice comes once the mount is up: not when libfuse cannot
# mount (no such mount point), and nothing is written then.
cp "$IMG" "$SCRATCH/nomnt.img"
run_tarvik "$SCRATCH/nomnt.img" "$SCRATCH/no-such-dir" -o rw
expect_eq "$RC" 1 "status for a mount point that does not exist"
expect_not_contains "$ERR" "Mounting" "no read-write notice when libfuse cannot mount"
cmp -s "$IMG" "$SCRATCH/nomnt.img" || check_fail "a mount that never came up changed the image"

# A read-write mount of an image that cannot be opened for writing: the
# image seen through a read-only bind mount.
mkdir -p "$SCRATCH/ro-src" "$SCRATCH/ro-view"
cp "$IMG" "$SCRATCH/ro-src/disk.img"
if [ "$(id -u)" -eq 0 ] && mount --bind "$SCRATCH/ro-src" "$SCRATCH/ro-view" 2>/dev/null; then
    if mount -o remount,bind,ro "$SCRATCH/ro-view" 2>/dev/null; then
        run_tarvik "$SCRATCH/ro-view/disk.img" "$MNT" -o rw
        expect_eq "$RC" 30 "status for rw on a read-only device"
        expect_contains "$ERR" "Unable to open disk for Read-Write: $SCRATCH/ro-view/disk.img: the file or device is read-only" \
            "read-write refusal names the file and why"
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

# libfuse refuses: a missing mount point. Nothing is mounted and the failure
# is not hidden.
run_tarvik "$IMG" "$SCRATCH/no-such-mnt"
expect_eq "$RC" 1 "status for a missing mount point"
expect_contains "$ERR" "fuse: bad mount point" "libfuse's reason"
expect_contains "$ERR" "${FAILLINE}libfuse could not mount it (its message above says why)" \
    "failure line for a missing mount point"

# --- What the options become at the kernel ---------------------------------
# mount_line MNT: "source type options" from /proc/mounts.
mount_line() { awk -v m="$1" '$2 == m { print $1, $3, $4 }' /proc/mounts; }
has_opt() { [[ ",$1," == *",$2,"* ]]; }

# opts|expect ro or rw|options that must appear|options that must not
# Every mount of a filesystem without ACLs has default_permissions, nosuid
# and nodev, whatever the option text says and wherever allow_other stands:
# escaped names are read as libfuse reads them, after modules= too.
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
    for o in default_permissions $want; do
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
|ro|type=fuse.tarvik nosuid nodev|allow_other
ro,rw|rw|nosuid nodev|
rw,ro|ro||
rw+|rw||
silent|ro||
allow_other|ro|allow_other nosuid nodev|
allow_root|ro||
allow_other,default_permissions|ro|allow_other|
max_read=65536,subtype=ufs|ro|max_read=65536 type=fuse.ufs|
allow\_other|ro|allow_other|
modules=subdir,subdir=/,allow\_other|ro|allow_other|
allow_other,modules=subdir,subdir=/|ro|allow_other|
rw,allow_other,sil\ent|rw|allow_other|
modules=subdir,subdir=/,allow_other,max_read=65536|ro|allow_other max_read=65536|
dev,suid|ro|nosuid nodev|
d\ev,s\uid,allow_other|ro|nosuid nodev allow_other|
trusted|ro||nosuid nodev
trusted,nodev|ro|nodev|nosuid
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
    expect_contains "$SCRATCH/fg.out" "[op_statfs (op_statfs.cpp:" "statfs debug line, with the file's base name"
    expect_not_contains "$SCRATCH/fg.out" " (/" "debug lines name no build path"
else
    check_fail "foreground mount did not appear"
    kill "$fg_pid" 2>/dev/null
    wait "$fg_pid"
fi

# -f stays in the foreground without the debug flood: the process started
# serves the mount, prints no debug lines, and ends with status 0.
"$TARVIK_BIN" -f "$IMG" "$MNT" </dev/null >"$SCRATCH/fg.out" 2>"$SCRATCH/fg.err" &
fg_pid=$!
if wait_mounted "$MNT"; then
    T_MOUNTS+=("$MNT")
    expect_eq "$(t_daemon_pid "$MNT")" "$fg_pid" "-f: the process started serves the mount"
    stat -f "$MNT" >/dev/null
    ls "$MNT" >/dev/null || check_fail "-f: listing the mount"
    tarvik_unmount "$MNT"
    wait "$fg_pid"
    expect_eq "$?" 0 "status after unmount (-f)"
    expect_not_contains "$SCRATCH/fg.out" "[op_" "-f prints no handler debug lines"
    expect_not_contains "$SCRATCH/fg.err" "opcode:" "-f prints no libfuse debug lines"
else
    check_fail "foreground (-f) mount did not appear"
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
