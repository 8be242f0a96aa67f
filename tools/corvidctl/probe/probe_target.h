// The probe that a command works on, named as a person thinks of it: the n-th attached probe,
// a COM number, a USB serial number, its identity or MAC, or the embedded simulator; and the
// several probes that --all or repeated selectors name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/global_options.h"
#include "corvidu_io.h"
#include "probe/probe_listing.h"

namespace corvidctl {

class SimSession;

class ProbeTarget {
public:
    // Starts the simulator when the options ask for it. A command that changes the probe
    // (`changes_probe`) is refused when several probes are attached and none was named.
    // Throws ToolError.
    ProbeTarget(const GlobalOptions& options, bool changes_probe);
    ~ProbeTarget();
    ProbeTarget(const ProbeTarget&) = delete;
    ProbeTarget& operator=(const ProbeTarget&) = delete;

    // The COM number of the probe, looked up once (--probe N, --serial and --probe-id through
    // the listing). Throws ToolError (kExitNoProbe) when there is no such probe, kExitUsage
    // when the choice is not one probe.
    uint32_t com() const;
    // The port value for ZQ55xx_Open and DTC_IO_Open.
    uint32_t port_value() const { return ZQ_PORT_COM(com()); }
    // The probe as the listing shows it (only its COM number when the listing does not name
    // it, as for a port given by number that the library does not list).
    ListedProbe listed() const;
    // "probe 0 (COM7)", "COM7", "the simulator (COM1)".
    std::string describe() const;

private:
    uint32_t resolve() const;
    uint32_t find_by_id(const std::vector<ListedProbe>& probes) const;

    const GlobalOptions& options_;
    bool changes_probe_;
    std::unique_ptr<SimSession> sim_;
    mutable uint32_t resolved_com_ = 0;
};

// The probes that --all, repeated --com, --probe and --serial name, each once, in the
// listing's order (a COM number that the listing does not name comes last). Throws ToolError
// (kExitNoProbe) when one of them is not attached or none is.
std::vector<ListedProbe> select_probes(const GlobalOptions& options);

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
