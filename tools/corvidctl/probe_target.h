// The probe that a command works on, named as a person thinks of it: the n-th attached probe,
// a COM number, its identity or MAC, or the embedded simulator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvidu_io.h"
#include "global_options.h"

namespace corvidctl {

class SimSession;

class ProbeTarget {
public:
    // Starts the simulator when the options ask for it. Throws ToolError.
    explicit ProbeTarget(const GlobalOptions& options);
    ~ProbeTarget();
    ProbeTarget(const ProbeTarget&) = delete;
    ProbeTarget& operator=(const ProbeTarget&) = delete;

    // The COM number of the probe, looked up once (--probe N and --probe-id through the
    // listing). Throws ToolError (kExitNoProbe) when there is no such probe.
    uint32_t com() const;
    // The port value for ZQ55xx_Open and DTC_IO_Open.
    uint32_t port_value() const { return ZQ_PORT_COM(com()); }
    // "probe 0 (COM7)", "COM7", "the simulator (COM1)".
    std::string describe() const;

private:
    uint32_t find_by_id() const;

    const GlobalOptions& options_;
    std::unique_ptr<SimSession> sim_;
    mutable uint32_t resolved_com_ = 0;
};

// A probe link for the length of one command. Checks the port first; throws ToolError
// (kExitNoProbe) saying why when the port does not open.
class LinkSession {
public:
    explicit LinkSession(const ProbeTarget& target);
    explicit LinkSession(uint32_t com);
    ~LinkSession();
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;
    ZQ_Link get() const { return link_; }

private:
    void open(uint32_t com);
    ZQ_Link link_ = nullptr;
};

}  // namespace corvidctl
