# Writing file data through a real mount, on UFS1 and UFS2 images of several
# block sizes (UFS2 in both byte orders) and on the BSD-made images: every
# operation is done both on the mount and on a reference file in the
# scratch directory, and the two must agree byte for byte; after unmount the
# checker finds the image clean, and a new mount shows the same contents.
# Truncating everything back gives back exactly the space it took, and a
# filesystem written full reports ENOSPC and stays consistent.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs

MNT=$SCRATCH/mnt
REF=$SCRATCH/ref
SRC=$SCRATCH/src
head -c $((8 << 20)) /dev/urandom >"$SRC"

# put DIR FILE OFFSET LEN SRCOFF: write LEN bytes of the source at OFFSET.
put() {
    dd if="$SRC" of="$1/$2" bs=65536 iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc \
        skip="$5" seek="$3" count="$4" status=none
}
# append DIR FILE LEN SRCOFF
append() {
    tail -c +$(($4 + 1)) "$SRC" | head -c "$3" >>"$1/$2"
}

# window FILE OFFSET LEN: checksum of a byte range.
window() {
    dd if="$1" bs=65536 iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none | md5sum | cut -d' ' -f1
}

# The operations of one format, applied to a directory (the mount or the
# reference). BS block size, N entries per indirect block.
apply_ops() {
    local d=$1 bs=$2 n=$3
    # Overwrite inside files, across a block boundary and over a fragment run.
    put "$d" mid 1000 5000 100
    put "$d" big $((5 * bs - 7)) $((2 * bs)) 200000
    # Append: inside the last run, then past the block.
    append "$d" small 5000 300000
    append "$d" big $((bs + 300)) 400000
    # Extend with a hole: the fragment run must become a full block.
    put "$d" small $((7 * bs + 5)) 100 500000
    # Truncate down (from past 12 blocks to inside a direct block) and up.
    truncate -s 20000 "$d/mid"
    truncate -s $((3 * bs + 10)) "$d/big"
    truncate -s 70000 "$d/mid"
    # Boundaries: direct -> single, single -> double.
    put "$d" e12 $((11 * bs - 100)) $((3 * bs)) 600000
    put "$d" esingle $(((12 + n) * bs - bs - 100)) $((3 * bs)) 900000
    # Up, a block written, down inside a block, up again: zeros show.
    truncate -s $((10 * bs + 5)) "$d/eholes"
    put "$d" eholes $((2 * bs)) 10 1200000
    put "$d" eholes $((9 * bs + 3)) $((bs)) 1300000
    truncate -s $((bs + 10)) "$d/eholes"
    truncate -s $((3 * bs)) "$d/eholes"
}
# Operations on the sparse files far out (compared by windows).
apply_far() {
    local d=$1 bs=$2 n=$3
    # Single -> double and double -> triple at sparse offsets.
    put "$d" edouble $(((12 + n + n * n) * bs - bs - 100)) $((3 * bs)) 1500000
    # A 5 GiB sparse file written at its end, cut inside its last block and
    # grown again.
    put "$d" e5g $(((5 << 30) - 4096)) 4196 2000000
    truncate -s $(((5 << 30) + 10)) "$d/e5g"
    truncate -s $(((5 << 30) + 3 * bs)) "$d/e5g"
}

compare_near() {
    local name=$1 f
    for f in small mid big e12 eholes; do
        cmp -s "$REF/$f" "$MNT/$f" || check_fail "$name: $f differs from the reference"
    done
}
compare_far() {
    local name=$1 bs=$2 n=$3 f off
    local -A at=([esingle]=$(((12 + n) * bs - 2 * bs)) [edouble]=$(((12 + n + n * n) * bs - 2 * bs))
        [e5g]=$(((5 << 30) - 2 * bs)))
    for f in esingle edouble e5g; do
        off=${at[$f]}
        expect_eq "$(stat -c %s "$MNT/$f")" "$(stat -c %s "$REF/$f")" "$name: size of $f"
        expect_eq "$(window "$MNT/$f" "$off" $((6 * bs)))" "$(window "$REF/$f" "$off" $((6 * bs)))" \
            "$name: bytes of $f around its data"
        expect_eq "$(window "$MNT/$f" 0 $((2 * bs)))" "$(window "$REF/$f" 0 $((2 * bs)))" \
            "$name: the hole at the start of $f"
        # The holes hold nothing: the data blocks and a few indirect blocks.
        local held=$(($(stat -c %b "$MNT/$f") * 512))
        [ "$held" -le $((9 * bs)) ] || check_fail "$name: $f holds $held bytes (st_blocks), expected a few blocks"
    done
}

free_of() { stat -f -c %f "$1"; }

