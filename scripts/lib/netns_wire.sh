# shellcheck shell=bash
# Two hosts and a delayed wire between them, in network namespaces: the probe's host
# (10.77.0.1) and the user's (10.77.0.2), joined through a third namespace by vde_switch and
# wirefilter. Source this file; needs root, ip, vde_switch and wirefilter.
#
#   wire_up TAG DELAY
#       Makes the namespaces TAG-probe, TAG-user and TAG-wire ($probe_ns, $user_ns, $wire_ns)
#       and the wire, DELAY milliseconds each way (wirefilter's -d: "20", or "20+5" with
#       jitter). Work files go to $wire_work (a new directory).
#   wire_delay DELAY
#       Restarts wirefilter with another delay.
#   start_group LOG COMMAND...
#       Starts COMMAND in its own process group (and session), output to LOG; its id in
#       $started. wire_down ends every group started so.
#   wire_round_trip
#       Prints the round trip in milliseconds (best of five): a TCP connection from the user's
#       host refused by the probe's host (port 9, where nothing listens).
#   wire_down
#       Ends the groups started here (by id), removes the namespaces and, unless KEEP_WORK is
#       set, $wire_work.

wire_groups=()
wire_filter_group=""
probe_ns=""
user_ns=""
wire_ns=""
wire_work=""

start_group() {
    local log=$1
    shift
    setsid "$@" < /dev/null > "$log" 2>&1 &
    started=$!
    wire_groups+=("$started")
}

wire_down() {
    local g ns
    for g in "${wire_groups[@]}"; do kill -TERM -- "-$g" 2> /dev/null || true; done
    sleep 0.2
    for g in "${wire_groups[@]}"; do kill -KILL -- "-$g" 2> /dev/null || true; done
    for ns in "$probe_ns" "$user_ns" "$wire_ns"; do
        if [ -n "$ns" ]; then ip netns del "$ns" 2> /dev/null || true; fi
    done
    [ -n "${KEEP_WORK:-}" ] || [ -z "$wire_work" ] || rm -rf "$wire_work"
}

wire_up() {
    local tag=$1 delay=$2
    probe_ns=$tag-probe
    user_ns=$tag-user
    wire_ns=$tag-wire
    wire_work=$(mktemp -d /tmp/corvid-wire-XXXXXX)
    ip netns add "$probe_ns"
    ip netns add "$user_ns"
    ip netns add "$wire_ns"
    ip -n "$probe_ns" link add vp type veth peer name vpw netns "$wire_ns"
    ip -n "$user_ns" link add vu type veth peer name vuw netns "$wire_ns"
    for ns in "$probe_ns" "$user_ns" "$wire_ns"; do ip -n "$ns" link set lo up; done
    ip -n "$probe_ns" addr add 10.77.0.1/24 dev vp
    ip -n "$user_ns" addr add 10.77.0.2/24 dev vu
    ip -n "$probe_ns" link set vp up
    ip -n "$user_ns" link set vu up
    # shellcheck disable=SC2016  # $l is the inner shell's own
    ip netns exec "$wire_ns" sh -e -c '
        ip tuntap add tapA mode tap
        ip tuntap add tapB mode tap
        ip link add brP type bridge
        ip link add brU type bridge
        ip link set vpw master brP
        ip link set tapA master brP
        ip link set vuw master brU
        ip link set tapB master brU
        for l in vpw vuw tapA tapB brP brU; do ip link set $l up; done'
    # Static neighbours: no ARP through the delayed wire.
    local mac_p mac_u
    mac_p=$(ip -n "$probe_ns" -o link show vp | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    mac_u=$(ip -n "$user_ns" -o link show vu | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    ip -n "$probe_ns" neigh replace 10.77.0.2 lladdr "$mac_u" dev vp nud permanent
    ip -n "$user_ns" neigh replace 10.77.0.1 lladdr "$mac_p" dev vu nud permanent

    # Both read a console on stdin and end at its end: an endless one keeps them.
    start_group "$wire_work/vde_switch.log" ip netns exec "$wire_ns" sh -c \
        "sleep infinity | vde_switch --hub --tap tapA --sock $wire_work/switch"
    for _ in $(seq 50); do [ -e "$wire_work/switch/ctl" ] && break; sleep 0.1; done
    wire_delay "$delay"
}

wire_delay() {
    if [ -n "$wire_filter_group" ]; then
        kill -TERM -- "-$wire_filter_group" 2> /dev/null || true
        for _ in $(seq 50); do kill -0 -- "-$wire_filter_group" 2> /dev/null || break; sleep 0.05; done
    fi
    start_group "$wire_work/wirefilter-$1.log" ip netns exec "$wire_ns" sh -c \
        "sleep infinity | wirefilter -v $wire_work/switch:tap://tapB -d $1"
    wire_filter_group=$started
    sleep 0.5
}

wire_round_trip() {
    ip netns exec "$user_ns" python3 -c "
import socket, time
best = 1e9
for _ in range(5):
    s = socket.socket(); s.settimeout(2); t = time.monotonic()
    try: s.connect(('10.77.0.1', 9))
    except OSError: pass
    best = min(best, time.monotonic() - t); s.close()
print('%.1f' % (best * 1e3))"
}
