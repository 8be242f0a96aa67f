// The options that every subcommand shares: which probe or probes, and how to show results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvidctl {

struct GlobalOptions {
    // Which probes: n-th attached ones, COM numbers, USB serial numbers (each repeatable), an
    // identity or MAC, every attached probe, or the simulator. None given: the only probe.
    std::vector<uint32_t> probes;      // --probe N
    std::vector<uint32_t> coms;        // --com N
    std::vector<std::string> serials;  // --serial S
    std::string probe_id;              // identity (0x...) or MAC (aa:bb:cc:dd:ee:ff)
    bool all = false;                  // --all
    std::string port;  // rfc2217://HOST:PORT or socket://HOST:PORT, as COM --com (255)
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

    // The command works on several probes at once: --all, or more than one selector.
    bool several() const { return all || probes.size() + coms.size() + serials.size() > 1; }
    // A probe was named (or the simulator asked for).
    bool selected() const {
        return sim || all || !probes.empty() || !coms.empty() || !serials.empty() ||
               !probe_id.empty();
    }
};

}  // namespace corvidctl
