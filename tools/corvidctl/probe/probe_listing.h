// The attached probes as the library finds them, for `list`, --probe N, --serial, --probe-id
// and --all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvidctl {

// The position of a probe that none reaches: a port of the port map (reached by its COM
// number), a probe on USB left without a COM number (reached by no port value at all).
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

struct ListedProbe {
    uint32_t position = 0;    // counted from 0, in the order the library walks the devices,
                              // or kNoPosition
    uint32_t com = 0;         // COM number; 0 for a probe that no port value reaches
    bool present = false;     // attached now (false for a network port: nothing tells)
    bool network = false;     // a port that the port map sends over the network
    bool listed = true;       // false for a port given by number that the listing does not name
    std::string name;         // friendly name, as the device gives it
    std::string serial;       // USB serial number, "" when unknown
    uint32_t vid = 0;         // USB vendor id, 0 when unknown
    uint32_t pid = 0;         // USB product id, 0 when unknown
    std::string device_path;  // the tty (Linux) or device instance id (Windows), "" if unknown
};

// A port given by its COM number that the listing does not name.
ListedProbe unlisted_probe(uint32_t com);

// Throws ToolError (kExitNoProbe) for a probe that no port value reaches (com 0), saying why
// and what gives it a COM number; `what` names it ("the probe with USB serial number S").
void check_reachable(const ListedProbe& probe);

// Throws ToolError (kExitFailed) when the library cannot list the devices.
std::vector<ListedProbe> list_probes();

// "COM3 (serial S0004)", "COM3" when the serial number is unknown.
std::string probe_label(uint32_t com, const std::string& serial);

}  // namespace corvidctl
