# The daemon's memory does not grow with the number of open handles: three
# users hold 20,000 handles at once on an image of 64 KiB blocks (read-only
# opens of one 5-byte file, read-write opens of 50 files, handles of small
# directories and of one of 3,000 names), a byte read or a listing through
# each, and the daemon's resident memory stays within its bound (64 MiB
# beyond the caches' own bounds, and 64 MiB beyond what it held before)
# while they are open and after they are closed. In the sanitizer build the
# handles are opened all the same and the numbers only printed.
. "$(dirname "$0")/lib.sh"

need_root_fuse
need_makefs
command -v python3 >/dev/null || skip "python3 is absent"

# MiB: the metadata cache (default cache_size), the directory index and
# the path cache at their bounds, then what the daemon may hold beyond them.
CACHES_MIB=$((32 + 16 + 8))
BOUND_MIB=64

TREE=$SCRATCH/tree
mkdir -p "$TREE/files" "$TREE/dirs"
printf 'hello' >"$TREE/small"
for i in $(seq -w 0 49); do
    head -c $((10#$i * 4099 + 2)) /dev/zero | tr '\0' x >"$TREE/files/f$i"
done
for i in $(seq 20); do
    mkdir "$TREE/dirs/sub$i"
    touch "$TREE/dirs/name$i"
done
mkdir "$TREE/big"
(cd "$TREE/big" && seq -f 'a-name-of-some-thirty-bytes-%04g' 3000 | xargs touch)
chmod 0666 "$TREE"/files/*
IMG=$SCRATCH/mem.img
make_image "$IMG" "$TREE" -s 64m -o version=2,bsize=65536,fsize=8192
# The mount point must be reachable by the other users.
MNT=$(mktemp -d /tmp/tarvik-memory.XXXXXX)
T_RMDIRS+=("$MNT")
chmod 0755 "$MNT"

mount_or_die "$IMG" "$MNT" -o rw,allow_other
pid=${T_PIDS[$MNT]:-}
[ -n "$pid" ] || die "no daemon found for $MNT"
# Warm up: every name looked up and every file read once, so that what
# follows measures the handles rather than the first use of the tree.
cat "$MNT"/small "$MNT"/files/* >/dev/null || check_fail "reading the tree failed"
ls -R "$MNT" >/dev/null || check_fail "listing the tree failed"

files=$(printf "$MNT/files/%s," $(ls "$TREE/files"))
files=${files%,}
# 20,000 handles in all.
python3 "$(dirname "$0")/many_opens.py" "$pid" "$MNT/marker" "8000:1001:r:$MNT/small" "6000:1002:w:$files" \
    "5000:1003:d:$MNT/dirs,$MNT/files,$MNT" "1000:1003:d:$MNT/big" >"$SCRATCH/rss.out" 2>"$SCRATCH/rss.err" ||
    check_fail "holding the handles failed: $(cat "$SCRATCH/rss.err")"
sed 's/^/    rss KiB: /' "$SCRATCH/rss.out"

rss() { awk -v k="$1" '$1 == k { print $2 }' "$SCRATCH/rss.out"; }
base=$(rss base)
open=$(rss open)
closed=$(rss closed)
if [ -z "$base" ] || [ -z "$open" ] || [ -z "$closed" ]; then
    check_fail "no resident memory reported"
elif [ "${TARVIK_SANITIZED:-0}" = 1 ]; then
    log "note: sanitizer build; the bound is not checked"
else
    limit=$(((CACHES_MIB + BOUND_MIB) * 1024))
    growth=$((BOUND_MIB * 1024))
    for when in open closed; do
        v=$(rss $when)
        [ "$v" -le "$limit" ] ||
            check_fail "$when: resident $v KiB, over the bound of $limit KiB"
        [ $((v - base)) -le "$growth" ] ||
            check_fail "$when: resident $v KiB, $((v - base)) KiB more than before the opens"
    done
fi

# The read-write handles wrote one byte each into their files.
for f in "$TREE"/files/*; do
    n=$(basename "$f")
    expect_eq "$(head -c 2 "$MNT/files/$n" | tail -c 1)" w "second byte of files/$n" &&
        expect_eq "$(stat -c %s "$MNT/files/$n")" "$(stat -c %s "$f")" "size of files/$n"
done
tarvik_unmount "$MNT" || check_fail "unmount failed"
run_fsck "$IMG"
t_finish
