# Read conformance against an independent writer: makefs builds UFS1 and
# UFS2 images (both byte orders for UFS2) of one reference tree for every
# block/fragment size; each is mounted read-only and the mount must show the
# tree exactly: types, sizes, contents, permission bits, owners, link
# counts, whole-second modification times, link targets and listings.
# Big-endian UFS1 is not a format the driver serves: it must be refused.
# (makefs allocates every block of a sparse source file, so holes are not
# part of this comparison.)
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs

# gen_tree DIR BSIZE FSIZE
gen_tree() {
    local d=$1 b=$2 f=$3 i
    mkdir -p "$d"
    # Sizes at fragment, block and direct/indirect boundaries.
    local -A sizes=([s0]=0 [s1]=1 [frag-1]=$((f - 1)) [frag]=$f [frag+1]=$((f + 1))
        [block]=$b [direct]=$((12 * b)) [direct+1]=$((12 * b + 1)))
    for i in "${!sizes[@]}"; do
        head -c "${sizes[$i]}" /dev/urandom >"$d/$i"
    done
    # Past the single indirect range of both formats at 4096-byte blocks
    # (512 entries for UFS2, 1024 for UFS1): the double indirect range.
    if [ "$b" -eq 4096 ]; then
        head -c $(((12 + 1024 + 3) * b + 100)) /dev/urandom >"$d/double"
    fi
    printf x >"$d/a"
    printf '%0255d' 0 | tr 0 L >"$SCRATCH/name255"
    head -c 300 /dev/urandom >"$d/$(cat "$SCRATCH/name255")"

    # Symbolic links either side of the in-inode limit of both formats
    # (UFS2 keeps up to 119 bytes in the inode, UFS1 up to 59), one longer
    # than a small fragment, and links the kernel follows.
    local t
    for i in 59 60 119 120 1000; do
        t=$(printf "%0${i}d" 0 | sed 's/0000000000/aaaa\/bbbb\//g; s/0/c/g')
        ln -s "$t" "$d/link$i"
    done
    mkdir -p "$d/dir/sub" "$d/empty" "$d/sticky"
    printf 'inner\n' >"$d/dir/sub/inner"
    ln -s a "$d/to-a"
    ln -s dir/sub/inner "$d/to-inner"
    ln -s ../a "$d/dir/up"

    ln "$d/frag" "$d/hard1"
    ln "$d/frag" "$d/dir/hard2"
    mkfifo "$d/fifo"
    mknod "$d/cdev" c 1 3
    mknod "$d/bdev" b 7 0

    chmod 4755 "$d/s1"
    chmod 2750 "$d/frag"
    chmod 0000 "$d/frag-1"
    chmod 0604 "$d/block"
    chmod 1777 "$d/sticky"
    chmod 0700 "$d/empty"
    chown 1001:2002 "$d/block" "$d/dir"
    chown 65534:65534 "$d/direct" "$d/fifo"
    chown -h 4242:4343 "$d/link120"
    chown 0:5 "$d/cdev"

    # Distinct whole-second times, directories last so that populating
    # them does not move their times again.
    local n=0 p
    while IFS= read -r -d '' p; do
        n=$((n + 1))
        touch -h -d "@$((1500000000 + n * 3601))" "$p"
    done < <(find "$d" -mindepth 1 -depth -print0)
}

# A directory of 2,000 entries (names of 2 to 200 bytes).
gen_many() {
    local d=$1/many i pad
    mkdir -p "$d"
    pad=$(printf '%0195d' 0)
    for i in $(seq 2000); do
        : >"$d/$i-${pad:0:$((i % 196))}"
    done
    touch -d @1600000000 "$d"
}

# listing DIR: one line per entry with everything compared except contents.
listing() {
    (cd "$1" && find . -mindepth 1 \
        \( -type f -printf '%p f %m %U:%G n%n %s %T@\n' \) -o \
        \( -type d -printf '%p d %m %U:%G n%n - %T@\n' \) -o \
        \( -type l -printf '%p l %m %U:%G n%n %s %T@ -> %l\n' \) -o \
        -printf '%p %y %m %U:%G n%n %T@\n') |
        sed -E 's/ ([0-9]+)\.[0-9]+( |$)/ \1\2/' | LC_ALL=C sort
}
contents() {
    (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum)
}

