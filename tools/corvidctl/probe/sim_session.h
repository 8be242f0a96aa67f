// The embedded simulator: corvid-sim serving one probe on a pseudo-terminal in a temporary
// ports directory, for as long as one corvidctl command runs.
#pragma once

#include <string>
#include <vector>

#include "sim/launch/sim_launch.h"

namespace corvidctl {

struct SimConfig {
    unsigned com = 1;                 // the COM number the simulated probe gets
    std::string flash_file;           // --flash: flash kept across runs
    std::vector<std::string> faults;  // --fault, one per entry
    std::string trace_file;           // --trace
};

class SimSession {
public:
    // Starts corvid-sim and waits until it is ready; points CORVIDU_IO_PORTS at its ports
    // directory. Throws ToolError (kExitNoProbe) when the simulator is not found or does not
    // come up.
    explicit SimSession(const SimConfig& config);
    // Stops the simulator (SIGTERM) and removes the ports directory.
    ~SimSession();
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    const std::string& ports_dir() const { return dir_; }

private:
    void stop();
    std::string dir_;
    sim_launch::Sim sim_;
};

// Stops the simulator of the running command at once and removes its ports directory, as a
// signal does; safe to call from anywhere (it touches only fixed buffers).
void stop_simulator_now();

// Where corvid-sim is: $CORVID_SIM, next to corvidctl, the build tree, or on PATH. Empty when
// it is nowhere.
std::string find_corvid_sim();

}  // namespace corvidctl
