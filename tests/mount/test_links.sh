# Hard links past the 127 of old systems, on UFS1 and UFS2: 200 names of
# one file made with ln through the mount; rsync -aH of a tree of 200 names
# of one file into the mount and back out, the names still one inode; and a
# file that makefs gave 32,766 names takes one more through the mount (the
# limit, 32,767), then ln and mv are refused with "Too many links". The
# checker finds every image clean.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
command -v rsync >/dev/null || skip "rsync is absent"

MNT=$SCRATCH/mnt
EMPTY=$SCRATCH/empty
mkdir -p "$EMPTY"

# names_of DIR: "count links inodes" of the regular files under DIR.
names_of() { find "$1" -type f -printf '%n %i\n' | awk '{n++; l[$1]; i[$2]} END {print n, length(l), length(i)}'; }

run_format() { # NAME MAKEFS_ARGS...
    local name=$1 img=$SCRATCH/$1.img i
    shift
    make_image "$img" "$EMPTY" -s 16m -f 500 "$@"
    mount_or_die "$img" "$MNT" -o rw

    # 200 names with ln.
    mkdir "$MNT/ln"
    echo one >"$MNT/ln/f"
    for i in $(seq 2 200); do ln "$MNT/ln/f" "$MNT/ln/n$i" || break; done
    expect_eq "$(stat -c %h "$MNT/ln/f")" 200 "$name: names made with ln"
    expect_eq "$(names_of "$MNT/ln")" "200 1 1" "$name: one inode under 200 names"

    # rsync -aH of a 200-name tree in.
    rsync -aH "$SRC/" "$MNT/rs/" >"$SCRATCH/rsync.out" 2>&1
    expect_eq "$?" 0 "$name: rsync -aH into the mount"
    expect_eq "$(names_of "$MNT/rs")" "200 1 1" "$name: the tree's names in the mount"
    expect_eq "$(stat -c %h "$MNT/rs/a/f1")" 200 "$name: the count in the mount"
    tarvik_unmount "$MNT"
    run_fsck "$img"

    # And out again, from a fresh mount.
    mount_or_die "$img" "$MNT" -o ro
    rm -rf "$SCRATCH/out"
    rsync -aH "$MNT/rs/" "$SCRATCH/out/" >"$SCRATCH/rsync.out" 2>&1
    expect_eq "$?" 0 "$name: rsync -aH out of the mount"
    expect_eq "$(names_of "$SCRATCH/out")" "200 1 1" "$name: the tree's names copied out"
    expect_eq "$(stat -c %h "$MNT/ln/n200")" 200 "$name: ln's names after remount"
    tarvik_unmount "$MNT"

    # The limit: 32,766 names from makefs, one more through the mount.
    local full=$SCRATCH/$name-full.img
    make_image "$full" "$LIMIT" -s 24m -f 100 "$@"
    mount_or_die "$full" "$MNT" -o rw
    expect_eq "$(stat -c %h "$MNT/f")" 32766 "$name: names makefs made"
    ln "$MNT/f" "$MNT/last" || check_fail "$name: the 32,767th name"
    expect_eq "$(stat -c %h "$MNT/f")" 32767 "$name: the count at the limit"
    ln "$MNT/f" "$MNT/over" 2>"$SCRATCH/ln.err" && check_fail "$name: a 32,768th name was made"
    expect_contains "$SCRATCH/ln.err" "Too many links" "$name: ln past the limit"
    mv "$MNT/f" "$MNT/moved" 2>"$SCRATCH/mv.err" && check_fail "$name: a rename at the limit succeeded"
    expect_contains "$SCRATCH/mv.err" "Too many links" "$name: mv at the limit"
    tarvik_unmount "$MNT"
    run_fsck "$full"   # a count of 32,767 is sound
    mount_or_die "$full" "$MNT" -o rw
    expect_eq "$(stat -c %h "$MNT/last")" 32767 "$name: the count at the limit after remount"
    rm "$MNT/last" || check_fail "$name: rm of a name"
    mv "$MNT/f" "$MNT/moved" || check_fail "$name: mv below the limit"
    expect_eq "$(stat -c %h "$MNT/moved")" 32766 "$name: the count after rm and mv"
    tarvik_unmount "$MNT"
    run_fsck "$full"
}

SRC=$SCRATCH/src
mkdir -p "$SRC/a" "$SRC/b"
echo shared >"$SRC/a/f1"
for i in $(seq 2 200); do ln "$SRC/a/f1" "$SRC/$([ $((i % 2)) = 0 ] && echo a || echo b)/f$i"; done
[ "$(stat -c %h "$SRC/a/f1")" = 200 ] || skip "the scratch filesystem does not take 200 links"

LIMIT=$SCRATCH/limit
mkdir -p "$LIMIT"
echo limit >"$LIMIT/f"
python3 - "$LIMIT" <<'PY' || skip "the scratch filesystem does not take 32,766 links"
import os, sys
d = sys.argv[1]
for i in range(2, 32767):
    sub = os.path.join(d, "d%d" % (i % 8))
    os.makedirs(sub, exist_ok=True)
    os.link(os.path.join(d, "f"), os.path.join(sub, str(i)))
PY

run_format ufs1 -o version=1,bsize=8192,fsize=1024
run_format ufs2 -o version=2,bsize=16384,fsize=2048
run_format ufs2be -B be -o version=2,bsize=8192,fsize=1024
t_finish
