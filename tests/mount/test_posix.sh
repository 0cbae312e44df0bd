# Permissions, groups, times and hard links as programs meet them, on UFS1,
# UFS2, big-endian UFS2 and UFS2 with ACLs enabled (where the driver, not
# the kernel, decides every access): each case runs plain tools on a fresh
# "-o rw,allow_other" mount, as root and, where the answer depends on who
# asks, as another user (uid/gid 65534 through setpriv). After the cases the
# image must pass the checker and show the same results through a fresh
# read-only mount.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
command -v setpriv >/dev/null || skip "setpriv is absent"

# The mount point must be reachable by the other user.
MNT=$(mktemp -d /tmp/tarvik-posix.XXXXXX)
T_RMDIRS+=("$MNT")
chmod 0755 "$MNT"
U=65534
# as_user [--groups=G,...] CMD...: run as uid/gid 65534 with no other groups
# unless told.
as_user() {
    local groups=--clear-groups
    case "$1" in --groups=*) groups=$1; shift ;; esac
    setpriv --reuid=$U --regid=$U "$groups" "$@"
}
# A change time or modification time with its nanoseconds.
ctime() { stat -c %z "$1"; }
mtime() { stat -c %y "$1"; }
# expect_later BEFORE AFTER WHAT: the time moved.
expect_later() {
    [ "$1" != "$2" ] || check_fail "$3: time unchanged at '$1'"
}
ok() { "$@" 2>"$SCRATCH/err" || check_fail "'$*' failed: $(cat "$SCRATCH/err")"; }
refused() { # TEXT CMD...: the command fails with an error that says TEXT
    local text=$1
    shift
    if "$@" 2>"$SCRATCH/err"; then
        check_fail "'$*' succeeded; expected '$text'"
    elif ! grep -q "$text" "$SCRATCH/err"; then
        check_fail "'$*': expected '$text', got: $(cat "$SCRATCH/err")"
    fi
}

# Each case works in its own directory $D, writable by everybody; remember
# PATH FORMAT notes a stat value that the read-only remount must show again.
remember() { printf '%s\t%s\t%s\n' "$D/$1" "$2" "$(stat -c "$2" "$D/$1")" >>"$SCRATCH/expect.$FMT"; }

case_chgrp_supplementary() {
    : >"$D/g"
    chown $U:$U "$D/g"
    ok as_user --groups=65533 chgrp 65533 "$D/g"
    expect_eq "$(stat -c %g "$D/g")" 65533 "owner gives its file to a supplementary group"
    refused "Operation not permitted" as_user --groups=65533 chgrp 65532 "$D/g"
    refused "Operation not permitted" as_user chmod 600 "$D/../root-owned"
    refused "Operation not permitted" as_user chown $U "$D/../root-owned"
    remember g %g
}

case_change_time() {
    local c
    : >"$D/c"
    c=$(ctime "$D/c"); chown 1:1 "$D/c"; expect_later "$c" "$(ctime "$D/c")" "ctime after chown"
    c=$(ctime "$D/c"); chmod 640 "$D/c"; expect_later "$c" "$(ctime "$D/c")" "ctime after chmod"
    c=$(ctime "$D/c"); touch -m -d '2001-02-03 04:05:06' "$D/c"; expect_later "$c" "$(ctime "$D/c")" "ctime after utimens"
    c=$(ctime "$D/c"); ln "$D/c" "$D/c2"; expect_later "$c" "$(ctime "$D/c")" "ctime after link"
    c=$(ctime "$D/c"); rm "$D/c2"; expect_later "$c" "$(ctime "$D/c")" "ctime after unlink of another name"
    c=$(ctime "$D/c"); mv "$D/c" "$D/c3"; expect_later "$c" "$(ctime "$D/c3")" "ctime after rename"
}

case_hard_link_attributes() {
    : >"$D/h1"
    expect_eq "$(stat -c %h "$D/h1")" 1 "one name"
    ln "$D/h1" "$D/h2"
    expect_eq "$(stat -c %h "$D/h1")" 2 "count seen through the first name right after ln"
    chmod 604 "$D/h2"
    expect_eq "$(stat -c %a "$D/h1")" 604 "mode seen through the first name after chmod of the second"
    remember h1 %h
}

case_setuid_write_by_other() {
    : >"$D/s"
    chmod 4777 "$D/s"
    ok as_user sh -c "echo x >> '$D/s'"
    expect_eq "$(stat -c %a:%s "$D/s")" 777:2 "another user's write clears set-user-id"
    remember s %a
}

case_touch_by_writer() {
    : >"$D/t"
    chmod 666 "$D/t"
    touch -d '2000-01-01' "$D/t"
    ok as_user touch "$D/t"
    [ "$(stat -c %Y "$D/t")" -gt 946684800 ] || check_fail "touch by a writer left the old time"
    refused "Operation not permitted" as_user touch -d '2010-01-01' "$D/t"
    chmod 644 "$D/t"
    refused "Permission denied" as_user touch "$D/t"
}

case_directory_times() {
    local m c
    mkdir "$D/p" "$D/p/sub"
    : >"$D/p/f"
    m=$(mtime "$D/p"); c=$(ctime "$D/p")
    ln "$D/p/f" "$D/p/f2"
    expect_later "$m" "$(mtime "$D/p")" "directory mtime after ln"
    expect_later "$c" "$(ctime "$D/p")" "directory ctime after ln"
    m=$(mtime "$D/p"); c=$(ctime "$D/p")
    rmdir "$D/p/sub"
    expect_later "$m" "$(mtime "$D/p")" "directory mtime after rmdir"
    expect_later "$c" "$(ctime "$D/p")" "directory ctime after rmdir"
}

