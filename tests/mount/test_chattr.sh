# The BSD file flags through lsattr and chattr. One table of cases runs on a
# kernel ext4 loop mount (the reference, which checks the table) and on a
# tarvik mount, as root, as a file's owner and as another user: immutable,
# append-only and no-dump set and cleared on files and directories, and the
# refusals that follow (rm, writes, renames, links, new names). Then what
# only tarvik shows: where each request is stored (the system flag for
# root, the user flag for the owner, read back from the inode independently
# of tarvik, also after a remount), BSD flags set on the disk by hand kept
# through chattr, and Linux flags without a BSD meaning refused. The image
# passes the checker after.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
for t in lsattr chattr setpriv mkfs.ext4 losetup python3; do
    command -v $t >/dev/null || skip "$t is absent"
done

HERE=$(cd "$(dirname "$0")" && pwd)
# The mount points and the helper must be reachable by the other users.
TOP=$(mktemp -d /tmp/tarvik-chattr.XXXXXX)
chmod 0755 "$TOP"
EXT=$TOP/ext4
UFS=$TOP/ufs
mkdir "$EXT" "$UFS" "$TOP/bin"
LOOP=
chattr_cleanup() {
    is_mounted "$EXT" && umount "$EXT"
    [ -n "$LOOP" ] && losetup -d "$LOOP"
    t_cleanup
    rm -rf "$TOP/bin"
    rmdir "$EXT" "$UFS" "$TOP" 2>/dev/null
}
trap chattr_cleanup EXIT

# flagsof PATH: the immutable, append-only and no-dump letters lsattr shows
# (ext4's own flags, such as extents, left out), in brackets.
cat >"$TOP/bin/flagsof" <<'EOF'
#!/bin/sh
set -e
f=$(lsattr -d "$1" | awk '{ print $1 }')
echo "[$(printf '%s' "$f" | tr -cd 'iad')]"
EOF
chmod 0755 "$TOP/bin/flagsof"
export PATH="$TOP/bin:$PATH"

as() {
    local uid=$1
    shift
    if [ "$uid" = 0 ]; then
        "$@"
    else
        setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
    fi
}

# The tree every case starts from, made by root.
populate() {
    cd "$1" || return 1
    echo data >f && echo data >app && mkdir d &&
        echo data >g && chown 1001:1001 g && chmod 644 g &&
        mkdir open && chmod 777 open && echo x >open/imm && echo x >open/plain && chmod 666 open/imm open/plain &&
        echo x >open/own && chown 1001:1001 open/own
}

# uid|command|result: ok, ok:OUTPUT (lines joined by \n), EPERM, EACCES,
# EOPNOTSUPP, or fail (a non-zero status without any of these messages)
CASES=$(cat <<'EOF'
0|flagsof f|ok:[]
0|chattr +i f && flagsof f|ok:[i]
0|rm f|EPERM
0|echo y >>f|EPERM
0|mv f f2|EPERM
0|ln f f3|EPERM
0|chmod 600 f|EPERM
0|cat f|ok:data
0|chattr -i f && flagsof f && rm f|ok:[]
0|chattr +a app && echo y >>app && cat app|ok:data\ny
0|echo z >app|EPERM
0|rm app|EPERM
0|chattr -a +d app && flagsof app|ok:[d]
0|echo z >app && cat app|ok:z
0|chattr +i d && flagsof d|ok:[i]
0|touch d/new|EPERM
0|mkdir d/sub|EPERM
0|chattr -i +a d && touch d/new && flagsof d|ok:[a]
0|rm d/new|EPERM
0|chattr -a d && rm d/new && flagsof d|ok:[]
1001|chattr +d g && flagsof g|ok:[d]
1001|chattr +i g|EPERM
1001|chattr +a g|EPERM
1002|chattr +d g|EPERM
1002|chattr -d g|EPERM
1002|flagsof g|ok:[d]
1001|chattr -d g && flagsof g|ok:[]
1001|chattr +d g|ok
0|chattr +i g && flagsof g|ok:[id]
1001|chattr -d g|EPERM
1001|echo x >>g|EPERM
1001|rm g|EACCES
0|chattr +i open/own|ok
1001|rm open/own|EPERM
1001|chattr -i open/own|EPERM
1001|mv open/own open/own2|EPERM
0|chattr -i open/own|ok
1001|rm open/own|ok
0|chattr +i open/imm|ok
1002|rm open/imm|EPERM
1002|rm open/plain|ok
1002|echo y >open/imm|EPERM
1002|flagsof open/imm|ok:[i]
0|chattr -i g open/imm && flagsof g && flagsof open/imm|ok:[d]\n[]
1002|rm open/imm|ok
EOF
)

# expect_flags IMAGE INO VALUE WHAT: the inode's di_flags on the disk.
expect_flags() {
    local got
    got=$(python3 "$HERE/eatool.py" diflags "$1" "$2") || { check_fail "$4: cannot read inode $2"; return; }
    expect_eq "$got" "$3" "$4 (di_flags of inode $2)"
}
# BSD flags (as FreeBSD's sys/stat.h numbers them).
UF_NODUMP=0x1
UF_IMMUTABLE=0x2
UF_HIDDEN=0x8000
SF_ARCHIVED=0x10000
SF_IMMUTABLE=0x20000
SF_APPEND=0x40000

# --- ext4, the reference ------------------------------------------------------
truncate -s 32M "$SCRATCH/ext4.img"
mkfs.ext4 -q -F "$SCRATCH/ext4.img" >/dev/null 2>&1 || die "mkfs.ext4 failed"
LOOP=$(losetup -f --show "$SCRATCH/ext4.img") || die "losetup failed"
mount "$LOOP" "$EXT" || die "cannot mount ext4"
chmod 0755 "$EXT"
rmdir "$EXT/lost+found"
(populate "$EXT") || die "populating ext4 failed"
run_cases "$EXT" ext4
compare ext4 "ext4 (the reference: the table is wrong)"
umount "$EXT"
losetup -d "$LOOP"
LOOP=

