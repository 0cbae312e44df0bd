# ACLs decided as ext4 decides them: the same tree of files, modes and
# POSIX.1e ACLs is made on a kernel ext4 loop mount and on a tarvik mount of
# a UFS2 filesystem with ACLs enabled (FS_ACLS in every superblock copy),
# and one table of cases runs on both as root and three users: named-user
# and named-group grants, the mask, a deny entry, the owning group through
# a supplementary group, directory search, create, unlink and rename in a
# directory with an ACL, the sticky rule, execution, user attributes, and
# the attribute changes only an owner may make. Each case must give the table's result on
# ext4 (which checks the table) and on tarvik. Then default ACLs: the same
# creations in directories with default ACLs must give what ext4 gives, also
# after a remount, with the records on the disk in FreeBSD's form. The tarvik mount has no
# default_permissions, asked for or not; the image passes the checker after.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
for t in setfacl getfacl setfattr getfattr setpriv mkfs.ext4 losetup python3; do
    command -v $t >/dev/null || skip "$t is absent"
done

HERE=$(cd "$(dirname "$0")" && pwd)
# The mount points must be reachable by the other users.
TOP=$(mktemp -d /tmp/tarvik-acl.XXXXXX)
chmod 0755 "$TOP"
EXT=$TOP/ext4
UFS=$TOP/ufs
mkdir "$EXT" "$UFS"
LOOP=
acl_cleanup() {
    is_mounted "$EXT" && umount "$EXT"
    [ -n "$LOOP" ] && losetup -d "$LOOP"
    t_cleanup
    rmdir "$EXT" "$UFS" "$TOP" 2>/dev/null
}
trap acl_cleanup EXIT

# as UID CMD: uid and primary group UID; 1003 also in group 1001.
as() {
    local uid=$1 groups=--clear-groups
    shift
    [ "$uid" = 1003 ] && groups=--groups=1001
    if [ "$uid" = 0 ]; then
        "$@"
    else
        setpriv --reuid="$uid" --regid="$uid" "$groups" "$@"
    fi
}

# The tree every case starts from, made by root in ROOT.
populate() {
    cd "$1" || return 1
    # The reported case: 0600 of 1001:1001 plus a read grant to 1002.
    echo data >grant && chown 1001:1001 grant && chmod 600 grant && setfacl -m u:1002:r grant
    # A deny entry on a 0644 file.
    echo data >deny && chown 1001:1001 deny && chmod 644 deny && setfacl -m u:1002:--- deny
    # A named group's grant; the owning group has nothing.
    echo data >ngroup && chown 1001:1001 ngroup && chmod 600 ngroup && setfacl -m g:1002:rw ngroup
    # The mask cuts a named user's write.
    echo data >masked && chown 1001:1001 masked && chmod 600 masked && setfacl -m u:1002:rw,m::r masked
    # The owning group denied while others may read.
    echo data >grpdeny && chown 1001:1001 grpdeny && chmod 604 grpdeny && setfacl -m u:1002:r grpdeny
    # Search only, for 1002, of a directory closed to everyone else.
    mkdir sdir && echo inside >sdir/f && chmod 644 sdir/f && chown -R 1001:1001 sdir && chmod 700 sdir &&
        setfacl -m u:1002:x sdir
    # A directory where 1002 may add and remove names.
    mkdir cdir && chown 1001:1001 cdir && chmod 755 cdir && setfacl -m u:1002:rwx cdir &&
        echo x >cdir/byowner && chown 1001:1001 cdir/byowner && mkdir cdir/d1 && chown 1001:1001 cdir/d1
    # A sticky directory whose ACL lets 1002 and 1003 write.
    mkdir sticky && chmod 1755 sticky && setfacl -m u:1002:rwx,u:1003:rwx sticky &&
        echo x >sticky/root && echo x >sticky/of1003 && chown 1003:1003 sticky/of1003
    # A program 1002 may run, and one without any execute bit.
    printf '#!/bin/sh\necho ran\n' >run && chown 1001:1001 run && chmod 700 run && setfacl -m u:1002:rx run
    printf '#!/bin/sh\necho ran\n' >noexec && chmod 644 noexec
    # Readable by 1002, executable only by others.
    printf '#!/bin/sh\necho ran\n' >xother && chown 1001:1001 xother && chmod 701 xother && setfacl -m u:1002:r xother
    # A mask of --- (chmod g-rwx): Linux then leaves the ACL unread, and the
    # named user gets the other bits.
    echo data >zeromask && chown 1001:1001 zeromask && setfacl -m u:1002:rw zeromask && chmod 604 zeromask
    # Changes of the attributes.
    echo x >attrs && chown 1001:1001 attrs && chmod 600 attrs && setfacl -m u:1002:rw attrs
    echo x >sg && chown 1001:100 sg && chmod 644 sg
}

