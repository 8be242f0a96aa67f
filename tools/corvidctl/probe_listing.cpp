#include "probe_listing.h"

#include <cstring>

#include "link/probe_list.h"

namespace corvidctl {

std::vector<ListedProbe> list_probes() {
    uint32_t count = 0;
    if (::list_probes(nullptr, 0, &count) != 0 || count == 0) return {};
    // A probe may come or go between the two walks; the second one counts again.
    std::vector<CVIO_ProbeInfo> entries(count + 4);
    uint32_t found = 0;
    if (::list_probes(entries.data(), static_cast<uint32_t>(entries.size()), &found) != 0) {
        return {};
    }
    if (found > entries.size()) found = static_cast<uint32_t>(entries.size());
    std::vector<ListedProbe> out;
    for (uint32_t i = 0; i < found; ++i) {
        const char* name = entries[i].friendly_name;
        out.push_back({entries[i].index, entries[i].com_number,
                       std::string(name, strnlen(name, CVIO_PROBE_NAME_SIZE))});
    }
    return out;
}

}  // namespace corvidctl
