# Surprises a user meets: a truncated image, a superblock that claims far
# more than the device holds, a summary area of a hostile size or place, a
# superblock that passes the probe but cannot be opened, a name that no
# listing can carry, and removing a directory while one of its files is open.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
command -v python3 >/dev/null || skip "python3 is absent"

MNT=$SCRATCH/mnt
TREE=$SCRATCH/tree
mkdir -p "$TREE/d"
for i in $(seq 12); do head -c $((i * 50000)) /dev/urandom >"$TREE/d/f$i"; done
echo small >"$TREE/small"
IMG=$SCRATCH/base.img
make_image "$IMG" "$TREE" -s 8m -o version=2,bsize=8192,fsize=1024

# put_field IMAGE OFFSET FORMAT VALUE: a superblock field (offset from the
# superblock), little-endian.
put_field() {
    python3 - "$@" <<'EOF'
import struct, sys
img, off, fmt, val = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4], 0)
with open(img, "r+b") as f:
    f.seek(off)
    f.write(struct.pack("<" + fmt, val))
EOF
}

# walk MNT: everything listed, stat'ed and read, under a time limit that
# catches a hang; read errors are allowed (and counted).
walk() {
    local m=$1
    timeout 60 find "$m" >/dev/null 2>&1
    [ $? -eq 124 ] && check_fail "$2: find hung"
    timeout 60 find "$m" -exec stat {} + >/dev/null 2>&1
    [ $? -eq 124 ] && check_fail "$2: stat hung"
    timeout 120 find "$m" -type f -exec cat {} + >/dev/null 2>"$SCRATCH/walk.err"
    [ $? -eq 124 ] && check_fail "$2: reading hung"
    return 0
}

# --- A truncated image ----------------------------------------------------
img=$SCRATCH/truncated.img
cp "$IMG" "$img"
truncate -s 3m "$img"
cp "$img" "$SCRATCH/truncated.pristine"
for opt in rw rw+; do
    tarvik_mount "$img" "$MNT" -o "$opt"
    expect_eq "$?" 30 "truncated: status of -o $opt"
    expect_contains "$SCRATCH/mount.err" "$img: the file holds 3145728 bytes but the filesystem needs $(stat -c %s "$IMG") (truncated copy?)" \
        "truncated: the reason with -o $opt"
    expect_contains "$SCRATCH/mount.err" "failed : a truncated filesystem is not mounted read-write" \
        "truncated: the failure line with -o $opt"
done
if tarvik_mount "$img" "$MNT" -o ro; then
    expect_contains "$SCRATCH/mount.err" "$img: the file holds 3145728 bytes but the filesystem needs" \
        "truncated: the read-only warning"
    pid=${T_PIDS[$MNT]:-}
    walk "$MNT" truncated
    expect_contains "$SCRATCH/walk.err" "Input/output error" "truncated: reads past the end"
    cat "$MNT/small" >/dev/null || check_fail "truncated: a file inside the device cannot be read"
    [ -n "$pid" ] && ! t_pid_alive "$pid" && check_fail "truncated: the daemon died"
    tarvik_unmount "$MNT"
else
    check_fail "truncated: -o ro refused: $(cat "$SCRATCH/mount.err")"
fi
cmp -s "$SCRATCH/truncated.pristine" "$img" || check_fail "truncated: the image changed"
expect_eq "$(stat -c %s "$img")" 3145728 "truncated: the image size"

