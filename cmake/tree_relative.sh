#!/usr/bin/env bash
# Runs a compiler or linker command with the source tree's absolute path in its arguments put
# as the path from the working directory to the tree:
#
#   tree_relative.sh SOURCE_ROOT COMMAND [ARGUMENT...]
#
# What the tools keep of their command lines (CodeView's build records in every object, the
# linker's record in the PDB) then reads the same wherever the tree was checked out, as long as
# the build tree sits at the same place inside it (build/win32, build/win64).
set -euo pipefail
root=${1%/}
shift
relative=$(realpath -m --relative-to="$PWD" "$root")
args=()
for arg in "$@"; do
    if [[ $arg == @* && -f ${arg#@} ]]; then
        # A response file (the include paths, the objects of a link): a rewritten copy beside it.
        # Compiles of one target share it: each writes its own and renames it into place.
        file=${arg#@}
        copy=$(mktemp "$file.XXXXXX")
        sed -e "s#$root/#$relative/#g" -e 's#'"$root"'\([ "]\|$\)#'"$relative"'\1#g' "$file" >"$copy"
        mv -f "$copy" "$file.relative"
        args+=("@$file.relative")
    elif [[ $arg == */Unity/unity_*.c* && -f $arg ]]; then
        # A unity source includes the sources by their absolute paths, which end up in the
        # names that the compiler gives lambdas: a copy that includes them relatively.
        unity=${arg//"$root/"/"$relative/"}
        from_unity=$(realpath -m --relative-to="$(dirname "$arg")" "$root")
        copy=${unity%.*}.relative.${unity##*.}
        sed "s#^\(\#include \"\)$root/#\1$from_unity/#" "$arg" >"$copy.tmp"
        mv -f "$copy.tmp" "$copy"
        args+=("$copy")
    else
        arg=${arg//"$root/"/"$relative/"}
        [[ $arg == *"$root" ]] && arg=${arg%"$root"}$relative
        args+=("$arg")
    fi
done
exec "${args[@]}"
