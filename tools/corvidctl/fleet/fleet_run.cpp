#include "fleet/fleet_run.h"

#include <fmt/format.h>

#include <cstdio>

#include "ui/session.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

void refuse_selectors(const GlobalOptions& global) {
    if (global.selected() || !global.port.empty()) {
        throw ToolError(kExitUsage,
                        fmt::format("{} works on the probes that the manifest names: give no "
                                    "--probe, --com, --serial, --probe-id, --port, --all or --sim",
                                    session().command));
    }
}

void run_fleet(const GlobalOptions& global, const std::string& path, const FleetOperation& op,
               FleetRun* run) {
    run->manifest = read_manifest(path);
    run->fleet = find_fleet(run->manifest);
    std::vector<ListedProbe> probes;
    for (const auto& member : run->fleet.members) probes.push_back(member.probe);
    const std::vector<FleetProbe>& members = run->fleet.members;
    run->outcomes =
        run_side_by_side(global, probes, [&members, &op](ZQ_Link link, const ListedProbe& probe) {
            for (const auto& member : members) {
                if (member.probe.com == probe.com) return op(link, member);
            }
            throw ToolError(kExitFailed, fmt::format("COM{} is named by no entry", probe.com));
        });
}

nlohmann::json members_json(const FleetRun& run) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < run.fleet.members.size(); ++i) {
        const FleetProbe& member = run.fleet.members[i];
        const ProbeOutcome& o = run.outcomes[i];
        nlohmann::json entry = probe_json(member.probe, member.port);
        entry["ok"] = o.ok;
        if (o.ok) {
            for (auto it = o.result.body.begin(); it != o.result.body.end(); ++it) {
                entry[it.key()] = it.value();
            }
        } else {
            entry["error"] = o.error;
        }
        list.push_back(entry);
    }
    return list;
}

nlohmann::json unmanaged_json(const Fleet& fleet) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : fleet.unmanaged) {
        list.push_back(probe_json(p, p.network ? p.device_path : fmt::format("COM{}", p.com)));
    }
    return list;
}

void print_failures(const FleetRun& run) {
    for (size_t i = 0; i < run.fleet.members.size(); ++i) {
        const std::string port = escape_text(run.fleet.members[i].port);
        const ProbeOutcome& o = run.outcomes[i];
        if (!o.ok) {
            fmt::print(stderr, "corvidctl {}: {}: {}\n", session().command, port, o.message);
            continue;
        }
        for (const auto& w : o.result.warnings) {
            fmt::print(stderr, "corvidctl {}: {}: warning: {}\n", session().command, port, w);
        }
    }
    std::fflush(stderr);
}

void print_unmanaged(const Fleet& fleet) {
    for (const auto& p : fleet.unmanaged) {
        const std::string port = p.network    ? p.device_path
                                 : p.com != 0 ? fmt::format("COM{}", p.com)
                                              : std::string("(no COM number)");
        fmt::print("{}{}: not in the manifest, left alone\n", escape_text(port),
                   p.serial.empty() ? "" : " (serial " + escape_text(p.serial) + ")");
    }
}

}  // namespace corvidctl
