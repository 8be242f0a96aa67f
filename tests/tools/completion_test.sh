#!/bin/bash
# corvidctl's bash completion: what it offers for a line, as bash asks it.
#   completion_test.sh COMPLETION_SCRIPT
set -u
source "$1"
compopt() { :; }  # only inside a real completion

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/ports" "$dir/work"
ln -s /dev/null "$dir/ports/COM3"
ln -s /dev/null "$dir/ports/COM12"
echo name >"$dir/ports/COM3.name"
touch "$dir/work/fw.bin" "$dir/work/app.bin"
export CORVIDU_IO_PORTS=$dir/ports
cd "$dir/work" || exit 1

failed=0
# expect "LINE" "WORDS": the line up to the cursor, the words offered (sorted, joined by blanks).
expect() {
    read -r -a COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _corvidctl
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
    if [[ $got != "$2" ]]; then
        echo "FAIL: '$1': got '$got', want '$2'"
        failed=1
    fi
}

expect "corvidctl " "config-restore firmware info list load msg net opts store usb-serial"
expect "corvidctl --com 3 f" "firmware"              # commands after the globals
expect "corvidctl --json --all i" "info"
expect "corvidctl --com " "12 3"                     # COM numbers after --com
expect "corvidctl --com 1" "12"
expect "corvidctl firmware " "app.bin fw.bin"        # a file where a file goes
expect "corvidctl firmware fw.bin " ""               # and nowhere else
expect "corvidctl info " ""
expect "corvidctl net " ""
expect "corvidctl net --ip " ""
expect "corvidctl usb-serial " "off on"
expect "corvidctl --sim-flash " "app.bin fw.bin"
expect "corvidctl store --a" "--address --all"
expect "corvidctl net --f" "--force"
expect "corvidctl firmware --w" "--window"          # the flash window, where flash is written
expect "corvidctl firmware --window " ""             # a number: nothing to offer
expect "corvidctl firmware --window 4 " "app.bin fw.bin"
expect "corvidctl load --w" ""
expect "corvidctl --no" "--no-progress"
exit $failed
