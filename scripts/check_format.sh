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
if [ ${#files[@]} -eq 0 ]; then
    echo "FORMAT CHECK FAILED: no C or C++ file found below $root" >&2
    exit 1
fi

unformatted=()
for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -ne 0 ]; then
    echo "format: ${#unformatted[@]} file(s) differ from clang-format's layout:" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    echo "run: clang-format -i <file>" >&2
    exit 1
fi
echo "format: ${#files[@]} files as clang-format lays them out"
