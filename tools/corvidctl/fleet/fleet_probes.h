// The probes of a fleet manifest, found among the attached ones before any is reached: each
// entry's probe by its USB serial number, COM number or network port, and the attached probes
// that the manifest does not name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/port_url.h"
#include "fleet/manifest.h"
#include "probe/probe_listing.h"

namespace corvidctl {

struct FleetProbe {
    const ManifestProbe* entry = nullptr;
    ListedProbe probe;  // opened by its COM number
    std::string port;   // "COM41", or the network port's URL
};

struct Fleet {
    std::vector<FleetProbe> members;       // in the manifest's order
    std::vector<ListedProbe> unmanaged;    // listed, named by no entry: left alone
    std::unique_ptr<PortUrlMap> port_map;  // the network ports that the manifest adds
};

// Throws ToolError (kExitFile) naming the entry's line and key when it selects no probe that
// exists now (a serial number or COM number that is not attached), or a probe that another
// entry selects too; kExitFailed when the probes cannot be listed.
Fleet find_fleet(const Manifest& manifest);

// The JSON of a probe: {"port", "com", "serial"}.
nlohmann::json probe_json(const ListedProbe& probe, const std::string& port);

}  // namespace corvidctl
