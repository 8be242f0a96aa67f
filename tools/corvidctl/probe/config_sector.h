// The head of the probe's configuration sector, decoded: the feature block (identity, VID:PID,
// MAC, flash size, memory windows, flags), the network settings and the record of a stored
// application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvidu_io.h"

namespace corvidctl {

constexpr uint32_t kFlagUsbSerial = 0x00001000u;
constexpr uint32_t kFlagIpConfigured = 0x00010000u;
constexpr uint32_t kAppRecordMagic = 0xB00A1802u;
constexpr size_t kFeatureBlockSize = 52;

struct MemoryWindow {
    uint32_t address;
    uint32_t length;
};

// The first 512 bytes of the configuration sector, decoded.
struct ConfigSummary {
    uint32_t id, flags, vid_pid, mac_low, mac_high, version, flash_size;
    MemoryWindow windows[3];
    uint32_t ip, netmask, gateway;  // as stored: A.B.C.D reads from the lowest byte up
    bool app_record_valid;          // magic and its complement in place
    uint32_t app_flash_addr, app_load_addr, app_image_size;

    bool usb_serial() const { return (flags & kFlagUsbSerial) != 0; }
    bool ip_configured() const { return (flags & kFlagIpConfigured) != 0; }
    uint16_t vid() const { return static_cast<uint16_t>(vid_pid >> 16); }
    uint16_t pid() const { return static_cast<uint16_t>(vid_pid); }
    std::string mac() const;
};

ConfigSummary decode_config(const std::vector<uint8_t>& sector_head);
// Reads the configuration sector's first 512 bytes. Throws ToolError.
std::vector<uint8_t> read_config_head(ZQ_Link link);
ConfigSummary read_config(ZQ_Link link);
// The feature block at the start of `sector` reads erased: all 52 bytes 0xFF.
bool feature_block_erased(const std::vector<uint8_t>& sector);
}  // namespace corvidctl