# uid|command (run in the top of the mount)|result: ok, ok:OUTPUT (lines
# joined by \n), EACCES, EPERM, or fail (a non-zero status without either
# message)
CASES=$(cat <<'EOF'
1001|cat grant|ok:data
1002|cat grant|ok:data
1003|cat grant|EACCES
1002|echo y >>grant|EACCES
0|cat grant|ok:data
1003|test -r grant|fail
1002|test -r grant|ok
1002|python3 -c 'import os; os.open("grant", os.O_RDONLY + os.O_TRUNC)'|EACCES
1001|python3 -c 'import os; os.open("grant", os.O_RDONLY + os.O_TRUNC)'|ok
1001|echo data >grant|ok
1002|cat zeromask|ok:data
1003|cat zeromask|EACCES
1002|cat deny|EACCES
1003|cat deny|ok:data
1001|cat deny|ok:data
1002|test -r deny|fail
1002|cat ngroup|ok:data
1002|echo y >>ngroup|ok
1003|cat ngroup|EACCES
1002|setfattr -n user.k -v v ngroup|ok
1002|getfattr --only-values -n user.k ngroup|ok:v
1003|getfattr --only-values -n user.k ngroup|EACCES
1004|setfattr -n user.k -v w grant|EACCES
1002|cat masked|ok:data
1002|echo y >>masked|EACCES
1003|cat grpdeny|EACCES
1002|cat grpdeny|ok:data
1001|chmod 664 masked|ok
1002|echo y >>masked|ok
1002|cat sdir/f|ok:inside
1002|ls sdir|EACCES
1003|cat sdir/f|EACCES
1003|stat -c %s sdir/f|EACCES
1002|cd sdir && cat f|ok:inside
1002|touch cdir/new|ok
1002|echo z >cdir/made && cat cdir/made|ok:z
1002|mv cdir/made cdir/moved|ok
1002|rm cdir/byowner|ok
1003|touch cdir/by1003|EACCES
1003|rm cdir/new|EACCES
1001|rm cdir/new|ok
1002|mkdir cdir/sub|ok
1002|ln -s target cdir/link|ok
1003|mkdir cdir/sub3|EACCES
1002|rmdir cdir/sub|ok
1002|ln ngroup cdir/hard|ok
1003|ln grant cdir/hard3|EPERM
1003|ln sticky/of1003 cdir/hard3|EACCES
1002|ln grant cdir/hard2|EPERM
1002|rm cdir/hard|ok
1002|mv cdir/d1 sticky/d1|EACCES
1002|mv cdir/d1 cdir/d2|ok
1003|ls cdir|ok:d2\nlink\nmoved
1002|ls cdir|ok:d2\nlink\nmoved
1002|rm sticky/root|EPERM
1002|touch sticky/of1002|ok
1003|rm -f sticky/of1002|EPERM
1003|mv sticky/of1003 sticky/moved|ok
1002|mv sticky/moved sticky/stolen|EPERM
1002|rm sticky/of1002|ok
1002|./run|ok:ran
1003|./run|EACCES
0|./run|ok:ran
0|./noexec|EACCES
1002|./xother|EACCES
1002|sh xother|ok:ran
1004|./xother|EACCES
0|cat noexec|ok:#!/bin/sh\necho ran
1002|chmod 666 attrs|EPERM
1002|chown 1002 attrs|EPERM
1001|chown 1002 attrs|EPERM
1002|touch attrs|ok
1002|touch -d 2001-01-01 attrs|EPERM
1003|touch attrs|EACCES
1001|touch -d 2001-01-01 attrs|ok
1002|setfacl -m u:1003:r attrs|EPERM
1003|getfacl -n --omit-header --absolute-names attrs|ok:user::rw-\nuser:1002:rw-\ngroup::---\nmask::rw-\nother::---
1001|chmod 2755 sg; stat -c %a sg|ok:755
0|chmod 2755 sg; stat -c %a sg|ok:2755
EOF
)

