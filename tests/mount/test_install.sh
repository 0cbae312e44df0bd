# The installed program: cmake --install into a temporary prefix puts both
# programs and both manual pages there (the pages pass man --warnings), and
# the installed tarvik mounts through mount(8): `mount -t fuse.tarvik` and
# an fstab line (a temporary fstab, mount -T), read-only and read-write; the
# filesystem's set-user-id programs and device nodes work there only with
# trusted, although mount(8) passes dev,suid.
#
# mount(8) runs mount.fuse without the caller's PATH, and mount.fuse finds
# `tarvik` on the shell's default PATH (which holds /usr/local/bin, where the
# default prefix installs it). So that the test needs no install into the
# system, it runs the mounts in a mount namespace of its own in which the
# temporary prefix's bin/ is bound over /usr/local/bin.
. "$(dirname "$0")/lib.sh"

mount_line() { awk -v m="$1" '$2 == m { print $1, $3, $4 }' /proc/mounts; }
has_opt() { [[ ",$1," == *",$2,"* ]]; }

# Pid of the installed daemon serving $1 (started as plain "tarvik").
daemon_of() {
    local p
    local -a argv
    for p in /proc/[0-9]*; do
        { mapfile -d '' -t argv <"$p/cmdline"; } 2>/dev/null || continue
        [ "${#argv[@]}" -ge 3 ] && [ "$(basename "${argv[0]}")" = tarvik ] || continue
        [ "${argv[2]}" = "$1" ] && { echo "${p#/proc/}"; return 0; }
    done
    return 1
}

# umount MNT, then wait for its daemon to finish the write-back.
ns_unmount() {
    local mnt=$1 pid i
    pid=$(daemon_of "$mnt")
    umount "$mnt" || { check_fail "umount $mnt failed"; umount -l "$mnt"; }
    for i in $(seq 300); do
        [ -n "$pid" ] && t_pid_alive "$pid" || break
        sleep 0.1
    done
    [ -n "$pid" ] && t_pid_alive "$pid" && check_fail "the daemon for $mnt did not exit"
    T_MOUNTS=()
}

# mounted_as MNT MODE WHAT: mounted, source the image, type fuse.tarvik, MODE.
mounted_as() {
    local src type opts
    wait_mounted "$1" || { check_fail "$3: not mounted"; return 1; }
    T_MOUNTS=("$1")
    read -r src type opts <<<"$(mount_line "$1")"
    expect_eq "$src" "$IMG" "$3: source"
    expect_eq "$type" fuse.tarvik "$3: type"
    has_opt "$opts" "$2" || check_fail "$3: mounted $opts, expected $2"
    return 0
}

if [ "${1:-}" = --in-namespace ]; then
    : "${PREFIX:?}" "${IMG:?}" "${TREE:?}" "${IDIMG:?}"
    mount --bind "$PREFIX/bin" /usr/local/bin || die "cannot bind $PREFIX/bin over /usr/local/bin"
    MNT=$SCRATCH/mnt
    mkdir -p "$MNT"

    # mount -t fuse.tarvik, read-only: the tree as made.
    if mount -t fuse.tarvik -o ro "$IMG" "$MNT" 2>"$SCRATCH/m.err"; then
        mounted_as "$MNT" ro "mount -t fuse.tarvik -o ro" && compare_trees "$TREE" "$MNT"
        touch "$MNT/new" 2>/dev/null && check_fail "a read-only mount took a new file"
        ns_unmount "$MNT"
    else
        check_fail "mount -t fuse.tarvik -o ro failed: $(cat "$SCRATCH/m.err")"
    fi
    # Without options mount(8) passes rw: the mount is read-write.
    if mount -t fuse.tarvik "$IMG" "$MNT" 2>"$SCRATCH/m.err"; then
        if mounted_as "$MNT" rw "mount -t fuse.tarvik"; then
            echo "written through mount(8)" >"$MNT/by-mount" || check_fail "write through mount -t fuse.tarvik"
        fi
        ns_unmount "$MNT"
    else
        check_fail "mount -t fuse.tarvik failed: $(cat "$SCRATCH/m.err")"
    fi

    # fstab lines, as documented, in a temporary fstab: mount DIR.
    FSTAB=$SCRATCH/fstab
    for opts in ro,allow_other,noauto,user rw,noauto; do
        mode=${opts%%,*}
        printf '# tarvik test\n%s %s fuse.tarvik %s 0 0\n' "$IMG" "$MNT" "$opts" >"$FSTAB"
        if mount -T "$FSTAB" "$MNT" 2>"$SCRATCH/m.err"; then
            if mounted_as "$MNT" "$mode" "fstab line '$opts'"; then
                expect_eq "$(cat "$MNT/by-mount")" "written through mount(8)" "fstab line '$opts': reading"
                if [ "$mode" = rw ]; then
                    mkdir "$MNT/by-fstab" && echo fstab >"$MNT/by-fstab/f" ||
                        check_fail "fstab line '$opts': writing"
                else
                    has_opt "$(mount_line "$MNT" | awk '{print $3}')" allow_other ||
                        check_fail "fstab line '$opts': allow_other missing"
                fi
            fi
            ns_unmount "$MNT"
        else
            check_fail "mount -T fstab for '$opts' failed: $(cat "$SCRATCH/m.err")"
        fi
    done
    # Set-user-ID programs and device nodes, through mount(8), which passes
    # dev,suid on every mount: they work only with trusted (given on the
    # command line, and in an fstab line). Run as uid 1002: a root-owned
    # 4755 copy of id, and a 0666 node of /dev/zero.
    PUB=$(mktemp -d /tmp/tarvik-install.XXXXXX)
    chmod 0755 "$PUB"
    printf '# tarvik test\n%s %s fuse.tarvik ro,allow_other,trusted,noauto 0 0\n' "$IDIMG" "$PUB" >"$FSTAB"
    for how in "-o ro,allow_other" "-o ro,allow_other,dev,suid" "-T $FSTAB"; do
        # shellcheck disable=SC2086 # the words of $how are mount's arguments
        if [ "$how" = "-T $FSTAB" ]; then mount -T "$FSTAB" "$PUB"; else mount -t fuse.tarvik $how "$IDIMG" "$PUB"; fi \
            2>"$SCRATCH/m.err" || { check_fail "mount $how: $(cat "$SCRATCH/m.err")"; continue; }
        wait_mounted "$PUB" || { check_fail "mount $how: not mounted"; continue; }
        T_MOUNTS=("$PUB")
        euid=$(setpriv --reuid=1002 --regid=1002 --clear-groups "$PUB/id" -u 2>&1)
        zero=$(setpriv --reuid=1002 --regid=1002 --clear-groups head -c 4 "$PUB/zero" 2>&1 | od -An -tx1 | tr -d ' \n')
        if [[ "$how" == *trusted* || "$how" == "-T $FSTAB" ]]; then
            expect_eq "$euid" 0 "mount $how: a set-user-id program of root runs as root"
            expect_eq "$zero" 00000000 "mount $how: the device node opens"
        else
            expect_eq "$euid" 1002 "mount $how: set-user-id ignored"
            setpriv --reuid=1002 --regid=1002 --clear-groups head -c 4 "$PUB/zero" >/dev/null 2>"$SCRATCH/dev.err" &&
                check_fail "mount $how: a device node of the filesystem opened"
            expect_contains "$SCRATCH/dev.err" "Permission denied" "mount $how: the device node refused"
        fi
        opts=$(mount_line "$PUB" | awk '{print $3}')
        has_opt "$opts" default_permissions || check_fail "mount $how: no default_permissions in $opts"
        ns_unmount "$PUB"
    done
    rmdir "$PUB"
    umount /usr/local/bin
    t_finish
