#!/bin/sh
# Writes the bash completion of corvidctl from its own help texts:
#   make_completion.sh CORVIDCTL OUT_FILE
set -eu
tool=$1
out=$2
subs=$("$tool" --help | sed -n '/^Subcommands:/,/^$/p' | awk '/^  [a-z]/ {print $1}')
global=$("$tool" --help | grep -o -- '--[a-z][a-z-]*' | sort -u | tr '\n' ' ')
{
    echo "# bash completion for corvidctl (made from its help texts at build time)"
    echo "_corvidctl() {"
    echo "    local cur=\${COMP_WORDS[COMP_CWORD]} sub= w"
    echo "    for w in \"\${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do"
    echo "        case \$w in $(echo $subs | tr ' ' '|')) sub=\$w ;; esac"
    echo "    done"
    echo "    local words"
    echo "    case \$sub in"
    for s in $subs; do
        opts=$({ "$tool" "$s" --help; echo "$global"; } | grep -o -- '--[a-z][a-z-]*' | sort -u |
            tr '\n' ' ')
        echo "        $s) words=\"$opts\" ;;"
    done
    echo "        *) words=\"$subs $global\" ;;"
    echo "    esac"
    echo "    if [[ \$cur == -* || -z \$sub ]]; then"
    echo "        COMPREPLY=(\$(compgen -W \"\$words\" -- \"\$cur\"))"
    echo "    else"
    echo "        COMPREPLY=(\$(compgen -f -- \"\$cur\"))"
    echo "    fi"
    echo "}"
    echo "complete -o filenames -F _corvidctl corvidctl"
} >"$out.tmp"
mv "$out.tmp" "$out"
