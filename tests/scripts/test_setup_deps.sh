# The set-up script only adds: it asks for no package that is present, picks
# fuse3 only where neither fuse nor fuse3 provides fusermount, and what it
# asks apt for removes nothing (apt-get -s, simulated, on this machine).
set -uo pipefail
: "${TARVIK_SOURCE_DIR:=$(cd "$(dirname "$0")/../.." && pwd)}"
SETUP=$TARVIK_SOURCE_DIR/scripts/setup-deps.sh
command -v apt-get >/dev/null && command -v dpkg-query >/dev/null || { echo "SKIP: not a Debian system"; exit 77; }
SCRATCH=$(mktemp -d /tmp/tarvik-setup.XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# asked INSTALLED-LIST: the packages the script would install, given only
# these as installed ("-" for this machine's own state).
asked() {
    local env=()
    if [ "$1" != - ]; then
        printf '%s\n' $1 >"$SCRATCH/installed"
        env=(TARVIK_SETUP_INSTALLED="$SCRATCH/installed")
    fi
    env "${env[@]}" TARVIK_SETUP_DRY_RUN=list bash "$SETUP" 2>/dev/null | sed -n 's/^setup-deps: installing //p'
}
has() { [[ " $1 " == *" $2 "* ]]; }

# Which provider of fusermount is asked for.
for row in "fuse3|" "fuse|" "fuse fuse3|" "|fuse3"; do
    inst=${row%%|*} want=${row#*|}
    got=$(asked "${inst:-none}")
    for p in fuse fuse3; do
        if [ "$p" = "$want" ]; then
            has "$got" "$p" || fail "with '$inst' installed, $p is not asked for: '$got'"
        else
            has "$got" "$p" && fail "with '$inst' installed, $p is asked for: '$got'"
        fi
    done
    has "$got" g++ || fail "with only '$inst' installed, the build tools are not asked for: '$got'"
done
# Nothing present is asked for again.
printf '%s\n' g++ make cmake fuse3 >"$SCRATCH/installed"
got=$(TARVIK_SETUP_INSTALLED="$SCRATCH/installed" TARVIK_SETUP_DRY_RUN=list bash "$SETUP" 2>/dev/null)
for p in g++ make cmake fuse fuse3; do
    has "$(echo $got)" "$p" && fail "$p asked for though present: '$got'"
done
# Extra packages (the benchmark's) are added.
has "$(asked "fuse3" | tr '\n' ' ')" bc && fail "bc asked for unasked"
got=$(printf 'fuse3\n' >"$SCRATCH/installed"; TARVIK_SETUP_INSTALLED="$SCRATCH/installed" TARVIK_SETUP_DRY_RUN=list bash "$SETUP" bc 2>/dev/null)
has "$(echo $got)" bc || fail "an extra package is not asked for: '$got'"

# What apt would do with the request, simulated on this machine: as it is,
# and as if only fuse3 (or only fuse) were installed, whichever of the two
# this machine really has. Nothing may be removed.
for inst in - fuse3 fuse; do
    if [ "$inst" != - ] && ! dpkg-query -W -f='${Status}' "$inst" 2>/dev/null | grep -q 'install ok installed'; then
        continue
    fi
    env=()
    if [ "$inst" != - ]; then
        echo "$inst" >"$SCRATCH/installed"
        env=(TARVIK_SETUP_INSTALLED="$SCRATCH/installed")
    fi
    env "${env[@]}" TARVIK_SETUP_DRY_RUN=apt bash "$SETUP" >"$SCRATCH/apt.out" 2>&1 ||
        fail "simulated set-up ($inst) failed: $(cat "$SCRATCH/apt.out")"
    if grep -q '^Remv ' "$SCRATCH/apt.out"; then
        fail "the set-up ($inst) would remove packages:"
        grep '^Remv ' "$SCRATCH/apt.out" | sed 's/^/    | /'
    fi
    if grep -q '^setup-deps: installing' "$SCRATCH/apt.out" && ! grep -q ' 0 to remove' "$SCRATCH/apt.out"; then
        fail "no simulated apt run for ($inst):"
        sed 's/^/    | /' "$SCRATCH/apt.out"
    fi
    echo "set-up as on this machine with '$inst': $(grep -c '^Inst ' "$SCRATCH/apt.out") to install, none removed"
done

if [ "$fails" -ne 0 ]; then
    echo "test_setup_deps: $fails check(s) failed"
    exit 1
fi
echo "test_setup_deps: all checks passed"
