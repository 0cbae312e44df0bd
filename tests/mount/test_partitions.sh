# Whole-disk images: partition tables and disk labels (GPT, a damaged GPT,
# MBR with a BSD label, MBR with an extended partition, a bare label, a Sun
# VTOC with a big-endian UFS2) written around makefs images by the test's
# own table writer. For each: `tarvik -l` exactly, a mount by part= that
# reads and writes, the automatic choice (it mounts the one UFS partition, or
# refuses with the candidates), tarvik-fsck -o part= clean after a repair
# run, and not one byte outside the chosen partition changed. Then offset=
# against losetup -o, and the locks of partitions of one image.
. "$(dirname "$0")/lib.sh"

trap loops_cleanup EXIT

need_root_fuse
need_makefs
command -v python3 >/dev/null || skip "python3 is absent"
command -v sha256sum >/dev/null || skip "sha256sum is absent"
[ -x "$TARVIK_FSCK_BIN" ] || skip "tarvik-fsck is not built"

PT="$TARVIK_SOURCE_DIR/tests/mount/ptable.py"
TREE=$SCRATCH/tree
mkdir -p "$TREE/d"
echo hello >"$TREE/hello"
seq 1 20000 >"$TREE/d/numbers"
ln -s hello "$TREE/link"
make_image "$SCRATCH/ufs2.img" "$TREE" -s 4m -o version=2
make_image "$SCRATCH/ufs1.img" "$TREE" -s 4m -o version=1
make_image "$SCRATCH/ufs2be.img" "$TREE" -s 4m -B be -o version=2
# A volume name in the UFS2 image (fs_volname, byte 680 of the superblock),
# which the listing shows.
sb_locate "$SCRATCH/ufs2.img" || die "no superblock in ufs2.img"
printf 'tarvikvol' | dd of="$SCRATCH/ufs2.img" bs=1 seek=$((SB_OFF + 680)) conv=notrunc status=none

# The bytes of DISK outside [OFF, OFF+LEN): their sha256.
outside_sum() {
    local disk=$1 off=$2 len=$3
    { head -c "$off" "$disk"; tail -c +$((off + len + 1)) "$disk"; } | sha256sum | cut -d' ' -f1
}

