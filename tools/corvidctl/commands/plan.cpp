// `plan MANIFEST`: what would change on each probe that the fleet manifest names, read from the
// probes without changing anything.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "fleet/fleet_run.h"
#include "fleet/probe_plan.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr int kExitPending = 3;  // plan: changes are pending

struct PlanArgs {
    std::string manifest;
    bool exact = false;
};

// "network.ip", "firmware".
std::string item_name(const PlanItem& item) {
    return item.what == "network" ? item.what + "." + item.field : item.what;
}

std::string value_text(const nlohmann::json& v) {
    if (v.is_null()) return "-";
    if (v.is_boolean()) return v.get<bool>() ? "on" : "off";
    if (v.is_string()) return escape_text(v.get<std::string>());
    return v.dump();
}

ProbeResult plan_one(const FleetProbe& member, ZQ_Link link, bool exact) {
    const ProbePlan plan = plan_probe(link, member.entry->want, exact);
    ProbeResult r;
    nlohmann::json changes = nlohmann::json::array(), unchanged = nlohmann::json::array();
    for (const auto& item : plan.changes) changes.push_back(item_json(item));
    for (const auto& item : plan.unchanged) unchanged.push_back(item_json(item));
    r.body = {{"changes", changes}, {"unchanged", unchanged}};
    r.summary = plan.changes.empty() ? "nothing to change"
                                     : fmt::format("{} to change", plan.changes.size());
    return r;
}

void print_plan(const FleetRun& run) {
    fmt::print("{:<24} {:<22} {:<24} {}\n", "PROBE", "WHAT", "NOW", "THEN");
    for (size_t i = 0; i < run.fleet.members.size(); ++i) {
        const std::string port = escape_text(run.fleet.members[i].port);
        const ProbeOutcome& o = run.outcomes[i];
        if (!o.ok) {
            fmt::print("{:<24} {:<22} {}\n", port, "-", "could not be read (see below)");
            continue;
        }
        const nlohmann::json& changes = o.result.body["changes"];
        if (changes.empty()) fmt::print("{:<24} {:<22} {}\n", port, "-", "nothing to change");
        for (const auto& c : changes) {
            PlanItem item{c["what"], c["field"], c["from"], c["to"], c["evidence"]};
            std::string then = value_text(item.to);
            if (item.what == "firmware") {
                then += " at " + hex32(run.fleet.members[i].entry->want.firmware.address);
            }
            fmt::print("{:<24} {:<22} {:<24} {}\n", port, item_name(item), value_text(item.from),
                       then);
        }
    }
    // What each "no change" rests on, and what each difference was seen by.
    bool heading = false;
    for (size_t i = 0; i < run.fleet.members.size(); ++i) {
        const ProbeOutcome& o = run.outcomes[i];
        if (!o.ok) continue;
        for (const char* list : {"changes", "unchanged"}) {
            for (const auto& c : o.result.body[list]) {
                if (!heading) fmt::print("\nEvidence:\n");
                heading = true;
                PlanItem item{c["what"], c["field"], c["from"], c["to"], c["evidence"]};
                fmt::print("  {} {} {}: {}\n", escape_text(run.fleet.members[i].port),
                           item_name(item), std::string(list) == "changes" ? "differs" : "in place",
                           item.evidence);
            }
        }
    }
    if (!run.fleet.unmanaged.empty()) fmt::print("\n");
    print_unmanaged(run.fleet);
}

}  // namespace

void add_plan_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<PlanArgs>();
    auto* app =
        root.add_subcommand("plan", "Show what apply would change on the manifest's probes");
    app->footer(
        "Reads each probe that the manifest names, all at once, and lists what differs from the\n"
        "manifest, with the evidence for every part that is already right. Only reads and\n"
        "verifies: nothing is erased or written. Firmware and an application are in place when\n"
        "CMD_VERIFY_FLASH over their range passes and their first and last bytes read back\n"
        "equal (--exact: the whole range read back). Exit 0: nothing would change; 3: changes\n"
        "are pending; 1: a probe could not be read; 4: the manifest is refused.");
    app->add_option("MANIFEST", args->manifest, "The fleet manifest (TOML)")
        ->required()
        ->type_name("FILE");
    app->add_flag("--exact", args->exact,
                  "Read firmware and application back whole instead of trusting a byte sum");
    out.push_back({app, [&global, args] {
                       refuse_selectors(global);
                       const bool exact = args->exact;
                       FleetRun run;
                       run_fleet(
                           global, args->manifest,
                           [exact](ZQ_Link link, const FleetProbe& member) {
                               return plan_one(member, link, exact);
                           },
                           &run);
                       size_t pending = 0, failed = 0;
                       for (const auto& o : run.outcomes) {
                           failed += o.ok ? 0 : 1;
                           pending += o.ok && !o.result.body["changes"].empty() ? 1 : 0;
                       }
                       if (global.json) {
                           print_json(json_document({{"manifest", run.manifest.path},
                                                     {"probes", members_json(run)},
                                                     {"unmanaged", unmanaged_json(run.fleet)},
                                                     {"pending", pending},
                                                     {"failed", failed}}));
                       } else {
                           print_plan(run);
                           fmt::print(
                               "{} probe{}: {} to change, {} as the manifest says, {} "
                               "could not be read.\n",
                               run.outcomes.size(), run.outcomes.size() == 1 ? "" : "s", pending,
                               run.outcomes.size() - pending - failed, failed);
                       }
                       std::fflush(stdout);
                       print_failures(run);
                       if (failed > 0) throw QuietExit{kExitFailed};
                       if (pending > 0) throw QuietExit{kExitPending};
                   }});
}

}  // namespace corvidctl
