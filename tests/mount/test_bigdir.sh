# Large directories through a real mount: thousands of names created,
# renamed within and between directories, removed and linked, a directory
# holding some of them moved whole while its old paths are looked up, and
# names looked up again right after the renames (the kernel asked with
# every lookup: no entry or attribute caching). The same steps run on a
# local folder, which gives the expected tree; after unmounting, the image
# passes the checker and mounts again with exactly that tree.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
command -v perl >/dev/null || skip "perl is absent"

MNT=$SCRATCH/mnt
REF=$SCRATCH/ref

# steps ROOT: the workload, on a mount or on the local folder.
steps() {
    perl -e '
        my $r = shift;
        mkdir "$r/big" or die "mkdir: $!"; mkdir "$r/other" or die; mkdir "$r/big/sub" or die;
        for my $i (1..4000) {
            my $n = sprintf("%s%05d", ("x" x ($i % 37)), $i);
            open(my $f, ">", "$r/big/$n") or die "create $n: $!"; print $f $i; close $f;
        }
        open(my $f, ">", "$r/big/sub/inner") or die; close $f;
        opendir(my $d, "$r/big") or die; my @names = sort grep { !/^\.\.?$/ && $_ ne "sub" } readdir $d;
        for my $k (0 .. $#names) {
            my $n = $names[$k];
            if ($k % 5 == 0) { unlink("$r/big/$n") or die "unlink $n: $!" }
            elsif ($k % 5 == 1) { rename("$r/big/$n", "$r/big/r$n") or die "rename $n: $!";
                                   -e "$r/big/$n" and die "$n still there"; -e "$r/big/r$n" or die "r$n missing" }
            elsif ($k % 5 == 2) { rename("$r/big/$n", "$r/other/$n") or die "move $n: $!" }
            elsif ($k % 5 == 3 && $k % 3 == 0) { link("$r/big/$n", "$r/other/l$n") or die "link $n: $!" }
        }
        # A rename onto an existing name replaces it.
        rename("$r/big/r$names[1]", "$r/big/$names[3]") or die "replace: $!";
        rename("$r/big/sub", "$r/other/moved") or die "move sub: $!";
        -e "$r/big/sub/inner" and die "old path of a moved directory still found";
        -e "$r/other/moved/inner" or die "new path of a moved directory not found";
        for my $k (0 .. $#names) { my @s = stat("$r/big/$names[$k]"); }
        rmdir("$r/other/moved") and die "rmdir of a non-empty directory";
        unlink("$r/other/moved/inner") or die; rmdir("$r/other/moved") or die "rmdir: $!";
        -e "$r/other/moved" and die "removed directory still found";
    ' "$1"
}

# same_tree REF DIR: the same entries, types, modes, file sizes, link counts
# and contents (times and directory sizes differ between the two).
same_tree_list() {
    (cd "$1" && find . -mindepth 1 \( -type d -printf '%p d %m %n\n' \) -o -printf '%p %y %m %s %n\n') |
        LC_ALL=C sort
}
same_tree() {
    if ! diff <(same_tree_list "$1") <(same_tree_list "$2") >"$SCRATCH/tree.diff" ||
        ! diff -r "$1" "$2" >>"$SCRATCH/tree.diff" 2>&1; then
        check_fail "tree under $2 differs from $1:"
        head -20 "$SCRATCH/tree.diff" | sed 's/^/    | /'
        return 1
    fi
    return 0
}

workload() {
    local name=$1 img=$SCRATCH/$1.img
    shift
    mkdir -p "$SCRATCH/empty"
    make_image "$img" "$SCRATCH/empty" "$@"
    rm -rf "$REF"
    mkdir -p "$REF"
    steps "$REF" || die "$name: the steps fail on a local folder"
    mount_or_die "$img" "$MNT" -o rw,entry_timeout=0,negative_timeout=0,attr_timeout=0
    steps "$MNT" || check_fail "$name: the steps fail on the mount"
    same_tree "$REF" "$MNT"
    tarvik_unmount "$MNT"
    run_fsck "$img"
    mount_or_die "$img" "$MNT"
    same_tree "$REF" "$MNT"
    tarvik_unmount "$MNT"
}

workload ufs2 -s 48m -f 6000 -o version=2,bsize=8192,fsize=1024
workload ufs1 -s 48m -f 6000 -o version=1,bsize=16384,fsize=2048
workload ufs2be -s 48m -f 6000 -B be -o version=2,bsize=4096,fsize=512

t_finish
