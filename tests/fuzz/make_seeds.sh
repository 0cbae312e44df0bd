#!/usr/bin/env bash
# The fuzz seeds: small makefs images (UFS1, UFS2, big-endian UFS2, several
# block sizes) of a tree with files either side of the block and indirect
# boundaries, symlinks either side of the in-inode limit, a hard link, a FIFO
# and a nested directory, plus the real BSD-made images decompressed.
#   make_seeds.sh <output directory>
set -euo pipefail
out=${1:?usage: make_seeds.sh <output directory>}
root="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$out"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# A file of n bytes of a repeating pattern.
pattern() { head -c "$2" < <(yes 'tarvik fuzz seed 0123456789' | tr -d '\n') > "$1"; }

mkdir -p "$tree/d1/sub/deeper" "$tree/empty"
for i in $(seq 1 24); do echo "$i" > "$tree/d1/a-directory-entry-with-a-long-name-$i"; done
pattern "$tree/s1" 1
pattern "$tree/frag" 1500
pattern "$tree/block" 8193
pattern "$tree/d1/sub/deeper/ind" $((12 * 4096 + 700))
ln "$tree/s1" "$tree/d1/hard"
ln -s short/target "$tree/fast"
ln -s "$(printf 's%.0s' $(seq 1 200))" "$tree/slow"
mkfifo "$tree/fifo"

# name : makefs arguments (the smallest sizes makefs accepts for the tree).
while IFS=: read -r name args; do
    [ -n "$name" ] || continue
    makefs -t ffs $args "$out/$name.img" "$tree" >/dev/null
done <<'LIST'
ufs1-4k:-s 256k -o version=1,bsize=4096,fsize=512
ufs1-16k:-s 1m -o version=1,bsize=16384,fsize=2048
ufs2-4k:-s 256k -o version=2,bsize=4096,fsize=512
ufs2-8k:-s 512k -o version=2,bsize=8192,fsize=1024
ufs2be-4k:-s 256k -B be -o version=2,bsize=4096,fsize=512
ufs2be-32k:-s 2m -B be -o version=2,bsize=32768,fsize=4096
LIST

images="$root/../shared/images"
if [ -d "$images" ]; then
    for gz in "$images"/*.img.gz; do
        gzip -dc "$gz" > "$out/real-$(basename "$gz" .gz)"
    done
fi
ls -l "$out" | awk 'NR > 1 { n++; b += $5 } END { printf "seeds: %d files, %d bytes\n", n, b }'
