// What one probe holds against what the manifest asks of it: each difference, and for each part
// that is already right the evidence that says so. Only reads and verifies: nothing is erased
// or written.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "fleet/manifest.h"
#include "probe/config_sector.h"

namespace corvidctl {

// "firmware", "application", "network", "usb_serial".
struct PlanItem {
    std::string what;
    std::string field;        // "image", "ip", "netmask", "gateway", "ip_configured", "flag"
    nlohmann::json from, to;  // from: what the probe holds now (null for an image that is right)
    std::string evidence;     // what the probe showed
};

struct ProbePlan {
    std::vector<PlanItem> changes;
    std::vector<PlanItem> unchanged;  // `to` is what is in place
    ConfigSummary config;             // the configuration sector's head as read

    bool changes_any(const char* what) const;
    // A setting kept in the configuration sector (network words, USB-serial flag) differs.
    bool changes_settings() const;
};

// Reads what `link`'s probe holds of `want`: the configuration sector's head, and for an image
// the reads and verifies that tell whether the flash holds it (with `exact`, the whole range read
// back). Throws ToolError: kExitFailed when the probe cannot be read, when its configuration
// sector reads erased, or when the application would not fit it.
ProbePlan plan_probe(ZQ_Link link, const DesiredState& want, bool exact);

// `sector` (the whole configuration sector) with the settings of `want`: the network words, the
// IP-configured and USB-serial flags; every other byte as it was.
void apply_settings(const DesiredState& want, std::vector<uint8_t>* sector);

// An item as JSON: {"what", "field", "from", "to", "evidence"}.
nlohmann::json item_json(const PlanItem& item);

}  // namespace corvidctl
