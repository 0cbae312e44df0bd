# One descriptor for the whole run (a name swapped for a symbolic link after
# the open changes nothing written), and one writer per filesystem whatever
# name reaches its bytes (image, loop devices, a partition; not a copy).
. "$(dirname "$0")/lib.sh"

trap loops_cleanup EXIT
# attach FILE [LOSETUP ARGS...]: prints the loop device.
attach() {
    local l
    l=$(losetup -f --show "$@") || return 1
    printf '%s\n' "$l"
}

need_root_fuse
need_makefs
command -v sha256sum >/dev/null || skip "sha256sum is absent"
command -v setpriv >/dev/null || skip "setpriv is absent"

TREE=$SCRATCH/tree
mkdir -p "$TREE/pub"
echo hello >"$TREE/pub/hello"
ORIG=$SCRATCH/orig.img
make_image "$ORIG" "$TREE" -s 8m -o version=2
MNT=$SCRATCH/mnt

# A folder that belongs to another user, the image in it, and a file of
# root's that the user may not touch.
USER_UID=1002
UDIR=$SCRATCH/user
# The user must reach the folder: the scratch directory is private.
chmod o+x "$SCRATCH"
mkdir -p "$UDIR"
cp "$ORIG" "$UDIR/user.img"
chown -R "$USER_UID:$USER_UID" "$UDIR"
chmod 0755 "$UDIR"
VICTIM=$SCRATCH/victim
printf 'root only\n' >"$VICTIM"
chmod 0600 "$VICTIM"
victim_sum=$(sha256sum <"$VICTIM")
# as_user CMD...: run as the folder's owner.
as_user() { setpriv --reuid="$USER_UID" --regid="$USER_UID" --clear-groups -- "$@"; }
# swap: the user moves the image away and leaves a symbolic link to root's
# file in its place.
swap() {
    as_user mv "$UDIR/user.img" "$UDIR/x" && as_user ln -s "$VICTIM" "$UDIR/user.img"
}
as_user test -w "$UDIR" || skip "uid $USER_UID cannot reach $UDIR (a parent folder is private)"
unswap() {
    rm -f "$UDIR/user.img" && mv "$UDIR/x" "$UDIR/user.img"
}

# --- A read-write mount --------------------------------------------------
mount_or_die "$UDIR/user.img" "$MNT" -o rw,allow_other
swap || die "the swap failed"
echo attacker >"$MNT/pub/trigger" || check_fail "mount: the write after the swap failed"
mkdir "$MNT/pub/d" || check_fail "mount: mkdir after the swap failed"
tarvik_unmount "$MNT"
expect_eq "$(sha256sum <"$VICTIM")" "$victim_sum" "mount: root's file is unchanged"
run_fsck "$UDIR/x"
mount_or_die "$UDIR/x" "$MNT" -o ro
expect_eq "$(cat "$MNT/pub/trigger" 2>/dev/null)" attacker "mount: the write landed in the image"
[ -d "$MNT/pub/d" ] || check_fail "mount: the directory landed in the image"
tarvik_unmount "$MNT"
# Named now, the symbolic link the user made is refused, not followed.
tarvik_mount "$UDIR/user.img" "$MNT" -o rw
expect_eq "$?" 30 "mount of the user's symbolic link: status"
expect_contains "$SCRATCH/mount.err" "symbolic link that root does not own" "mount of the user's symbolic link: the reason"
expect_eq "$(sha256sum <"$VICTIM")" "$victim_sum" "mount of the user's symbolic link: root's file is unchanged"
unswap

