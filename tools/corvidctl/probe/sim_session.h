// The embedded simulator: corvid-sim serving one probe on a pseudo-terminal in a temporary
// ports directory, for as long as one corvidctl command runs. It runs where there are
// pseudo-terminals (Linux, probe/sim_session.cpp); Windows refuses --sim (os/windows.cpp).
#pragma once

#include <memory>
#include <string>

#include "cli/global_options.h"

namespace corvidctl {

// The running simulator. Its end stops the simulator (SIGTERM) and removes the ports
// directory.
class SimSession {
public:
    virtual ~SimSession() = default;
};

// Starts corvid-sim serving COM `com` with --sim's options (--flash, --fault, --trace) and
// waits until it is ready; points CORVIDU_IO_PORTS at its ports directory. Throws ToolError:
// kExitUsage when --sim cannot be had (more than one --com, or no pseudo-terminals), kExitNoProbe
// when the simulator is not found or does not come up.
std::unique_ptr<SimSession> start_sim_session(const GlobalOptions& options, unsigned com);

// Stops the simulator of the running command at once and removes its ports directory, as a
// signal does; safe to call from anywhere (it touches only fixed buffers).
void stop_simulator_now();

// Where corvid-sim is: $CORVID_SIM, next to corvidctl, the build tree, or on PATH. Empty when
// it is nowhere.
std::string find_corvid_sim();

}  // namespace corvidctl
