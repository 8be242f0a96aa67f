# bash completion for corvidctl
#
# Commands after the global options, each command's own options, COM numbers after --com
# (the entries of the ports directory, else what `corvidctl list` shows), files only where a
# file goes, on/off for usb-serial.

_corvidctl_coms() {
    local dir=${CORVIDU_IO_PORTS:-/dev/corvid} entry
    if [[ -d $dir ]]; then
        for entry in "$dir"/COM*; do
            [[ -e $entry || -L $entry ]] || continue
            entry=${entry##*/COM}
            [[ $entry =~ ^[0-9]+$ ]] && echo "$entry"
        done
    else
        corvidctl --json list 2>/dev/null | sed -n 's/^ *"com": *\([0-9][0-9]*\).*/\1/p'
    fi
}

_corvidctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="list info load store firmware net usb-serial msg opts config-restore"
    local globals="--probe --com --serial --all --probe-id --sim --sim-flash --sim-fault
        --sim-trace --json --no-progress --timeout --version --help"
    # Options followed by a value, and which of them take a file.
    local valued=" --probe --com --serial --probe-id --sim-flash --sim-fault --sim-trace
        --timeout --address --window --ip --netmask --gateway --file --id --instance "
    local files=" --sim-flash --sim-trace --file "

    COMPREPLY=()
    if [[ $prev == --com ]]; then
        COMPREPLY=($(compgen -W "$(_corvidctl_coms)" -- "$cur"))
        return
    fi
    if [[ $files == *" $prev "* ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    [[ $valued == *" $prev "* ]] && return  # a number, an address, a text: nothing to offer

    # The command, and how many words stand after it that are no option or option value.
    local command= positional=0 i w
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $valued == *" $w "* ]]; then
            ((i++))
        elif [[ $w == -* ]]; then
            :
        elif [[ -z $command ]]; then
            command=$w
        else
            ((positional++))
        fi
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$globals" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options= takes_file=0 words=
    case $command in
        list | info) ;;
        load) options="--address" takes_file=1 ;;
        firmware) options="--address --window" takes_file=1 ;;
        store) options="--address --force --window" takes_file=1 ;;
        net) options="--ip --netmask --gateway --force" ;;
        usb-serial) options="--force" words="on off" ;;
        msg) options="--file --id" ;;
        opts) options="--instance" takes_file=1 ;;
        config-restore) options="--force" takes_file=1 ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help $globals" -- "$cur"))
    elif ((positional == 0)) && [[ -n $words ]]; then
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    elif ((positional == 0 && takes_file)); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

complete -F _corvidctl corvidctl
