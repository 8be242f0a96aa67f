// `list`: the attached probes, in the order in which --probe N counts them.
#include <fmt/format.h>

#include <memory>

#include "commands.h"
#include "output.h"
#include "probe_listing.h"
#include "probe_target.h"

namespace corvidctl {

void add_list_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto* app = root.add_subcommand("list", "List the attached probes");
    app->footer(
        "Shows each probe's position (for --probe), COM number and friendly name, in the order\n"
        "in which the library walks the serial devices.");
    out.push_back(
        {app, [&global] {
             // With --sim the listing shows the simulated probe.
             std::unique_ptr<ProbeTarget> sim;
             if (global.sim) sim = std::make_unique<ProbeTarget>(global);
             auto probes = list_probes();
             if (global.json) {
                 nlohmann::json list = nlohmann::json::array();
                 for (const auto& p : probes) {
                     list.push_back({{"position", p.position}, {"com", p.com}, {"name", p.name}});
                 }
                 print_json({{"ports_directory", ports_directory()}, {"probes", list}});
                 return;
             }
             if (probes.empty()) {
                 fmt::print("No probe attached (ports directory {}).\n", ports_directory());
                 return;
             }
             for (const auto& p : probes) {
                 fmt::print("{:>3}  COM{:<4} {}\n", p.position, p.com, p.name);
             }
         }});
}

}  // namespace corvidctl
