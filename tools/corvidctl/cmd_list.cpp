// `list`: the attached probes, in the order in which --probe N counts them.
#include <fmt/format.h>

#include <memory>

#include "commands.h"
#include "output.h"
#include "port_check.h"
#include "probe_listing.h"
#include "probe_target.h"
#include "session.h"
#include "tool_error.h"

namespace corvidctl {

namespace {

// Where the library looked and what to check when it found nothing.
std::string nothing_found() {
#ifdef _WIN32
    return fmt::format(
        "no probe attached: looked at {}; check that the probe is plugged in and "
        "shows in the Device Manager under Ports (COM & LPT)",
        probe_places());
#else
    // Two cases need different advice: without a ports directory the setup itself is missing,
    // while with one the probe's entry is absent from it.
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
#endif
}

}  // namespace

void add_list_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto* app = root.add_subcommand("list", "List the attached probes");
    app->footer(
        "Shows each probe's position (for --probe), COM number, whether it is present and its\n"
        "friendly name, in the order in which the library walks the serial devices\n"
        "(CVIO_ListProbes). With no probe it says where it looked and exits with 3.");
    out.push_back({app, [&global] {
                       // With --sim the listing shows the simulated probe.
                       std::unique_ptr<ProbeTarget> sim;
                       if (global.sim) sim = std::make_unique<ProbeTarget>(global, false);
                       auto probes = list_probes();
                       if (probes.empty()) throw ToolError(kExitNoProbe, nothing_found());
                       if (global.json) {
                           nlohmann::json list = nlohmann::json::array();
                           for (const auto& p : probes) {
                               list.push_back({{"position", p.position},
                                               {"com", p.com},
                                               {"present", p.present},
                                               {"name", p.name}});
                           }
                           nlohmann::json body = {{"probes", list}};
                           if (!ports_directory().empty())
                               body["ports_directory"] = ports_directory();
                           print_json(json_document(body));
                           return;
                       }
                       fmt::print("{:>3}  {:<7} {:<8} {}\n", "POS", "PORT", "PRESENT", "NAME");
                       for (const auto& p : probes) {
                           fmt::print("{:>3}  {:<7} {:<8} {}\n", p.position,
                                      fmt::format("COM{}", p.com), p.present ? "yes" : "no",
                                      p.name);
                       }
                   }});
}

}  // namespace corvidctl
