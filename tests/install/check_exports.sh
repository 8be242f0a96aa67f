#!/usr/bin/env bash
# libcorvidu_io.so exports exactly the functions declared in corvidu_io.h: every one of them,
# as a defined function, and no other symbol.
#   check_exports.sh libcorvidu_io.so include/corvidu_io.h
set -euo pipefail
lib=$1
header=$2

declared=$(grep -oE 'CORVIDU_IO_CALL +[A-Za-z_][A-Za-z0-9_]* *\(' "$header" |
           sed -E 's/CORVIDU_IO_CALL +//; s/ *\($//' | sort)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort)
functions=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | sort)

count=$(printf '%s\n' "$declared" | grep -c . || true)
if [ "$count" -eq 0 ]; then
    echo "FAIL: no function found in $header"
    exit 1
fi
missing=$(comm -23 <(printf '%s\n' "$declared") <(printf '%s\n' "$functions"))
extra=$(comm -13 <(printf '%s\n' "$declared") <(printf '%s\n' "$exported"))
status=0
if [ -n "$missing" ]; then
    echo "FAIL: declared but not exported as functions:"; printf '  %s\n' $missing
    status=1
fi
if [ -n "$extra" ]; then
    echo "FAIL: exported but not declared in the header:"; printf '  %s\n' $extra
    status=1
fi
if [ $status -eq 0 ]; then
    echo "ok: $lib exports exactly the $count functions of $(basename "$header")"
fi
exit $status