# Default ACLs inherited: directories with default ACLs of each shape (named
# entries, base entries only, a mask without named entries, a set-group-id
# directory), one without, and one where another user creates; files,
# directories, FIFOs, links and nested directories made in them under
# several umasks (which a default ACL overrides) and create modes (setuid
# bits kept). inherit_show prints what stat and getfacl -n see of each.
inherit_make() {
    mkdir "$1/inherit" && cd "$1/inherit" || return 1
    mkdir inh && setfacl -d -m u:1002:rwx,g:1001:r-x inh || return 1
    (
        umask 077
        touch inh/file && mkdir inh/sub && touch inh/sub/file && mknod inh/fifo p && ln -s file inh/link &&
            mkdir -m 700 inh/m700 &&
            python3 -c 'import os; os.close(os.open("inh/m4640", os.O_CREAT | os.O_WRONLY, 0o4640))'
    ) || return 1
    (umask 022 && touch inh/sub/u022 && mkdir inh/sub/deeper && touch inh/sub/deeper/f) || return 1
    mkdir base && setfacl -d -m u::rwx,g::r-x,o::--- base && (umask 0 && touch base/file && mkdir base/sub) ||
        return 1
    mkdir masked && setfacl -d -m u::rw,g::rwx,m::r-x,o::r masked &&
        (umask 0 && touch masked/file && mkdir masked/sub) || return 1
    mkdir plain && (umask 027 && touch plain/file && mkdir plain/sub && mknod plain/fifo p) || return 1
    mkdir sgid && chmod 2775 sgid && chown :1001 sgid && setfacl -d -m g:1002:rwx sgid &&
        (umask 077 && mkdir sgid/sub && touch sgid/file) || return 1
    mkdir open && chmod 777 open && setfacl -d -m u:1003:rw open &&
        (umask 022 && as 1002 touch open/by1002 && as 1002 mkdir open/d1002 && as 1002 touch open/d1002/f)
}
inherit_show() {
    local p
    cd "$1/inherit" || return 1
    for p in $(find inh base masked plain sgid open | sort); do
        stat -c '%n %A %u %g %h' "$p"
        [ -L "$p" ] || getfacl -n -p "$p" 2>&1
    done
}
# acl_entries: getfacl -n lines of an access ACL as the filesystem's records
# "TAG ID PERM" (eatool.py acl's form).
acl_entries() {
    awk -F: '
        function perm(p) { return (substr(p, 1, 1) == "r") * 4 + (substr(p, 2, 1) == "w") * 2 + (substr(p, 3, 1) == "x") }
        /^#/ || NF < 3 || /^default:/ { next }
        { t = $1 == "user" ? ($2 == "" ? 1 : 2) : $1 == "group" ? ($2 == "" ? 4 : 8) : $1 == "mask" ? 16 : 32
          split($3, q, "[ \t]"); print t, ($2 == "" ? -1 : $2), perm(q[1]) }'
}

# --- ext4, the reference ------------------------------------------------------
truncate -s 32M "$SCRATCH/ext4.img"
mkfs.ext4 -q -F "$SCRATCH/ext4.img" >/dev/null 2>&1 || die "mkfs.ext4 failed"
LOOP=$(losetup -f --show "$SCRATCH/ext4.img") || die "losetup failed"
mount -o acl "$LOOP" "$EXT" || die "cannot mount ext4"
chmod 0755 "$EXT"
rmdir "$EXT/lost+found"
(populate "$EXT") || die "populating ext4 failed"
run_cases "$EXT" ext4
compare ext4 "ext4 (the reference: the table is wrong)"
(inherit_make "$EXT") || die "making the inheritance tree on ext4 failed"
(inherit_show "$EXT") >"$SCRATCH/ext4.inherit"
grep -q "^user:1002:rwx" "$SCRATCH/ext4.inherit" || die "ext4 shows no inherited entry"
umount "$EXT"
losetup -d "$LOOP"
LOOP=

