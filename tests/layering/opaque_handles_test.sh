#!/bin/sh
# The exports never treat a handle as the record it names: the library's sources compile, syntax
# only, against a copy of the public header in which DTC_Handle and ZQ_Link point to structs of
# their own, so that every place that passes a handle where a link or connection record goes
# (instead of the record that LinkUse or ClientUse gives) fails to compile. A planted export
# that does so must fail here and compile against the real header.
#
#   opaque_handles_test.sh CXX "CXXFLAGS" ROOT GENERATED_INCLUDE SOURCE...
set -eu
cxx=$1
flags=$2
root=$3
generated=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/opaque" "$work/planted"
sed -e 's/^typedef struct IoClient\* DTC_Handle;$/typedef struct DtcHandleValue* DTC_Handle;/' \
    -e 's/^typedef struct ProbeLink\* ZQ_Link;$/typedef struct ZqLinkValue* ZQ_Link;/' \
    "$root/include/corvidu_io.h" >"$work/opaque/corvidu_io.h"
if [ "$(grep -c 'HandleValue\*\|LinkValue\*' "$work/opaque/corvidu_io.h")" != 2 ]; then
    echo "FAIL: the header's two handle typedefs were not found"
    exit 1
fi

# compile HEADER_DIR FILE: syntax only, with the header found first in HEADER_DIR.
compile() {
    # shellcheck disable=SC2086
    "$cxx" $flags -std=c++17 -fsyntax-only -Wall -Wextra -Werror -DCORVIDU_IO_BUILDING \
        -I"$1" -I"$root" -I"$root/include" -I"$generated" "$2"
}

failed=0
for source in "$@"; do
    if ! out=$(compile "$work/opaque" "$source" 2>&1); then
        echo "FAIL: $source treats a handle as its record:"
        printf '%s\n' "$out" | grep 'error' | head -5
        failed=1
    fi
done
[ "$failed" = 0 ] || exit 1
echo "handles stay opaque in $# sources"

cat >"$work/planted/planted.cpp" <<'PLANT'
#include "corvidu_io.h"
#include "link/link_use.h"
int32_t planted_close(ZQ_Link link) { return link_close(link); }
PLANT
compile "$root/include" "$work/planted/planted.cpp" ||
    { echo "FAIL: the planted export does not compile against the real header"; exit 1; }
if compile "$work/opaque" "$work/planted/planted.cpp" >/dev/null 2>&1; then
    echo "FAIL: a planted export passing its handle to link_close was not caught"
    exit 1
fi
echo "refused as it should: an export passing its handle where the link goes"