# --- A superblock that claims 16 TiB --------------------------------------
# Consistent in itself (groups, summary area), so that only the device's
# size tells: 2^34 fragments of 1 KiB in groups as large as the group block's
# maps allow, so that the summary area (one 16-byte record a group) fits in
# the data space of group 0.
img=$SCRATCH/huge.img
cp "$IMG" "$img"
sb_locate "$img" || die "no superblock in the makefs image"
cgsize=$(sb_i32 48)                                       # a whole block: fs_bsize
fpg=$((((cgsize - 168 - $(sb_i32 184) / 8) * 8) / 8 * 8))  # fs_ipg
ncg=$(((1 << 34) / fpg))
frags=$((ncg * fpg))
cssize=$(((ncg * 16 + 1023) / 1024 * 1024))
put_field "$img" $((SB_OFF + 160)) i "$cgsize"   # fs_cgsize
put_field "$img" $((SB_OFF + 188)) i "$fpg"      # fs_fpg
put_field "$img" $((SB_OFF + 1080)) q "$frags"   # fs_size
put_field "$img" $((SB_OFF + 1088)) q "$frags"   # fs_dsize
put_field "$img" $((SB_OFF + 44)) i "$ncg"       # fs_ncg
put_field "$img" $((SB_OFF + 156)) i "$cssize"   # fs_cssize
cp "$img" "$SCRATCH/huge.pristine"
tarvik_mount "$img" "$MNT" -o rw
expect_eq "$?" 30 "16 TiB: status of -o rw"
expect_contains "$SCRATCH/mount.err" "but the filesystem needs $((frags * 1024)) (truncated copy?)" "16 TiB: the reason"
if tarvik_mount "$img" "$MNT" -o ro; then
    pid=${T_PIDS[$MNT]:-}
    walk "$MNT" "16 TiB"
    df "$MNT" >/dev/null || check_fail "16 TiB: df failed"
    [ -n "$pid" ] && ! t_pid_alive "$pid" && check_fail "16 TiB: the daemon died"
    tarvik_unmount "$MNT"
else
    # Refusing it outright is as good, as long as it says why.
    expect_contains "$SCRATCH/mount.err" "tarvik: " "16 TiB: a read-only refusal says why"
fi
cmp -s "$SCRATCH/huge.pristine" "$img" || check_fail "16 TiB: the image changed"

# --- A summary area that sizes a wild allocation or lies on metadata -------
# fs_cssize of almost 2 GiB fits inside the 16 TiB claimed, but is not one
# record a group: refused before anything is allocated. The summary area on
# the inode table: refused before a read-write mount could write it there.
# In both cases the image is left as it was.
for case in "cssize:156:i:2147482624:fs_cssize is not the size of one summary record a cylinder group" \
    "on-inodes:1096:q:$(sb_i32 16):summary area overlaps the boot area, a superblock, a cylinder-group block or an inode table"; do
    IFS=: read -r name off fmt val why <<<"$case"
    img=$SCRATCH/summary-$name.img
    [ "$name" = cssize ] && cp "$SCRATCH/huge.pristine" "$img" || cp "$IMG" "$img"
    put_field "$img" $((SB_OFF + off)) "$fmt" "$val"
    cp "$img" "$SCRATCH/summary.pristine"
    for opt in ro rw; do
        tarvik_mount "$img" "$MNT" -o "$opt"
        expect_eq "$?" 6 "summary $name: status of -o $opt"
        expect_contains "$SCRATCH/mount.err" "$img: damaged superblock: $why" "summary $name: the reason with -o $opt"
        is_mounted "$MNT" && { check_fail "summary $name: mounted with -o $opt"; tarvik_unmount "$MNT"; }
    done
    cmp -s "$SCRATCH/summary.pristine" "$img" || check_fail "summary $name: the image changed"
done

# --- A superblock that passes the probe but cannot be opened --------------
# The summary area placed past the end of the device: the probe reads only
# the superblock; the failure must still come back as an exit status, with
# nothing mounted.
img=$SCRATCH/nosummary.img
cp "$IMG" "$img"
sb_locate "$img"
put_field "$img" $((SB_OFF + 1096)) q $((8 * 1024 - 16))  # fs_csaddr: the last fragments
truncate -s 7m "$img"
tarvik_mount "$img" "$MNT" -o ro
rc=$?
expect_eq "$rc" 6 "unreadable summary: exit status"
expect_contains "$SCRATCH/mount.err" "the summary area cannot be read" "unreadable summary: the reason"
is_mounted "$MNT" && { check_fail "unreadable summary: mounted"; tarvik_unmount "$MNT"; }

