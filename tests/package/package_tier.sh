#!/usr/bin/env bash
# The package tier: the release artefacts as people install them.
#
#   tests/package/package_tier.sh
#
# 1. scripts/package.sh (which lints the Debian packages with lintian) into build/packages,
#    reusing the Windows trees that scripts/test.sh built.
# 2. SHA256SUMS checked against the files.
# 3. The wheel installed with pip --no-index into a fresh venv: it imports with no environment
#    variable set, loads the libcorvidu_io.so inside it, and lists the probes.
# 4. The Debian packages installed on this machine (as root; removed again at the end, also on
#    failure): corvidctl --version, corvidctl --sim info (the installed corvid-sim on a
#    pseudo-terminal), pkg-config, and the Python package through the system's Python.
# 5. Each Windows zip unpacked into a fresh folder: its README's examples run under Wine from
#    that folder with nothing on the program's path (tests/windows/package_checks.py readme),
#    in the Wine prefix of the windows tier.
#
# Environment: JOBS, BUILD_ROOT (as scripts/test.sh).
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_root=${BUILD_ROOT:-$repo/build}
out=$build_root/packages
work=$build_root/package-tier
version=$(sed -n 's/^project(corvidu_io VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")
arch=$(dpkg --print-architecture)
passed=0
failed=0

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAILED: $what"
        failed=$((failed + 1))
    fi
}

finish() {
    echo "package tier: $passed passed, $failed failed"
    [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
    exit $?
}

rm -rf "$work"
mkdir -p "$work"

echo "==== scripts/package.sh"
if ! "$repo/scripts/package.sh"; then
    failed=$((failed + 1))
    echo "FAILED: scripts/package.sh"
    finish
fi
passed=$((passed + 1))

check "SHA256SUMS matches every artefact" sh -c "cd '$out' && sha256sum --quiet -c SHA256SUMS"
check "SHA256SUMS covers the 4 Debian packages, the wheel and 2 zips" \
    test "$(wc -l <"$out/SHA256SUMS")" -eq 7

# ---- The wheel ----
wheel=$(ls "$out"/corvidu_io-"$version"-py3-none-*.whl 2>/dev/null | head -n1)
check "the wheel carries a platform tag" sh -c "test -n '$wheel' && ! echo '$wheel' | grep -q none-any"
wheel_works() {
    python3 -m venv "$work/venv" &&
        "$work/venv/bin/pip" install --no-index --no-cache-dir --quiet \
            --disable-pip-version-check "$wheel" &&
        (cd "$work" && env -u CORVIDU_IO_LIBRARY -u LD_LIBRARY_PATH "$work/venv/bin/python" -c '
import os, sys, corvidu_io
info = corvidu_io.library_info()
inside = os.path.dirname(corvidu_io.__file__)
print("wheel:", corvidu_io.version(), info.path, len(corvidu_io.list_probes()), "probes")
sys.exit(0 if corvidu_io.version() == sys.argv[1] and info.path.startswith(inside) else 1)
' "$version")
}
check "the wheel installs offline into a venv, imports and lists probes from its own library" \
    wheel_works

# ---- The Debian packages, installed ----
debs=("$out/libcorvidu-io0_${version}_${arch}.deb" "$out/libcorvidu-io-dev_${version}_${arch}.deb"
      "$out/corvidu-io-tools_${version}_${arch}.deb" "$out/python3-corvidu-io_${version}_all.deb")
if [ "$(id -u)" -eq 0 ]; then
    remove_debs() {
        dpkg --purge python3-corvidu-io corvidu-io-tools libcorvidu-io-dev libcorvidu-io0 \
            >/dev/null 2>&1
    }
    trap remove_debs EXIT
    check "the Debian packages install" dpkg -i "${debs[@]}"
    check "corvidctl --version names $version" \
        sh -c "/usr/bin/corvidctl --version | grep -q 'corvidctl $version'"
    check "corvidctl --sim info runs the installed corvid-sim" \
        sh -c "cd '$work' && /usr/bin/corvidctl --sim info | grep -q 'Firmware version: Corvid probe firmware'"
    check "corvid-sim --help" sh -c "/usr/bin/corvid-sim --help >/dev/null"
    check "pkg-config finds corvidu_io $version" \
        sh -c "test \"\$(pkg-config --modversion corvidu_io)\" = '$version'"
    check "the system's Python imports the package with the installed library" \
        sh -c "cd '$work' && env -u CORVIDU_IO_LIBRARY /usr/bin/python3 -c 'import corvidu_io; assert corvidu_io.version() == \"$version\"; corvidu_io.list_probes()'"
    check "the udev rule tags the probe uaccess" \
        grep -q 'TAG+="uaccess"' /usr/lib/udev/rules.d/70-corvid-probe.rules
    check "the dissector is in Wireshark's plugin folder" \
        test -f "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins/corvid.lua"
    remove_debs
    trap - EXIT
    check "the Debian packages are removed again" sh -c "! test -e /usr/bin/corvidctl"
else
    echo "FAILED: installing the Debian packages needs root"
    failed=$((failed + 1))
fi

# ---- The Windows zips' examples, from where they were unpacked ----
for pair in win32:x86 win64:x64; do
    name=${pair%%:*}
    tree=$build_root/$name
    zip=$out/corvidu_io-$version-$name.zip
    unpacked=$work/$name
    mkdir -p "$unpacked"
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
        "$zip" "$unpacked"
    check "$name zip: the README's examples under Wine from the unpacked folder" \
        env CORVIDU_WINE_ARCH="$name" python3 "$repo/tests/windows/package_checks.py" readme \
        --arch "${pair#*:}" --unpacked "$unpacked" --version "$version" \
        --prefix "$tree/wineprefix" --sim "$build_root/linux/sim/corvid-sim" \
        --work "$work/$name-readme" --com 17
done

finish
