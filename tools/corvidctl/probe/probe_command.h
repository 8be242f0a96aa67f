// A command's work on a probe, run on the one probe the options name or, with --all or
// several selectors, on every named probe at once, one thread per probe: then each probe's
// progress has a line of its own, a table sums up at the end (with --json one result object
// per probe) and the exit code is nonzero when any probe failed, the others still finishing.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/global_options.h"
#include "corvidu_io.h"
#include "probe/probe_listing.h"

namespace corvidctl {

// What the work on one probe came to.
struct ProbeResult {
    nlohmann::json body = nlohmann::json::object();  // the keys of the command's JSON document
    std::vector<std::string> lines;                  // human output, for stdout
    std::vector<std::string> warnings;               // for stderr, after "warning: "
    std::string summary;                             // a few words for the table of probes
};

// Works on an open link to `probe` (its serial number is "" when unknown); throws ToolError. May
// run on a thread of its own, beside the same work on other probes: it touches nothing but its link
// and its own state.
using ProbeOperation = std::function<ProbeResult(ZQ_Link link, const ListedProbe& probe)>;

// How the work on one of several probes ended.
struct ProbeOutcome {
    bool ok = false;
    ProbeResult result;
    int exit_code = 0;
    nlohmann::json error;  // error_object() of the failure
    std::string message;
};

// Runs `op` on each of `probes` at once, one thread and one progress line each, each probe's
// waits bounded by --timeout, and returns when all are done; Ctrl-C ends the process, naming
// the probes still at work. A failure on one probe ends only its own work.
std::vector<ProbeOutcome> run_side_by_side(const GlobalOptions& global,
                                           const std::vector<ListedProbe>& probes,
                                           const ProbeOperation& op);

// The exit code of several probes' work: 0 when all succeeded; all probes that failed for one
// reason give its exit code, mixed reasons give 1.
int rack_exit_code(const std::vector<ProbeOutcome>& outcomes);

// Runs `op` on the probe or probes the options name and shows the result. A command that
// changes the probe (`changes_probe`) is refused when several probes are attached and none is
// named. Throws ToolError for a failure on the one probe; with several probes it throws
// QuietExit once all have been told, when any failed.
void run_probe_command(const GlobalOptions& global, bool changes_probe, const ProbeOperation& op);

}  // namespace corvidctl
