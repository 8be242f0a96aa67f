#!/bin/sh
# The layer check on copies of the library folders: the clean copy passes; a copy with one
# planted include that points up, or one that points sideways, fails and names the file.
set -eu
python=$1
check=$2
root=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

copy_tree() {
    rm -rf "$work/tree"
    mkdir "$work/tree"
    for folder in $("$python" "$check" --layers); do
        if [ -d "$root/$folder" ]; then cp -R "$root/$folder" "$work/tree/"; fi
    done
}

copy_tree
"$python" "$check" "$work/tree" >/dev/null || { echo "FAIL: the clean copy does not pass"; exit 1; }

# file to plant into | include planted | what the report must say
while IFS='|' read -r file planted expected; do
    copy_tree
    printf '#include "%s"\n' "$planted" >>"$work/tree/$file"
    if out=$("$python" "$check" "$work/tree" 2>&1); then
        echo "FAIL: $planted planted into $file passed the check"
        exit 1
    fi
    case "$out" in
        *"$file"*"$planted"*"$expected"*) echo "refused as it should: $file -> $planted" ;;
        *) echo "FAIL: report for $planted in $file: $out"; exit 1 ;;
    esac
done <<'PLANTS'
base/byte_order.h|dtc/connection.h|dtc is above base
transport/transfer.cpp|maint/maint.h|maint stands beside transport
dtc/feature_calls.cpp|api/dtc_features.cpp|api is above dtc
PLANTS