# check_mount TREE IMAGE LABEL MAXSYMLINKLEN: mount read-only, compare,
# unmount.
check_mount() {
    local tree=$1 img=$2 label=$3 max=$4 mnt=$SCRATCH/mnt before after
    before=$(md5sum <"$img")
    if ! tarvik_mount "$img" "$mnt"; then
        sed 's/^/    | /' "$SCRATCH/mount.err"
        check_fail "$label: mount failed"
        return
    fi
    if ! diff <(listing "$tree") <(listing "$mnt") >"$SCRATCH/diff"; then
        check_fail "$label: the mount's entries differ from the tree (< tree, > mount):"
        head -40 "$SCRATCH/diff" | sed 's/^/    | /'
    fi
    if ! diff <(contents "$tree") <(contents "$mnt") >"$SCRATCH/diff"; then
        check_fail "$label: file contents differ:"
        head -20 "$SCRATCH/diff" | sed 's/^/    | /'
    fi
    # Listings: exactly the records of each directory, dot entries included.
    expect_eq "$(ls -af "$mnt/empty" | LC_ALL=C sort | tr '\n' ' ')" ". .. " "$label: listing of an empty directory"
    expect_eq "$(ls -af "$mnt/dir" | LC_ALL=C sort | tr '\n' ' ')" ". .. hard2 sub up " "$label: listing of /dir"
    if [ -d "$tree/many" ]; then
        expect_eq "$(ls -af "$mnt/many" | wc -l)" 2002 "$label: entries of the 2,000-entry directory"
    fi
    # Hard links share one inode; device numbers are not reported.
    expect_eq "$(stat -c %i "$mnt/frag" "$mnt/hard1" "$mnt/dir/hard2" | sort -u | wc -l)" 1 "$label: hard links"
    expect_eq "$(stat -c %i "$mnt")" 2 "$label: root inode number"
    expect_eq "$(stat -c '%t:%T' "$mnt/cdev" "$mnt/bdev" | tr '\n' ' ')" "1:3 7:0 " "$label: st_rdev"
    # Links just below the in-inode limit hold no blocks, links at it do:
    # both ways of keeping a target were read above.
    expect_eq "$(stat -c %b "$mnt/link$((max - 1))")" 0 "$label: blocks of a $((max - 1))-byte link"
    [ "$(stat -c %b "$mnt/link$max")" -gt 0 ] || check_fail "$label: a $max-byte link holds no block"
    # The kernel follows the links through the mount.
    expect_eq "$(cat "$mnt/to-a")" x "$label: cat through a link"
    expect_eq "$(cat "$mnt/to-inner")" inner "$label: cat through a link into a subdirectory"
    expect_eq "$(cat "$mnt/dir/up")" x "$label: cat through a link to the parent"
    # A read that starts inside the file and runs past its end.
    expect_eq "$(tail -c 7 "$mnt/direct+1" | md5sum)" "$(tail -c 7 "$tree/direct+1" | md5sum)" "$label: tail of a file"
    # Copies out of the mount with ordinary tools (on one block size).
    case $label in
    *" 8192/1024")
        rm -rf "$SCRATCH/copy"
        if cp -a "$mnt" "$SCRATCH/copy"; then
            diff <(listing "$tree") <(listing "$SCRATCH/copy") >"$SCRATCH/diff" ||
                check_fail "$label: cp -a out of the mount differs from the tree"
            diff <(contents "$tree") <(contents "$SCRATCH/copy") >"$SCRATCH/diff" ||
                check_fail "$label: contents copied by cp -a differ"
        else
            check_fail "$label: cp -a out of the mount failed"
        fi
        rm -rf "$SCRATCH/copy"
        expect_eq "$(tar -C "$mnt" -cf - . | tar -tf - | wc -l)" "$(cd "$tree" && find . | wc -l)" \
            "$label: entries archived by tar c"
        ;;
    esac
    tarvik_unmount "$mnt" || check_fail "$label: unmount"
    after=$(md5sum <"$img")
    expect_eq "$after" "$before" "$label: a read-only mount left the image unchanged"
    run_fsck "$img"
}

for bf in 4096/512 8192/1024 16384/2048 32768/4096 65536/8192; do
    b=${bf%/*}
    f=${bf#*/}
    tree=$SCRATCH/tree-$b
    gen_tree "$tree" "$b" "$f"
    gen_many "$tree"
    size=12m
    [ "$b" -ge 32768 ] && size=24m
    for fmt in ufs1 ufs2 ufs2be; do
        img=$SCRATCH/$fmt-$b.img
        case $fmt in
        ufs1) make_image "$img" "$tree" -s "$size" -o "version=1,bsize=$b,fsize=$f" ;;
        ufs2) make_image "$img" "$tree" -s "$size" -o "version=2,bsize=$b,fsize=$f" ;;
        ufs2be) make_image "$img" "$tree" -s "$size" -B be -o "version=2,bsize=$b,fsize=$f" ;;
        esac
        max=120
        [ "$fmt" = ufs1 ] && max=60
        check_mount "$tree" "$img" "$fmt $bf" "$max"
        rm -f "$img"
    done

    # Big-endian UFS1: named, and refused.
    img=$SCRATCH/ufs1be-$b.img
    make_image "$img" "$tree" -s "$size" -B be -o "version=1,bsize=$b,fsize=$f"
    tarvik_mount "$img" "$SCRATCH/mnt-be1"
    rc=$?
    expect_eq "$rc" 6 "big-endian UFS1 $bf: exit status"
    if is_mounted "$SCRATCH/mnt-be1"; then
        check_fail "big-endian UFS1 $bf: mounted"
        tarvik_unmount "$SCRATCH/mnt-be1"
    fi
    expect_contains "$SCRATCH/mount.err" "$img: UFS1 big-endian filesystems are not supported" \
        "big-endian UFS1 $bf: message"
    expect_contains "$SCRATCH/mount.err" "failed : unsupported filesystem" "big-endian UFS1 $bf: failure line"
    rm -rf "$img" "$tree"
done

t_finish
