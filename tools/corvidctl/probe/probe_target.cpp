#include "probe/probe_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "cli/numbers.h"
#include "probe/config_sector.h"
#include "probe/interrupt.h"
#include "probe/port_check.h"
#include "probe/probe_calls.h"
#include "probe/sim_session.h"
#include "ui/failure_reason.h"
#include "ui/session.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr unsigned kSimDefaultCom = 1;

unsigned sim_com(const GlobalOptions& options) {
    return !options.coms.empty() ? options.coms.front() : kSimDefaultCom;
}

// "00:02:5A:0A:0B:0C" and "00-02-5a-0a-0b-0c" alike: lower-case hex digits only.
std::string mac_digits(const std::string& text) {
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

bool matches(const ConfigSummary& c, const std::string& wanted) {
    std::string mac = mac_digits(wanted);
    if (!mac.empty() && mac == mac_digits(c.mac())) return true;
    uint32_t id = 0;
    return parse_u32(wanted, &id) && id == c.id;
}

std::string plural(size_t n, const char* word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// One line per probe: "  COM3  serial S0004  1209:0001  /dev/corvid/COM3  Corvid Debug Probe".
std::string candidate_lines(const std::vector<ListedProbe>& probes) {
    std::string out;
    for (const auto& p : probes) {
        out += fmt::format("\n  {:<6}  serial {}  {}  {}  {}",
                           p.com != 0 ? fmt::format("COM{}", p.com) : std::string("-"),
                           p.serial.empty() ? "-" : escape_text(p.serial),
                           p.vid != 0 || p.pid != 0 ? fmt::format("{:04x}:{:04x}", p.vid, p.pid)
                                                    : std::string("-"),
                           p.device_path.empty() ? "-" : escape_text(p.device_path),
                           escape_text(p.name));
    }
    return out;
}

[[noreturn]] void refuse_unnamed(const std::vector<ListedProbe>& probes) {
    throw ToolError(kExitUsage,
                    fmt::format("{} are attached and none was named: choose one with --probe N, "
                                "--com N, --serial S or --probe-id ID, or all of them with --all; "
                                "nothing was changed. The probes:{}",
                                plural(probes.size(), "probe"), candidate_lines(probes)));
}

const ListedProbe* find_com(const std::vector<ListedProbe>& probes, uint32_t com) {
    for (const auto& p : probes) {
        if (p.com == com) return &p;
    }
    return nullptr;
}

std::vector<const ListedProbe*> find_serial(const std::vector<ListedProbe>& probes,
                                            const std::string& serial) {
    std::vector<const ListedProbe*> out;
    for (const auto& p : probes) {
        if (!p.serial.empty() && p.serial == serial) out.push_back(&p);
    }
    return out;
}

ListedProbe by_serial(const std::vector<ListedProbe>& probes, const std::string& serial) {
    auto found = find_serial(probes, serial);
    if (found.size() == 1) {
        check_reachable(*found.front());
        return *found.front();
    }
    if (found.empty()) {
        throw ToolError(
            kExitNoProbe,
            fmt::format("no probe with USB serial number {} among the {} attached "
                        "(looked in {}){}",
                        escape_text(serial), probes.size(), probe_places(),
                        probes.empty() ? "" : ". The probes:" + candidate_lines(probes)));
    }
    std::vector<ListedProbe> several;
    for (const auto* p : found) several.push_back(*p);
    throw ToolError(kExitUsage, fmt::format("{} carry the USB serial number {}: name one with "
                                            "--com N. The probes:{}",
                                            plural(several.size(), "probe"), escape_text(serial),
                                            candidate_lines(several)));
}

// The probe that `list` shows at `position`; those without one (network ports, probes left
// without a COM number) are not counted.
ListedProbe by_position(const std::vector<ListedProbe>& probes, uint32_t position) {
    size_t counted = 0;
    for (const auto& p : probes) {
        if (p.position == kNoPosition) continue;
        if (p.position == position) return p;
        ++counted;
    }
    throw ToolError(kExitNoProbe, fmt::format("no probe at position {}: {} attached (looked in {})",
                                              position, plural(counted, "probe"), probe_places()));
}

// The probe a command without a selector works on: the first in the listing, when a port
// value reaches it.
ListedProbe first_probe(const std::vector<ListedProbe>& probes) {
    if (probes.empty()) return by_position(probes, 0);
    check_reachable(probes.front());
    return probes.front();
}

}  // namespace

ProbeTarget::ProbeTarget(const GlobalOptions& options, bool changes_probe)
    : options_(options), changes_probe_(changes_probe) {
    if (!options.sim) return;
    sim_ = start_sim_session(options, sim_com(options));
    session().stop_hook = &stop_simulator_now;
}

ProbeTarget::~ProbeTarget() {
    session().stop_hook = nullptr;
}

uint32_t ProbeTarget::com() const {
    if (resolved_com_ == 0) {
        resolved_com_ = resolve();
        session().port = fmt::format("COM{}", resolved_com_);
    }
    return resolved_com_;
}

uint32_t ProbeTarget::resolve() const {
    if (options_.sim) return sim_com(options_);
    if (options_.several()) {
        throw ToolError(kExitUsage,
                        "this command works on one probe at a time; --all and several "
                        "selectors are for info, firmware, store, load, net and usb-serial");
    }
    if (!options_.coms.empty()) return options_.coms.front();
    // The n-th probe comes from the listing and is opened by its COM number: given the bare
    // position, the library would open COM n when there is no n-th probe, which is not what
    // the user asked for.
    auto probes = list_probes();
    if (!options_.serials.empty()) return by_serial(probes, options_.serials.front()).com;
    if (!options_.probe_id.empty()) return find_by_id(probes);
    if (!options_.probes.empty()) return by_position(probes, options_.probes.front()).com;
    if (changes_probe_ && probes.size() > 1) refuse_unnamed(probes);
    return first_probe(probes).com;
}

uint32_t ProbeTarget::find_by_id(const std::vector<ListedProbe>& probes) const {
    // A listed port that does not open or whose sector cannot be read (taken meanwhile by
    // another program, refusing the read) is passed over: the wanted probe may be further down
    // the list. Every probe is asked, so that an identity that two probes carry is refused
    // rather than taken at random.
    std::string last_error;
    nlohmann::json last_reason;
    std::vector<ListedProbe> found;
    for (const auto& p : probes) {
        if (p.com == 0) continue;  // no port value opens it
        try {
            LinkSession link(p.com);
            if (matches(read_config(link.get()), options_.probe_id)) found.push_back(p);
        } catch (const ToolError& e) {
            last_error = fmt::format("COM{} was passed over: {}", p.com, e.what());
            last_reason = e.reason();
        }
    }
    if (found.size() == 1) return found.front().com;
    if (found.size() > 1) {
        throw ToolError(
            kExitUsage,
            fmt::format("{} answer to the identity or MAC {}: name one with --com N "
                        "or --serial S; nothing was changed. The probes:{}",
                        plural(found.size(), "probe"), options_.probe_id, candidate_lines(found)));
    }
    throw ToolError(kExitNoProbe,
                    fmt::format("no probe with identity or MAC {} among the {} attached (looked "
                                "in {}){}",
                                options_.probe_id, probes.size(), probe_places(),
                                last_error.empty() ? "" : "; " + last_error),
                    last_reason);
}

ListedProbe ProbeTarget::listed() const {
    uint32_t c = com();
    try {
        for (const auto& p : list_probes()) {
            if (p.com == c) return p;
        }
    } catch (const ToolError&) {
        // Only what the COM number says, then.
    }
    return unlisted_probe(c);
}

std::string ProbeTarget::describe() const {
    if (options_.sim) return fmt::format("the simulator (COM{})", sim_com(options_));
    if (!options_.coms.empty()) return fmt::format("COM{}", options_.coms.front());
    if (resolved_com_ == 0) return "the probe";
    if (!options_.probe_id.empty()) {
        return fmt::format("probe {} (COM{})", options_.probe_id, resolved_com_);
    }
    if (!options_.serials.empty()) {
        return fmt::format("probe {} (COM{})", escape_text(options_.serials.front()),
                           resolved_com_);
    }
    return fmt::format("probe {} (COM{})", options_.probes.empty() ? 0 : options_.probes.front(),
                       resolved_com_);
}

std::vector<ListedProbe> select_probes(const GlobalOptions& options) {
    auto probes = list_probes();
    std::vector<ListedProbe> out;
    auto add = [&out](const ListedProbe& p) {
        for (const auto& q : out) {
            if (q.com == p.com) return;
        }
        out.push_back(p);
    };
    if (options.all || options.sim) {
        std::vector<ListedProbe> left_out;
        for (const auto& p : probes) {
            if (p.com != 0) {
                add(p);
            } else {
                left_out.push_back(p);
            }
        }
        if (!left_out.empty()) {
            // What could not be worked on is said, not passed over in silence.
            fmt::print(stderr,
                       "corvidctl {}: warning: {} left out: no port value opens {} (no COM "
                       "number):{}\n",
                       session().command, plural(left_out.size(), "probe"),
                       left_out.size() == 1 ? "it" : "them", candidate_lines(left_out));
        }
        if (out.empty()) {
            throw ToolError(kExitNoProbe,
                            fmt::format("no probe attached (looked in {})", probe_places()));
        }
        return out;
    }
    for (uint32_t com : options.coms) {
        const ListedProbe* p = find_com(probes, com);
        // A port the listing does not name is still tried: opening it says what is wrong.
        add(p != nullptr ? *p : unlisted_probe(com));
    }
    for (uint32_t position : options.probes) add(by_position(probes, position));
    for (const auto& serial : options.serials) add(by_serial(probes, serial));
    // In the listing's order, ports it does not name last.
    std::stable_sort(out.begin(), out.end(), [](const ListedProbe& a, const ListedProbe& b) {
        return a.listed != b.listed ? a.listed : a.position < b.position;
    });
    return out;
}

LinkSession::LinkSession(const ProbeTarget& target) {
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
        run_call(what, [com, &link] { return ZQ55xx_Open(ZQ_PORT_COM(com), &link, nullptr, 0); });
    if (out.rc != ZQ_OK) {
        if (link != nullptr) ZQ55xx_Close(link);
        throw open_failure(com, "ZQ55xx_Open", out.rc, out.failure);
    }
    link_ = link;
    note_open(link_);                     // Ctrl-C cancels on it
    limit_replies(link_, waiting_since);  // --timeout
}

LinkSession::~LinkSession() {
    if (link_ == nullptr) return;
    stop_limiting_replies();
    note_closing(link_);
    ZQ55xx_Close(link_);
}

}  // namespace corvidctl
