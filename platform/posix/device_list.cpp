// The device list of the Ports class on Linux.
//
// COM ports are the entries "COMn" of the ports directory (CORVIDU_IO_PORTS, default
// /dev/corvid): tty nodes or symlinks to them, such as a pty served by corvid-sim or a udev link
// to a ttyACM device. The list holds them in ascending n; a device is present when its entry
// resolves to a character device; its friendly name is the text of the file "COMn.name" beside
// the entry when there is one, else, for a USB tty, the USB product string followed by
// " (COMn)".
//
// When the ports directory does not exist, the list is the probes found on USB instead (see
// usb_ttys.cpp for their COM numbers), each named by its product string and " (COMn)".

#include "platform/posix/device_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/handle_registry.h"
#include "platform/posix/usb_ttys.h"

namespace plat {
namespace {

constexpr const char* kPortsVariable = "CORVIDU_IO_PORTS";
constexpr const char* kDefaultPortsDir = "/dev/corvid";

constexpr CONFIGRET kCrInvalidPointer = 0x03;
constexpr CONFIGRET kCrNoSuchDevnode = 0x0D;
constexpr CONFIGRET kCrBufferSmall = 0x1A;
constexpr DWORD kRegSz = 1;
constexpr DWORD kPlatformWin32Nt = 2;
constexpr DWORD kVersionInfoExSize = 284;

const GUID kPortsClass = {
    0x4D36E978u, 0xE325u, 0x11CEu, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// What a device instance of the Ports class stands for.
struct PortEntry {
    unsigned com;
    std::string path;   // what opens it: the entry in the ports directory, or a device node
    bool found_on_usb;  // listed from sysfs: `usb_name` is its friendly name
    std::string usb_name;
};

struct DeviceSet {
    std::vector<DEVINST> devices;
};

// The device instances of the live device sets.
struct Instances {
    std::mutex lock;
    std::map<DEVINST, PortEntry> entries;
    DEVINST next = 1;
};

Instances& instances() {
    static Instances* the_instances = new Instances();
    return *the_instances;
}

bool entry_of(DEVINST devinst, PortEntry* entry) {
    Instances& in = instances();
    std::lock_guard<std::mutex> hold(in.lock);
    auto it = in.entries.find(devinst);
    if (it == in.entries.end()) return false;
    *entry = it->second;
    return true;
}

DeviceSet* set_of(HDEVINFO set) {
    return static_cast<DeviceSet*>(posix::registered(set, posix::HandleKind::DeviceSet));
}

// ---- ports directory ----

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

// The COM ports as they are now: the ports directory's entries, or the probes on USB.
std::vector<PortEntry> port_entries() {
    std::vector<PortEntry> entries;
    const std::string dir = ports_dir();
    if (is_directory(dir)) {
        for (unsigned com : listed_com_numbers(dir)) {
            entries.push_back(PortEntry{com, entry_path(dir, com), false, std::string()});
        }
        return entries;
    }
    for (const posix::UsbProbe& probe : posix::usb_probes()) {
        char com[24];
        std::snprintf(com, sizeof(com), " (COM%u)", probe.com);
        entries.push_back(PortEntry{probe.com, probe.device, true, probe.tty.product + com});
    }
    return entries;
}

bool entry_resolves(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The product string of the USB tty that a ports-directory entry leads to.
bool usb_product(const std::string& entry, std::string* product) {
    char* target = realpath(entry.c_str(), nullptr);
    if (target == nullptr) return false;
    const char* slash = std::strrchr(target, '/');
    const std::string tty = slash != nullptr ? slash + 1 : target;
    std::free(target);
    posix::UsbTty found;
    if (!posix::usb_tty(tty, &found)) return false;
    *product = found.product;
    return true;
}

bool friendly_name_of(const PortEntry& entry, std::string* name) {
    if (entry.found_on_usb) {
        *name = entry.usb_name;
        return true;
    }
    if (posix::read_first_line(entry.path + ".name", name)) return true;
    std::string product;
    if (!usb_product(entry.path, &product)) return false;
    char com[24];
    std::snprintf(com, sizeof(com), " (COM%u)", entry.com);
    *name = product + com;
    return true;
}

// UTF-8 to UTF-16; a byte that does not begin a valid sequence becomes U+FFFD.
std::u16string utf16_of(const std::string& text) {
    std::u16string out;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0;
        size_t more = 0;
        uint32_t least = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            more = 1;
            least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            more = 2;
            least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            more = 3;
            least = 0x10000;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        bool valid = i + more < n || more == 0;
        for (size_t k = 1; valid && k <= more; ++k) {
            const uint8_t c = static_cast<uint8_t>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                valid = false;
            } else {
                cp = (cp << 6) | (c & 0x3F);
            }
        }
        if (!valid || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += more + 1;
    }
    return out;
}

bool same_guid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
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
    for (const UsbProbe& probe : usb_probes()) {
        if (probe.com == com) {
            *path = probe.device;
            return true;
        }
    }
    return false;
}

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const WCHAR* enumerator, void* parent,
                              DWORD flags) {
    (void)enumerator;
    (void)parent;
    (void)flags;
    DeviceSet* set = new (std::nothrow) DeviceSet();
    if (set == nullptr) return INVALID_HANDLE_VALUE;
    if (class_guid != nullptr && same_guid(*class_guid, kPortsClass)) {
        const std::vector<PortEntry> entries = port_entries();
        Instances& in = instances();
        std::lock_guard<std::mutex> hold(in.lock);
        for (const PortEntry& entry : entries) {
            const DEVINST devinst = in.next++;
            in.entries[devinst] = entry;
            set->devices.push_back(devinst);
        }
    }
    posix::add_handle(set, posix::HandleKind::DeviceSet);
    return set;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
    DeviceSet* s = set_of(set);
    if (s == nullptr || device == nullptr || index >= s->devices.size()) return 0;
    device->cbSize = sizeof(SP_DEVINFO_DATA);
    device->ClassGuid = kPortsClass;
    device->DevInst = s->devices[index];
    device->Reserved = 0;
    return 1;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       DWORD* reg_type, BYTE* buffer, DWORD size, DWORD* required) {
    if (set_of(set) == nullptr || device == nullptr || property != SPDRP_FRIENDLYNAME) return 0;
    PortEntry entry;
    std::string name;
    if (!entry_of(device->DevInst, &entry) || !friendly_name_of(entry, &name)) return 0;
    const std::u16string wide = utf16_of(name);
    const size_t needed = (wide.size() + 1) * sizeof(WCHAR);
    if (required != nullptr) *required = static_cast<DWORD>(needed);
    if (buffer == nullptr || size < needed) return 0;
    std::memcpy(buffer, wide.c_str(), needed);
    if (reg_type != nullptr) *reg_type = kRegSz;
    return 1;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    DeviceSet* s = set_of(set);
    if (s == nullptr || !posix::remove_handle(s, posix::HandleKind::DeviceSet)) return 0;
    {
        Instances& in = instances();
        std::lock_guard<std::mutex> hold(in.lock);
        for (const DEVINST devinst : s->devices) in.entries.erase(devinst);
    }
    delete s;
    return 1;
}

CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problem, DEVINST devinst, ULONG flags) {
    (void)flags;
    if (status == nullptr || problem == nullptr) return kCrInvalidPointer;
    PortEntry entry;
    if (!entry_of(devinst, &entry) || !entry_resolves(entry.path)) return kCrNoSuchDevnode;
    *status = 0x0180200Au;  // started, driver loaded
    *problem = 0;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDW(DEVINST devinst, WCHAR* buffer, ULONG length, ULONG flags) {
    (void)flags;
    if (buffer == nullptr) return kCrInvalidPointer;
    PortEntry entry;
    if (!entry_of(devinst, &entry)) return kCrNoSuchDevnode;
    char id[32];
    std::snprintf(id, sizeof(id), "CORVID\\PORTS\\COM%u", entry.com);
    const std::u16string wide = utf16_of(id);
    if (length < wide.size() + 1) return kCrBufferSmall;
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return CR_SUCCESS;
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    if (info == nullptr) return 0;
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
        info->dwOSVersionInfoSize != kVersionInfoExSize) {
        return 0;
    }
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 19045;
    info->dwPlatformId = kPlatformWin32Nt;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return 1;
}

}  // namespace plat
