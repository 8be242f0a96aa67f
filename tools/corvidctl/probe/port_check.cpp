#include "probe/port_check.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/os.h"
#include "ui/failure_reason.h"

namespace corvidctl {

namespace {

constexpr const char* kUdevHint =
    "see \"Pointing the library at a real probe\" (Linux) in the README for the udev rule that "
    "makes it";

std::string in_use(uint32_t com) {
    return fmt::format("COM{} is in use by another program", com);
}

std::string entry_path(uint32_t com) {
    return fmt::format("{}/COM{}", ports_directory(), com);
}

std::string permission_text(uint32_t com, const std::string& path, const std::string& group) {
    return fmt::format(
        "permission denied on COM{} ({}): the device belongs to group {}; join it (sudo usermod "
        "-aG {} $USER, then log in again) or give the device to your user with a udev rule",
        com, path, group, group);
}

// Whether the library's port map sends COM `com` over the network: then the ports directory
// has nothing to say about it, and the library's own text names the host and port.
bool mapped_to_network(uint32_t com) {
    const char* env = std::getenv("CORVIDU_IO_PORT_MAP");
    std::string path = env != nullptr && *env != '\0' ? env : ports_directory() + "/ports.map";
    if (path == "/ports.map") return false;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const std::string wanted = "com" + std::to_string(com);
    char line[600];
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), file) != nullptr) {
        std::string word;
        for (const char* c = line; *c != '\0'; ++c) {
            if (*c == ' ' || *c == '\t' || *c == '\r' || *c == '\n') {
                if (!word.empty()) break;
                continue;
            }
            word.push_back(static_cast<char>(*c | 0x20));
        }
        found = word == wanted;
    }
    std::fclose(file);
    return found;
}

}  // namespace

bool ports_directory_exists() {
    const std::string dir = ports_directory();
    return !dir.empty() && is_directory(dir);
}

std::string usb_search_place() {
    const char* env = std::getenv("CORVIDU_IO_SYSFS");
    std::string root = env != nullptr && *env != '\0' ? env : "/sys";
    return "the USB serial devices of " + root + "/class/tty";
}

std::string probe_places() {
    if (ports_directory().empty()) {
        // Windows: the library takes the COM ports by their friendly names.
        return "the COM ports whose friendly name contains \"Corvid Emulator CDC Serial Port\" or "
               "\"Corvid Debug Probe\"";
    }
    if (ports_directory_exists()) return "the ports directory " + ports_directory();
    return "the ports directory " + ports_directory() + ", which does not exist, and " +
           usb_search_place();
}

void check_port_entry(uint32_t com) {
    // Without a ports directory the library looks for the probe among the USB serial devices
    // itself: nothing to check here, its reason tells if none has that number.
    if (!ports_directory_exists() || mapped_to_network(com)) return;
    std::string dir = ports_directory();
    std::string path = entry_path(com);
    std::string group;
    switch (port_entry(path)) {
        case PortEntry::Missing:
            throw ToolError(kExitNoProbe,
                            fmt::format("no such port COM{}: there is no entry COM{} in the ports "
                                        "directory {} ({})",
                                        com, com, dir, kUdevHint));
        case PortEntry::LeadsNowhere:
            throw ToolError(kExitNoProbe,
                            fmt::format("no such port COM{}: {} leads to nothing (is the probe "
                                        "unplugged?)",
                                        com, path));
        case PortEntry::NotSerialDevice:
            throw ToolError(kExitNoProbe, fmt::format("no such port COM{}: {} is not a serial "
                                                      "device",
                                                      com, path));
        case PortEntry::NoAccess:
            device_group(path, &group);
            throw ToolError(kExitNoProbe, permission_text(com, path, group));
        case PortEntry::SerialDevice:
            break;
    }
}

ToolError open_failure(uint32_t com, const char* call, int32_t rc, const CVIO_Failure& f) {
    nlohmann::json reason = reason_json(f);
    if (std::strstr(f.text, "://") != nullptr) return ToolError(kExitNoProbe, f.text, reason);
    switch (f.reason) {
        case CVIO_REASON_PORT_IN_USE:
            return ToolError(kExitNoProbe, in_use(com), reason);
        case CVIO_REASON_NO_SUCH_PORT:
            if (!ports_directory().empty() && !ports_directory_exists()) {
                return ToolError(
                    kExitNoProbe,
                    fmt::format("no such port COM{}: the ports directory {} does not exist and no "
                                "plugged-in USB probe among {} has that number (corvidctl list "
                                "shows them; set CORVIDU_IO_PORTS, or {})",
                                com, ports_directory(), usb_search_place(), kUdevHint),
                    reason);
            }
            return ToolError(kExitNoProbe,
                             fmt::format("no such port COM{} ({})", com, reason_text(f)), reason);
        case CVIO_REASON_ACCESS_DENIED: {
            std::string path = entry_path(com);
            std::string group;
            if (!ports_directory().empty() && device_group(path, &group)) {
                return ToolError(kExitNoProbe, permission_text(com, path, group), reason);
            }
            // Found through sysfs: the library's text names the device and its group.
            const std::string text = reason_text(f);
            const size_t more = text.find(": ");
            if (more != std::string::npos) {
                return ToolError(
                    kExitNoProbe,
                    fmt::format("permission denied on COM{}: {}", com, text.substr(more + 2)),
                    reason);
            }
            return ToolError(kExitNoProbe, fmt::format("permission denied on COM{}", com), reason);
        }
        default:
            break;
    }
    if (!ports_directory().empty() && held_by_another_program(entry_path(com))) {
        return ToolError(kExitNoProbe, in_use(com), reason);
    }
    std::string where = ports_directory().empty()
                            ? std::string()
                            : fmt::format(" (ports directory {})", ports_directory());
    return ToolError(kExitNoProbe,
                     fmt::format("cannot open COM{}: {}{}", com, call_failed(call, rc, f), where),
                     reason);
}

}  // namespace corvidctl
