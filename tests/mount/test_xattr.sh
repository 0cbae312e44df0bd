# Extended attributes and ACLs through a mount, on UFS2 in both byte
# orders: an area planted by the test's own encoder (eatool.py) shows
# through getfattr; setfattr adds, replaces and removes names; after unmount
# the test's own decoder reads back exactly what was set. The area grows
# past one block and goes away with its last name, E2BIG and ENOSPC are
# reported, setfacl/getfacl round-trip on a filesystem with ACLs enabled and
# the stored form decodes as a FreeBSD POSIX.1e ACL, and cp -a and rsync -aX
# keep user attributes both ways. The checker runs after every phase.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
for t in getfattr setfattr getfacl setfacl rsync python3; do
    command -v $t >/dev/null || skip "$t is absent"
done

HERE=$(cd "$(dirname "$0")" && pwd)
EA() { python3 "$HERE/eatool.py" "$@"; }
MNT=$SCRATCH/mnt
# The user attributes of the files of a copied tree, in a fixed order.
tree_attrs() { local p; for p in a sub sub/b; do echo "$p"; getfattr -d "$1/$p" 2>/dev/null | tail -n +2; done; }
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

run_order() { # NAME MAKEFS_ARGS...
    local name=$1 img=$SCRATCH/$1.img tree=$SCRATCH/tree-$1
    shift
    mkdir -p "$tree/d"
    echo data >"$tree/f"
    echo other >"$tree/g"
    head -c 1024 /dev/urandom >"$tree/carrier"
    make_image "$img" "$tree" -s 16m -o version=2,bsize=8192,fsize=1024 "$@"
    mount_or_die "$img" "$MNT" -o ro
    local f g carrier
    f=$(stat -c %i "$MNT/f")
    g=$(stat -c %i "$MNT/g")
    carrier=$(stat -c %i "$MNT/carrier")
    tarvik_unmount "$MNT"
    EA plant "$img" "$f" "$carrier" user:greeting=hello system:label=secret || die "$name: plant failed"
    run_fsck "$img"

    # The planted area, then changes through the mount.
    mount_or_die "$img" "$MNT" -o rw
    expect_eq "$(getfattr --only-values -n user.greeting "$MNT/f")" hello "$name: planted user attribute"
    expect_eq "$(getfattr --only-values -n system.bsd.label "$MNT/f")" secret "$name: planted system attribute"
    expect_eq "$(getfattr -d -m - --absolute-names "$MNT/f" | grep -c =)" 2 "$name: names listed"
    setfattr -n user.new -v v1 "$MNT/f" || check_fail "$name: add"
    setfattr -n user.greeting -v bonjour "$MNT/f" || check_fail "$name: replace"
    setfattr -x user.new "$MNT/f" || check_fail "$name: remove"
    setfattr -n user.kept -v yes "$MNT/f" || check_fail "$name: add another"
    expect_eq "$(getfattr -d --absolute-names "$MNT/f" | grep -c =)" 2 "$name: user names after the changes"
    # Past one block, then beyond the two blocks an area may take.
    local big huge
    big=$(head -c 9000 /dev/zero | tr '\0' b)
    huge=$(head -c 17000 /dev/zero | tr '\0' h)
    setfattr -n user.big -v "$big" "$MNT/g" || check_fail "$name: a value past one block"
    expect_eq "$(getfattr --only-values -n user.big "$MNT/g")" "$big" "$name: the value past one block reads back"
    expect_eq "$(du -k "$MNT/g" | cut -f1)" 10 "$name: the area's blocks count in the file's space"
    setfattr -n user.huge -v "$huge" "$MNT/g" 2>"$SCRATCH/err" && check_fail "$name: an area beyond two blocks was taken"
    expect_contains "$SCRATCH/err" "Argument list too long" "$name: E2BIG"
    tarvik_unmount "$MNT"
    run_fsck "$img"
    EA dump "$img" "$g" >"$SCRATCH/dump"
    expect_eq "$(head -1 "$SCRATCH/dump")" "extsize 9016" "$name: area size with the big value"
    mount_or_die "$img" "$MNT" -o rw
    setfattr -x user.big "$MNT/g" || check_fail "$name: remove the last name"
    tarvik_unmount "$MNT"
    expect_eq "$(EA dump "$img" "$g")" "extsize 0" "$name: no area once the last name is gone"
    expect_eq "$(EA dump "$img" "$f")" "extsize 72
1 greeting $(hex bonjour)
2 label $(hex secret)
1 kept $(hex yes)" "$name: the records as set"
    run_fsck "$img"

    # POSIX.1e ACLs, on a filesystem that has them.
    EA orflags "$img" 0x10
    mount_or_die "$img" "$MNT" -o rw
    setfacl -m u:1000:rw "$MNT/f" || check_fail "$name: setfacl"
    getfacl -n --omit-header "$MNT/f" >"$SCRATCH/acl1" 2>&1
    expect_contains "$SCRATCH/acl1" "user:1000:rw-" "$name: named user entry"
    expect_contains "$SCRATCH/acl1" "mask::rw-" "$name: mask entry"
    tarvik_unmount "$MNT"
    mount_or_die "$img" "$MNT" -o ro
    getfacl -n --omit-header "$MNT/f" >"$SCRATCH/acl2" 2>&1
    expect_eq "$(cat "$SCRATCH/acl2")" "$(cat "$SCRATCH/acl1")" "$name: ACL after remount"
    tarvik_unmount "$MNT"
    expect_eq "$(EA acl "$img" "$f" posix1e.acl_access | tr '\n' ' ')" "1 -1 6 2 1000 6 4 -1 4 16 -1 6 32 -1 4 " \
        "$name: the stored ACL in FreeBSD's form"
    run_fsck "$img"

    # cp -a and rsync -aX into the mount and back.
    local src=/dev/shm/tarvik-xattr-$$
    rm -rf "$src" "$src.back" "$src.rsync"
    mkdir -p "$src/sub"
    echo one >"$src/a"
    echo two >"$src/sub/b"
    setfattr -n user.origin -v tmpfs "$src/a"
    setfattr -n user.deep -v "$(head -c 2000 /dev/zero | tr '\0' d)" "$src/sub/b"
    setfattr -n user.dir -v yes "$src/sub"
    mount_or_die "$img" "$MNT" -o rw
    cp -a "$src" "$MNT/copied" || check_fail "$name: cp -a into the mount"
    rsync -aX "$src/" "$MNT/synced/" || check_fail "$name: rsync -aX into the mount"
    cp -a "$MNT/copied" "$src.back" || check_fail "$name: cp -a out of the mount"
    rsync -aX "$MNT/synced/" "$src.rsync/" || check_fail "$name: rsync -aX out of the mount"
    tree_attrs "$src" >"$SCRATCH/want"
    tree_attrs "$src.back" >"$SCRATCH/got"
    expect_eq "$(cat "$SCRATCH/got")" "$(cat "$SCRATCH/want")" "$name: attributes after cp -a both ways"
    tree_attrs "$src.rsync" >"$SCRATCH/got"
    expect_eq "$(cat "$SCRATCH/got")" "$(cat "$SCRATCH/want")" "$name: attributes after rsync -aX both ways"
    rm -rf "$src" "$src.back" "$src.rsync"

    # Out of space: the change is refused and the area stays.
    head -c 20000000 /dev/zero >"$MNT/fill" 2>/dev/null
    local i
    for i in $(seq 1 3000); do head -c 1024 /dev/zero >"$MNT/s$i" 2>/dev/null || break; done
    setfattr -n user.more -v "$(head -c 3000 /dev/zero | tr '\0' m)" "$MNT/f" 2>"$SCRATCH/err" &&
        check_fail "$name: an attribute was stored on a full filesystem"
    expect_contains "$SCRATCH/err" "No space left on device" "$name: ENOSPC"
    expect_eq "$(getfattr --only-values -n user.kept "$MNT/f")" yes "$name: area unchanged after ENOSPC"
    tarvik_unmount "$MNT"
    run_fsck "$img"
}

run_order ufs2
run_order ufs2be -B be
t_finish
