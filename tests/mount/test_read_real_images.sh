# The BSD-made images read through a real mount as their manifest says:
# listings, sizes, contents, inode numbers, and symbolic links the kernel
# follows. Each image is a private copy, mounted read-only, and must come
# back byte for byte unchanged.
. "$(dirname "$0")/lib.sh"

need_root_fuse
shared_images_dir >/dev/null || skip "the BSD-made images are absent"

MNT=$SCRATCH/mnt
MOUNTED=""

# open_image NAME.img.gz: private copy mounted read-only on $MNT; returns 1
# (after recording why) when it cannot be used.
open_image() {
    IMG=$SCRATCH/${1%.gz}
    if ! shared_image "$1" "$IMG"; then
        log "note: $1 is absent; its checks are skipped"
        return 1
    fi
    BEFORE=$(md5sum <"$IMG")
    if ! tarvik_mount "$IMG" "$MNT"; then
        sed 's/^/    | /' "$SCRATCH/mount.err"
        check_fail "$1: mount failed"
        return 1
    fi
    MOUNTED=$1
}
close_image() {
    tarvik_unmount "$MNT" || check_fail "$MOUNTED: unmount"
    expect_eq "$(md5sum <"$IMG")" "$BEFORE" "$MOUNTED: a read-only mount left the image unchanged"
    run_fsck "$IMG"
    rm -f "$IMG"
}
listing_of() { ls -af "$1" | LC_ALL=C sort | tr '\n' ' '; }
md5_of() { md5sum <"$1" | cut -d' ' -f1; }

if open_image freebsd-ufs2-be.img.gz; then
    # The removed .snap left in a record's slack is not a live entry.
    expect_eq "$(listing_of "$MNT")" ". .. etalon.txt " "big-endian UFS2: root listing"
    expect_eq "$(stat -c '%F %s %i' "$MNT/etalon.txt")" "regular file 1048 4" "big-endian UFS2: etalon.txt"
    expect_eq "$(md5_of "$MNT/etalon.txt")" 1e27e2f41b141c30765ac359d3359f1a "big-endian UFS2: etalon.txt md5"
    expect_eq "$(head -3 "$MNT/etalon.txt" | tr '\n' '|')" '#|# $FreeBSD$|#|' "big-endian UFS2: first lines"
    [ -e "$MNT/.snap" ] && check_fail "big-endian UFS2: the removed .snap resolves"
    close_image
fi

if open_image freebsd-ufs1-le.img.gz; then
    expect_eq "$(stat -c '%F %s %i' "$MNT/etalon.txt")" "regular file 1048 3" "UFS1: etalon.txt"
    expect_eq "$(md5_of "$MNT/etalon.txt")" 1e27e2f41b141c30765ac359d3359f1a "UFS1: etalon.txt md5"
    close_image
fi

if open_image freebsd-ufs1-symlinks.img.gz; then
    l=$MNT/path/to/dir/with/file.ext
    expect_eq "$(stat -c '%F %i' "$l")" "symbolic link 5" "symlinks: the link"
    expect_eq "$(readlink "$l")" ../../../../other/path/source/to/my/file.ext "symlinks: first target"
    expect_eq "$(readlink "$MNT/other/path/source/to")" ../target/to "symlinks: second target"
    expect_eq "$(stat -c %s "$l")" 44 "symlinks: link size"
    # Two links in a row, resolved by the kernel.
    expect_eq "$(cat "$l")" "resolved!" "symlinks: cat through the links"
    expect_eq "$(md5_of "$l")" 5cfbe7d54aba312dc1a945cc8cbd4246 "symlinks: md5 through the links"
    expect_eq "$(stat -L -c '%F %s %i' "$l")" "regular file 10 3" "symlinks: what the links lead to"
    expect_eq "$(cd "$MNT/other/path/source/to/my" && pwd -P)" "$MNT/other/path/target/to/my" \
        "symlinks: a link to a directory"
    for d in path path/to path/to/dir path/to/dir/with other other/path other/path/source \
        other/path/target other/path/target/to other/path/target/to/my; do
        [ -d "$MNT/$d" ] && [ ! -L "$MNT/$d" ] || check_fail "symlinks: /$d is not a directory"
    done
    expect_eq "$(find "$MNT" -type l | wc -l) $(find "$MNT" -type f | wc -l)" "2 1" "symlinks: links and files"
    close_image
fi

if open_image freebsd-ufs2-ckhash.img.gz; then
    expect_eq "$(listing_of "$MNT")" ". .. .snap test_dir test_file " "ckhash: root listing"
    expect_eq "$(stat -c '%F %s %i' "$MNT/.snap")" "directory 512 3" "ckhash: .snap"
    expect_eq "$(listing_of "$MNT/.snap")" ". .. " "ckhash: .snap is empty"
    expect_eq "$(stat -c '%F %s %i' "$MNT/test_file")" "regular file 14 4" "ckhash: test_file"
    expect_eq "$(cat "$MNT/test_file")" "test contents" "ckhash: test_file contents"
    expect_eq "$(md5_of "$MNT/test_file")" 1b3c032e3e4eaad23401e1568879f150 "ckhash: test_file md5"
    expect_eq "$(stat -c '%F %i' "$MNT/test_dir")" "directory 256" "ckhash: test_dir in the second group"
    expect_eq "$(listing_of "$MNT/test_dir")" ". .. test_file_2 " "ckhash: test_dir listing"
    expect_eq "$(stat -c '%F %s %i' "$MNT/test_dir/test_file_2")" "regular file 15 257" "ckhash: test_file_2"
    expect_eq "$(md5_of "$MNT/test_dir/test_file_2")" e5f1a6a9109699ba88a6ec142ecf5909 "ckhash: test_file_2 md5"
    close_image
fi

if open_image freebsd4-ufs1-root.img.gz; then
    expect_eq "$(stat -c '%F %i' "$MNT/usr" "$MNT/var" | tr '\n' ' ')" "directory 3 directory 4 " \
        "old UFS1: /usr and /var"
    expect_eq "$(listing_of "$MNT/usr")" ". .. " "old UFS1: /usr is empty"
    expect_eq "$(listing_of "$MNT/var")" ". .. " "old UFS1: /var is empty"
    expect_eq "$(stat -c %i "$MNT/usr/..")" 2 "old UFS1: .. of /usr"
    close_image
fi

t_finish
