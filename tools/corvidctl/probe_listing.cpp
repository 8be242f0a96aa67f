#include "probe_listing.h"

#include <fmt/format.h>

#include <cstring>

#include "corvidu_io.h"
#include "failure_reason.h"
#include "port_check.h"
#include "tool_error.h"

namespace corvidctl {

namespace {

[[noreturn]] void throw_list_failed(const char* call, int32_t rc) {
    CVIO_Failure f = last_failure();
    throw ToolError(kExitFailed,
                    fmt::format("cannot list the probes: {}", call_failed(call, rc, f)),
                    reason_json(f));
}

// Stops at the first zero byte or after size bytes, so a field filled to its end without a
// terminator is not read past.
std::string bounded(const char* text, size_t size) {
    return std::string(text, strnlen(text, size));
}

// The one place that asks the library for the listing. CVIO_ListProbes gives position, COM
// number and friendly name; the serial number, VID:PID and the device's own path come with
// the detailed listing (CVIO_ListProbeDetails) once the library has it. Until then the device
// path is the port's entry in the ports directory, where there is one.
std::vector<ListedProbe> read_listing() {
    uint32_t count = 0;
    int32_t rc = CVIO_ListProbes(nullptr, 0, &count);
    if (rc != 0) throw_list_failed("CVIO_ListProbes", rc);
    if (count == 0) return {};
    // A probe may come between the two walks: room for a few more.
    std::vector<CVIO_ProbeInfo> entries(count + 4);
    uint32_t found = 0;
    rc = CVIO_ListProbes(entries.data(), static_cast<uint32_t>(entries.size()), &found);
    if (rc != 0) throw_list_failed("CVIO_ListProbes", rc);
    if (found > entries.size()) found = static_cast<uint32_t>(entries.size());
    const std::string dir = ports_directory();
    std::vector<ListedProbe> out;
    for (uint32_t i = 0; i < found; ++i) {
        ListedProbe p;
        p.position = entries[i].index;
        p.com = entries[i].com_number;
        p.present = entries[i].present != 0;
        p.name = bounded(entries[i].friendly_name, CVIO_PROBE_NAME_SIZE);
        if (!dir.empty() && ports_directory_exists()) {
            p.device_path = fmt::format("{}/COM{}", dir, p.com);
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

std::vector<ListedProbe> list_probes() {
    return read_listing();
}

// present stays false, which makes select_probes sort such a port behind the attached ones.
ListedProbe unlisted_probe(uint32_t com) {
    ListedProbe p;
    p.com = com;
    return p;
}

std::string probe_label(uint32_t com, const std::string& serial) {
    return serial.empty() ? fmt::format("COM{}", com)
                          : fmt::format("COM{} (serial {})", com, serial);
}

}  // namespace corvidctl
