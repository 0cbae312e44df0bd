# tarvik-tune on makefs images: -a enable turns ACLs on in every superblock
# copy, after which setfacl works through a read-write mount (and the
# mount decides accesses itself, without default_permissions); -L sets the
# volume name in every copy; -m sets the free-space reserve, which statfs
# then shows; -p prints the settings; a mounted image, read-write or
# read-only, is refused and left as it was. Big-endian UFS2 and FFSv2ea are
# tuned too. The checker finds every image clean.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
for t in setfacl getfacl python3 dd; do
    command -v $t >/dev/null || skip "$t is absent"
done
: "${TARVIK_TUNE_BIN:=$(dirname "$TARVIK_BIN")/tarvik-tune}"
[ -x "$TARVIK_TUNE_BIN" ] || skip "tarvik-tune is not built"

HERE=$(cd "$(dirname "$0")" && pwd)
SB() { python3 "$HERE/sbtool.py" "$@"; }
TUNE() { "$TARVIK_TUNE_BIN" "$@"; }
MNT=$SCRATCH/mnt
TREE=$SCRATCH/tree
mkdir -p "$TREE/dir"
echo data >"$TREE/f"

# labels_of IMAGE: the volume name of every superblock copy, one a line.
labels_of() {
    local off
    SB magic "$1" | while read -r off _; do
        dd if="$1" bs=1 skip=$((off + 680)) count=32 status=none | tr -d '\0'
        echo
    done
}

run_image() { # NAME MAKEFS_ARGS...
    local name=$1 img=$SCRATCH/$1.img
    shift
    make_image "$img" "$TREE" -s 16m -o version=2,bsize=4096,fsize=512 "$@"
    [ "$name" = ea ] && { SB magic "$img" ea || die "cannot set the magic"; }
    local magic
    magic=$(SB magic "$img")

    TUNE -a enable "$img" >"$SCRATCH/tune.out" 2>&1 || { sed 's/^/    | /' "$SCRATCH/tune.out"; check_fail "$name: -a enable"; }
    expect_contains "$SCRATCH/tune.out" "POSIX.1e ACLs enabled" "$name: -a enable says so"
    TUNE -L "bsd_vol-1" -m 0 "$img" >"$SCRATCH/tune.out" 2>&1 || check_fail "$name: -L -m"
    expect_eq "$(labels_of "$img" | sort -u)" bsd_vol-1 "$name: label in every copy"
    [ "$(labels_of "$img" | wc -l)" -ge 3 ] || check_fail "$name: fewer than two groups' copies"
    expect_eq "$(SB magic "$img")" "$magic" "$name: magic of every copy as it was"
    run_fsck "$img"

    TUNE -p "$img" >"$SCRATCH/p.out" 2>&1 || check_fail "$name: -p"
    expect_contains "$SCRATCH/p.out" "tarvik-tune: POSIX.1e ACLs: (-a)                        enabled" "$name: -p ACLs"
    expect_contains "$SCRATCH/p.out" "tarvik-tune: volume label: (-L)                         bsd_vol-1" "$name: -p label"
    expect_contains "$SCRATCH/p.out" "tarvik-tune: minimum percentage of free space: (-m)     0%" "$name: -p reserve"
    expect_contains "$SCRATCH/p.out" "flags       0x10 (acls)" "$name: -p flags"

    mount_or_die "$img" "$MNT" -o rw
    local opts
    opts=$(awk -v m="$MNT" '$2 == m { print $4 }' /proc/mounts)
    [[ ",$opts," == *,default_permissions,* ]] && check_fail "$name: default_permissions with ACLs: $opts"
    setfacl -m u:1234:rw "$MNT/f" || check_fail "$name: setfacl"
    setfacl -d -m g:55:rx "$MNT/dir" || check_fail "$name: setfacl -d"
    expect_eq "$(getfacl -cn "$MNT/f" 2>/dev/null | grep '^user:1234')" "user:1234:rw-" "$name: getfacl"
    # With no reserve, what users may take is all that is free.
    expect_eq "$(stat -f -c %a "$MNT")" "$(stat -f -c %f "$MNT")" "$name: no blocks held back with -m 0"

    # Mounted: nothing is changed, printing still works.
    local before
    before=$(md5sum <"$img")
    TUNE -m 9 "$img" >"$SCRATCH/tune.out" 2>&1 && check_fail "$name: -m on a mounted image succeeded"
    expect_contains "$SCRATCH/tune.out" "is mounted; it is not changed while it is" "$name: mounted image refused"
    TUNE -a disable -L x "$img" >"$SCRATCH/tune.out" 2>&1 && check_fail "$name: -a on a mounted image succeeded"
    expect_contains "$SCRATCH/tune.out" "is mounted; it is not changed while it is" "$name: mounted image refused (-a)"
    expect_eq "$(md5sum <"$img")" "$before" "$name: the mounted image is unchanged"
    TUNE -p "$img" >"$SCRATCH/p.out" 2>&1 || check_fail "$name: -p on a mounted image"
    expect_contains "$SCRATCH/p.out" "(-m)     0%" "$name: -p on a mounted image"
    tarvik_unmount "$MNT"
    run_fsck "$img"

    mount_or_die "$img" "$MNT" -o ro
    expect_eq "$(getfacl -cn "$MNT/f" 2>/dev/null | grep '^user:1234')" "user:1234:rw-" "$name: ACL after remount"
    before=$(md5sum <"$img")
    TUNE -L y "$img" >"$SCRATCH/tune.out" 2>&1 && check_fail "$name: -L on a read-only mount succeeded"
    expect_contains "$SCRATCH/tune.out" "is mounted; it is not changed while it is" "$name: read-only mount refused"
    expect_eq "$(md5sum <"$img")" "$before" "$name: the image under a read-only mount is unchanged"
    expect_eq "$(getfacl -cn "$MNT/dir" 2>/dev/null | grep '^default:group:55')" "default:group:55:r-x" \
        "$name: default ACL after remount"
    tarvik_unmount "$MNT"

    # -m 8 back: statfs holds blocks back again; -a disable takes ACLs away.
    TUNE -m 8 -a disable "$img" >"$SCRATCH/tune.out" 2>&1 || check_fail "$name: -m 8 -a disable"
    mount_or_die "$img" "$MNT" -o rw
    [ "$(stat -f -c %a "$MNT")" -lt "$(stat -f -c %f "$MNT")" ] || check_fail "$name: no reserve with -m 8"
    setfacl -m u:99:r "$MNT/f" 2>"$SCRATCH/acl.err" && check_fail "$name: setfacl with ACLs disabled"
    expect_contains "$SCRATCH/acl.err" "Operation not supported" "$name: setfacl with ACLs disabled"
    tarvik_unmount "$MNT"
    run_fsck "$img"
}

run_image le
run_image be -B be
run_image ea -B be

# Bad values and a filesystem that cannot take the change.
IMG=$SCRATCH/u1.img
make_image "$IMG" "$TREE" -s 8m -o version=1
SUM=$(md5sum <"$IMG")
for bad in "-m 100" "-m x" "-a yes" "-L a/b"; do
    # shellcheck disable=SC2086
    TUNE $bad "$IMG" >/dev/null 2>&1
    expect_eq "$?" 2 "usage status of $bad"
done
TUNE -a enable "$IMG" >"$SCRATCH/tune.out" 2>&1
expect_eq "$?" 1 "-a enable on UFS1"
expect_contains "$SCRATCH/tune.out" "UFS1 has no extended-attribute area" "-a enable on UFS1 says why"
expect_eq "$(md5sum <"$IMG")" "$SUM" "the refused image is unchanged"
t_finish
