# The device is opened once for the whole run, by tarvik and by tarvik-fsck:
# an image path swapped for a symbolic link to another file after the open
# changes nothing the program writes.
. "$(dirname "$0")/lib.sh"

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
    # The checker's pid: strace's child.
    fpid= state=
    for i in $(seq 200); do
        fpid=$(pgrep -P "$spid" | head -1)
        state=$([ -n "$fpid" ] && awk '{print $3}' "/proc/$fpid/stat" 2>/dev/null)
        case "$state" in T | t) break ;; esac
        sleep 0.05
    done
    if [ "$state" = "T" ] || [ "$state" = "t" ]; then
        swap || check_fail "fsck: the swap failed"
        kill -CONT "$fpid"
    else
        check_fail "fsck: the checker never stopped at its open (state '$state')"
        kill -CONT "$fpid" 2>/dev/null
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

t_finish
