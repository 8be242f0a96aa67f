#!/usr/bin/env bash
# The shipped Linux library is hardened: read back from its ELF headers, dynamic section and
# dynamic symbols (readelf), each of
#   - a GNU_RELRO segment (the relocated data turns read-only after load),
#   - BIND_NOW (DT_BIND_NOW, DT_FLAGS BIND_NOW or DT_FLAGS_1 NOW: all symbols bound at load,
#     which makes the RELRO full),
#   - __stack_chk_fail imported (stack canaries),
#   - at least one fortified call of the C library imported (a __*_chk symbol).
# Fails naming every one that is missing.
#
#   check_elf.sh LIBRARY
#   check_elf.sh --self-test CC WORK_DIR   builds a library without any of them and expects
#                                          this check to fail on it, naming all four
set -euo pipefail

check() {
    local lib=$1 missing=()
    if [ ! -f "$lib" ]; then
        echo "FAIL: $lib does not exist"
        return 1
    fi
    # grep reads to the end (no -q): stopping early would fail readelf with SIGPIPE under pipefail.
    readelf -lW "$lib" | grep -E '^ +GNU_RELRO ' >/dev/null || missing+=("GNU_RELRO segment")
    readelf -dW "$lib" |
        grep -E '\((BIND_NOW)\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[[:space:]]NOW' >/dev/null ||
        missing+=("BIND_NOW")
    # Imported symbols: undefined entries of .dynsym, without their version suffix.
    local imports
    imports=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" {print $8}' | sed 's/@.*//')
    grep -qx '__stack_chk_fail' <<<"$imports" || missing+=("__stack_chk_fail import")
    grep -vx '__stack_chk_fail' <<<"$imports" | grep -E '^__[A-Za-z0-9_]+_chk$' >/dev/null ||
        missing+=("fortified (__*_chk) import")
    if [ ${#missing[@]} -gt 0 ]; then
        echo "FAIL: $lib is missing:"
        printf '  %s\n' "${missing[@]}"
        return 1
    fi
    echo "ok: $lib has GNU_RELRO, BIND_NOW, __stack_chk_fail and" \
         "$(grep -E '^__[A-Za-z0-9_]+_chk$' <<<"$imports" | grep -cvx '__stack_chk_fail')" \
         "fortified imports"
}

self_test() {
    local cc=$1 work=$2
    rm -rf "$work"
    mkdir -p "$work"
    cat >"$work/plain.c" <<'EOF'
#include <stdio.h>
#include <string.h>
int plain_format(char* out, size_t size, const char* text) {
    char local[64];
    strcpy(local, "x");
    return snprintf(out, size, "%s%s", local, text);
}
EOF
    "$cc" -shared -fPIC -O0 -fno-stack-protector -U_FORTIFY_SOURCE -Wl,-z,norelro -Wl,-z,lazy \
        -o "$work/libplain.so" "$work/plain.c"
    local output status=0
    output=$(check "$work/libplain.so") || status=$?
    echo "$output"
    if [ "$status" -eq 0 ]; then
        echo "FAIL: the check passed a library built without any hardening"
        return 1
    fi
    local what
    for what in "GNU_RELRO segment" "BIND_NOW" "__stack_chk_fail import" \
                "fortified (__\*_chk) import"; do
        grep -q "^  $what\$" <<<"$output" || { echo "FAIL: not named as missing: $what"; return 1; }
    done
    echo "ok: a library without hardening is refused, all four named"
}

if [ "${1:-}" = "--self-test" ]; then
    self_test "$2" "$3"
else
    check "$1"
fi
