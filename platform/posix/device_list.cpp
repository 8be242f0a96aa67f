// The serial devices on Linux.
//
// COM ports are the entries "COMn" of the ports directory (CORVIDU_IO_PORTS, default
// /dev/corvid): tty nodes or symlinks to them, such as a pty served by corvid-sim or a udev link
// to a ttyACM device. The list holds those that resolve to a character device, in ascending n;
// the friendly name is the text of the file "COMn.name" beside the entry when there is one,
// else, for a USB tty, the USB product string followed by " (COMn)"; the device path is the
// node the entry resolves to, and a USB tty's VID, PID and serial number come from sysfs.
//
// When the ports directory does not exist, the list is the probes found on USB instead (see
// usb_ttys.cpp for their COM numbers), each named by its product string and " (COMn)".

#include "platform/posix/device_list.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/usb_ttys.h"

namespace plat {
namespace {

constexpr const char* kPortsVariable = "CORVIDU_IO_PORTS";
constexpr const char* kDefaultPortsDir = "/dev/corvid";
constexpr int kLinkLevels = 8;

std::string ports_dir() {
    const char* dir = std::getenv(kPortsVariable);
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kDefaultPortsDir);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string entry_path(const std::string& dir, unsigned com) {
    char name[16];
    std::snprintf(name, sizeof(name), "COM%u", com);
    return dir + "/" + name;
}

std::string com_suffix(unsigned com) {
    char text[24];
    std::snprintf(text, sizeof(text), " (COM%u)", com);
    return text;
}

// The COMn entries of the ports directory, in ascending n.
std::vector<unsigned> listed_com_numbers(const std::string& dir) {
    std::vector<unsigned> numbers;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return numbers;
    while (dirent* e = readdir(d)) {
        unsigned com = 0;
        if (std::strncmp(e->d_name, "COM", 3) == 0 &&
            posix::parse_com_number(e->d_name + 3, &com)) {
            numbers.push_back(com);
        }
    }
    closedir(d);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

bool entry_resolves(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The length of `text` cut to at most `limit` bytes, before a character, not inside one.
size_t cut_length(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// `text`, cut to the field on a character boundary, terminated.
template <size_t N>
void put_text(char (&field)[N], const std::string& text) {
    const size_t n = cut_length(text, N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// A product string and its " (COMn)": the product cut so that the COM number stays in view.
template <size_t N>
void put_name(char (&field)[N], const std::string& product, const std::string& suffix) {
    const size_t room = N - 1 > suffix.size() ? N - 1 - suffix.size() : 0;
    put_text(field, product.substr(0, cut_length(product, room)) + suffix);
}

void put_usb_identity(const posix::UsbTty& tty, SerialPort* port) {
    port->vid = tty.vid;
    port->pid = tty.pid;
    put_text(port->serial_number, tty.serial);
}

// The first node along an entry's chain of links that sysfs knows as a USB tty (a udev link
// leads to /dev/ttyACMn), or false.
bool usb_node_of(const std::string& entry, std::string* node, posix::UsbTty* tty) {
    std::string at = entry;
    for (int level = 0; level < kLinkLevels; ++level) {
        char target[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), target, sizeof(target) - 1);
        if (n <= 0) return false;
        target[n] = '\0';
        at = target[0] == '/' ? std::string(target) : at.substr(0, at.rfind('/') + 1) + target;
        if (posix::usb_tty(at.substr(at.rfind('/') + 1), tty)) {
            *node = at;
            return true;
        }
    }
    return false;
}

// One entry of the ports directory.
SerialPort directory_port(const std::string& path, unsigned com) {
    SerialPort port;
    std::memset(&port, 0, sizeof(port));
    port.com_number = com;
    port.has_com_number = true;
    port.reachable = true;
    posix::UsbTty tty;
    std::string node;
    const bool on_usb = usb_node_of(path, &node, &tty);
    if (on_usb) {
        put_text(port.device_path, node);
        put_usb_identity(tty, &port);
    } else if (char* target = realpath(path.c_str(), nullptr)) {
        put_text(port.device_path, target);
        std::free(target);
    }
    std::string name;
    if (posix::read_first_line(path + ".name", &name)) {
        put_text(port.friendly_name, name);
    } else if (on_usb) {
        put_name(port.friendly_name, tty.product, com_suffix(com));
    }
    return port;
}

// One probe found on USB.
SerialPort usb_port(const posix::UsbProbe& probe) {
    SerialPort port;
    std::memset(&port, 0, sizeof(port));
    port.com_number = probe.com;
    port.has_com_number = probe.com != 0;
    port.reachable = probe.com != 0;
    put_text(port.device_path, probe.device);
    put_usb_identity(probe.tty, &port);
    put_name(port.friendly_name, probe.tty.product,
             probe.com != 0 ? com_suffix(probe.com) : std::string());
    return port;
}

}  // namespace

bool posix::parse_com_number(const char* digits, unsigned* com) {
    if (*digits == '\0' || (digits[0] == '0' && digits[1] != '\0')) return false;
    unsigned long long n = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<unsigned>(*p - '0');
        if (n > 0xFFFFFFFFull) return false;
    }
    *com = static_cast<unsigned>(n);
    return true;
}

bool posix::com_port_path(unsigned com, std::string* path) {
    const std::string dir = ports_dir();
    if (is_directory(dir)) {
        *path = entry_path(dir, com);
        return true;
    }
    if (com == 0) return false;
    for (const UsbProbe& probe : usb_probes()) {
        if (probe.com == com) {
            *path = probe.device;
            return true;
        }
    }
    return false;
}

void list_serial_ports(SerialPortVisitor visitor, void* context) {
    if (visitor == nullptr) return;
    const std::string dir = ports_dir();
    if (is_directory(dir)) {
        for (const unsigned com : listed_com_numbers(dir)) {
            const std::string path = entry_path(dir, com);
            if (!entry_resolves(path)) continue;
            if (!visitor(directory_port(path, com), context)) return;
        }
        return;
    }
    for (const posix::UsbProbe& probe : posix::usb_probes()) {
        if (!visitor(usb_port(probe), context)) return;
    }
}

}  // namespace plat
