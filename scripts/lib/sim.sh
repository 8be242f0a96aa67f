# Starting corvid-sim and learning that it serves: the one way for bash. Source this file.
#
#   sim_start PROGRAM OUTPUT [OPTION...]
#       Starts PROGRAM (corvid-sim) in the background with the OPTIONs (--ports, --com, ...)
#       and --ready-file, its stdout and stderr going to the file OUTPUT, and waits until the
#       ready file is there (up to SIM_READY_TIMEOUT seconds, default 10). Then sets SIM_PID,
#       SIM_COM, SIM_PTY and SIM_PORT from it and returns 0. When corvid-sim ends first or is
#       not ready in time, it says so on stderr with the end of OUTPUT and returns 1 (a late
#       one is stopped).
#   sim_stop
#       Stops the simulator that sim_start started (SIGTERM) and waits for it.

SIM_PID=""
SIM_COM=""
SIM_PTY=""
SIM_PORT=""

sim_start() {
    local program="$1" output="$2"
    shift 2
    local ready_dir ready pid ticks limit key value
    ready_dir="$(mktemp -d "${TMPDIR:-/tmp}/corvid-sim-ready-XXXXXX")" || return 1
    ready="$ready_dir/ready"
    "$program" "$@" --ready-file "$ready" >>"$output" 2>&1 &
    pid=$!
    limit=$(( ${SIM_READY_TIMEOUT:-10} * 20 ))
    for (( ticks = 0; ticks < limit; ticks++ )); do
        [ -f "$ready" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ ! -f "$ready" ]; then
        if kill -0 "$pid" 2>/dev/null; then
            echo "corvid-sim was not ready within ${SIM_READY_TIMEOUT:-10} s:" >&2
            kill "$pid" 2>/dev/null || true
        else
            echo "corvid-sim ended before it was ready:" >&2
        fi
        wait "$pid" 2>/dev/null || true
        tail -n 20 "$output" >&2
        rm -rf "$ready_dir"
        return 1
    fi
    while IFS='=' read -r key value; do
        case "$key" in
            pid) SIM_PID="$value" ;;
            com) SIM_COM="$value" ;;
            pty) SIM_PTY="$value" ;;
            port) SIM_PORT="$value" ;;
        esac
    done <"$ready"
    # The ready file goes with the simulator; its directory stays until then.
    SIM_READY_DIR="$ready_dir"
    return 0
}

sim_stop() {
    if [ -n "$SIM_PID" ]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
        SIM_PID=""
    fi
    if [ -n "${SIM_READY_DIR:-}" ]; then
        rm -rf "$SIM_READY_DIR"
        SIM_READY_DIR=""
    fi
}
