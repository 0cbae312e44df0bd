#!/usr/bin/env bash
# Install, with apt-get, whatever the build, the demo and the tests need and
# is not installed yet (Debian 12, run as root), plus the packages named as
# arguments (the benchmark's, say). Does nothing when all is present.
#
# It only adds: it never asks apt for a package that is present, and it
# refuses to go on when apt would remove anything to install what is
# missing. fusermount may come from either `fuse` or `fuse3` (libfuse 2
# works with both; they conflict with each other): whichever is present is
# kept, and fuse3 is installed only where neither is.
#
# For tests:
#   TARVIK_SETUP_DRY_RUN=list   print what would be installed, do nothing
#   TARVIK_SETUP_DRY_RUN=apt    also show apt-get -s (simulated) for it
#   TARVIK_SETUP_INSTALLED=FILE take the packages listed in FILE (one a
#                               line) as the installed ones instead of dpkg's
set -euo pipefail

PACKAGES=(
    g++ make cmake pkg-config   # build
    libfuse-dev                 # libfuse 2
    libgtest-dev googletest     # unit tests
    makefs                      # test and demo images
    gzip diffutils mount util-linux  # mount tests: gzip -d, cmp/diff, mount/umount, setpriv, unshare
    man-db                      # the manual pages' test (man --warnings)
    attr acl rsync python3      # mount tests: getfattr/setfattr, getfacl/setfacl, rsync -aX, helpers
    strace                      # mount tests: stop the checker right after it opened its device
    "$@"
)

installed() {
    if [ -n "${TARVIK_SETUP_INSTALLED:-}" ]; then
        grep -qxF -- "$1" "$TARVIK_SETUP_INSTALLED"
        return
    fi
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${PACKAGES[@]}"; do
    installed "$p" || missing+=("$p")
done
# Either package serves; asking for one where the other is would remove it
# (and everything that depends on it: sshfs, ntfs-3g, ...).
if ! installed fuse && ! installed fuse3; then
    missing+=(fuse3)
fi

if [ "${#missing[@]}" -eq 0 ]; then
    [ -n "${TARVIK_SETUP_DRY_RUN:-}" ] && echo "setup-deps: nothing to install"
else
    echo "setup-deps: installing ${missing[*]}"
    case "${TARVIK_SETUP_DRY_RUN:-}" in
    list) exit 0 ;;
    apt)
        apt-get -s install --no-install-recommends "${missing[@]}" </dev/null
        exit 0
        ;;
    esac
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # What apt would do, first: anything it would remove stops the set-up.
    removed=$(apt-get -s install --no-install-recommends "${missing[@]}" </dev/null | awk '$1 == "Remv" { print $2 }')
    if [ -n "$removed" ]; then
        echo "setup-deps: installing ${missing[*]} would remove $(echo $removed); not done." >&2
        echo "setup-deps: install them by hand, choosing what to keep." >&2
        exit 1
    fi
    apt-get install -y -qq --no-remove --no-install-recommends "${missing[@]}" </dev/null
fi

# Mounting needs the kernel's FUSE device.
if [ ! -c /dev/fuse ]; then
    modprobe fuse 2>/dev/null || true
fi
if [ ! -c /dev/fuse ]; then
    echo "setup-deps: warning: /dev/fuse is absent; nothing can be mounted here" >&2
fi
exit 0
