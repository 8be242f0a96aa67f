#!/bin/sh
# The link check on a small tree of Markdown pages: the clean tree passes; each planted line
# either fails the check, named by file, line and target, or (a link in code, a page in a
# build tree, a repeated heading's anchor, an external link) passes.
set -eu
python=$1
check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clean_tree() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree/docs" "$work/tree/build/linux"
    cat >"$work/tree/README.md" <<'EOF'
# The project

See [the page](docs/page.md), [its part](docs/page.md#the-parts-name-here), [a repeat](docs/page.md#again-1),
[a folder](docs/) and [a file](docs/notes.txt#L3).

## First steps
EOF
    cat >"$work/tree/docs/page.md" <<'EOF'
# A page

## The `part's` name, [here](../README.md#first-steps)

## Again

## Again
EOF
    printf 'notes\n' >"$work/tree/docs/notes.txt"
    : >"$work/tree/build/linux/CMakeCache.txt"
}

clean_tree
"$python" "$check" "$work/tree" >/dev/null || { echo "FAIL: the clean tree does not pass"; exit 1; }

# file to plant into | line planted | what the report must say ("pass": the check passes)
while IFS='|' read -r file planted expected; do
    clean_tree
    printf '%s\n' "$planted" >>"$work/tree/$file"
    if out=$("$python" "$check" "$work/tree" 2>&1); then
        [ "$expected" = pass ] && { echo "passes as it should: $planted in $file"; continue; }
        echo "FAIL: $planted planted into $file passed the check"
        exit 1
    fi
    case "$out" in
        *"$file:"[0-9]*"$expected"*) echo "refused as it should: $planted in $file" ;;
        *) echo "FAIL: report for $planted in $file: $out"; exit 1 ;;
    esac
done <<'PLANTS'
README.md|[gone](docs/gone.md)|docs/gone.md: no such file
docs/page.md|[up](../READ%20ME.md)|../READ%20ME.md: no such file
README.md|[anchor](docs/page.md#nowhere)|no heading with the anchor #nowhere in docs/page.md
docs/page.md|[here](#a-page-1)|no heading with the anchor #a-page-1
README.md|[titled](docs/gone.md "a title")|docs/gone.md: no such file
README.md|![picture](docs/gone.png)|docs/gone.png: no such file
README.md|[ref]: docs/gone.md|docs/gone.md: no such file
README.md|`[code](docs/gone.md)`|pass
README.md|[out](https://example.invalid/gone.md#nowhere) [mail](mailto:x@example.invalid)|pass
build/linux/page.md|[gone](gone.md)|pass
docs/page.md|[repeat](#again-1)|pass
PLANTS

# A fenced block is code, not links; the fence's end gives the links back.
clean_tree
printf '```sh\n[gone](gone.md)\n```\n[gone](after.md)\n' >>"$work/tree/README.md"
out=$("$python" "$check" "$work/tree" 2>&1) && { echo "FAIL: a link after a fence passed"; exit 1; }
case "$out" in
    *"gone.md"*) echo "FAIL: a link inside a fence was followed: $out"; exit 1 ;;
    *"README.md:"[0-9]*"after.md: no such file"*) echo "fences read as they should" ;;
    *) echo "FAIL: report for the fenced block: $out"; exit 1 ;;
esac
