// The attached probes as the library finds them (CVIO_ListProbes), for `list`, --probe N and
// --probe-id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvidctl {

struct ListedProbe {
    uint32_t position;  // counted from 0, in the order the library walks the devices
    uint32_t com;       // COM number
    bool present;       // attached now
    std::string name;   // friendly name
};

// Throws ToolError (kExitFailed) when the library cannot list the devices.
std::vector<ListedProbe> list_probes();

}  // namespace corvidctl