# The listing's header, and the line of one partition.
HDR=$(printf '%-6s %14s %14s  %-18s %s' name start size type filesystem)
row() {
    local s
    s=$(printf '%-6s %14s %14s  %-18s %s' "$@")
    printf '%s\n' "${s%"${s##*[! ]}"}"
}
U2='UFS2 little-endian, volume "tarvikvol"'
U1='UFS1 little-endian, volume ""'
U2BE='UFS2 big-endian, volume ""'

# case KIND DISK PART OFF LEN AUTO EXPECTED_LISTING
# AUTO: the partition the automatic choice mounts, or "" when it must refuse.
run_case() {
    local kind=$1 disk=$2 part=$3 off=$4 len=$5 auto=$6 want=$7
    local mnt=$SCRATCH/mnt-$kind before rc
    log "case $kind: part=$part"
    "$TARVIK_BIN" -l "$disk" >"$SCRATCH/list.out" 2>"$SCRATCH/list.err"
    rc=$?
    expect_eq "$rc" 0 "$kind: tarvik -l exit status"
    expect_eq "$(cat "$SCRATCH/list.out")" "$want" "$kind: tarvik -l output"

    before=$(outside_sum "$disk" "$off" "$len")
    if mount_or_die "$disk" "$mnt" -o "rw,part=$part"; then
        compare_trees "$TREE" "$mnt"
        expect_eq "$(awk -v m="$mnt" '$2 == m { print $1 }' /proc/mounts)" "$disk:$part" "$kind: the mount's source"
        seq 1 3000 >"$mnt/written"
        mkdir "$mnt/newdir" && echo inner >"$mnt/newdir/f"
        rm "$mnt/d/numbers"
        tarvik_unmount "$mnt"
    fi
    expect_eq "$(outside_sum "$disk" "$off" "$len")" "$before" "$kind: bytes outside partition $part after a write mount"
    if ! "$TARVIK_FSCK_BIN" -o "part=$part" "$disk" >"$SCRATCH/fsck.out" 2>&1; then
        check_fail "$kind: tarvik-fsck -o part=$part reports problems:"
        sed 's/^/    | /' "$SCRATCH/fsck.out"
    fi
    "$TARVIK_FSCK_BIN" -y -f -o "part=$part" "$disk" >"$SCRATCH/fsck.out" 2>&1
    expect_eq "$?" 0 "$kind: tarvik-fsck -y -f -o part=$part exit status"
    expect_eq "$(outside_sum "$disk" "$off" "$len")" "$before" "$kind: bytes outside partition $part after tarvik-fsck -y"

    # The written files read back through a fresh read-only mount.
    if mount_or_die "$disk" "$mnt" -o "ro,part=$part"; then
        expect_eq "$(cmp "$mnt/written" <(seq 1 3000) && cat "$mnt/newdir/f")" "inner" "$kind: files written read back"
        expect_eq "$([ -e "$mnt/d/numbers" ] && echo present || echo gone)" gone "$kind: removed file"
        tarvik_unmount "$mnt"
    fi

    # The automatic choice.
    if [ -n "$auto" ]; then
        if mount_or_die "$disk" "$mnt"; then
            expect_contains "$SCRATCH/mount.err" "no filesystem at its start; using partition $auto of its" \
                "$kind: the notice of the automatic choice"
            expect_eq "$(awk -v m="$mnt" '$2 == m { print $1 }' /proc/mounts)" "$disk:$auto" "$kind: automatic source"
            expect_eq "$(cat "$mnt/hello")" hello "$kind: read through the automatic choice"
            tarvik_unmount "$mnt"
        fi
        "$TARVIK_FSCK_BIN" "$disk" >"$SCRATCH/fsck.out" 2>&1
        expect_eq "$?" 0 "$kind: tarvik-fsck without part= (automatic choice)"
        expect_contains "$SCRATCH/fsck.out" "using partition $auto of its" "$kind: tarvik-fsck names its choice"
    else
        mkdir -p "$mnt"
        "$TARVIK_BIN" "$disk" "$mnt" </dev/null >"$SCRATCH/auto.out" 2>"$SCRATCH/auto.err"
        expect_eq "$?" 6 "$kind: automatic choice among several refused"
        is_mounted "$mnt" && { check_fail "$kind: mounted without a choice"; tarvik_unmount "$mnt"; }
        expect_contains "$SCRATCH/auto.err" "UFS partitions; name one with -o part=NAME:" "$kind: refusal"
        expect_contains "$SCRATCH/auto.err" "  $(printf '%-6s %14s %14s' "$part" "$off" "$len")" \
            "$kind: candidate $part listed"
        "$TARVIK_FSCK_BIN" "$disk" >"$SCRATCH/fsck.out" 2>&1
        expect_eq "$?" 8 "$kind: tarvik-fsck refuses too"
        # The same reason, in the same words.
        expect_eq "$(sed -n 's/^tarvik-fsck: cannot check [^:]*: //p' "$SCRATCH/fsck.out")" \
            "$(sed -n "s|^tarvik: $disk: ||p" "$SCRATCH/auto.err")" "$kind: tarvik and tarvik-fsck give the same reason"
    fi
}

D=$SCRATCH/gpt.disk
python3 "$PT" gpt "$D" "$SCRATCH/ufs2.img" "$SCRATCH/ufs1.img" || die "gpt writer"
run_case gpt "$D" 3 6291456 4194304 "" "$D: GPT
$HDR
$(row 1 1048576 4194304 freebsd-ufs "$U2")
$(row 2 5242880 1048576 freebsd-swap -)
$(row 3 6291456 4194304 netbsd-ffs "$U1")"

D=$SCRATCH/gpt-damaged.disk
python3 "$PT" gpt-damaged "$D" "$SCRATCH/ufs2.img" "$SCRATCH/ufs1.img" || die "gpt writer"
run_case gpt-damaged "$D" 1 1048576 4194304 "" "$D: GPT
$HDR
$(row 1 1048576 4194304 freebsd-ufs "$U2")
$(row 2 5242880 1048576 freebsd-swap -)
$(row 3 6291456 4194304 netbsd-ffs "$U1")
note: the GPT's primary header has a wrong CRC32: the backup header is used"

D=$SCRATCH/mbr-label.disk
python3 "$PT" mbr-label "$D" "$SCRATCH/ufs2.img" "$SCRATCH/ufs1.img" || die "mbr writer"
run_case mbr-label "$D" 1d 6324224 4194304 "" "$D: MBR
$HDR
$(row 1 1048576 9469952 "0xa5 FreeBSD" "disk label")
$(row 1a 1081344 4194304 4.2BSD "$U2")
$(row 1b 5275648 1048576 swap -)
$(row 1c 1048576 9469952 unused -)
$(row 1d 6324224 4194304 4.2BSD "$U1")"

D=$SCRATCH/mbr-ext.disk
python3 "$PT" mbr-ext "$D" "$SCRATCH/ufs2.img" || die "mbr writer"
run_case mbr-ext "$D" 6 3178496 4194304 6 "$D: MBR
$HDR
$(row 1 1048576 1048576 "0x83 Linux" -)
$(row 2 2097152 5275648 "0x05 extended" "logical partitions")
$(row 5 2129408 524288 "0x82 Linux swap" -)
$(row 6 3178496 4194304 "0xa5 FreeBSD" "$U2")"

D=$SCRATCH/label.disk
python3 "$PT" label "$D" "$SCRATCH/ufs2.img" || die "label writer"
run_case label "$D" a 32768 4194304 a "$D: BSD disk label
$HDR
$(row a 32768 4194304 4.2BSD "$U2")
$(row b 4227072 1048576 swap -)
$(row c 0 5275648 unused -)"

D=$SCRATCH/vtoc.disk
python3 "$PT" vtoc "$D" "$SCRATCH/ufs2be.img" || die "vtoc writer"
run_case vtoc "$D" a 262144 4194304 a "$D: Sun VTOC label
$HDR
$(row a 262144 4194304 root "$U2BE")
$(row b 4456448 524288 swap -)
$(row c 0 4980736 backup -)"

# A bare filesystem is listed as the whole device, and mounts as before.
"$TARVIK_BIN" -l "$SCRATCH/ufs1.img" >"$SCRATCH/list.out" 2>/dev/null
expect_eq "$(cat "$SCRATCH/list.out")" "$SCRATCH/ufs1.img: no partition table
$HDR
$(row - 0 4194304 "whole device" "$U1")" "bare filesystem: tarvik -l"

# The mount's source names the partition for tarvik-fsck too, and that is
# how fsck(8) (which takes every argument with "=" for a device) hands it
# to fsck.ufs.
"$TARVIK_FSCK_BIN" -f "$SCRATCH/mbr-label.disk:1d" >"$SCRATCH/fsck.out" 2>&1
expect_eq "$?" 0 "tarvik-fsck IMAGE:1d"
expect_contains "$SCRATCH/fsck.out" "mbr-label.disk: clean:" "tarvik-fsck IMAGE:1d checked the partition"
"$TARVIK_FSCK_BIN" "$SCRATCH/mbr-label.disk:1e" >"$SCRATCH/fsck.out" 2>&1
expect_eq "$?" 8 "tarvik-fsck IMAGE:1e (no such partition)"
expect_contains "$SCRATCH/fsck.out" "no partition 1e in its MBR" "tarvik-fsck IMAGE:1e: the reason"
if command -v fsck >/dev/null; then
    mkdir -p "$SCRATCH/bin"
    ln -sf "$TARVIK_FSCK_BIN" "$SCRATCH/bin/fsck.ufs"
    PATH="$SCRATCH/bin:$PATH" fsck -t ufs -f "$SCRATCH/mbr-label.disk:1d" >"$SCRATCH/fsck.out" 2>&1
    expect_eq "$?" 0 "fsck -t ufs IMAGE:1d" || sed 's/^/    | /' "$SCRATCH/fsck.out"
    expect_contains "$SCRATCH/fsck.out" "mbr-label.disk: clean:" "fsck -t ufs IMAGE:1d checked the partition"
    PATH="$SCRATCH/bin:$PATH" fsck -t ufs -f "$SCRATCH/mbr-label.disk" >"$SCRATCH/fsck.out" 2>&1
    expect_eq "$?" 8 "fsck -t ufs of the disk with two UFS partitions"
fi

# A truncated whole-disk copy: the entry that reaches past the end is left
# out with a note; offset= mounts it read-only with the truncation warning
# and refuses it read-write.
D=$SCRATCH/cut.disk
python3 "$PT" gpt "$D" "$SCRATCH/ufs2.img" "$SCRATCH/ufs1.img" || die "gpt writer"
truncate -s $((6291456 + 2097152)) "$D"
"$TARVIK_BIN" -l "$D" >"$SCRATCH/list.out" 2>/dev/null
expect_contains "$SCRATCH/list.out" "note: partition 3 lies past the end of the device: left out" "truncated: the note"
mkdir -p "$SCRATCH/mnt-cut"
"$TARVIK_BIN" "$D" "$SCRATCH/mnt-cut" -o part=3 </dev/null >/dev/null 2>&1
expect_eq "$?" 6 "truncated: part=3 refused"
"$TARVIK_BIN" "$D" "$SCRATCH/mnt-cut" -o rw,offset=6291456 </dev/null >/dev/null 2>"$SCRATCH/cut.err"
expect_eq "$?" 30 "truncated: offset= read-write refused"
if mount_or_die "$D" "$SCRATCH/mnt-cut" -o offset=6291456; then
    expect_contains "$SCRATCH/mount.err" "the file holds 2097152 bytes but the filesystem needs 4194304 (truncated copy?)" \
        "truncated: the warning names the partition's bytes"
    expect_eq "$(cat "$SCRATCH/mnt-cut/hello")" hello "truncated: a file inside the copy reads"
    tarvik_unmount "$SCRATCH/mnt-cut"
fi

# A table with no UFS partition: tarvik and tarvik-fsck refuse it with the
# same reason; named, the partition is used whatever its type says.
D=$SCRATCH/linux.disk
python3 "$PT" mbr-linux "$D" "$SCRATCH/ufs2.img" || die "mbr writer"
mkdir -p "$SCRATCH/mnt-lx"
"$TARVIK_BIN" "$D" "$SCRATCH/mnt-lx" </dev/null >/dev/null 2>"$SCRATCH/lx.err"
expect_eq "$?" 6 "no UFS partition: refused"
expect_contains "$SCRATCH/lx.err" "tarvik: $D: its MBR holds no UFS partition (tarvik -l lists it)" "no UFS partition: reason"
"$TARVIK_FSCK_BIN" "$D" >"$SCRATCH/fsck.out" 2>&1
expect_eq "$?" 8 "no UFS partition: tarvik-fsck"
expect_eq "$(sed -n 's/^tarvik-fsck: cannot check [^:]*: //p' "$SCRATCH/fsck.out")" \
    "$(sed -n "s|^tarvik: $D: ||p" "$SCRATCH/lx.err")" "no UFS partition: the same reason from both"
if mount_or_die "$D" "$SCRATCH/mnt-lx" -o part=1; then
    expect_eq "$(cat "$SCRATCH/mnt-lx/hello")" hello "a filesystem in a partition of another type, named"
    tarvik_unmount "$SCRATCH/mnt-lx"
fi
"$TARVIK_FSCK_BIN" -o part=1 "$D" >/dev/null 2>&1
expect_eq "$?" 0 "tarvik-fsck -o part=1 of a partition of another type"

# Names that the table does not hold, and containers, are refused.
D=$SCRATCH/mbr-label.disk
mkdir -p "$SCRATCH/mnt-x"
for bad in 1e 2 1; do
    "$TARVIK_BIN" "$D" "$SCRATCH/mnt-x" -o "part=$bad" </dev/null >/dev/null 2>"$SCRATCH/bad.err"
    expect_eq "$?" 6 "part=$bad refused"
    is_mounted "$SCRATCH/mnt-x" && { check_fail "part=$bad mounted"; tarvik_unmount "$SCRATCH/mnt-x"; }
done
expect_contains "$SCRATCH/bad.err" "partition 1 holds a disk label: name one of its partitions" "a slice holding a label"
for bad in "offset=1000" "offset=-512" "part=" "part=1/a"; do
    "$TARVIK_BIN" "$D" "$SCRATCH/mnt-x" -o "$bad" </dev/null >/dev/null 2>&1
    expect_eq "$?" 1 "-o $bad refused as a bad option"
done

# offset= reads what a loop device at the same offset shows.
D=$SCRATCH/gpt.disk
LOOP=$(losetup -f --show -r -o 1048576 --sizelimit 4194304 "$D") || die "losetup -o"
mount_or_die "$D" "$SCRATCH/mnt-off" -o offset=1048576
mount_or_die "$LOOP" "$SCRATCH/mnt-loop"
expect_eq "$(awk -v m="$SCRATCH/mnt-off" '$2 == m { print $1 }' /proc/mounts)" "$D:offset=1048576" "offset= source"
diff <(t_tree_listing "$SCRATCH/mnt-off") <(t_tree_listing "$SCRATCH/mnt-loop") >"$SCRATCH/tree.diff" ||
    { check_fail "offset= and losetup -o show different trees:"; sed 's/^/    | /' "$SCRATCH/tree.diff"; }
diff -r "$SCRATCH/mnt-off" "$SCRATCH/mnt-loop" >/dev/null || check_fail "offset= and losetup -o: contents differ"
tarvik_unmount "$SCRATCH/mnt-off"
tarvik_unmount "$SCRATCH/mnt-loop"
losetup -d "$LOOP"

# Locks: two partitions of one image at once, read-write; the same one twice
# is refused, by part= and by offset=, and so is a loop device over it.
mount_or_die "$D" "$SCRATCH/mnt-p1" -o rw,part=1
mount_or_die "$D" "$SCRATCH/mnt-p3" -o rw,part=3
echo one >"$SCRATCH/mnt-p1/both" && echo three >"$SCRATCH/mnt-p3/both"
mkdir -p "$SCRATCH/mnt-again"
for args in "rw,part=1" "ro,part=1" "rw,offset=1048576" "rw,part=3"; do
    "$TARVIK_BIN" "$D" "$SCRATCH/mnt-again" -o "$args" </dev/null >/dev/null 2>"$SCRATCH/again.err"
    expect_eq "$?" 16 "a second mount with $args while the partition is mounted read-write"
    is_mounted "$SCRATCH/mnt-again" && { check_fail "$args mounted twice"; tarvik_unmount "$SCRATCH/mnt-again"; }
done
"$TARVIK_BIN" "$D" "$SCRATCH/mnt-again" -o rw </dev/null >/dev/null 2>&1
expect_eq "$?" 6 "the whole disk while partitions are mounted (no filesystem at its start, two candidates)"
LOOP=$(losetup -f --show -o 1048576 --sizelimit 4194304 "$D") || die "losetup -o"
"$TARVIK_BIN" "$LOOP" "$SCRATCH/mnt-again" -o rw </dev/null >/dev/null 2>"$SCRATCH/again.err"
expect_eq "$?" 16 "a loop device over a mounted partition"
losetup -d "$LOOP"
# A loop device of the whole disk, with part=: its backing bytes meet the
# mounted partition's, and only those.
LOOP=$(losetup -f --show "$D") || die "losetup"
"$TARVIK_BIN" "$LOOP" "$SCRATCH/mnt-again" -o ro,part=1 </dev/null >/dev/null 2>"$SCRATCH/again.err"
expect_eq "$?" 16 "part=1 of a loop device of the disk while partition 1 is mounted read-write"
expect_contains "$SCRATCH/again.err" "the bytes it reaches in $D are held by another" "the loop device's backing file named"
"$TARVIK_FSCK_BIN" -y -o part=3 "$D" >"$SCRATCH/fsck.out" 2>&1
expect_eq "$?" 8 "tarvik-fsck -y of a mounted partition"
expect_contains "$SCRATCH/fsck.out" "is mounted; it is not repaired" "tarvik-fsck names the mount"
tarvik_unmount "$SCRATCH/mnt-p3"
if mount_or_die "$LOOP" "$SCRATCH/mnt-p3" -o ro,part=3; then
    expect_eq "$(cat "$SCRATCH/mnt-p3/both")" three "part=3 through a loop device of the disk, beside partition 1"
    tarvik_unmount "$SCRATCH/mnt-p3"
fi
losetup -d "$LOOP"
tarvik_unmount "$SCRATCH/mnt-p1"
for p in 1 3; do
    "$TARVIK_FSCK_BIN" -o "part=$p" "$D" >"$SCRATCH/fsck.out" 2>&1 || {
        check_fail "partition $p not clean after the two mounts:"
        sed 's/^/    | /' "$SCRATCH/fsck.out"
    }
done

t_finish
