#include "probe/probe_listing.h"

#include <fmt/format.h>

#include <cstring>

#include "corvidu_io.h"
#include "probe/port_check.h"
#include "ui/failure_reason.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

[[noreturn]] void throw_list_failed(const char* call, int32_t rc) {
    CVIO_Failure f = last_failure();
    throw ToolError(kExitFailed,
                    fmt::format("cannot list the probes: {}", call_failed(call, rc, f)),
                    reason_json(f));
}

std::string bounded(const char* text, size_t size) {
    return std::string(text, strnlen(text, size));
}

// The one place that asks the library for the listing: position, COM number, friendly name,
// serial number, VID:PID and the device's own path.
std::vector<ListedProbe> read_listing() {
    uint32_t count = 0;
    int32_t rc = CVIO_ListProbeDetails(nullptr, 0, &count);
    if (rc != 0) throw_list_failed("CVIO_ListProbeDetails", rc);
    if (count == 0) return {};
    // A probe may come between the two walks: room for a few more.
    std::vector<CVIO_ProbeDetail> entries(count + 4);
    uint32_t found = 0;
    rc = CVIO_ListProbeDetails(entries.data(), static_cast<uint32_t>(entries.size()), &found);
    if (rc != 0) throw_list_failed("CVIO_ListProbeDetails", rc);
    if (found > entries.size()) found = static_cast<uint32_t>(entries.size());
    std::vector<ListedProbe> out;
    for (uint32_t i = 0; i < found; ++i) {
        const CVIO_ProbeDetail& e = entries[i];
        ListedProbe p;
        p.position = e.index;
        p.com = e.com_number;
        p.network = e.kind == CVIO_PORT_KIND_NETWORK;
        // The listing counts a network port present because it cannot look.
        p.present = e.present != 0 && !p.network;
        p.name = bounded(e.friendly_name, CVIO_PROBE_NAME_SIZE);
        p.serial = bounded(e.serial_number, CVIO_SERIAL_SIZE);
        p.vid = e.vid;
        p.pid = e.pid;
        p.device_path = bounded(e.device_path, CVIO_DEVICE_PATH_SIZE);
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

std::vector<ListedProbe> list_probes() {
    return read_listing();
}

ListedProbe unlisted_probe(uint32_t com) {
    ListedProbe p;
    p.com = com;
    p.listed = false;
    return p;
}

void check_reachable(const ListedProbe& p) {
    if (p.com != 0) return;
    std::string which = p.serial.empty() ? std::string("the probe")
                                         : fmt::format("the probe with USB serial number {}",
                                                       escape_text(p.serial));
    if (!p.device_path.empty()) which += fmt::format(" ({})", escape_text(p.device_path));
    throw ToolError(
        kExitNoProbe,
        fmt::format("{} has no COM number, so no port value opens it: the COM number table gives "
                    "out 255 numbers, and more probes are attached, or another one has the same "
                    "key; unplug probes that are not in use (a probe takes over the number of one "
                    "that is gone), or give it an entry COMn in a ports directory "
                    "(CORVIDU_IO_PORTS)",
                    which));
}

std::string probe_label(uint32_t com, const std::string& serial) {
    return serial.empty() ? fmt::format("COM{}", com)
                          : fmt::format("COM{} (serial {})", com, serial);
}

}  // namespace corvidctl
