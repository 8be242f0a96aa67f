#!/usr/bin/env bash
# Fails when a C or C++ file of the tree differs from what clang-format makes of it with the
# tree's .clang-format, and names the files.
#
#   scripts/check_format.sh [SOURCE_DIR]
#
# The files are those git tracks; outside a git checkout, every .c, .cpp and .h file below the
# source folders.
set -uo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root" || exit 2
if ! command -v clang-format >/dev/null 2>&1; then
    echo "FORMAT CHECK FAILED: clang-format is not installed (scripts/setup.sh installs it)" >&2
    exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
else
    mapfile -t files < <(find base command dtc ext include link maint opts platform sim tools \
        tests bench fuzz -name '*.c' -o -name '*.cpp' -o -name '*.h' 2>/dev/null | sort)
fi
present=()
for f in "${files[@]}"; do
    [ -f "$f" ] && present+=("$f")
done
if [ ${#present[@]} -eq 0 ]; then
    echo "FORMAT CHECK FAILED: no C or C++ file found below $root" >&2
    exit 1
fi

# clang-format runs on batches of files, as many batches at once as there are processors. It
# names each file that differs in an error line ("FILE:LINE:COL: error: code should be
# clang-formatted"), one per file with --ferror-limit=1. Each batch writes its own file, so the
# lines of batches that run at the same time cannot mix.
out_dir=$(mktemp -d) || exit 2
trap 'rm -rf "$out_dir"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2016 # the batch's own shell expands "$@" and "$0"
printf '%s\0' "${present[@]}" |
    xargs -0 -P "$jobs" -n 16 sh -c \
        'clang-format --dry-run -Werror --ferror-limit=1 "$@" >/dev/null 2>"$(mktemp "$0/b.XXXXXX")"' \
        "$out_dir"
status=$?
mapfile -t unformatted < <(cat "$out_dir"/b.* 2>/dev/null |
    sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ ${#unformatted[@]} -ne 0 ]; then
    echo "format: ${#unformatted[@]} file(s) differ from clang-format's layout:" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    echo "run: clang-format -i <file>" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    # A failure that names no file: a bad .clang-format, a file clang-format cannot read.
    echo "FORMAT CHECK FAILED: clang-format failed (exit $status):" >&2
    cat "$out_dir"/b.* >&2 2>/dev/null
    exit 1
fi
echo "format: ${#present[@]} files as clang-format lays them out"
