// The options that every subcommand shares: which probe, and how to show results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvidctl {

struct GlobalOptions {
    // Which probe: the n-th attached one (default 0), a COM number, an identity or MAC, or the
    // simulator.
    uint32_t probe = 0;
    uint32_t com = 0;      // 0: not given
    std::string probe_id;  // identity (0x...) or MAC (aa:bb:cc:dd:ee:ff)
    bool sim = false;
    std::string sim_flash;                // keep the simulator's flash in this file
    std::vector<std::string> sim_faults;  // passed to corvid-sim --fault
    std::string sim_trace;                // passed to corvid-sim --trace
    // How to show results.
    bool json = false;
    bool no_progress = false;
    // Seconds without any answer or progress from the probe before the command gives up.
    double timeout_s = 10.0;
    // Write what goes over the probe link into this pcapng file (empty: no capture).
    std::string capture;
    // Write into a configuration sector that reads erased.
    bool force = false;
};

}  // namespace corvidctl
