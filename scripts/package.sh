#!/usr/bin/env bash
# Makes every release artefact of corvidu_io into build/packages/, from the sources alone and
# offline:
#
#   scripts/package.sh
#
# 1. The Debian packages, built with debhelper (debian/) from a copy of the tracked files:
#    libcorvidu-io0, libcorvidu-io-dev, corvidu-io-tools, python3-corvidu-io; checked with
#    lintian, which fails the run on any error or any warning that debian/*.lintian-overrides
#    does not give a reason for.
# 2. The wheel of the Python package, made by its own backend (python/build_backend), with the
#    Debian build's libcorvidu_io.so in it.
# 3. Both Windows zips, with their PDBs and the THIRD-PARTY notice, from the clang trees
#    build/win32 and build/win64 (those that scripts/test.sh builds: built here when missing or
#    out of date), every entry in name order with the time of SOURCE_DATE_EPOCH.
# 4. SHA256SUMS over all of them.
#
# Reproducible: SOURCE_DATE_EPOCH defaults to the time of the last commit; two clones at
# different paths give the same bytes. Environment: JOBS (parallel build jobs, default: the
# number of processors), BUILD_ROOT (default: build under the repository), CORVIDU_PACKAGE_ZIPS
# (0: no Windows zips).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}
build_root=${BUILD_ROOT:-$repo/build}
out=$build_root/packages
work=$build_root/package-work
zips=${CORVIDU_PACKAGE_ZIPS:-1}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || echo 1577836800)
fi
export SOURCE_DATE_EPOCH
# The same bytes whatever the caller's locale, time zone and file mode mask.
export LC_ALL=C.UTF-8 TZ=UTC
umask 022

version=$(sed -n 's/^project(corvidu_io VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
deb_version=$(sed -n '1s/^corvidu-io (\([^)]*\)).*/\1/p' debian/changelog)
py_version=$(sed -n 's/^__version__ = "\(.*\)"/\1/p' python/src/corvidu_io/_version.py)
if [ "$deb_version" != "$version" ] || [ "$py_version" != "$version" ]; then
    echo "package: versions differ: CMakeLists.txt $version, debian/changelog $deb_version," \
        "python/src/corvidu_io/_version.py $py_version" >&2
    exit 1
fi

rm -rf "$out" "$work"
mkdir -p "$out" "$work"

# ---- Debian packages ----
# Built in a copy of the tracked files as they stand, so that the tree stays clean; the copy's
# path is mapped away by dpkg-buildflags (fixfilepath), so it is in no binary.
echo "==== Debian packages"
src=$work/corvidu-io-$version
mkdir -p "$src"
git -C "$repo" ls-files -z | (cd "$repo" && tar --null -T - -cf - --mode=go-w) | tar -xf - -C "$src"
# Every file of the copy with the release's time: what the packages keep of the tree's times
# is then the same in every clone.
find "$src" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -uc -us \
    >"$work/dpkg-buildpackage.log" 2>&1) || {
    tail -n 60 "$work/dpkg-buildpackage.log"
    echo "package: dpkg-buildpackage failed (log: $work/dpkg-buildpackage.log)" >&2
    exit 1
}
arch=$(dpkg --print-architecture)
debs=()
for package in libcorvidu-io0 libcorvidu-io-dev corvidu-io-tools; do
    debs+=("${package}_${version}_${arch}.deb")
done
debs+=("python3-corvidu-io_${version}_all.deb")
for deb in "${debs[@]}"; do
    mv "$work/$deb" "$out/"
done

echo "==== lintian"
# Errors and unexplained warnings fail; every warning left stands in an override file with
# its reason. Informational tags are shown.
lintian --fail-on error,warning --display-info --allow-root "${debs[@]/#/$out/}" ||
    {
        echo "package: lintian found errors or unexplained warnings" >&2
        exit 1
    }

# ---- Wheel ----
echo "==== wheel"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
library=$src/debian/libcorvidu-io0/usr/lib/$multiarch/libcorvidu_io.so.$version
python3 - "$repo/python" "$out" "$library" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1] + "/build_backend")
import corvidu_build
print(corvidu_build.build_wheel(sys.argv[2], {"library": sys.argv[3]}))
EOF

# ---- Windows zips ----
if [ "$zips" != 0 ]; then
    for pair in win32:i686 win64:x86_64; do
        name=${pair%%:*}
        tree=$build_root/$name
        echo "==== $name zip ($tree)"
        if [ -f "$tree/CMakeCache.txt" ] &&
            ! grep -q "^CMAKE_TOOLCHAIN_FILE:.*=$repo/cmake/clang-mingw.cmake\$" "$tree/CMakeCache.txt"; then
            rm -rf "$tree"
        fi
        cmake -S "$repo" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/clang-mingw.cmake" \
            -DMINGW_ARCH="${pair#*:}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/$name-configure.log"
        cmake --build "$tree" -j "$jobs" >"$work/$name-build.log" 2>&1 || {
            tail -n 40 "$work/$name-build.log"
            exit 1
        }
        # CPack stages and writes in a folder of its own: a windows tier running in the same
        # tree keeps its own.
        cpack -G ZIP --config "$tree/CPackConfig.cmake" -B "$work/cpack-$name" \
            >"$work/$name-cpack.log" 2>&1 || {
            tail -n 40 "$work/$name-cpack.log"
            exit 1
        }
        zip=corvidu_io-$version-$name.zip
        python3 "$repo/scripts/lib/repro_zip.py" "$work/cpack-$name/$zip" "$out/$zip"
    done
fi

# ---- Checksums ----
(cd "$out" && sha256sum -- * >SHA256SUMS.tmp && mv SHA256SUMS.tmp SHA256SUMS)
echo "==== build/packages (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
(cd "$out" && cat SHA256SUMS)
