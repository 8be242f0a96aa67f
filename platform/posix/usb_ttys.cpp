// Probes on USB, found through sysfs, with COM numbers that stay theirs across replugs.
//
// A probe is a tty whose USB device's product string holds one of the probe names. Its COM
// number is kept in the table of numbers (com_table.cpp) under its USB serial number; a device
// without a serial number is keyed by its place on the bus instead (the same port gives the
// same number). The serial number is the first choice because it travels with the probe:
// replugged into another port, or after a reboot that renames its ttyACM node, a probe keeps
// its number.

#include "platform/posix/usb_ttys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "platform/posix/com_table.h"
#include "wire/probe_wire.h"

namespace plat {
namespace posix {
namespace {

constexpr const char* kSysfsVariable = "CORVIDU_IO_SYSFS";
constexpr const char* kDevVariable = "CORVIDU_IO_DEV";
constexpr size_t kAttributeLimit = 1024;  // a sysfs attribute or a name file is one short line
constexpr unsigned kHighestCom = 255;
constexpr int kLevelsToUsbDevice = 4;  // tty device, (usb-serial port,) interface, USB device

std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string last_component(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool is_probe_name(const std::string& product) {
    for (const char* name : kProbeNames) {
        if (product.find(name) != std::string::npos) return true;
    }
    return false;
}

// A hexadecimal attribute such as idVendor; 0 when it cannot be read as one.
unsigned hex_attribute(const std::string& path) {
    std::string text;
    if (!read_first_line(path, &text) || text.empty() || text.size() > 8) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    return end != nullptr && *end == '\0' ? static_cast<unsigned>(value) : 0;
}

}  // namespace

std::string sysfs_root() {
    return setting(kSysfsVariable, "/sys");
}

std::string dev_root() {
    return setting(kDevVariable, "/dev");
}

bool read_first_line(const std::string& path, std::string* line) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char buf[kAttributeLimit];
    size_t have = 0;
    while (have < sizeof(buf)) {
        const ssize_t n = read(fd, buf + have, sizeof(buf) - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    size_t end = 0;
    while (end < have && buf[end] != '\n') ++end;
    if (end > 0 && buf[end - 1] == '\r') --end;
    line->assign(buf, end);
    return true;
}

// The tty's device in sysfs leads up to its USB device: the first directory above it that
// holds an idVendor attribute. The directory just below that is the interface ("1-2:1.0").
bool usb_tty(const std::string& tty, UsbTty* out) {
    if (tty.empty() || tty.find('/') != std::string::npos || tty == "." || tty == "..") {
        return false;
    }
    char* resolved = realpath((sysfs_root() + "/class/tty/" + tty + "/device").c_str(), nullptr);
    if (resolved == nullptr) return false;
    std::string below = resolved;
    std::free(resolved);
    for (int level = 0; level < kLevelsToUsbDevice && below != "/"; ++level) {
        const std::string dir = parent_of(below);
        if (is_file(dir + "/idVendor")) {
            UsbTty found;
            found.tty = tty;
            if (!read_first_line(dir + "/product", &found.product)) return false;
            if (!read_first_line(dir + "/serial", &found.serial)) found.serial.clear();
            found.port_path = last_component(dir);
            found.vid = hex_attribute(dir + "/idVendor");
            found.pid = hex_attribute(dir + "/idProduct");
            const std::string interface = last_component(below);
            const size_t colon = interface.find(':');
            found.interface = colon == std::string::npos ? interface : interface.substr(colon + 1);
            *out = found;
            return true;
        }
        below = dir;
    }
    return false;
}

std::string com_key(const UsbTty& tty) {
    const std::string base = tty.serial.empty() ? "port " + tty.port_path : "serial " + tty.serial;
    return base + " interface " + tty.interface;
}

std::vector<UsbProbe> usb_probes() {
    std::vector<UsbProbe> probes;
    const std::string dev = dev_root();
    for (const std::string& name : names_in(sysfs_root() + "/class/tty")) {
        UsbTty tty;
        if (!usb_tty(name, &tty) || !is_probe_name(tty.product)) continue;
        probes.push_back(UsbProbe{0, dev + "/" + name, tty});
    }
    std::vector<std::string> keys;
    std::set<std::string> seen_keys;
    for (const UsbProbe& p : probes) {
        std::string key = com_key(p.tty);
        if (!seen_keys.insert(key).second) {
            UsbTty by_place = p.tty;
            by_place.serial.clear();
            key = com_key(by_place);
        }
        keys.push_back(key);
    }
    const std::vector<unsigned> numbers = com_numbers(keys);
    std::vector<UsbProbe> numbered;
    for (size_t i = 0; i < probes.size(); ++i) {
        probes[i].com = numbers[i];
        numbered.push_back(probes[i]);
    }
    // Ascending COM number, those without one last.
    std::stable_sort(numbered.begin(), numbered.end(), [](const UsbProbe& a, const UsbProbe& b) {
        return (a.com == 0 ? kHighestCom + 1 : a.com) < (b.com == 0 ? kHighestCom + 1 : b.com);
    });
    return numbered;
}

}  // namespace posix
}  // namespace plat
