# fallocate(1) on a mount: real blocks (du shows them), zeros to read, the
# checker clean; KEEP_SIZE keeps the size; other modes refused with the file
# unchanged; a range that does not fit, ENOSPC with nothing changed.
. "$(dirname "$0")/lib.sh"
need_root_fuse
need_makefs
command -v fallocate >/dev/null || skip "fallocate(1) is absent"

TREE=$SCRATCH/tree
mkdir -p "$TREE"
printf 'kept as it is\n' >"$TREE/keep"
IMG=$SCRATCH/ufs2.img
MNT=$SCRATCH/mnt
make_image "$IMG" "$TREE" -s 32m -o version=2

mount_or_die "$IMG" "$MNT" -o rw
fallocate -l 10M "$MNT/f" || check_fail "fallocate -l 10M failed"
expect_eq "$(stat -c %s "$MNT/f")" 10485760 "size after fallocate -l 10M"
kib=$(du -k "$MNT/f" | cut -f1)
[ "$kib" -ge 10240 ] || check_fail "du shows ${kib} KiB for a 10 MiB fallocate"
cmp -s -n 10485760 "$MNT/f" /dev/zero || check_fail "the fallocated file does not read as zeros"

# KEEP_SIZE: the size stays; a later growth reads zeros.
cp "$MNT/keep" "$SCRATCH/keep.before"
fallocate -n -o 0 -l 1M "$MNT/keep" || check_fail "fallocate -n failed"
cmp -s "$MNT/keep" "$SCRATCH/keep.before" || check_fail "fallocate -n changed the file"
truncate -s 100000 "$MNT/keep"
expect_eq "$(tail -c +15 "$MNT/keep" | tr -d '\0' | wc -c)" 0 "bytes past the old end after growth"
truncate -s 14 "$MNT/keep"

# Other modes: refused, nothing changed.
for mode in "-p -o 0 -l 4096" "-z -o 0 -l 4096" "-c -o 0 -l 16384" "-i -o 0 -l 16384"; do
    # shellcheck disable=SC2086
    if fallocate $mode "$MNT/f" 2>"$SCRATCH/fa.err"; then
        check_fail "fallocate $mode succeeded"
    fi
    expect_eq "$(stat -c '%s %b' "$MNT/f")" "10485760 $(stat -c %b "$MNT/f")" "fallocate $mode: size"
done
cmp -s -n 10485760 "$MNT/f" /dev/zero || check_fail "a refused mode changed the file"
tarvik_unmount "$MNT"
run_fsck "$IMG"

# A full disk: ENOSPC, no file changed, no space taken.
mount_or_die "$IMG" "$MNT" -o rw
dd if=/dev/zero of="$MNT/fill" bs=1M 2>/dev/null
free_before=$(stat -f -c %f "$MNT")
sum_before=$(cd "$MNT" && stat -c '%n %s %b' keep f fill)
for args in "-l 1M keep" "-o 10485760 -l 4M f" "-n -o 0 -l 20M f"; do
    # shellcheck disable=SC2086
    set -- $args
    target=${*: -1}
    set -- "${@:1:$(($# - 1))}"
    if fallocate "$@" "$MNT/$target" 2>"$SCRATCH/fa.err"; then
        # KEEP_SIZE inside a fully allocated file has nothing to do.
        [ "$1" = -n ] || check_fail "fallocate $args on a full disk succeeded"
    else
        expect_contains "$SCRATCH/fa.err" "No space left on device" "fallocate $args on a full disk"
    fi
done
expect_eq "$(cd "$MNT" && stat -c '%n %s %b' keep f fill)" "$sum_before" "files after ENOSPC"
expect_eq "$(stat -f -c %f "$MNT")" "$free_before" "free blocks after ENOSPC"
expect_eq "$(cat "$MNT/keep")" "kept as it is" "contents after ENOSPC"
tarvik_unmount "$MNT"
run_fsck "$IMG"

t_finish
