#include "probe_target.h"

#include <fmt/format.h>

#include <cstdlib>

#include "probe_listing.h"
#include "tool_error.h"

namespace corvidctl {

namespace {

constexpr unsigned kSimDefaultCom = 1;

unsigned sim_com(const GlobalOptions& options) {
    return options.com != 0 ? options.com : kSimDefaultCom;
}

}  // namespace

std::string ports_directory() {
    const char* env = std::getenv("CORVIDU_IO_PORTS");
    return env != nullptr && *env != '\0' ? env : "/dev/corvid";
}

ProbeTarget::ProbeTarget(const GlobalOptions& options) : options_(options) {
    if (options.sim) {
        SimConfig config;
        config.com = sim_com(options);
        config.flash_file = options.sim_flash;
        config.faults = options.sim_faults;
        config.trace_file = options.sim_trace;
        sim_ = std::make_unique<SimSession>(config);
    }
}

uint32_t ProbeTarget::port_value() const {
    if (options_.sim) return ZQ_PORT_COM(sim_com(options_));
    if (options_.com != 0) return ZQ_PORT_COM(options_.com);
    // The n-th probe comes from the listing (the library's own device walk) and is opened by
    // its COM number: given the bare position, the library would open COM n when there is no
    // n-th probe, which is not what the user asked for.
    auto probes = list_probes();
    if (options_.probe >= probes.size()) {
        throw ToolError(kExitNoProbe,
                        fmt::format("no probe at position {}: {} probe{} attached (ports "
                                    "directory {})",
                                    options_.probe, probes.size(), probes.size() == 1 ? "" : "s",
                                    ports_directory()));
    }
    resolved_com_ = probes[options_.probe].com;
    return ZQ_PORT_COM(resolved_com_);
}

std::string ProbeTarget::describe() const {
    if (options_.sim) return fmt::format("the simulator (COM{})", sim_com(options_));
    if (options_.com != 0) return fmt::format("COM{}", options_.com);
    if (resolved_com_ != 0) return fmt::format("probe {} (COM{})", options_.probe, resolved_com_);
    return fmt::format("probe {}", options_.probe);
}

LinkSession::LinkSession(const ProbeTarget& target) {
    uint32_t port = target.port_value();
    int32_t rc = ZQ55xx_Open(port, &link_, nullptr, 0);
    if (rc != ZQ_OK) {
        if (link_ != nullptr) ZQ55xx_Close(link_);
        link_ = nullptr;
        throw ToolError(kExitNoProbe,
                        fmt::format("cannot open {}: ZQ55xx_Open returned {} (ports directory "
                                    "{})",
                                    target.describe(), rc, ports_directory()));
    }
}

LinkSession::~LinkSession() {
    if (link_ != nullptr) ZQ55xx_Close(link_);
}

}  // namespace corvidctl