# --- tarvik, ACLs enabled --------------------------------------------------------
mkdir -p "$SCRATCH/empty"
IMG=$SCRATCH/ufs2.img
make_image "$IMG" "$SCRATCH/empty" -s 16m -f 300 -o version=2,bsize=8192,fsize=1024
python3 "$HERE/eatool.py" orflags "$IMG" 0x10 || die "cannot enable ACLs on the image"
# default_permissions asked for is dropped: the kernel would decide wrongly.
mount_or_die "$IMG" "$UFS" -o rw,allow_other,default_permissions
opts=$(awk -v m="$UFS" '$2 == m { print $4 }' /proc/mounts)
[[ ",$opts," == *,default_permissions,* ]] && check_fail "an ACL filesystem mounted with default_permissions: $opts"
expect_contains "$SCRATCH/mount.err" "tarvik checks every access itself" "note on the dropped default_permissions"
chmod 0755 "$UFS"
(populate "$UFS") || die "populating the tarvik mount failed"
run_cases "$UFS" tarvik
compare tarvik "tarvik"
(inherit_make "$UFS") || check_fail "making the inheritance tree on tarvik failed"
(inherit_show "$UFS") >"$SCRATCH/tarvik.inherit"
diff "$SCRATCH/ext4.inherit" "$SCRATCH/tarvik.inherit" >"$SCRATCH/inherit.diff" ||
    { check_fail "inherited ACLs differ from ext4's (< ext4, > tarvik):"; sed 's/^/    | /' "$SCRATCH/inherit.diff"; }
file_ino=$(stat -c %i "$UFS/inherit/inh/sub/file")
dir_ino=$(stat -c %i "$UFS/inherit/inh/sub/deeper")
tarvik_unmount "$UFS" || check_fail "unmount"
run_fsck "$IMG"
# On the disk, as FreeBSD keeps them: a file's access ACL, a nested
# directory's default ACL.
python3 "$HERE/eatool.py" acl "$IMG" "$file_ino" posix1e.acl_access >"$SCRATCH/file.bsd" ||
    check_fail "no access ACL on the disk for inh/sub/file"
awk '/^# file: inh\/sub\/file$/ { on = 1; next } /^# file:/ { on = 0 } on' "$SCRATCH/ext4.inherit" | acl_entries \
    >"$SCRATCH/file.want"
diff "$SCRATCH/file.want" "$SCRATCH/file.bsd" >/dev/null ||
    check_fail "inh/sub/file's ACL on the disk: $(tr '\n' ' ' <"$SCRATCH/file.bsd"), ext4 shows $(tr '\n' ' ' <"$SCRATCH/file.want")"
python3 "$HERE/eatool.py" acl "$IMG" "$dir_ino" posix1e.acl_default >"$SCRATCH/dir.bsd" ||
    check_fail "no default ACL on the disk for inh/sub/deeper"
awk '/^# file: inh\/sub\/deeper$/ { on = 1; next } /^# file:/ { on = 0 } on' "$SCRATCH/ext4.inherit" |
    sed -n 's/^default://p' | acl_entries >"$SCRATCH/dir.want"
diff "$SCRATCH/dir.want" "$SCRATCH/dir.bsd" >/dev/null ||
    check_fail "inh/sub/deeper's default ACL on the disk: $(tr '\n' ' ' <"$SCRATCH/dir.bsd")"
# The same after a remount.
mount_or_die "$IMG" "$UFS" -o ro,allow_other
(inherit_show "$UFS") >"$SCRATCH/tarvik2.inherit"
diff "$SCRATCH/ext4.inherit" "$SCRATCH/tarvik2.inherit" >/dev/null ||
    check_fail "inherited ACLs differ from ext4's after a remount"
tarvik_unmount "$UFS" || check_fail "unmount"

# Without ACLs enabled the kernel decides, on the mode bits.
make_image "$SCRATCH/plain.img" "$SCRATCH/empty" -s 4m -o version=2
mount_or_die "$SCRATCH/plain.img" "$UFS" -o ro,allow_other
opts=$(awk -v m="$UFS" '$2 == m { print $4 }' /proc/mounts)
[[ ",$opts," == *,default_permissions,* ]] ||
    check_fail "a filesystem without ACLs mounted without default_permissions: $opts"
tarvik_unmount "$UFS"

t_finish
