#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and builds consumers against the installed files
# only: with find_package(corvidu_io) and with pkg-config; the header compiles as C and as C++.
#   check_install.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR CC CXX
# CFLAGS and CXXFLAGS from the environment go into every consumer build (e.g. -m32).
set -euo pipefail
build=$1
consumer=$2
work=$3
cc=$4
cxx=$5
cflags=${CFLAGS:-}
cxxflags=${CXXFLAGS:-}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

step() { echo "---- $*"; }

step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in include/corvidu_io.h include/corvidu_io_version.h lib/udev/rules.d/70-corvid-probe.rules \
         share/doc/corvidu_io/examples/qvcorvidopts.cfg \
         share/corvidu_io/wireshark/corvid.lua; do
    test -f "$prefix/$f" || { echo "FAIL: $f not installed"; cat "$work/install.log"; exit 1; }
done
lib=$(find "$prefix" -name 'libcorvidu_io.so*' -type f | head -n1)
pc=$(find "$prefix" -name corvidu_io.pc | head -n1)
config=$(find "$prefix" -name corvidu_io-config.cmake | head -n1)
for what in lib pc config; do
    if [ -z "${!what}" ]; then echo "FAIL: no installed $what"; cat "$work/install.log"; exit 1; fi
done
echo "installed: ${lib#$prefix/}, ${pc#$prefix/}, ${config#$prefix/}"
# The pages that the installed README.md links, beside it.
doc=$prefix/share/doc/corvidu_io
pages=$(grep -o '](docs/[^)#]*' "$doc/README.md" | cut -c3- | sort -u)
[ -n "$pages" ] || { echo "FAIL: the installed README.md links no docs/ page"; exit 1; }
for page in $pages; do
    test -f "$doc/$page" || { echo "FAIL: README.md links $page, which is not installed"; exit 1; }
done

step "find_package(corvidu_io) consumer"
cmake -S "$consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/consumer-configure.log" ||
    { cat "$work/consumer-configure.log"; exit 1; }
cmake --build "$work/cmake-consumer" >"$work/consumer-build.log" 2>&1 ||
    { cat "$work/consumer-build.log"; exit 1; }
"$work/cmake-consumer/consumer_c"
"$work/cmake-consumer/consumer_cxx"
# The consumer must have taken the installed library, not the build tree's.
# Read to the end (no -q): grep stopping early would fail ldd with SIGPIPE under pipefail.
if ! ldd "$work/cmake-consumer/consumer_c" | grep -F "$prefix" >/dev/null; then
    echo "FAIL: consumer_c is not linked against the installed library:"
    ldd "$work/cmake-consumer/consumer_c"
    exit 1
fi

step "pkg-config consumer"
export PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_LIBDIR=$(dirname "$pc")
flags=$(pkg-config --cflags --libs corvidu_io)
echo "pkg-config --cflags --libs corvidu_io: $flags"
# shellcheck disable=SC2086
"$cc" $cflags -std=c99 -Wall -Wextra -Werror -pedantic-errors "$consumer/consumer.c" $flags \
      -o "$work/pkgconfig-consumer"
LD_LIBRARY_PATH=$(dirname "$lib") "$work/pkgconfig-consumer"

step "the installed header as C and as C++"
for std in c99 c11; do
    # shellcheck disable=SC2086
    "$cc" $cflags -std=$std -Wall -Wextra -Werror -pedantic-errors -fsyntax-only -x c \
          -I"$prefix/include" "$consumer/consumer.c"
done
for std in c++11 c++17; do
    # shellcheck disable=SC2086
    "$cxx" $cxxflags -std=$std -Wall -Wextra -Werror -pedantic-errors -fsyntax-only -x c++ \
           -I"$prefix/include" "$consumer/consumer.cpp"
done
echo "ok: installed corvidu_io builds consumers with find_package and pkg-config"
