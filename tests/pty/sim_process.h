// The pty-tier fixture: corvid-sim running as a child process on a pseudo-terminal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/sim_launch.h"

namespace pty_support {

class SimProcess {
public:
    // Starts corvid-sim (path from the CORVID_SIM_PATH compile definition) serving COM `com`
    // in a fresh temporary ports directory, with trace, flash and stats files in that directory,
    // extra args appended; waits until it serves (tests/support/sim_launch.h); sets
    // CORVIDU_IO_PORTS to the directory.
    // When the simulator does not come up, `started` is false and `error` says why.
    explicit SimProcess(unsigned com = 7, std::vector<std::string> extra_args = {});
    // As above, in the ports directory `shared_dir` that several simulators share (its files
    // named after the COM number); the directory itself stays.
    SimProcess(unsigned com, std::vector<std::string> extra_args, const std::string& shared_dir);
    ~SimProcess();  // stop() and remove the directory
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    void stop();  // SIGTERM and wait
    // Stops the running simulator and starts it again on the same directory and flash file
    // (the probe "restarts" and keeps its flash). Returns `started`.
    bool restart(std::vector<std::string> extra_args = {});

    std::string ports_dir, trace_path, flash_path, stats_path;
    bool started = false;
    std::string error;
    int exit_status = -1;  // of the last stop(): the wait status, -1 before

    // The pty the simulator serves (from its ready line), e.g. /dev/pts/4.
    const std::string& pty() const { return sim_.pty(); }
    // The simulator's process id while it runs (a test may end it as a probe unplugged would).
    pid_t pid() const { return sim_.pid(); }

    std::vector<std::string> trace_lines() const;
    std::vector<std::vector<uint8_t>> host_payloads() const;  // from the trace
    // The host's break bytes so far: the sum of the trace's "break: N zero bytes" lines.
    size_t break_bytes() const;
    std::vector<uint8_t> read_flash() const;  // the flash file
    // What the simulator counted (its --stats file: "requests", "replies", "most_in_flight"),
    // written when it ends: read it after stop(). Empty when there is none.
    std::map<std::string, uint64_t> stats() const;

    // The hex bytes after " | " of a trace line.
    static std::vector<uint8_t> line_bytes(const std::string& line);

private:
    bool start(const std::vector<std::string>& extra_args);

    unsigned com_;
    bool own_dir_ = true;
    sim_launch::Sim sim_;
};

}  // namespace pty_support