# run_format NAME IMAGE_ARGS BS NINDIR: the whole sequence on one makefs image.
run_format() {
    local name=$1 args=$2 bs=$3 n=$4
    local tree=$SCRATCH/tree-$name image=$SCRATCH/$name.img f
    rm -rf "$tree" "$REF"
    mkdir -p "$tree" "$REF"
    head -c 3000 "$SRC" >"$tree/small"
    head -c 50000 "$SRC" | tail -c 50000 >"$tree/mid"
    tail -c +7 "$SRC" | head -c $((13 * bs + 100)) >"$tree/big"
    for f in e12 esingle edouble e5g eholes; do : >"$tree/$f"; done
    # shellcheck disable=SC2086
    make_image "$image" "$tree" -s 24m $args
    cp -p "$tree"/* "$REF/"

    mount_or_die "$image" "$MNT" -o rw
    # Free space, counting what the files held when makefs made them.
    local free0 held=0 frsize
    frsize=$(stat -f -c %S "$MNT")
    for f in "$MNT"/*; do held=$((held + $(stat -c %b "$f"))); done
    free0=$(($(free_of "$MNT") + held * 512 / frsize))
    apply_ops "$MNT" "$bs" "$n" 2>"$SCRATCH/ops.err" || {
        check_fail "$name: an operation failed on the mount:"
        sed 's/^/    | /' "$SCRATCH/ops.err"
    }
    apply_ops "$REF" "$bs" "$n"
    apply_far "$MNT" "$bs" "$n" 2>"$SCRATCH/ops.err" || {
        check_fail "$name: an operation far out failed on the mount:"
        sed 's/^/    | /' "$SCRATCH/ops.err"
    }
    apply_far "$REF" "$bs" "$n"
    compare_near "$name"
    compare_far "$name" "$bs" "$n"
    tarvik_unmount "$MNT" || check_fail "$name: unmount failed"
    run_fsck "$image"

    # A new mount shows the same; truncating every file to nothing returns
    # exactly the space the files held at the start and the writes took.
    mount_or_die "$image" "$MNT" -o rw
    compare_near "$name (remounted)"
    compare_far "$name (remounted)" "$bs" "$n"
    for f in "$MNT"/*; do
        truncate -s 0 "$f" || check_fail "$name: truncating $f failed"
    done
    expect_eq "$(free_of "$MNT")" "$free0" "$name: free fragments after truncating everything"
    tarvik_unmount "$MNT" || check_fail "$name: unmount failed"
    run_fsck "$image"
}

# run_real NAME IMAGE.gz FILE: the near operations on a file of a BSD-made image.
run_real() {
    local name=$1 image=$SCRATCH/$1.img file=$3
    shared_image "$2" "$image" || {
        log "note: $2 is absent; skipped"
        return
    }
    rm -rf "$REF"
    mkdir -p "$REF"
    mount_or_die "$image" "$MNT" -o rw
    cp "$MNT/$file" "$REF/$file"
    local d
    for d in "$MNT" "$REF"; do
        append "$d" "$file" 20000 100
        put "$d" "$file" 7 300 5000
        truncate -s 500 "$d/$file"
        truncate -s 70000 "$d/$file"
        put "$d" "$file" 40000 3000 9000
    done
    cmp -s "$REF/$file" "$MNT/$file" || check_fail "$name: $file differs from the reference"
    tarvik_unmount "$MNT" || check_fail "$name: unmount failed"
    run_fsck "$image"
    mount_or_die "$image" "$MNT"
    cmp -s "$REF/$file" "$MNT/$file" || check_fail "$name: $file differs after remounting"
    tarvik_unmount "$MNT"
}

# run_full NAME IMAGE_ARGS: write until the filesystem is full.
run_full() {
    local name=$1 args=$2 tree=$SCRATCH/tree-full image=$SCRATCH/full-$1.img
    rm -rf "$tree"
    mkdir -p "$tree"
    : >"$tree/fill"
    # shellcheck disable=SC2086
    make_image "$image" "$tree" -s 4m $args
    mount_or_die "$image" "$MNT" -o rw
    local free0 size
    free0=$(free_of "$MNT")
    if dd if="$SRC" of="$MNT/fill" bs=65536 2>"$SCRATCH/dd.err"; then
        check_fail "$name: writing 8 MiB into a 4 MiB filesystem succeeded"
    fi
    expect_contains "$SCRATCH/dd.err" "No space left on device" "$name: the writer's error"
    size=$(stat -c %s "$MNT/fill")
    [ "$size" -gt 0 ] || check_fail "$name: nothing was written before the filesystem filled"
    cmp -s -n "$size" "$SRC" "$MNT/fill" || check_fail "$name: the file does not hold what was written"
    tarvik_unmount "$MNT" || check_fail "$name: unmount failed"
    run_fsck "$image"
    mount_or_die "$image" "$MNT" -o rw
    expect_eq "$(stat -c %s "$MNT/fill")" "$size" "$name: size after remounting"
    cmp -s -n "$size" "$SRC" "$MNT/fill" || check_fail "$name: contents after remounting"
    truncate -s 0 "$MNT/fill" || check_fail "$name: truncating the full file failed"
    expect_eq "$(free_of "$MNT")" "$free0" "$name: free fragments after deleting by truncation"
    tarvik_unmount "$MNT" || check_fail "$name: unmount failed"
    run_fsck "$image"
}

run_format ufs1-4k "-o version=1,bsize=4096,fsize=512" 4096 1024
run_format ufs1-16k "-o version=1,bsize=16384,fsize=2048" 16384 4096
run_format ufs2-4k "-o version=2,bsize=4096,fsize=512" 4096 512
run_format ufs2-8k "-o version=2,bsize=8192,fsize=1024" 8192 1024
run_format ufs2-32k "-o version=2,bsize=32768,fsize=4096" 32768 4096
run_format ufs2-64k "-o version=2,bsize=65536,fsize=8192" 65536 8192
run_format ufs2be-16k "-B be -o version=2,bsize=16384,fsize=2048" 16384 2048
run_format ufs2be-4k "-B be -o version=2,bsize=4096,fsize=512" 4096 512

run_real bsd-ufs2-be freebsd-ufs2-be.img.gz etalon.txt
run_real bsd-ufs1-le freebsd-ufs1-le.img.gz etalon.txt
run_real bsd-ufs2-ckhash freebsd-ufs2-ckhash.img.gz test_file

run_full ufs2-16k "-o version=2,bsize=16384,fsize=2048"
run_full ufs1-4k "-o version=1,bsize=4096,fsize=512"

t_finish
