#include "probe_listing.h"

#include <fmt/format.h>

#include <cstring>

#include "corvidu_io.h"
#include "failure_reason.h"
#include "tool_error.h"

namespace corvidctl {

namespace {

[[noreturn]] void throw_list_failed(int32_t rc) {
    CVIO_Failure f = last_failure();
    throw ToolError(
        kExitFailed,
        fmt::format("cannot list the probes: {}", call_failed("CVIO_ListProbes", rc, f)),
        reason_json(f));
}

}  // namespace

std::vector<ListedProbe> list_probes() {
    uint32_t count = 0;
    int32_t rc = CVIO_ListProbes(nullptr, 0, &count);
    if (rc != 0) throw_list_failed(rc);
    if (count == 0) return {};
    // A probe may come between the two walks: room for a few more.
    std::vector<CVIO_ProbeInfo> entries(count + 4);
    uint32_t found = 0;
    rc = CVIO_ListProbes(entries.data(), static_cast<uint32_t>(entries.size()), &found);
    if (rc != 0) throw_list_failed(rc);
    if (found > entries.size()) found = static_cast<uint32_t>(entries.size());
    std::vector<ListedProbe> out;
    for (uint32_t i = 0; i < found; ++i) {
        const char* name = entries[i].friendly_name;
        out.push_back({entries[i].index, entries[i].com_number, entries[i].present != 0,
                       std::string(name, strnlen(name, CVIO_PROBE_NAME_SIZE))});
    }
    return out;
}

}  // namespace corvidctl