case_replaced_target_ctime() {
    local c
    echo a >"$D/src"
    echo b >"$D/dst"
    ln "$D/dst" "$D/dstlnk"
    c=$(ctime "$D/dstlnk")
    mv "$D/src" "$D/dst"
    expect_later "$c" "$(ctime "$D/dstlnk")" "ctime of the replaced file's other name"
    expect_eq "$(stat -c %h "$D/dstlnk")" 1 "replaced file lost a name"
    remember dstlnk %h
}

case_nanoseconds() {
    : >"$D/n"
    touch -d '2020-01-01 00:00:00.123456789' "$D/n"
    expect_eq "$(stat -c %y "$D/n" | cut -c1-29)" "2020-01-01 00:00:00.123456789" "nanoseconds kept"
    remember n %y
}

case_device_numbers() {
    mknod "$D/chr" c 1 3
    mknod "$D/blk" b 259 70000
    expect_eq "$(stat -c %t:%T "$D/chr")" 1:3 "character device number"
    expect_eq "$(stat -c %Hr:%Lr "$D/blk")" 259:70000 "block device number with a large minor"
    remember chr %t:%T
    remember blk %Hr:%Lr
}

case_setgid_directory() {
    mkdir -m 2775 "$D/d"
    chgrp 100 "$D/d"
    : >"$D/d/f"
    mkdir "$D/d/s"
    expect_eq "$(stat -c %g "$D/d/f")" 100 "file in a set-group-id directory"
    expect_eq "$(stat -c %g:%A "$D/d/s")" 100:drwxr-sr-x "subdirectory of a set-group-id directory"
    ok as_user --groups=100 touch "$D/d/u"
    expect_eq "$(stat -c %u:%g "$D/d/u")" $U:100 "another user's file there"
    remember d/s %g:%A
}

# Past the 127 names of old systems (the limit itself, 32,767, is met in
# test_links.sh): every name is made, and a rename keeps the count.
case_rename_with_many_links() {
    local i
    : >"$D/m"
    for i in $(seq 1 199); do ln "$D/m" "$D/m.$i" || break; done
    expect_eq "$(stat -c %h "$D/m")" 200 "names of a file past 127"
    ok mv "$D/m" "$D/moved"
    expect_eq "$(stat -c %h "$D/moved")" 200 "count after rename"
    remember moved %h
}

case_sticky_directory() {
    mkdir -m 1777 "$D/st"
    : >"$D/st/rootfile"
    refused "Operation not permitted" as_user rm -f "$D/st/rootfile"
    refused "Operation not permitted" as_user mv "$D/st/rootfile" "$D/st/x"
    ok as_user touch "$D/st/mine"
    ok as_user mv "$D/st/mine" "$D/st/mine2"
    ok as_user rm "$D/st/mine2"
    ok rm "$D/st/rootfile"
}

case_truncate_by_writer() {
    echo data >"$D/w"
    chmod 666 "$D/w"
    ok as_user sh -c ": > '$D/w'"
    expect_eq "$(stat -c %s:%u "$D/w")" 0:0 "O_TRUNC by a writer who does not own the file"
    chmod 644 "$D/w"
    refused "Permission denied" as_user sh -c ": > '$D/w'"
}

CASES=(chgrp_supplementary change_time hard_link_attributes setuid_write_by_other touch_by_writer
    directory_times replaced_target_ctime nanoseconds device_numbers setgid_directory
    rename_with_many_links sticky_directory truncate_by_writer)

# run_format NAME [--acls] MAKEFS_ARGS...: with --acls the filesystem has
# ACLs enabled, and the driver decides every access instead of the kernel.
run_format() {
    FMT=$1
    shift
    local acls=0
    [ "$1" = --acls ] && { acls=1; shift; }
    local img=$SCRATCH/$FMT.img c
    mkdir -p "$SCRATCH/empty"
    make_image "$img" "$SCRATCH/empty" -s 8m -f 2000 "$@"
    [ "$acls" = 1 ] && { python3 "$(dirname "$0")/eatool.py" orflags "$img" 0x10 || die "cannot enable ACLs"; }
    mount_or_die "$img" "$MNT" -o rw,allow_other
    local opts
    opts=$(awk -v m="$MNT" '$2 == m { print $4 }' /proc/mounts)
    if [[ ",$opts," == *,default_permissions,* ]]; then
        [ "$acls" = 1 ] && check_fail "$FMT: default_permissions on a filesystem with ACLs"
    else
        [ "$acls" = 0 ] && check_fail "$FMT: no default_permissions: $opts"
    fi
    : >"$MNT/root-owned"
    : >"$SCRATCH/expect.$FMT"
    for c in "${CASES[@]}"; do
        D=$MNT/$c
        mkdir -m 777 "$D"
        local before=$T_FAILS
        "case_$c"
        [ "$T_FAILS" -eq "$before" ] || log "  ($FMT: $c)"
    done
    tarvik_unmount "$MNT" || check_fail "$FMT: unmount"
    run_fsck "$img"
    mount_or_die "$img" "$MNT" -o ro
    local path fmt want
    while IFS=$'\t' read -r path fmt want; do
        expect_eq "$(stat -c "$fmt" "$path")" "$want" "$FMT: $path ($fmt) after remount"
    done <"$SCRATCH/expect.$FMT"
    tarvik_unmount "$MNT"
}

run_format ufs1 -o version=1,bsize=8192,fsize=1024
run_format ufs2 -o version=2,bsize=16384,fsize=2048
run_format ufs2be -B be -o version=2,bsize=8192,fsize=1024
run_format ufs2acl --acls -o version=2,bsize=16384,fsize=2048
t_finish