# --- tarvik ---------------------------------------------------------------------
# /kept and /ukept carry BSD flags set by hand before the mount.
mkdir -p "$SCRATCH/tree"
echo kept >"$SCRATCH/tree/kept"
echo kept >"$SCRATCH/tree/ukept"
IMG=$SCRATCH/ufs2.img
make_image "$IMG" "$SCRATCH/tree" -s 8m -f 100 -o version=2,bsize=8192,fsize=1024
mount_or_die "$IMG" "$UFS" -o ro
kept=$(stat -c %i "$UFS/kept")
ukept=$(stat -c %i "$UFS/ukept")
tarvik_unmount "$UFS"
python3 "$HERE/eatool.py" diflags "$IMG" "$kept" $((SF_ARCHIVED | UF_HIDDEN)) || die "cannot set kept's flags"
python3 "$HERE/eatool.py" diflags "$IMG" "$ukept" $((UF_IMMUTABLE | UF_HIDDEN)) || die "cannot set ukept's flags"

mount_or_die "$IMG" "$UFS" -o rw,allow_other
chmod 0755 "$UFS"
(populate "$UFS") || die "populating the tarvik mount failed"
run_cases "$UFS" tarvik
compare tarvik "tarvik"

# Where each request went: chattr by root is chflags schg/sappnd, by the
# owner the user flag; what was set by hand stays.
expect_eq "$(flagsof "$UFS/kept")" "[]" "kept shows none of the three"
chattr +d "$UFS/kept" && chattr +i "$UFS/kept" || check_fail "chattr +d, +i of kept"
expect_eq "$(flagsof "$UFS/kept")" "[id]" "kept after chattr +d +i"
expect_eq "$(flagsof "$UFS/ukept")" "[i]" "a user-immutable flag shows as i"
(echo x >>"$UFS/ukept") 2>/dev/null && check_fail "a write to a user-immutable file went through"
chattr +a "$UFS/app" || check_fail "chattr +a app"
echo x >"$UFS/open/mine"
as 1001 chattr +d "$UFS/open/mine" 2>/dev/null && check_fail "a non-owner set a flag"
chown 1001 "$UFS/open/mine" && as 1001 chattr +d "$UFS/open/mine" || check_fail "the owner's chattr +d"
# Linux flags without a BSD meaning.
for fl in A c s u S; do
    out=$(chattr +$fl "$UFS/g" 2>&1) && check_fail "chattr +$fl was accepted"
    [[ "$out" == *"Operation not supported"* ]] || check_fail "chattr +$fl: $out"
done
expect_eq "$(flagsof "$UFS/g")" "[d]" "g after the refused flags"
g=$(stat -c %i "$UFS/g")
app=$(stat -c %i "$UFS/app")
mine=$(stat -c %i "$UFS/open/mine")
tarvik_unmount "$UFS" || check_fail "unmount"
run_fsck "$IMG"
expect_flags "$IMG" "$kept" "$(printf '0x%x' $((SF_ARCHIVED | UF_HIDDEN | UF_NODUMP | SF_IMMUTABLE)))" "kept"
expect_flags "$IMG" "$ukept" "$(printf '0x%x' $((UF_IMMUTABLE | UF_HIDDEN)))" "ukept"
expect_flags "$IMG" "$g" "$(printf '0x%x' $UF_NODUMP)" "g, no-dump set by its owner"
expect_flags "$IMG" "$app" "$(printf '0x%x' $((UF_NODUMP | SF_APPEND)))" "app, append-only set by root"
expect_flags "$IMG" "$mine" "$(printf '0x%x' $UF_NODUMP)" "open/mine, no-dump set by its owner"

# After a remount: the flags shown and binding; root clears what it finds,
# user or system flag, and the flags set by hand that Linux has no letter
# for stay.
mount_or_die "$IMG" "$UFS" -o rw,allow_other
expect_eq "$(flagsof "$UFS/kept")" "[id]" "kept after a remount"
expect_eq "$(flagsof "$UFS/app")" "[ad]" "app after a remount"
rm "$UFS/kept" 2>/dev/null && check_fail "rm of an immutable file after a remount went through"
chattr -i -d "$UFS/kept" && chattr -i "$UFS/ukept" && chattr -a -d "$UFS/app" || check_fail "root clearing flags"
echo more >>"$UFS/ukept" || check_fail "a write after chattr -i"
tarvik_unmount "$UFS" || check_fail "unmount"
run_fsck "$IMG"
expect_flags "$IMG" "$kept" "$(printf '0x%x' $((SF_ARCHIVED | UF_HIDDEN)))" "kept after chattr -i -d"
expect_flags "$IMG" "$ukept" "$(printf '0x%x' $UF_HIDDEN)" "ukept after chattr -i"
expect_flags "$IMG" "$app" "0x0" "app after chattr -a -d"

# A read-only mount shows the flags and refuses to change them.
mount_or_die "$IMG" "$UFS" -o ro
expect_eq "$(flagsof "$UFS/g")" "[d]" "g on a read-only mount"
out=$(chattr -d "$UFS/g" 2>&1) && check_fail "chattr on a read-only mount went through"
[[ "$out" == *"Read-only file system"* ]] || check_fail "chattr on a read-only mount: $out"
tarvik_unmount "$UFS"
expect_flags "$IMG" "$g" "$(printf '0x%x' $UF_NODUMP)" "g after the read-only mount"

t_finish
