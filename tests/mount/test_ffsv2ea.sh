# NetBSD's FFSv2ea (UFS2 with extended attributes, magic 0x19012038) in both
# byte orders: a makefs image given that magic in every superblock copy
# (sbtool.py) mounts with a line naming it; user and system attributes set
# through the mount read back after a remount; the checker finds it clean
# and every copy keeps the magic. Then noxattr on plain UFS2: setfattr and
# setfattr -x are refused, getfattr still reads; on FFSv2ea and with ACLs
# enabled the option is dropped with a note.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
for t in getfattr setfattr python3; do
    command -v $t >/dev/null || skip "$t is absent"
done

HERE=$(cd "$(dirname "$0")" && pwd)
SB() { python3 "$HERE/sbtool.py" "$@"; }
MNT=$SCRATCH/mnt
TREE=$SCRATCH/tree
mkdir -p "$TREE/dir"
echo data >"$TREE/f"

# magics_are IMAGE MAGIC WHAT: every superblock copy holds MAGIC.
magics_are() {
    local out
    out=$(SB magic "$1") || { check_fail "$3: sbtool magic failed"; return; }
    expect_eq "$(printf '%s\n' "$out" | awk '{print $2}' | sort -u)" "$2" "$3"
    [ "$(printf '%s\n' "$out" | wc -l)" -ge 3 ] || check_fail "$3: fewer than two groups' copies: $out"
}

run_order() { # NAME ORDER MAKEFS_ARGS...
    local name=$1 order=$2 img=$SCRATCH/$1.img
    shift 2
    make_image "$img" "$TREE" -s 16m -o version=2,bsize=4096,fsize=512 "$@"
    SB magic "$img" ea || die "$name: cannot set the magic"
    magics_are "$img" 0x19012038 "$name: magic set in every copy"
    "$TARVIK_BIN" -l "$img" >"$SCRATCH/list.out" 2>/dev/null || check_fail "$name: tarvik -l failed"
    expect_contains "$SCRATCH/list.out" "UFS2 (FFSv2ea) $order-endian" "$name: tarvik -l names FFSv2ea"

    mount_or_die "$img" "$MNT" -o rw
    expect_contains "$SCRATCH/mount.err" "NetBSD UFS2 with extended attributes (FFSv2ea, magic 0x19012038)" \
        "$name: start-up names FFSv2ea"
    setfattr -n user.colour -v blue "$MNT/f" || check_fail "$name: setfattr user"
    setfattr -n user.big -v "$(head -c 6000 /dev/zero | tr '\0' x)" "$MNT/dir" || check_fail "$name: setfattr large"
    setfattr -n system.bsd.label -v secret "$MNT/f" || check_fail "$name: setfattr system"
    setfattr -n user.gone -v 1 "$MNT/f" && setfattr -x user.gone "$MNT/f" || check_fail "$name: setfattr -x"
    tarvik_unmount "$MNT"
    run_fsck "$img"
    magics_are "$img" 0x19012038 "$name: magic kept after a read-write mount"

    mount_or_die "$img" "$MNT" -o ro
    expect_eq "$(getfattr --only-values -n user.colour "$MNT/f")" blue "$name: user attribute after remount"
    expect_eq "$(getfattr --only-values -n user.big "$MNT/dir" | wc -c)" 6000 "$name: large attribute after remount"
    expect_eq "$(getfattr --only-values -n system.bsd.label "$MNT/f")" secret "$name: system attribute after remount"
    expect_eq "$(getfattr -d --absolute-names "$MNT/f" | grep -c =)" 1 "$name: user names after remount"
    tarvik_unmount "$MNT"

    # noxattr does not apply to a filesystem made for attributes.
    mount_or_die "$img" "$MNT" -o rw,noxattr
    expect_contains "$SCRATCH/mount.err" "is marked for extended attributes (FFSv2ea): noxattr does not apply" \
        "$name: noxattr dropped on FFSv2ea"
    setfattr -n user.more -v 1 "$MNT/f" || check_fail "$name: setfattr with noxattr on FFSv2ea"
    tarvik_unmount "$MNT"
    run_fsck "$img"
    magics_are "$img" 0x19012038 "$name: magic kept after the second mount"
}

run_order le little
run_order be big -B be

# --- noxattr on plain UFS2 ------------------------------------------------------
IMG=$SCRATCH/plain.img
make_image "$IMG" "$TREE" -s 8m -o version=2
mount_or_die "$IMG" "$MNT" -o rw
setfattr -n user.kept -v yes "$MNT/f" || check_fail "setfattr before noxattr"
tarvik_unmount "$MNT"
run_fsck "$IMG"
mount_or_die "$IMG" "$MNT" -o rw,noxattr
expect_not_contains "$SCRATCH/mount.err" "noxattr does not apply" "noxattr kept on plain UFS2"
setfattr -n user.new -v 1 "$MNT/f" 2>"$SCRATCH/set.err" && check_fail "setfattr with noxattr succeeded"
expect_contains "$SCRATCH/set.err" "Operation not supported" "setfattr with noxattr"
setfattr -x user.kept "$MNT/f" 2>"$SCRATCH/set.err" && check_fail "setfattr -x with noxattr succeeded"
expect_contains "$SCRATCH/set.err" "Operation not supported" "setfattr -x with noxattr"
expect_eq "$(getfattr --only-values -n user.kept "$MNT/f")" yes "getfattr with noxattr"
expect_eq "$(getfattr -d --absolute-names "$MNT/f" | grep -c =)" 1 "getfattr -d with noxattr"
echo more >>"$MNT/f" || check_fail "a data write with noxattr"
tarvik_unmount "$MNT"
run_fsck "$IMG"
mount_or_die "$IMG" "$MNT" -o ro
expect_eq "$(getfattr --only-values -n user.kept "$MNT/f")" yes "the attribute is unchanged"
expect_eq "$(cat "$MNT/f")" "data
more" "the data write reached the file"
tarvik_unmount "$MNT"

# With ACLs enabled the option is dropped too.
python3 "$HERE/eatool.py" orflags "$IMG" 0x10 || die "cannot enable ACLs"
mount_or_die "$IMG" "$MNT" -o rw,noxattr
expect_contains "$SCRATCH/mount.err" "is marked for extended attributes (ACLs enabled): noxattr does not apply" \
    "noxattr dropped with ACLs"
setfattr -n user.new -v 1 "$MNT/f" || check_fail "setfattr with noxattr and ACLs"
tarvik_unmount "$MNT"
run_fsck "$IMG"
t_finish
