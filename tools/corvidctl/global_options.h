// The options that every subcommand shares: which probe, and how to show results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvidctl {

struct GlobalOptions {
    // Which probe: the n-th attached one (default 0), a COM number, or the simulator.
    uint32_t probe = 0;
    uint32_t com = 0;  // 0: not given
    bool sim = false;
    std::string sim_flash;                // keep the simulator's flash in this file
    std::vector<std::string> sim_faults;  // passed to corvid-sim --fault
    std::string sim_trace;                // passed to corvid-sim --trace
    // How to show results.
    bool json = false;
    bool no_progress = false;
};

}  // namespace corvidctl
