#include "probe_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "call_watch.h"
#include "failure_reason.h"
#include "numbers.h"
#include "port_check.h"
#include "probe_listing.h"
#include "probe_report.h"
#include "session.h"
#include "tool_error.h"

#ifndef _WIN32
#include "sim_session.h"
#endif

namespace corvidctl {

#ifdef _WIN32
// The empty class also completes the type, which the unique_ptr member needs where the constructor
// and destructor of ProbeTarget are defined.
class SimSession {};  // --sim is refused: no pseudo-terminals here
#endif

namespace {

constexpr unsigned kSimDefaultCom = 1;

unsigned sim_com(const GlobalOptions& options) {
    return options.com != 0 ? options.com : kSimDefaultCom;
}

// "00:02:5A:0A:0B:0C" and "00-02-5a-0a-0b-0c" alike: lower-case hex digits only.
std::string mac_digits(const std::string& text) {
    // Separators are optional, so 00025a0a0b0c passes as well. Any other character, or a count
    // other than 12 digits, gives an empty string, meaning "not a MAC".
    std::string out;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (c != ':' && c != '-') {
            return std::string();
        }
    }
    return out.size() == 12 ? out : std::string();
}

// Both addresses pass through mac_digits, so letter case and separators do not matter. Text that
// is not this probe's MAC is still tried as a 32-bit identity.
bool matches(const ConfigSummary& c, const std::string& wanted) {
    std::string mac = mac_digits(wanted);
    if (!mac.empty() && mac == mac_digits(c.mac())) return true;
    uint32_t id = 0;
    return parse_u32(wanted, &id) && id == c.id;
}

}  // namespace

ProbeTarget::ProbeTarget(const GlobalOptions& options) : options_(options) {
    if (!options.sim) return;
#ifdef _WIN32
    throw ToolError(kExitUsage,
                    "--sim needs a pseudo-terminal, which Windows does not have: run corvid-sim "
                    "on Linux and reach it through a COM port, or use a probe");
#else
    SimConfig config;
    config.com = sim_com(options);
    config.flash_file = options.sim_flash;
    config.faults = options.sim_faults;
    config.trace_file = options.sim_trace;
    sim_ = std::make_unique<SimSession>(config);
    session().stop_hook = &stop_simulator_now;
#endif
}

ProbeTarget::~ProbeTarget() {
    // The body runs before the members are destroyed, so the hook is gone before sim_ takes the
    // simulator down.
    session().stop_hook = nullptr;
}

uint32_t ProbeTarget::com() const {
    if (resolved_com_ != 0) return resolved_com_;
    if (options_.sim) {
        resolved_com_ = sim_com(options_);
    } else if (options_.com != 0) {
        resolved_com_ = options_.com;
    } else if (!options_.probe_id.empty()) {
        resolved_com_ = find_by_id();
    } else {
        // The n-th probe comes from the listing and is opened by its COM number: given the
        // bare position, the library would open COM n when there is no n-th probe, which is
        // not what the user asked for.
        auto probes = list_probes();
        if (options_.probe >= probes.size()) {
            throw ToolError(kExitNoProbe,
                            fmt::format("no probe at position {}: {} probe{} attached (looked in "
                                        "{})",
                                        options_.probe, probes.size(),
                                        probes.size() == 1 ? "" : "s", probe_places()));
        }
        resolved_com_ = probes[options_.probe].com;
    }
    session().port = fmt::format("COM{}", resolved_com_);
    return resolved_com_;
}

uint32_t ProbeTarget::find_by_id() const {
    auto probes = list_probes();
    // A listed port that does not open or whose sector cannot be read (taken meanwhile by
    // another program, refusing the read) is passed over: the wanted probe may be further down
    // the list. The list holds attached devices only, so there is no absent entry to skip.
    std::string last_error;
    nlohmann::json last_reason;
    for (const auto& p : probes) {
        session().port = fmt::format("COM{}", p.com);
        try {
            LinkSession link(p.com);
            if (matches(read_config(link.get()), options_.probe_id)) return p.com;
        } catch (const ToolError& e) {
            last_error = fmt::format("COM{} was passed over: {}", p.com, e.what());
            last_reason = e.reason();
        }
    }
    session().port.clear();
    throw ToolError(kExitNoProbe,
                    fmt::format("no probe with identity or MAC {} among the {} attached (looked "
                                "in {}){}",
                                options_.probe_id, probes.size(), probe_places(),
                                last_error.empty() ? "" : "; " + last_error),
                    last_reason);
}

std::string ProbeTarget::describe() const {
    if (options_.sim) return fmt::format("the simulator (COM{})", sim_com(options_));
    if (options_.com != 0) return fmt::format("COM{}", options_.com);
    if (resolved_com_ != 0 && !options_.probe_id.empty()) {
        return fmt::format("probe {} (COM{})", options_.probe_id, resolved_com_);
    }
    if (resolved_com_ != 0) return fmt::format("probe {} (COM{})", options_.probe, resolved_com_);
    return fmt::format("probe {}", options_.probe);
}

LinkSession::LinkSession(const ProbeTarget& target) {
    // com() may open and close other links while it searches by identity; that is finished before
    // this link is opened.
    open(target.com());
}

LinkSession::LinkSession(uint32_t com) {
    open(com);
}

void LinkSession::open(uint32_t com) {
    check_port_entry(com);
    WatchedCall what;
    what.activity = fmt::format("opening COM{}", com);
    what.operation = "opening the port";
    ZQ_Link link = nullptr;
    const auto waiting_since = std::chrono::steady_clock::now();
    CallOutcome out =
        watch_call(what, [com, &link] { return ZQ55xx_Open(ZQ_PORT_COM(com), &link, nullptr, 0); });
    if (out.rc != ZQ_OK) {
        if (link != nullptr) ZQ55xx_Close(link);
        throw open_failure(com, "ZQ55xx_Open", out.rc, out.failure);
    }
    link_ = link;
    limit_replies(link_, waiting_since);  // --timeout
}

LinkSession::~LinkSession() {
    if (link_ == nullptr) return;
    // The reply limit was set up with this link, so it is stopped before the link is closed.
    stop_limiting_replies();
    ZQ55xx_Close(link_);
}

}  // namespace corvidctl
