#!/usr/bin/env bash
# Install, with apt-get, whatever the build, the demo and the tests need and
# is not installed yet (Debian 12, run as root). Does nothing when all is
# present.
set -euo pipefail

PACKAGES=(
    g++ make cmake pkg-config   # build
    libfuse-dev fuse            # libfuse 2 and fusermount
    libgtest-dev googletest     # unit tests
    makefs                      # test images
    sleuthkit                   # inspecting images
    gzip diffutils mount util-linux  # mount tests: gzip -d, cmp/diff, mount/umount, setpriv
    attr acl rsync python3      # mount tests: getfattr/setfattr, getfacl/setfacl, rsync -aX, helpers
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup-deps: installing ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# Mounting needs the kernel's FUSE device.
if [ ! -c /dev/fuse ]; then
    modprobe fuse 2>/dev/null || true
fi
if [ ! -c /dev/fuse ]; then
    echo "setup-deps: warning: /dev/fuse is absent; nothing can be mounted here" >&2
fi
exit 0
