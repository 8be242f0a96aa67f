// The probe that a command works on, named as a person thinks of it: the n-th attached probe,
// a COM number, or the embedded simulator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvidu_io.h"
#include "global_options.h"
#include "sim_session.h"

namespace corvidctl {

class ProbeTarget {
public:
    // Starts the simulator when the options ask for it. Throws ToolError.
    explicit ProbeTarget(const GlobalOptions& options);

    // The port value for ZQ55xx_Open and DTC_IO_Open. Throws ToolError (kExitNoProbe) for
    // --probe N when fewer than N + 1 probes are attached.
    uint32_t port_value() const;
    // "probe 0 (COM7)", "COM7", "the simulator (COM1)".
    std::string describe() const;

private:
    const GlobalOptions& options_;
    std::unique_ptr<SimSession> sim_;
    mutable uint32_t resolved_com_ = 0;  // the COM number of --probe N, once looked up
};

// The ports directory that the library reads on this machine.
std::string ports_directory();

// A probe link for the length of one command. Throws ToolError (kExitNoProbe) when the port
// does not open.
class LinkSession {
public:
    explicit LinkSession(const ProbeTarget& target);
    ~LinkSession();
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;
    ZQ_Link get() const { return link_; }

private:
    ZQ_Link link_ = nullptr;
};

}  // namespace corvidctl
