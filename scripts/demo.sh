#!/usr/bin/env bash
# Install what is missing, build the program (only it: the tests are built
# by scripts/run-tests.sh), then mount a sample UFS2 image read-only, show df
# and the mounted tree, and unmount. The image is made with makefs from
# tests/fixtures/sample-tree on the first run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build build -j2 --target tarvik

DEMO=$PWD/build/demo
IMAGE=$DEMO/sample-ufs2.img
MNT=$DEMO/mnt
mkdir -p "$DEMO" "$MNT"

if [ ! -f "$IMAGE" ]; then
    echo "== making $IMAGE from tests/fixtures/sample-tree"
    makefs -t ffs -o version=2 -s 4m "$IMAGE" tests/fixtures/sample-tree
fi

mounted() { awk -v m="$MNT" '$2 == m { found = 1 } END { exit !found }' /proc/mounts; }
unmount() {
    local i
    for i in $(seq 20); do
        mounted || return 0
        fusermount -u "$MNT" 2>/dev/null && return 0
        sleep 0.25
    done
    umount -l "$MNT"
}
# A mount left behind by an interrupted run.
unmount
trap unmount EXIT

echo "== build/tarvik $IMAGE $MNT"
build/tarvik "$IMAGE" "$MNT"
for _ in $(seq 100); do
    mounted && break
    sleep 0.1
done
mounted || { echo "demo: the mount did not appear" >&2; exit 1; }

echo "== df -h $MNT"
df -h "$MNT"
echo "== ls -lR $MNT"
ls -lR "$MNT"
echo "== cat $MNT/hello.txt"
cat "$MNT/hello.txt"
echo "== fusermount -u $MNT"
unmount
trap - EXIT
echo "demo: done"