# --- A name no listing can carry ------------------------------------------
# The record of /small with a '/' in its name: the kernel fails a whole
# listing that holds one, so it is left out and the rest is listed.
img=$SCRATCH/slash.img
cp "$IMG" "$img"
python3 - "$img" <<'EOF2'
import sys
img = sys.argv[1]
data = bytearray(open(img, "rb").read())
# The name's record: d_type 8 (regular file) and d_namlen 5 just before it.
hits = [i for i in range(2, len(data) - 5) if data[i:i + 5] == b"small" and data[i - 2:i] == b"\x08\x05"]
assert len(hits) == 1, hits
data[hits[0] + 2] = ord("/")
open(img, "wb").write(data)
EOF2
mount_or_die "$img" "$MNT" -o ro
ls -a "$MNT" >"$SCRATCH/slash.ls" 2>"$SCRATCH/slash.err" || check_fail "bad name: ls failed: $(cat "$SCRATCH/slash.err")"
expect_eq "$(tr '\n' ' ' <"$SCRATCH/slash.ls")" ". .. d " "bad name: the root's listing"
tarvik_unmount "$MNT"

# --- Removing an open file, then its directory ----------------------------
img=$SCRATCH/open.img
cp "$IMG" "$img"
mount_or_die "$img" "$MNT" -o rw
cp "$TREE/d/f3" "$SCRATCH/f3.src"
free_before=$(stat -f -c %f "$MNT")
rm -f "$SCRATCH/go1" "$SCRATCH/go2"
(
    exec 3<"$MNT/d/f3"
    while [ ! -e "$SCRATCH/go1" ]; do sleep 0.05; done
    stat -L -c %s /dev/fd/3 >"$SCRATCH/held.size"
    cat <&3 >"$SCRATCH/held.out"
    while [ ! -e "$SCRATCH/go2" ]; do sleep 0.05; done
    # With its directory gone the file has no path left for libfuse to
    # stat it by, but reads through the descriptor still work.
    python3 -c 'import os, sys; sys.stdout.buffer.write(os.pread(3, 1 << 20, 0))' >"$SCRATCH/held2.out"
) &
held=$!
while [ ! -e "/proc/$held/fd/3" ] && kill -0 "$held" 2>/dev/null; do sleep 0.05; done
rm "$MNT/d/f3" || check_fail "rm of an open file failed"
ls -a "$MNT/d" | grep -q fuse_hidden && check_fail "a hidden name is listed in the directory"
touch "$SCRATCH/go1"
while [ ! -s "$SCRATCH/held.size" ] && kill -0 "$held" 2>/dev/null; do sleep 0.05; done
sleep 0.2
rm -rf "$MNT/d" || check_fail "rm -rf of a directory whose file is open failed"
[ -e "$MNT/d" ] && check_fail "the directory is still there"
touch "$SCRATCH/go2"
wait "$held"
expect_eq "$(cat "$SCRATCH/held.size")" 150000 "fstat of the open removed file"
cmp -s "$SCRATCH/f3.src" "$SCRATCH/held.out" || check_fail "reading the open removed file gave other bytes"
cmp -s "$SCRATCH/f3.src" "$SCRATCH/held2.out" || check_fail "reading it after its directory went gave other bytes"
for i in $(seq 100); do
    [ "$(stat -f -c %f "$MNT")" -gt "$free_before" ] && break
    sleep 0.05
done
[ "$(stat -f -c %f "$MNT")" -gt "$free_before" ] || check_fail "the space of the removed tree did not come back"
tarvik_unmount "$MNT"
run_fsck "$img"

t_finish
