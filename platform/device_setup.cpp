// The serial devices of a Windows system, through the device-setup calls: the present
// Ports-class devices, each with its status, its device instance id and its friendly name.
//
// Built into the Windows library, where the calls are the real API, and into the test double,
// which records them; the posix layer lists its ports in its own way (platform/posix/).
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace plat {
namespace {

constexpr DWORD kVersionRecordSize = 276;
constexpr DWORD kFriendlyNameProperty = 12;  // SPDRP_FRIENDLYNAME
constexpr int kNameChars = 200;              // 400 bytes
constexpr int kDeviceIdChars = 200;
constexpr DWORD kLongestName = 65536;  // bytes of a friendly name read in a second call
constexpr DWORD kDeviceRecordSize = sizeof(SP_DEVINFO_DATA);  // 28 on 32-bit

const GUID kPortsClass = {
    0x4D36E978u, 0xE325u, 0x11CEu, {0xBFu, 0xC1u, 0x08u, 0x00u, 0x2Bu, 0xE1u, 0x03u, 0x18u}};

// Appends the UTF-8 form of one code point if it fits with room left for the terminator.
bool put_utf8(char* out, size_t size, size_t* used, uint32_t code) {
    char bytes[4];
    size_t n = 0;
    if (code < 0x80) {
        bytes[n++] = static_cast<char>(code);
    } else if (code < 0x800) {
        bytes[n++] = static_cast<char>(0xC0 | (code >> 6));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        bytes[n++] = static_cast<char>(0xE0 | (code >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        bytes[n++] = static_cast<char>(0xF0 | (code >> 18));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    if (*used + n >= size) return false;
    std::memcpy(out + *used, bytes, n);
    *used += n;
    return true;
}

// UTF-16 to UTF-8, always terminated, cut before the first character that does not fit; a
// lone surrogate becomes U+FFFD.
void to_utf8(const WCHAR* text, char* out, size_t size) {
    size_t used = 0;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t code = static_cast<uint16_t>(text[i]);
        if (code >= 0xD800 && code < 0xDC00) {
            const uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                code = 0xFFFD;
            }
        } else if (code >= 0xDC00 && code < 0xE000) {
            code = 0xFFFD;
        }
        if (!put_utf8(out, size, &used, code)) break;
    }
    out[used] = '\0';
}

// The first place of `needle` (ASCII) in `text` (terminated), or null.
const WCHAR* find_text(const WCHAR* text, const char* needle) {
    for (; *text != 0; ++text) {
        const WCHAR* t = text;
        const char* n = needle;
        while (*n != 0 && *t == static_cast<WCHAR>(*n)) {
            ++t;
            ++n;
        }
        if (*n == 0) return text;
    }
    return nullptr;
}

bool is_blank(WCHAR c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number as _wtoi reads it: leading blanks, an optional sign, digits up to the first
// other character; 0 when there are none. Held at the int range instead of overflowing.
int parse_decimal(const WCHAR* text) {
    while (is_blank(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

// The whole number after the first "COM" of the name.
void read_com_number(const WCHAR* name, SerialPort* port) {
    const WCHAR* com = find_text(name, "COM");
    port->has_com_number = com != nullptr;
    port->com_number = com != nullptr ? static_cast<uint32_t>(parse_decimal(com + 3)) : 0;
}

// `count` hex digits; false unless all are.
bool read_hex(const WCHAR* text, int count, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        const WCHAR c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return false;
        }
        v = v * 16 + digit;
    }
    *value = v;
    return true;
}

bool starts_with(const WCHAR* text, const char* prefix) {
    for (; *prefix != 0; ++prefix, ++text) {
        if (*text == 0 || std::toupper(static_cast<unsigned char>(*prefix)) !=
                              (*text < 0x80 ? std::toupper(static_cast<int>(*text)) : -1)) {
            return false;
        }
    }
    return true;
}

// VID, PID and serial number from an instance id "USB\VID_vvvv&PID_pppp\serial". An interface
// of a composite device ("...&MI_00\...") or a generated instance (holding '&') names no serial
// number; an id of another bus gives nothing.
void read_usb_identity(const WCHAR* id, SerialPort* port) {
    if (!starts_with(id, "USB\\VID_") || !read_hex(id + 8, 4, &port->vid) ||
        !starts_with(id + 12, "&PID_") || !read_hex(id + 17, 4, &port->pid)) {
        port->vid = 0;
        port->pid = 0;
        return;
    }
    if (id[21] != '\\') return;
    const WCHAR* serial = id + 22;
    for (const WCHAR* c = serial; *c != 0; ++c) {
        if (*c == '&' || *c == '\\') return;
    }
    to_utf8(serial, port->serial_number, sizeof(port->serial_number));
}

bool windows_version_supported() {
    OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = kVersionRecordSize;
    if (!GetVersionExW(&version)) return false;
    if (version.dwMajorVersion < 5) return false;
    if (version.dwMajorVersion == 5)
        return version.dwMinorVersion == 1 || version.dwMinorVersion == 2;
    return true;
}

// The friendly name, its COM number, into `port`. A name longer than the usual buffer is read
// again into one of the size the system asked for, so that its COM number is read whole and
// the device kept; its text is cut to the field.
bool read_name(HDEVINFO set, SP_DEVINFO_DATA* device, SerialPort* port) {
    // One more character than the property may fill, so the name is always terminated.
    WCHAR name[kNameChars + 1];
    std::memset(name, 0, sizeof(name));
    DWORD required = 0;
    if (SetupDiGetDeviceRegistryPropertyW(set, device, kFriendlyNameProperty, nullptr,
                                          reinterpret_cast<BYTE*>(name), kNameChars * sizeof(WCHAR),
                                          &required) != 0) {
        read_com_number(name, port);
        to_utf8(name, port->friendly_name, sizeof(port->friendly_name));
        return true;
    }
    if (required <= kNameChars * sizeof(WCHAR) || required > kLongestName) return false;
    const DWORD size = required + sizeof(WCHAR);
    WCHAR* longer = static_cast<WCHAR*>(mem_alloc(size));
    if (longer == nullptr) return false;
    const bool read =
        SetupDiGetDeviceRegistryPropertyW(set, device, kFriendlyNameProperty, nullptr,
                                          reinterpret_cast<BYTE*>(longer), required, nullptr) != 0;
    if (read) {
        read_com_number(longer, port);
        to_utf8(longer, port->friendly_name, sizeof(port->friendly_name));
    }
    mem_free(longer);
    return read;
}

// One present device with a device id and a friendly name, into `port`. A device whose status
// cannot be had is not attached now and is passed over.
bool read_port(HDEVINFO set, SP_DEVINFO_DATA* device, SerialPort* port) {
    ULONG status = 0;
    ULONG problem = 0;
    if (CM_Get_DevNode_Status(&status, &problem, device->DevInst, 0) != 0) return false;
    WCHAR device_id[kDeviceIdChars];
    std::memset(device_id, 0, sizeof(device_id));
    if (CM_Get_Device_IDW(device->DevInst, device_id, kDeviceIdChars, 0) != 0) return false;
    device_id[kDeviceIdChars - 1] = 0;
    if (!read_name(set, device, port)) return false;
    to_utf8(device_id, port->device_path, sizeof(port->device_path));
    read_usb_identity(device_id, port);
    port->reachable = true;
    return true;
}

}  // namespace

void list_serial_ports(SerialPortVisitor visitor, void* context) {
    if (visitor == nullptr || !windows_version_supported()) return;
    HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE || set == nullptr) return;
    for (DWORD member = 0;; ++member) {
        SP_DEVINFO_DATA device;
        std::memset(&device, 0, sizeof(device));
        device.cbSize = kDeviceRecordSize;
        if (!SetupDiEnumDeviceInfo(set, member, &device)) break;
        SerialPort port;
        std::memset(&port, 0, sizeof(port));
        if (!read_port(set, &device, &port)) continue;
        if (!visitor(port, context)) break;
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace plat
