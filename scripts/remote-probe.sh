#!/usr/bin/env bash
# A probe on another host, used as a local one: connects to the TCP port where ser2net shares
# the probe's serial port and links a pseudo-terminal at the other end of that connection into
# the ports directory as COMn, with the friendly name "Corvid Debug Probe (COMn)" beside it, so
# that the library and corvidctl open it by its COM number or find it among the attached probes.
#
#   scripts/remote-probe.sh HOST:PORT COMn [DIR]
#
# HOST is a host name, an IPv4 address or an IPv6 address in brackets ([::1]); PORT 1..65535;
# n 1..255; DIR the ports directory (default: $CORVIDU_IO_PORTS, else /dev/corvid), made when
# missing. Stays in the foreground until Ctrl-C, SIGTERM or SIGHUP, or until the connection
# ends, and then removes its entries. It refuses an entry COMn that is in use; a stale link
# left by a killed run is replaced.
set -euo pipefail

usage() {
    echo "usage: remote-probe.sh HOST:PORT COMn [DIR]" >&2
    exit 2
}
fail() {
    echo "remote-probe: $1" >&2
    exit "${2:-1}"
}

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    usage
fi
endpoint=$1
com=$2
dir=${3:-${CORVIDU_IO_PORTS:-/dev/corvid}}

# The host and port go into socat's address text, where ',', ':' and '!' have meanings of
# their own: only plain names and addresses pass.
host_re='\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?'
if [[ $endpoint =~ ^($host_re):([0-9]{1,5})$ ]]; then
    host=${BASH_REMATCH[1]}
    port=${BASH_REMATCH[3]}
else
    fail "'$endpoint' is not HOST:PORT (a host name, an IPv4 address or [IPv6], and a port)" 2
fi
if [ $((10#$port)) -lt 1 ] || [ $((10#$port)) -gt 65535 ]; then
    fail "port $port is not in 1..65535" 2
fi
port=$((10#$port))
if [[ $com =~ ^COM([1-9][0-9]{0,2})$ ]] && [ "${BASH_REMATCH[1]}" -le 255 ]; then
    :
else
    fail "'$com' is not COMn with n in 1..255" 2
fi
command -v socat >/dev/null 2>&1 || fail "socat is not installed (apt-get install socat)"

mkdir -p -- "$dir" || fail "cannot make the ports directory $dir"
dir=$(cd -- "$dir" && pwd)
entry=$dir/$com
name_file=$entry.name
if [ -L "$entry" ] && [ ! -e "$entry" ]; then
    rm -f -- "$entry" "$name_file"  # left behind by a run that was killed
elif [ -e "$entry" ] || [ -L "$entry" ]; then
    fail "$entry exists already (another probe on $com?)"
fi
rm -f -- "$name_file"  # a name without its entry is stale

socat_pid=""
made=0
cleanup() {
    trap - EXIT INT TERM HUP
    if [ -n "$socat_pid" ]; then
        kill "$socat_pid" 2>/dev/null || true
        wait "$socat_pid" 2>/dev/null || true
    fi
    if [ "$made" -eq 1 ]; then
        # Only our own entries: the link to our pty and the name beside it.
        [ -L "$entry" ] && rm -f -- "$entry"
        rm -f -- "$name_file"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# socat connects first and makes the link only once connected. It runs in the ports directory
# and names the link relative to it, so the directory's name never enters socat's address text.
# rawer: no echo, no line editing, all 8 bits; nodelay: each link packet leaves at once.
(cd -- "$dir" && exec socat "TCP:$host:$port,nodelay" "PTY,link=$com,rawer") &
socat_pid=$!
made=1

for _ in $(seq 100); do
    [ -L "$entry" ] && break
    kill -0 "$socat_pid" 2>/dev/null || break
    sleep 0.05
done
if [ ! -L "$entry" ]; then
    wait "$socat_pid" 2>/dev/null || true
    socat_pid=""
    fail "no connection to $host:$port (socat ended; is ser2net serving there?)"
fi
if ! (set -o noclobber && printf 'Corvid Debug Probe (%s)\n' "$com" >"$name_file"); then
    fail "cannot write $name_file"
fi
echo "remote-probe: $com ready on $entry, connected to $host:$port"

wait "$socat_pid" || true
socat_pid=""
fail "the connection to $host:$port ended"
