// Port discovery: the attached probes are the present Ports-class devices whose friendly name
// carries one of the probe texts; the COM number is read after "COM" in that name.
#include <climits>
#include <cstring>

#include "link/probe_link.h"
#include "link/probe_list.h"

namespace {

constexpr plat::DWORD kVersionRecordSize = 276;
constexpr plat::DWORD kFriendlyNameProperty = 12;  // SPDRP_FRIENDLYNAME
constexpr int kNameChars = 200;                    // 400 bytes
constexpr int kDeviceIdChars = 200;
constexpr plat::DWORD kDeviceRecordSize = sizeof(plat::SP_DEVINFO_DATA);  // 28 on 32-bit

const plat::GUID kPortsClass = {
    0x4D36E978u, 0xE325u, 0x11CEu, {0xBFu, 0xC1u, 0x08u, 0x00u, 0x2Bu, 0xE1u, 0x03u, 0x18u}};

const plat::WCHAR* const kProbeNames[] = {
    PLAT_W("Corvid Emulator CDC Serial Port"),
    PLAT_W("Corvid Debug Probe"),
};

// The first place of `needle` in `text` (both terminated), or null.
const plat::WCHAR* find_text(const plat::WCHAR* text, const plat::WCHAR* needle) {
    for (; *text != 0; ++text) {
        const plat::WCHAR* t = text;
        const plat::WCHAR* n = needle;
        while (*n != 0 && *t == *n) {
            ++t;
            ++n;
        }
        if (*n == 0) return text;
    }
    return nullptr;
}

bool is_blank(plat::WCHAR c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number as _wtoi reads it: leading blanks, an optional sign, digits up to the first
// other character; 0 when there are none. Held at the int range instead of overflowing.
int parse_decimal(const plat::WCHAR* text) {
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

bool names_a_probe(const plat::WCHAR* name) {
    for (const plat::WCHAR* probe_name : kProbeNames) {
        if (find_text(name, probe_name) != nullptr) return true;
    }
    return false;
}

// The whole number after the first "COM"; the position when the name holds none.
uint32_t com_number_of(const plat::WCHAR* name, uint32_t position) {
    const plat::WCHAR* com = find_text(name, PLAT_W("COM"));
    if (com == nullptr) return position;
    return static_cast<uint32_t>(parse_decimal(com + 3));
}

bool windows_version_supported() {
    plat::OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = kVersionRecordSize;
    if (!plat::GetVersionExW(&version)) return false;
    if (version.dwMajorVersion < 5) return false;
    if (version.dwMajorVersion == 5)
        return version.dwMinorVersion == 1 || version.dwMinorVersion == 2;
    return true;
}

// The friendly name of one present device with a device id, into `name` (kNameChars + 1). A
// device whose status cannot be had is not attached now and is passed over.
bool read_friendly_name(plat::HDEVINFO set, plat::SP_DEVINFO_DATA* device, plat::WCHAR* name) {
    plat::ULONG status = 0;
    plat::ULONG problem = 0;
    if (plat::CM_Get_DevNode_Status(&status, &problem, device->DevInst, 0) != 0) return false;
    plat::WCHAR device_id[kDeviceIdChars];
    std::memset(device_id, 0, sizeof(device_id));
    if (plat::CM_Get_Device_IDW(device->DevInst, device_id, kDeviceIdChars, 0) != 0) return false;
    std::memset(name, 0, (kNameChars + 1) * sizeof(plat::WCHAR));
    return plat::SetupDiGetDeviceRegistryPropertyW(set, device, kFriendlyNameProperty, nullptr,
                                                   reinterpret_cast<plat::BYTE*>(name),
                                                   kNameChars * sizeof(plat::WCHAR), nullptr) != 0;
}

struct FindRequest {
    uint32_t index;
    uint32_t* com_number;
};

bool stop_at_index(const ProbeSighting& probe, void* context) {
    FindRequest* request = static_cast<FindRequest*>(context);
    if (probe.position != request->index) return true;
    if (request->com_number != nullptr) *request->com_number = probe.com_number;
    return false;
}

}  // namespace

void visit_probes(ProbeVisitor visitor, void* context) {
    if (visitor == nullptr || !windows_version_supported()) return;
    plat::HDEVINFO set = plat::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE || set == nullptr) return;

    // One more character than the property may fill, so the name is always terminated.
    plat::WCHAR name[kNameChars + 1];
    uint32_t probes_met = 0;
    for (plat::DWORD member = 0;; ++member) {
        plat::SP_DEVINFO_DATA device;
        std::memset(&device, 0, sizeof(device));
        device.cbSize = kDeviceRecordSize;
        if (!plat::SetupDiEnumDeviceInfo(set, member, &device)) break;
        if (!read_friendly_name(set, &device, name)) continue;
        if (!names_a_probe(name)) continue;
        // Only devices whose status answered come this far: each is attached.
        const ProbeSighting probe = {probes_met, com_number_of(name, probes_met), name, true};
        if (!visitor(probe, context)) break;
        ++probes_met;
    }
    plat::SetupDiDestroyDeviceInfoList(set);
}

void com_find_port(uint32_t index, uint32_t* com_number) {
    FindRequest request = {index, com_number};
    visit_probes(stop_at_index, &request);
}
