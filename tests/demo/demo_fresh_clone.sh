#!/usr/bin/env bash
# The README's first command on a fresh tree: clones the repository at the HEAD of SOURCE_DIR
# into a temporary folder, runs scripts/demo.sh there (its setup step, a build of only what the
# demo needs, the demo) and looks for every step's lines in what it printed.
#
#   tests/demo/demo_fresh_clone.sh SOURCE_DIR
#
# Environment: JOBS (build jobs of the demo's build, default 4), TMPDIR.
set -uo pipefail

source_dir=${1:?usage: demo_fresh_clone.sh SOURCE_DIR}
work=$(mktemp -d "${TMPDIR:-/tmp}/corvid-demo-clone-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "demo check: $*" >&2
    exit 1
}

head=$(git -C "$source_dir" rev-parse HEAD) || fail "$source_dir is not a git work tree"
git clone --quiet --no-checkout "$source_dir" "$work/repo" || fail "git clone failed"
git -C "$work/repo" -c advice.detachedHead=false checkout --quiet "$head" ||
    fail "checkout of $head failed"

log=$work/demo.log
# The demo's build without tests and without optimisation or debug information: it shows that
# the steps work from a fresh clone, at a third of an optimised build's compile time.
(cd "$work/repo" && JOBS=${JOBS:-4} \
    DEMO_CMAKE_ARGS="-DCORVIDU_IO_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0" \
    scripts/demo.sh) >"$log" 2>&1
rc=$?

# One line per step, and one line of what each step shows (extended regular expressions).
expected=(
    '^setup: everything the demo needs is installed'
    'COM1 ready on /dev/pts/'
    '^== 1\. The attached probes'
    '^ *0 +COM1 +.* +Corvid Debug Probe \(COM1\)$'
    '^== 2\. A host program on the public API'
    '^Received [0-9]+ bytes from .*: Hello, probe!'
    '^Closed\.'
    '^== 3\. The decoded features and settings'
    '^Firmware version: +[^ ]'
    '^== 4\. A firmware update'
    '^Firmware .* written at 0x00000000 and confirmed by the probe\.'
    '^== Done\.'
)
missing=()
for pattern in "${expected[@]}"; do
    grep -Eq -- "$pattern" "$log" || missing+=("$pattern")
done

if [ "$rc" -ne 0 ] || [ ${#missing[@]} -ne 0 ]; then
    echo "---- scripts/demo.sh (exit $rc) printed:" >&2
    cat "$log" >&2
    echo "----" >&2
    [ ${#missing[@]} -ne 0 ] && printf 'demo check: no line matches: %s\n' "${missing[@]}" >&2
    fail "scripts/demo.sh in a fresh clone at ${head:0:12} did not show every step"
fi
echo "demo check: scripts/demo.sh in a fresh clone at ${head:0:12} showed every step"
# The demo's build was only the demo's: no test was built in the clone's tree.
if [ -e "$work/repo/build/linux/tests/unit_tests" ]; then
    fail "the demo's build also built the tests"
fi
