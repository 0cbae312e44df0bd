# In the sanitizer build: a read-write mount through a workload that touches
# every kind of request, then unmount; LeakSanitizer, run in the daemon at
# its exit, must find nothing left allocated. Skipped in other builds.
. "$(dirname "$0")/lib.sh"

[ "${TARVIK_SANITIZED:-0}" = 1 ] || skip "not a sanitizer build"
need_root_fuse
need_makefs

TREE=$SCRATCH/tree
mkdir -p "$TREE/d"
head -c 200000 /dev/urandom >"$TREE/d/big"
echo small >"$TREE/small"
IMG=$SCRATCH/leaks.img
make_image "$IMG" "$TREE" -s 8m -o version=2,bsize=8192,fsize=1024
MNT=$SCRATCH/mnt

export ASAN_OPTIONS="detect_leaks=1:log_path=$SCRATCH/asan"
mount_or_die "$IMG" "$MNT" -o rw
{
    mkdir -p "$MNT/w/sub" && cp -r "$TREE/d" "$MNT/w/sub/" && head -c 300000 /dev/urandom >"$MNT/w/f" &&
        ln "$MNT/w/f" "$MNT/w/f2" && ln -s f "$MNT/w/l" && readlink "$MNT/w/l" >/dev/null &&
        mv "$MNT/w/sub" "$MNT/w/moved" && truncate -s 5000 "$MNT/w/f2" && chmod 600 "$MNT/w/f" &&
        touch -d 2020-01-01 "$MNT/w/f" && mkfifo "$MNT/w/fifo" && ls -laR "$MNT" >/dev/null &&
        cat "$MNT/d/big" >/dev/null && df "$MNT" >/dev/null && sync "$MNT/w/f"
} || check_fail "the workload failed"
# A file removed while open, released at close.
exec 3<"$MNT/small"
rm "$MNT/small"
cat <&3 >/dev/null
exec 3<&-
rm -rf "$MNT/w/moved" "$MNT/w/fifo" || check_fail "removing failed"
tarvik_unmount "$MNT" || check_fail "unmount failed"
unset ASAN_OPTIONS

for report in "$SCRATCH"/asan.*; do
    [ -e "$report" ] || continue
    check_fail "sanitizer report from the daemon: $report"
    sed 's/^/    | /' "$report" | head -40
done
run_fsck "$IMG"
t_finish
