#!/bin/sh
# The format check on a planted tree: a file laid out as clang-format lays it out passes, one
# that is not fails and is named.
#
#   planted_format_test.sh CHECK_SCRIPT SOURCE_DIR
check=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$source_dir/.clang-format" "$work/"
mkdir -p "$work/base"
printf 'int good(int a) {\n    return a + 1;\n}\n' >"$work/base/good.cpp"

bash "$check" "$work" >"$work/out" 2>&1 || { echo "a formatted tree was refused:"; cat "$work/out"; exit 1; }

printf 'int   bad( int a ){return a+1;}\n' >"$work/base/bad.cpp"
if bash "$check" "$work" >"$work/out" 2>&1; then
    echo "a misformatted file passed the check"
    exit 1
fi
grep -q "base/bad.cpp" "$work/out" || { echo "the misformatted file is not named:"; cat "$work/out"; exit 1; }
grep -q "base/good.cpp" "$work/out" && { echo "the formatted file is named too:"; cat "$work/out"; exit 1; }
echo "planted format check: passed"