# --- tarvik-fsck -y, swapped right after it opened the image -------------
# strace stops the checker (SIGSTOP) as its first open of the image
# returns; the swap happens then, and the checker goes on. Every later
# pass, and every repair write, must use the descriptor it already has.
if [ -n "$TARVIK_FSCK_BIN" ] && [ -x "$TARVIK_FSCK_BIN" ] && command -v strace >/dev/null; then
    # Marked in use: the repair passes check it, mark it clean, and check
    # it again.
    python3 "$TARVIK_SOURCE_DIR/tests/mount/sbtool.py" set "$UDIR/user.img" clean 0 || die "could not mark the image"
    cp "$UDIR/user.img" "$SCRATCH/damaged.img"
    strace -f -qq -o "$SCRATCH/fsck.strace" -P "$UDIR/user.img" -e trace=open,openat \
        -e inject=open,openat:signal=SIGSTOP:when=1 \
        "$TARVIK_FSCK_BIN" -y "$UDIR/user.img" >"$SCRATCH/fsck-y.out" 2>&1 &
    spid=$!
    # strace logs the stop once the checker is stopped at its open; only
    # then is the name swapped. (Its state alone cannot tell: a traced
    # process stops at every system call.)
    stopped=0
    for i in $(seq 400); do
        grep -q -- '--- stopped by SIGSTOP ---' "$SCRATCH/fsck.strace" 2>/dev/null && { stopped=1; break; }
        kill -0 "$spid" 2>/dev/null || break
        sleep 0.05
    done
    if [ "$stopped" -eq 1 ]; then
        swap || check_fail "fsck: the swap failed"
    else
        check_fail "fsck: the checker never stopped at its open"
    fi
    # Let it go on (again, should it have stopped later), and never wait
    # for it without bound.
    fpid=$(pgrep -P "$spid" | head -1)
    for i in $(seq 1200); do
        kill -0 "$spid" 2>/dev/null || break
        [ -n "$fpid" ] && kill -CONT "$fpid" 2>/dev/null
        sleep 0.05
    done
    if kill -0 "$spid" 2>/dev/null; then
        check_fail "fsck: the checker did not finish; stopping it"
        kill -KILL "$spid" "$fpid" 2>/dev/null
    fi
    wait "$spid"
    rc=$?
    expect_eq "$rc" 1 "fsck -y after the swap: status (repaired)"
    grep -q REPAIRED "$SCRATCH/fsck-y.out" || { check_fail "fsck -y: no repair"; sed 's/^/    | /' "$SCRATCH/fsck-y.out"; }
    expect_eq "$(sha256sum <"$VICTIM")" "$victim_sum" "fsck -y: root's file is unchanged"
    unswap
    cmp -s "$SCRATCH/damaged.img" "$UDIR/user.img" && check_fail "fsck -y: the repair did not land in the image"
    run_fsck "$UDIR/user.img"
    # One open of the image by its name, refusing a symbolic link.
    opens=$(grep -c 'open' "$SCRATCH/fsck.strace")
    expect_eq "$opens" 1 "fsck -y: opens of the image by name"
    grep -q 'O_NOFOLLOW' "$SCRATCH/fsck.strace" || check_fail "fsck -y: the open does not refuse symbolic links"
    grep -q 'O_CLOEXEC' "$SCRATCH/fsck.strace" || check_fail "fsck -y: the open is inherited by children"
else
    log "note: tarvik-fsck or strace is absent; the checker's rows skipped"
fi

# --- One writer per filesystem, whatever the name ----------------------
L=
if command -v losetup >/dev/null && command -v partx >/dev/null; then
    L=$(attach "$ORIG" 2>/dev/null)
fi
if [ -z "$L" ]; then
    log "note: no loop devices here; the two-writer rows skipped"
    t_finish
fi
detach_loops
M1=$SCRATCH/m1 M2=$SCRATCH/m2
# The first mount's work: 20 files.
first_work() {
    local i
    for i in $(seq 20); do echo "file $i" >"$1/f$i" || return 1; done
    sync "$1/f20"
}
# first_files_present IMAGE CASE: mounted read-only, every file is there.
first_files_present() {
    local i ok=1
    mount_or_die "$1" "$M1" -o ro
    for i in $(seq 20); do
        [ "$(cat "$M1/f$i" 2>/dev/null)" = "file $i" ] || ok=0
    done
    tarvik_unmount "$M1"
    [ "$ok" -eq 1 ] || check_fail "$2: files of the first mount are missing"
}

P=$SCRATCH/p.img
COPY=$SCRATCH/copy.img
DISK=$SCRATCH/disk.img
# A partitioned disk: an MBR whose one FreeBSD partition starts at 1 MiB
# and holds the filesystem.
PART_OFF=1048576
make_disk() {
    local size
    size=$(stat -c %s "$ORIG")
    rm -f "$DISK"
    truncate -s $((PART_OFF + size + 65536)) "$DISK" || return 1
    python3 -c '
import struct, sys
start, size = int(sys.argv[2]), int(sys.argv[3])
with open(sys.argv[1], "r+b") as f:
    f.seek(446); f.write(struct.pack("<B3sB3sII", 0, b"\0\0\0", 0xa5, b"\0\0\0", start, size))
    f.seek(510); f.write(b"\x55\xaa")
' "$DISK" $((PART_OFF / 512)) $((size / 512)) || return 1
    dd if="$ORIG" of="$DISK" bs=512 seek=$((PART_OFF / 512)) conv=notrunc status=none
}

