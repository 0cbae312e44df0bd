# Changing the namespace through a real mount with ordinary tools, on UFS1,
# UFS2 and big-endian UFS2 images: cp -a of a tree of thousands of entries
# (files, symbolic links either side of the in-inode limit, hard links,
# FIFOs, device nodes), tar x, mkdir -p, mv of files and directories
# (between parents and onto empty directories), ln, ln -s, rm -rf, rmdir,
# mknod, and a file unlinked while a process still reads it. The same steps
# run on a local copy, which gives the expected tree; after unmounting, the
# image must pass the checker and mount again with exactly that tree. Space
# and inodes come back when everything is removed, and running out of
# inodes gives ENOSPC and leaves nothing half-made.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs

SRC=$SCRATCH/src
MNT=$SCRATCH/mnt

# The source tree: 30 directories of 80 files of sizes around fragment and
# block boundaries, plus links, hard links and special files.
gen_src() {
    local d i n sizes=(0 1 100 1023 1024 1025 4095 4096 4097 8191 8192 8193 20000)
    mkdir -p "$SRC"
    for d in $(seq -w 0 29); do
        mkdir -p "$SRC/d$d"
        for i in $(seq -w 0 79); do
            n=${sizes[$(((10#$d * 80 + 10#$i) % ${#sizes[@]}))]}
            head -c "$n" /dev/urandom >"$SRC/d$d/f$i"
        done
    done
    head -c 300000 /dev/urandom >"$SRC/d00/big"
    mkdir -p "$SRC/links" "$SRC/special" "$SRC/deep/a/b/c"
    local t
    for n in 1 59 60 119 120 700; do
        t=$(printf "%0${n}d" 0 | tr 0 t)
        ln -s "$t" "$SRC/links/len$n"
    done
    ln -s ../d01/f01 "$SRC/links/rel"
    for i in $(seq 0 9); do
        ln "$SRC/d02/f0$i" "$SRC/links/hard$i"
        ln "$SRC/d02/f0$i" "$SRC/d03/hard$i"
    done
    mkfifo "$SRC/special/fifo"
    mknod "$SRC/special/chr" c 8 1
    mknod "$SRC/special/blk" b 7 3
    ln "$SRC/d16/f00" "$SRC/d17/hard"
    chown 1001:2002 "$SRC/d04" "$SRC/d04/f00" "$SRC/special/fifo"
    chown -h 3003:4004 "$SRC/links/len120"
    chmod 0600 "$SRC/d05/f00"
    chmod 4755 "$SRC/d05/f01"
    chmod 1777 "$SRC/deep"
    printf 'deep\n' >"$SRC/deep/a/b/c/leaf"
    touch -d @1500000000 "$SRC/d06/f00"
}

# listing DIR: every entry with type, mode, owner, link count, size (files),
# whole-second mtime (files) and target (links); file contents by md5.
# Files that tar extracted carry no mtime here: tar sets the modification
# time alone (access time omitted), which libfuse passes on only to a table
# that declares it can take UTIME_OMIT.
listing() {
    (cd "$1" && find . -mindepth 1 \
        \( -type f -path './tarx/*' -printf '%p f %m %U:%G n%n %s\n' \) -o \
        \( -type f -printf '%p f %m %U:%G n%n %s %Ts\n' \) -o \
        \( -type d -printf '%p d %m %U:%G n%n\n' \) -o \
        \( -type l -printf '%p l %U:%G -> %l\n' \) -o -printf '%p %y %m %U:%G n%n\n') | LC_ALL=C sort
    (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum)
}

# same_tree EXPECTED MNT WHAT
same_tree() {
    if ! diff <(listing "$1") <(listing "$2") >"$SCRATCH/tree.diff"; then
        check_fail "$3: tree differs from the expected one:"
        head -40 "$SCRATCH/tree.diff" | sed 's/^/    | /'
        return 1
    fi
    return 0
}

# free_counts MNT: "free-blocks free-inodes" as statfs reports them.
free_counts() { stat -f -c '%f %d' "$1"; }

# The namespace steps, run on the mount and on the expected copy alike.
# $1 is the root to work in, $2 the tar archive.
steps() {
    local r=$1 archive=$2
    cp -a "$SRC" "$r/tree" || return 1
    mkdir -p "$r/tarx" && tar -C "$r/tarx" -xpf "$archive" || return 1
    mkdir -p "$r/made/x/y/z" || return 1
    mv "$r/tree/d07/f00" "$r/tree/d08/moved" || return 1
    mv "$r/tree/d07/f01" "$r/tree/d07/renamed" || return 1
    mv "$r/tree/d09" "$r/made/x/" || return 1              # directory to another parent
    mkdir "$r/made/empty" && mv -T "$r/tree/d10" "$r/made/empty" || return 1  # onto an empty directory
    mv -f "$r/tree/d11/f02" "$r/tree/d11/f03" || return 1  # onto an existing file
    ln "$r/tree/d12/f00" "$r/made/x/y/hard" || return 1
    ln -s ../../tree/d12/f01 "$r/made/x/soft" || return 1
    ln -s "$(printf '%0200d' 0 | tr 0 s)" "$r/made/slow" || return 1
    rm -rf "$r/tree/d13" "$r/tree/d14" || return 1
    rmdir "$r/made/x/y/z" || return 1
    mknod "$r/made/chr" c 4 64 && mknod "$r/made/blk" b 259 70000 && mkfifo "$r/made/fifo" || return 1
    rm "$r/tree/d15/f00" "$r/tree/links/hard0" || return 1
    rm -rf "$r/tree/deep/a" || return 1
}

# workload NAME MAKEFS_ARGS...
workload() {
    local name=$1
    shift
    local img=$SCRATCH/$name.img exp=$SCRATCH/exp-$name
    mkdir -p "$SCRATCH/empty-tree"
    make_image "$img" "$SCRATCH/empty-tree" "$@"
    rm -rf "$exp" && mkdir -p "$exp"
    steps "$exp" "$SCRATCH/archive.tar" || die "$name: the steps fail on the local copy"

    # Hard links are separate kernel inodes under libfuse's path-based
    # interface: with attribute caching their link counts would lag.
    mount_or_die "$img" "$MNT" -o rw,attr_timeout=0,entry_timeout=0,negative_timeout=0
    steps "$MNT" "$SCRATCH/archive.tar" || check_fail "$name: a step failed on the mount"
    same_tree "$exp" "$MNT" "$name: after the steps"

    # A file unlinked while a process reads it: still readable through the
    # open descriptor, its space held until the descriptor is closed.
    head -c 2000000 /dev/urandom >"$SCRATCH/held.src"
    cp "$SCRATCH/held.src" "$MNT/held"
    local before_rm after_rm held_pid
    rm -f "$SCRATCH/go" "$SCRATCH/held.out"
    (
        exec 3<"$MNT/held"
        while [ ! -e "$SCRATCH/go" ]; do sleep 0.05; done
        cat <&3 >"$SCRATCH/held.out"
    ) &
    held_pid=$!
    while [ ! -e "/proc/$held_pid/fd/3" ] && kill -0 "$held_pid" 2>/dev/null; do sleep 0.05; done
    before_rm=$(free_counts "$MNT")
    rm "$MNT/held" || check_fail "$name: rm of an open file failed"
    [ -e "$MNT/held" ] && check_fail "$name: the removed name is still there"
    after_rm=$(free_counts "$MNT")
    expect_eq "${after_rm%% *}" "${before_rm%% *}" "$name: free blocks while the file is held open"
    touch "$SCRATCH/go"
    wait "$held_pid"
    cmp -s "$SCRATCH/held.src" "$SCRATCH/held.out" || check_fail "$name: reading the unlinked file gave other bytes"
    # The release reaches the driver after close returns: wait for it.
    local i freed=0
    for i in $(seq 200); do
        if [ "$(free_counts "$MNT" | cut -d' ' -f1)" -ge $((${before_rm%% *} + 2000000 / $(stat -f -c %S "$MNT"))) ]; then
            freed=1
            break
        fi
        sleep 0.05
    done
    [ "$freed" -eq 1 ] || check_fail "$name: the space of the unlinked file did not come back ($(free_counts "$MNT") vs $before_rm)"
    ls -a "$MNT" | grep -q '^\.fuse_hidden' && check_fail "$name: a hidden file was left behind"

    tarvik_unmount "$MNT" || check_fail "$name: unmount failed"
    run_fsck "$img"
    mount_or_die "$img" "$MNT"
    same_tree "$exp" "$MNT" "$name: after mounting again"
    tarvik_unmount "$MNT"

    # Everything removed: statfs is back to what the empty image reported.
    make_image "$SCRATCH/space.img" "$SCRATCH/empty-tree" "$@"
    mount_or_die "$SCRATCH/space.img" "$MNT" -o rw
    local empty_counts
    empty_counts=$(free_counts "$MNT")
    mkdir "$MNT/all"
    steps "$MNT/all" "$SCRATCH/archive.tar" || check_fail "$name: a step failed in the space test"
    [ "$(free_counts "$MNT")" != "$empty_counts" ] || check_fail "$name: the tree took no space"
    rm -rf "$MNT/all" || check_fail "$name: rm -rf of the whole tree failed"
    expect_eq "$(free_counts "$MNT")" "$empty_counts" "$name: free blocks and inodes after removing everything"
    tarvik_unmount "$MNT"
    run_fsck "$SCRATCH/space.img"
    rm -f "$SCRATCH/space.img"
}

# exhaustion NAME MAKEFS_ARGS...: create files until the inodes run out.
exhaustion() {
    local name=$1
    shift
    local img=$SCRATCH/exhaust-$name.img i made=0 err
    mkdir -p "$SCRATCH/empty-tree"
    make_image "$img" "$SCRATCH/empty-tree" "$@"
    mount_or_die "$img" "$MNT" -o rw
    mkdir "$MNT/x"
    for i in $(seq 5000); do
        if ! err=$( (: >"$MNT/x/f$i") 2>&1); then
            break
        fi
        made=$((made + 1))
    done
    case "$err" in
    *"No space left on device"*) ;;
    *) check_fail "$name: creating file $((made + 1)) failed with '$err', not ENOSPC" ;;
    esac
    expect_eq "$(stat -f -c %d "$MNT")" 0 "$name: free inodes when creation fails"
    mkdir "$MNT/x/d" 2>/dev/null && check_fail "$name: mkdir succeeded without free inodes"
    ln -s t "$MNT/x/l" 2>/dev/null && check_fail "$name: symlink succeeded without free inodes"
    expect_eq "$(ls "$MNT/x" | wc -l)" "$made" "$name: names after running out"
    rm "$MNT/x/f1" && : >"$MNT/x/again" || check_fail "$name: a freed inode could not be used again"
    tarvik_unmount "$MNT"
    run_fsck "$img"
}

gen_src
(cd "$SRC" && tar -cf "$SCRATCH/archive.tar" d16 d17 links special)

workload ufs1 -s 40m -f 6000 -o version=1,bsize=16384,fsize=2048
workload ufs2 -s 40m -f 6000 -o version=2,bsize=8192,fsize=1024
workload ufs2be -s 40m -f 6000 -B be -o version=2,bsize=32768,fsize=4096
exhaustion ufs1 -s 2m -o version=1,density=32768
exhaustion ufs2 -s 2m -o version=2,density=32768

t_finish
