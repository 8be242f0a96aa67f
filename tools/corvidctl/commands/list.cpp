// `list`: the attached probes, in the order in which --probe N counts them.
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "commands/commands.h"
#include "os/os.h"
#include "probe/port_check.h"
#include "probe/probe_listing.h"
#include "probe/probe_target.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

// Where the library looked and what to check when it found nothing.
std::string nothing_found() {
    if (ports_directory().empty()) {
        // Windows: the library takes the COM ports by their friendly names.
        return fmt::format(
            "no probe attached: looked at {}; check that the probe is plugged in and "
            "shows in the Device Manager under Ports (COM & LPT)",
            probe_places());
    }
    if (!ports_directory_exists()) {
        return fmt::format(
            "no probe attached: looked in {}; check that the probe is plugged in and that its "
            "USB product string names a Corvid probe (the udev rule in the README's \"Pointing "
            "the library at a real probe\" gives you access to it), or set CORVIDU_IO_PORTS to "
            "a ports directory that holds its entry COMn",
            probe_places());
    }
    return fmt::format(
        "no probe attached: looked in {}; check that the probe is plugged in, that the "
        "directory holds its entry COMn (the udev rule in the README's \"Pointing the library "
        "at a real probe\" makes it), or set CORVIDU_IO_PORTS to the directory that does",
        probe_places());
}

std::string or_dash(const std::string& text) {
    return text.empty() ? std::string("-") : escape_text(text);
}

// What the listing leaves unknown is null: the position of a probe that none reaches, the COM
// number of a probe that no port value reaches, whether a network port is there.
nlohmann::json probe_json(const ListedProbe& p) {
    const nlohmann::json none(nullptr);
    return {{"position", p.position != kNoPosition ? nlohmann::json(p.position) : none},
            {"com", p.com != 0 ? nlohmann::json(p.com) : none},
            {"port", p.com != 0 ? nlohmann::json(fmt::format("COM{}", p.com)) : none},
            {"kind", p.network ? "network" : "usb"},
            {"present", p.network ? none : nlohmann::json(p.present)},
            {"name", p.name},
            {"serial", p.serial.empty() ? none : nlohmann::json(p.serial)},
            {"vid", p.vid},
            {"pid", p.pid},
            {"device_path", p.device_path.empty() ? none : nlohmann::json(p.device_path)}};
}

void run_list(const GlobalOptions& global, const std::vector<ListedProbe>& probes) {
    // No ports directory where one is configured: a setup fault, not an empty rack.
    if (probes.empty() && !global.sim && std::getenv("CORVIDU_IO_PORTS") != nullptr &&
        !ports_directory().empty() && !ports_directory_exists()) {
        throw ToolError(kExitNoProbe, nothing_found());
    }
    if (global.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& p : probes) list.push_back(probe_json(p));
        nlohmann::json body = {{"probes", list}};
        // The simulator's ports directory is gone once the command ends: not told.
        if (!global.sim && !ports_directory().empty()) body["ports_directory"] = ports_directory();
        print_json(json_document(body));
        return;
    }
    if (probes.empty()) {
        fmt::print("No probe attached.\n");
        fmt::print(stderr, "corvidctl list: {}\n", nothing_found());
        return;
    }
    fmt::print("{:>3}  {:<7} {:<20} {:<9} {:<28} {}\n", "POS", "PORT", "SERIAL", "VID:PID",
               "DEVICE", "NAME");
    for (const auto& p : probes) {
        std::string ids = p.vid != 0 || p.pid != 0 ? fmt::format("{:04x}:{:04x}", p.vid, p.pid)
                                                   : std::string("-");
        fmt::print("{:>3}  {:<7} {:<20} {:<9} {:<28} {}\n",
                   p.position != kNoPosition ? std::to_string(p.position) : std::string("-"),
                   p.com != 0 ? fmt::format("COM{}", p.com) : std::string("-"), or_dash(p.serial),
                   ids, or_dash(p.device_path), escape_text(p.name));
    }
}

}  // namespace

void add_list_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto* app = root.add_subcommand("list", "List the attached probes");
    app->footer(
        "Shows each probe's position (for --probe), COM number, USB serial number, VID:PID,\n"
        "device path and friendly name, in the order in which the library walks the serial\n"
        "devices; \"-\" where the platform does not tell. Network ports of the port map have\n"
        "no position (--com N reaches them); a probe left without a COM number (more than 255\n"
        "attached) has neither, and no port value opens it. With no probe it says where it\n"
        "looked and exits with 0 (an empty list), or with 3 when the ports directory is\n"
        "missing.");
    out.push_back({app, [&global] {
                       // With --sim the listing shows the simulated probe.
                       std::unique_ptr<ProbeTarget> sim;
                       if (global.sim) sim = std::make_unique<ProbeTarget>(global, false);
                       auto probes = list_probes();
                       run_list(global, probes);
                   }});
}

}  // namespace corvidctl
