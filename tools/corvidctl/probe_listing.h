// The attached probes as the library finds them, for `list` and --probe N.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvidctl {

struct ListedProbe {
    uint32_t position;  // counted from 0, in the order the library walks the devices
    uint32_t com;       // COM number
    std::string name;   // friendly name
};

std::vector<ListedProbe> list_probes();

}  // namespace corvidctl