# setup_case NAME: sets FIRST and SECOND (the two names the mounts use)
# and CHECK (the image checked afterwards), attaching loop devices.
setup_case() {
    cp "$ORIG" "$P"
    FIRST= SECOND= CHECK=$P
    local l l2 i link=$SCRATCH/link.img
    case "$1" in
    path+loop) l=$(attach "$P") && FIRST=$P SECOND=$l ;;
    loop+path) l=$(attach "$P") && FIRST=$l SECOND=$P ;;
    loop+loop-o0) l=$(attach "$P") && l2=$(attach -o 0 "$P") && FIRST=$l SECOND=$l2 ;;
    partition+offset)
        make_disk || return 1
        l=$(attach "$DISK") && partx -a "$l" || return 1
        for i in $(seq 50); do
            [ -b "${l}p1" ] && break
            sleep 0.1
        done
        [ -b "${l}p1" ] || return 1
        l2=$(attach -o "$PART_OFF" "$DISK") && FIRST=${l}p1 SECOND=$l2 CHECK=$l2
        ;;
    unlinked-loop+link)
        # A loop device whose file was unlinked since, reached through
        # another hard link: no lock can meet it; the superblock does.
        rm -f "$link"
        l=$(attach "$P") && ln "$P" "$link" && rm "$P" && FIRST=$link SECOND=$l CHECK=$link
        ;;
    copy) rm -f "$COPY" && cp --reflink=never "$P" "$COPY" && FIRST=$P SECOND=$COPY ;;
    esac
    [ -n "$FIRST" ]
}

# case|what happens to the second writer
for row in "path+loop|refused" "loop+path|refused" "loop+loop-o0|refused" "partition+offset|refused" \
    "unlinked-loop+link|writes-refused" "copy|allowed"; do
    IFS='|' read -r name want <<<"$row"
    if ! setup_case "$name"; then
        check_fail "$name: could not set the case up"
        detach_loops
        continue
    fi
    mount_or_die "$FIRST" "$M1" -o rw
    tarvik_mount "$SECOND" "$M2" -o rw
    rc=$?
    cp "$SCRATCH/mount.err" "$SCRATCH/second.err"
    case "$want" in
    refused)
        expect_eq "$rc" 16 "$name: status of the second read-write mount"
        expect_contains "$SCRATCH/second.err" "already in use" "$name: the reason"
        [ "$rc" -eq 0 ] && tarvik_unmount "$M2"
        first_work "$M1" || check_fail "$name: the first mount's writes failed"
        ;;
    writes-refused)
        expect_eq "$rc" 0 "$name: the second mount (no lock meets it)"
        first_work "$M1" || check_fail "$name: the first mount's writes failed"
        if [ "$rc" -eq 0 ]; then
            (echo y >"$M2/y") 2>"$SCRATCH/second-write.err" && check_fail "$name: the second mount wrote"
            expect_contains "$SCRATCH/second-write.err" "Read-only file system" "$name: the second mount's write"
            tarvik_unmount "$M2"
        fi
        ;;
    allowed)
        expect_eq "$rc" 0 "$name: a copy is another filesystem"
        first_work "$M1" || check_fail "$name: the first mount's writes failed"
        echo y >"$M2/y" || check_fail "$name: the copy's write failed"
        tarvik_unmount "$M2"
        ;;
    esac
    # The checker against the second name while the first mount holds the
    # filesystem (for the copy: its own filesystem, unmounted now, is free).
    if [ -n "$TARVIK_FSCK_BIN" ] && [ -x "$TARVIK_FSCK_BIN" ]; then
        "$TARVIK_FSCK_BIN" -y "$SECOND" >"$SCRATCH/fsck-y.out" 2>&1
        rc=$?
        if [ "$want" = allowed ]; then
            expect_eq "$rc" 0 "$name: tarvik-fsck -y of the unmounted copy"
        else
            expect_eq "$rc" 8 "$name: tarvik-fsck -y while the first mount holds it"
            grep -q "not repaired" "$SCRATCH/fsck-y.out" ||
                { check_fail "$name: tarvik-fsck -y did not refuse"; sed 's/^/    | /' "$SCRATCH/fsck-y.out"; }
        fi
    fi
    tarvik_unmount "$M1"
    run_fsck "$CHECK"
    first_files_present "$CHECK" "$name"
    detach_loops
    if [ "$name" = copy ]; then
        run_fsck "$COPY"
        mount_or_die "$COPY" "$M2" -o ro
        expect_eq "$(cat "$M2/y" 2>/dev/null)" y "copy: its own file"
        tarvik_unmount "$M2"
    fi
done

t_finish
