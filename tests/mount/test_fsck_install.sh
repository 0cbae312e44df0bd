#!/usr/bin/env bash
# The installed checker under fsck(8): `cmake --install` into a private
# prefix puts fsck.ufs in its sbin; with that first on PATH, `fsck -t ufs`
# runs it, passes its options on and returns its status: 0 on a clean
# image, 4 on one left unclean when only checking, 1 when -p repairs it,
# then 0.
. "$(dirname "$0")/lib.sh"

need_makefs
command -v fsck >/dev/null || skip "fsck(8) is absent"
command -v cmake >/dev/null || skip "cmake is absent"
[ -n "${TARVIK_BINARY_DIR:-}" ] && [ -f "$TARVIK_BINARY_DIR/CMakeCache.txt" ] || skip "no build directory"
SBTOOL="$TARVIK_SOURCE_DIR/tests/mount/sbtool.py"

PREFIX="$SCRATCH/prefix"
cmake --install "$TARVIK_BINARY_DIR" --prefix "$PREFIX" >"$SCRATCH/install.log" 2>&1 ||
    { cat "$SCRATCH/install.log"; die "cmake --install failed"; }
SBIN=$(find "$PREFIX" -name fsck.ufs -printf '%h\n' | head -1)
[ -n "$SBIN" ] || die "no fsck.ufs under $PREFIX"
expect_eq "$(basename "$SBIN")" sbin "directory of fsck.ufs"
[ -x "$SBIN/fsck.ufs" ] || check_fail "fsck.ufs is not executable"

mkdir -p "$SCRATCH/tree/d"
printf 'contents\n' >"$SCRATCH/tree/d/file"
IMG="$SCRATCH/ufs2.img"   # fsck(8) takes only absolute paths for devices
make_image "$IMG" "$SCRATCH/tree" -s 4m -o version=2,bsize=8192,fsize=1024

# ufsck ARGS...: fsck(8) with the private sbin first; status in $rc,
# output in $SCRATCH/fsck.out.
ufsck() {
    PATH="$SBIN:$PATH" fsck -t ufs "$@" >"$SCRATCH/fsck.out" 2>&1
    rc=$?
}

ufsck "$IMG"
expect_eq "$rc" 0 "fsck -t ufs on a clean image"
expect_contains "$SCRATCH/fsck.out" "tarvik-fsck: $IMG: clean: " "fsck -t ufs runs the installed checker"

python3 "$SBTOOL" set "$IMG" clean 0 || die "sbtool failed"
ufsck -n "$IMG"
expect_eq "$rc" 4 "fsck -t ufs -n on an unclean image"
expect_contains "$SCRATCH/fsck.out" "leak: superblock: the filesystem was not unmounted cleanly" "the problem line"
ufsck -p "$IMG"
expect_eq "$rc" 1 "fsck -t ufs -p on an unclean image"
expect_contains "$SCRATCH/fsck.out" "repaired: superblock: marked clean" "the repair line"
ufsck -p "$IMG"
expect_eq "$rc" 0 "fsck -t ufs -p again"
expect_eq "$(python3 "$SBTOOL" get "$IMG" clean)" 1 "fs_clean after the preen"
run_fsck "$IMG"
t_finish