fi

# --- Install ----------------------------------------------------------------
[ -n "${TARVIK_BINARY_DIR:-}" ] && [ -f "$TARVIK_BINARY_DIR/cmake_install.cmake" ] ||
    skip "no build directory to install from"
PREFIX=$SCRATCH/prefix
cmake --install "$TARVIK_BINARY_DIR" --prefix "$PREFIX" >"$SCRATCH/install.log" 2>&1 ||
    { cat "$SCRATCH/install.log"; die "cmake --install failed"; }
for f in bin/tarvik bin/tarvik-fsck bin/tarvik-tune; do
    [ -x "$PREFIX/$f" ] || check_fail "$f not installed"
done
expect_eq "$("$PREFIX/bin/tarvik" -V 2>/dev/null | cut -d' ' -f1-2)" "tarvik 0.0.1" "installed tarvik -V"
"$PREFIX/bin/tarvik-fsck" -h >/dev/null 2>&1 || check_fail "installed tarvik-fsck -h"
"$PREFIX/bin/tarvik-tune" -h >/dev/null 2>&1 || check_fail "installed tarvik-tune -h"

# --- Manual pages -------------------------------------------------------------
if command -v man >/dev/null; then
    for page in tarvik tarvik-fsck tarvik-tune; do
        f=$PREFIX/share/man/man8/$page.8
        [ -f "$f" ] || { check_fail "$page.8 not installed"; continue; }
        LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$f" >"$SCRATCH/$page.txt" 2>"$SCRATCH/$page.warn"
        [ -s "$SCRATCH/$page.warn" ] && { check_fail "man --warnings on $page.8:"; sed 's/^/    | /' "$SCRATCH/$page.warn"; }
        for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
            grep -q "^$section" "$SCRATCH/$page.txt" || check_fail "$page.8 has no $section section"
        done
    done
    # Every option of tarvik's own, and the libfuse ones people use.
    for o in -o --options -f --foreground -v --verbose -V --version -h --help ro rw rw+ debug silent trusted nosuid noxattr \
        allow_other default_permissions uid= gid= umask= attr_timeout= subtype= max_read= fstab losetup; do
        grep -qF -- "$o" "$SCRATCH/tarvik.txt" || check_fail "tarvik.8 does not mention $o"
    done
else
    log "note: man is absent; manual pages not checked"
fi

# --- mount(8) and fstab ---------------------------------------------------------
need_root_fuse
need_makefs
[ -x /sbin/mount.fuse ] || [ -x /sbin/mount.fuse3 ] || skip "mount.fuse is absent"
command -v unshare >/dev/null || skip "unshare is absent"
TREE=$SCRATCH/tree
mkdir -p "$TREE/dir"
echo "through mount(8)" >"$TREE/hello"
ln -s hello "$TREE/link"
IMG=$SCRATCH/ufs2.img
make_image "$IMG" "$TREE" -s 8m -o version=2
# Set-id and device nodes: a root-owned 4755 copy of id, a 0666 node of
# /dev/zero.
IDTREE=$SCRATCH/idtree
mkdir -p "$IDTREE"
cp "$(command -v id)" "$IDTREE/id" && chown 0:0 "$IDTREE/id" && chmod 4755 "$IDTREE/id"
mknod -m 0666 "$IDTREE/zero" c 1 5
IDIMG=$SCRATCH/setid.img
make_image "$IDIMG" "$IDTREE" -s 8m -o version=2
PREFIX=$PREFIX IMG=$IMG TREE=$TREE IDIMG=$IDIMG unshare --mount --propagation private bash "$0" --in-namespace ||
    check_fail "mounts through mount(8) (above)"
is_mounted "$SCRATCH/mnt" && check_fail "a mount is left behind"
run_fsck "$IMG"
run_fsck "$IDIMG"

t_finish
