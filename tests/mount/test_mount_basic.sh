# Real mounts of every format: makefs images (UFS1 little-endian, UFS2 in
# both byte orders) and the BSD-made images. Each mounts read-only, reports
# its superblock's numbers through statfs, shows its tree, and is
# byte-for-byte unchanged after unmount; a read-write mount that only reads
# leaves it unchanged too.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs

TREE=$SCRATCH/tree
mkdir -p "$TREE/dir/sub"
: >"$TREE/empty"
printf x >"$TREE/one-byte"
head -c 5000 /dev/urandom >"$TREE/dir/frags"
head -c 70000 /dev/urandom >"$TREE/dir/sub/blocks"
echo "a short text" >"$TREE/text"
ln -s text "$TREE/link"
ln -s dir/sub/blocks "$TREE/dir/deeper-link"
chmod 0640 "$TREE/text"
chmod 0750 "$TREE/dir/sub"
# A fixed time, so that the tree's times are whole seconds either side.
find "$TREE" -exec touch -h -d '2021-06-01 12:00:00' {} +

MNT=$SCRATCH/mnt

# check_image NAME IMAGE [TREE]: read-only and read-write mounts of IMAGE.
check_image() {
    local name=$1 image=$2 tree=${3:-} expect got
    cp "$image" "$SCRATCH/pristine"
    expect=$(expected_statfs "$image") || {
        check_fail "$name: no superblock found by the test itself"
        return
    }

    if ! tarvik_mount "$image" "$MNT"; then
        check_fail "$name: read-only mount failed:"
        sed 's/^/    | /' "$SCRATCH/mount.err"
        return
    fi
    got=$(statfs_of "$MNT")
    expect_eq "$got" "$expect" "$name: statfs (bsize frsize blocks bfree bavail files ffree namemax)"
    df "$MNT" >"$SCRATCH/df.out" || check_fail "$name: df failed"
    ls -a "$MNT" >"$SCRATCH/ls.out" || check_fail "$name: listing the root failed"
    expect_contains "$SCRATCH/ls.out" ".." "$name: root listing"
    [ -n "$tree" ] && compare_trees "$tree" "$MNT"
    tarvik_unmount "$MNT" || check_fail "$name: unmount failed"
    cmp -s "$SCRATCH/pristine" "$image" || check_fail "$name: a read-only mount changed the image"

    if ! tarvik_mount "$image" "$MNT" -o rw; then
        check_fail "$name: read-write mount failed:"
        sed 's/^/    | /' "$SCRATCH/mount.err"
        return
    fi
    expect_eq "$(statfs_of "$MNT")" "$expect" "$name: statfs on the read-write mount"
    if [ -n "$tree" ]; then
        compare_trees "$tree" "$MNT"
    else
        # Visit every entry and read every file.
        find "$MNT" -type f -exec cat {} + >/dev/null 2>"$SCRATCH/read.err" ||
            check_fail "$name: reading the files failed: $(head -3 "$SCRATCH/read.err")"
        find "$MNT" -exec stat {} + >/dev/null || check_fail "$name: stat of the tree failed"
    fi
    tarvik_unmount "$MNT" || check_fail "$name: unmount failed"
    cmp "$SCRATCH/pristine" "$image" || check_fail "$name: a read-write mount that changed nothing changed the image"
    run_fsck "$image"
}

# name|makefs arguments
while IFS='|' read -r name args; do
    # shellcheck disable=SC2086
    make_image "$SCRATCH/$name.img" "$TREE" $args
    check_image "$name" "$SCRATCH/$name.img" "$TREE"
done <<'EOF'
ufs1-le|-s 4m -o version=1
ufs2-le|-s 4m -o version=2
ufs2-be|-s 4m -o version=2 -B be
ufs1-le-2cg|-s 24m -o version=1,bsize=4096,fsize=512
ufs2-be-2cg|-s 24m -o version=2,bsize=4096,fsize=512 -B be
EOF

# The BSD-made images, when present.
if dir=$(shared_images_dir); then
    for gz in "$dir"/*.img.gz; do
        name=$(basename "$gz" .img.gz)
        shared_image "$(basename "$gz")" "$SCRATCH/$name.img" || {
            check_fail "$name: cannot decompress"
            continue
        }
        check_image "$name" "$SCRATCH/$name.img"
    done

    # The old UFS1 superblock keeps its size and totals only in its 32-bit
    # fields: df must show them, not zeros.
    if shared_image freebsd4-ufs1-root.img.gz "$SCRATCH/old.img"; then
        if tarvik_mount "$SCRATCH/old.img" "$MNT"; then
            read -r blocks free <<<"$(stat -f -c '%b %f' "$MNT")"
            [ "$blocks" -gt 0 ] && [ "$free" -gt 0 ] && [ "$free" -lt "$blocks" ] ||
                check_fail "old UFS1: statfs shows blocks=$blocks free=$free"
            df -k "$MNT" | awk 'NR == 2 && $2 > 0 && $4 > 0 { ok = 1 } END { exit !ok }' ||
                check_fail "old UFS1: df shows no size or free space: $(df -k "$MNT" | tail -1)"
            expect_eq "$(ls -a "$MNT" | tr '\n' ' ')" ". .. usr var " "old UFS1: root listing"
            tarvik_unmount "$MNT"
        else
            check_fail "old UFS1: mount failed"
        fi
    fi
else
    log "note: ../shared/images is absent; BSD-made images skipped"
fi

t_finish
