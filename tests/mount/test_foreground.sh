# What a user sees in the foreground and what umask= shows: `tarvik -f`
# without -v prints no disk-layer trace lines and no truncation account
# (with -v both appear); umask=M replaces every reported permission with
# 0777 & ~M, the modes on the disk unchanged.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs

TREE=$SCRATCH/tree
mkdir -p "$TREE/d"
echo hello >"$TREE/hello"
seq 1 50000 >"$TREE/big"
chmod 0644 "$TREE/hello"
chmod 4755 "$TREE/big"
chmod 0700 "$TREE/d"
IMG=$SCRATCH/fs.img
make_image "$IMG" "$TREE" -s 8m -o version=2
MNT=$SCRATCH/mnt
mkdir -p "$MNT"

# fg_run FLAGS...: a read-write foreground mount that truncates a file,
# unmounted again; its standard output and error in fg.out and fg.err.
fg_run() {
    "$TARVIK_BIN" -f "$@" "$IMG" "$MNT" -o rw </dev/null >"$SCRATCH/fg.out" 2>"$SCRATCH/fg.err" &
    local pid=$!
    wait_mounted "$MNT" || { kill "$pid"; wait "$pid"; die "foreground mount ($*) did not appear"; }
    T_MOUNTS+=("$MNT")
    cp "$MNT/big" "$MNT/cut" && truncate -s 0 "$MNT/cut" && rm "$MNT/cut"
    tarvik_unmount "$MNT"
    wait "$pid"
    expect_eq "$?" 0 "foreground mount ($*) exit status"
}

fg_run
expect_eq "$(grep -c '^libufs in ' "$SCRATCH/fg.err")" 0 "-f: disk-layer trace lines"
expect_eq "$(grep -c ': Freed ' "$SCRATCH/fg.out")" 0 "-f: truncation account lines"
expect_contains "$SCRATCH/fg.err" "Mounting $IMG in Read-Write mode" "-f: the read-write notice still shows"
fg_run -v
[ "$(grep -c '^libufs in ' "$SCRATCH/fg.err")" -gt 0 ] || check_fail "-f -v: no disk-layer trace lines"
[ "$(grep -c ': Freed ' "$SCRATCH/fg.out")" -gt 0 ] || check_fail "-f -v: no truncation account line"
run_fsck "$IMG"

# umask=: the reported permission bits are 0777 & ~M, whatever the file's own.
for row in "027 750" "022 755" "077 700" "000 777"; do
    set -- $row
    mount_or_die "$IMG" "$MNT" -o "umask=$1"
    expect_eq "$(echo $(stat -c %a "$MNT/hello" "$MNT/big" "$MNT/d"))" "$2 $2 $2" "umask=$1: modes shown"
    tarvik_unmount "$MNT"
done
mount_or_die "$IMG" "$MNT"
expect_eq "$(echo $(stat -c %a "$MNT/hello" "$MNT/big" "$MNT/d"))" "644 4755 700" "modes on the disk unchanged"
tarvik_unmount "$MNT"

t_finish
