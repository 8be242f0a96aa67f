// What plan and apply share: the manifest read and its probes found before any is reached, the
// work on every probe at once, and the lines about the probes that the manifest leaves alone.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/global_options.h"
#include "fleet/fleet_probes.h"
#include "fleet/manifest.h"
#include "probe/probe_command.h"

namespace corvidctl {

using FleetOperation = std::function<ProbeResult(ZQ_Link link, const FleetProbe& member)>;

struct FleetRun {
    Manifest manifest;
    Fleet fleet;
    std::vector<ProbeOutcome> outcomes;  // one per member, in the manifest's order
};

// Refuses (kExitUsage) the options that name probes: the manifest names them.
void refuse_selectors(const GlobalOptions& global);

// Reads `path`, finds its probes (refusing the manifest before any probe is reached) and runs
// `op` on each at once; `run` holds all of it afterwards.
void run_fleet(const GlobalOptions& global, const std::string& path, const FleetOperation& op,
               FleetRun* run);

// The members' JSON ({"port", "com", "serial", "ok"} and "error" for a failure) with the keys of
// each result's body, and the probes left alone.
nlohmann::json members_json(const FleetRun& run);
nlohmann::json unmanaged_json(const Fleet& fleet);

// The failures and warnings on stderr ("corvidctl apply: COM3: ..."), and the probes left
// alone.
void print_failures(const FleetRun& run);
void print_unmanaged(const Fleet& fleet);

}  // namespace corvidctl
