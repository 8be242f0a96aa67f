#include "probe/config_sector.h"

#include <fmt/format.h>

#include <cstring>

#include "cli/numbers.h"
#include "probe/flash_read.h"
#include "probe/probe_calls.h"
#include "ui/failure_reason.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr size_t kVersionBuffer = CVIO_VERSION_TEXT_SIZE;
constexpr uint32_t kFeatureArrayWords = 142;  // more than one reply can carry
constexpr uint32_t kConfigHead = 512;         // feature block, network words, AppRecord

WatchedCall reading(const char* activity) {
    WatchedCall what;
    what.activity = activity;
    what.operation = "info";
    return what;
}

std::string firmware_version(ZQ_Link link) {
    char text[kVersionBuffer + 1] = {};
    CallOutcome out = run_call(reading("reading the firmware version"),
                               [link, &text] { return ZQ55xx_FirmwareVersion(link, text); });
    if (out.rc != ZQ_OK) {
        throw ToolError(kExitFailed,
                        fmt::format("reading the firmware version failed: {}",
                                    call_failed("ZQ55xx_FirmwareVersion", out.rc, out.failure)),
                        reason_json(out.failure));
    }
    // The text comes as the probe sent it, terminated only if the probe sent a zero byte.
    return std::string(text, strnlen(text, kVersionBuffer));
}

// The configuration sector's first kConfigHead bytes.
std::vector<uint8_t> read_config_head(ZQ_Link link) {
    std::vector<uint8_t> head;
    run_work(reading("reading the configuration sector"),
             [link, &head] { head = read_flash(link, CVIO_CONFIG_SECTOR_ADDRESS, kConfigHead); });
    return head;
}

std::vector<uint32_t> feature_array(ZQ_Link link) {
    std::vector<uint32_t> words(kFeatureArrayWords);
    uint32_t filled = 0;
    CallOutcome out = run_call(reading("reading the feature array"), [link, &words, &filled] {
        return ZQ55xx_GetFeatureArray(link, words.data(), static_cast<uint32_t>(words.size() * 4),
                                      &filled);
    });
    if (out.rc != ZQ_OK) {
        throw ToolError(kExitFailed,
                        fmt::format("reading the feature array failed: {}",
                                    call_failed("ZQ55xx_GetFeatureArray", out.rc, out.failure)),
                        reason_json(out.failure));
    }
    words.resize(filled / 4);
    return words;
}

std::string yes_no(bool b) {
    return b ? "yes" : "no";
}

}  // namespace

// The MAC address: MacHigh holds its first two bytes in its low half, MacLow the last four,
// each word most significant byte first in the written address.
std::string ConfigSummary::mac() const {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (mac_high >> 8) & 0xFF,
                       mac_high & 0xFF, mac_low >> 24, (mac_low >> 16) & 0xFF,
                       (mac_low >> 8) & 0xFF, mac_low & 0xFF);
}

ConfigSummary decode_config(const std::vector<uint8_t>& s) {
    ConfigSummary c{};
    c.id = flash_word(s, 0);
    c.flags = flash_word(s, 4);
    c.vid_pid = flash_word(s, 8);
    c.mac_low = flash_word(s, 12);
    c.mac_high = flash_word(s, 16);
    c.version = flash_word(s, 20);
    c.flash_size = flash_word(s, 24);
    for (int i = 0; i < 3; ++i) {
        c.windows[i].address = flash_word(s, 28 + 8 * i);
        c.windows[i].length = flash_word(s, 32 + 8 * i);
    }
    c.ip = flash_word(s, 52);
    c.netmask = flash_word(s, 56);
    c.gateway = flash_word(s, 60);
    c.app_record_valid = flash_word(s, 256) == kAppRecordMagic &&
                         flash_word(s, 272) == static_cast<uint32_t>(~kAppRecordMagic);
    c.app_flash_addr = flash_word(s, 260);
    c.app_load_addr = flash_word(s, 264);
    c.app_image_size = flash_word(s, 268);
    return c;
}

ConfigSummary read_config(ZQ_Link link) {
    return decode_config(read_config_head(link));
}

bool feature_block_erased(const std::vector<uint8_t>& sector) {
    if (sector.size() < kFeatureBlockSize) return false;
    for (size_t i = 0; i < kFeatureBlockSize; ++i) {
        if (sector[i] != 0xFF) return false;
    }
    return true;
}

ProbeReport read_probe_report(ZQ_Link link) {
    ProbeReport r;
    r.firmware_version = firmware_version(link);
    std::vector<uint8_t> head = read_config_head(link);
    r.config = decode_config(head);
    r.erased = feature_block_erased(head);
    r.feature_array = feature_array(link);
    return r;
}

std::string report_text(const ProbeReport& r) {
    const ConfigSummary& c = r.config;
    std::string out;
    auto line = [&out](const std::string& label, const std::string& value) {
        out += fmt::format("{:<18}{}\n", label + ":", value);
    };
    line("Firmware version", r.firmware_version.empty() ? "(none: the probe sent no version text)"
                                                        : escape_text(r.firmware_version));
    line("Identity", hex32(c.id));
    line("VID:PID", fmt::format("{:04x}:{:04x}", c.vid(), c.pid()));
    line("MAC address", c.mac());
    line("Feature version", fmt::format("{} ({}.{}.{})", hex32(c.version), c.version >> 16,
                                        (c.version >> 8) & 0xFF, c.version & 0xFF));
    line("Flash size", fmt::format("{} ({} KiB)", hex32(c.flash_size), c.flash_size / 1024));
    for (int i = 0; i < 3; ++i) {
        line(fmt::format("Memory window {}", i),
             fmt::format("{} length {}", hex32(c.windows[i].address), hex32(c.windows[i].length)));
    }
    line("Flags", fmt::format("{} (USB-serial {}, IP configured {})", hex32(c.flags),
                              yes_no(c.usb_serial()), yes_no(c.ip_configured())));
    line("IP address", format_ipv4(c.ip));
    line("Netmask", format_ipv4(c.netmask));
    line("Gateway", format_ipv4(c.gateway));
    if (c.app_record_valid) {
        line("Stored app", fmt::format("{} bytes at flash {}, load address {}", c.app_image_size,
                                       hex32(c.app_flash_addr), hex32(c.app_load_addr)));
    } else {
        line("Stored app", "none recorded");
    }
    std::string words;
    for (uint32_t w : r.feature_array) words += (words.empty() ? "" : " ") + hex32(w);
    line("Feature array", words.empty() ? "(empty)" : words);
    return out;
}

nlohmann::json report_json(const ProbeReport& r) {
    const ConfigSummary& c = r.config;
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& w : c.windows)
        windows.push_back({{"address", w.address}, {"length", w.length}});
    nlohmann::json app = nullptr;
    if (c.app_record_valid) {
        app = {{"flash_address", c.app_flash_addr},
               {"load_address", c.app_load_addr},
               {"image_size", c.app_image_size}};
    }
    return {
        {"firmware_version", r.firmware_version},
        {"features",
         {{"id", c.id},
          {"flags", c.flags},
          {"usb_serial", c.usb_serial()},
          {"ip_configured", c.ip_configured()},
          {"vid", c.vid()},
          {"pid", c.pid()},
          {"mac", c.mac()},
          {"version", c.version},
          {"flash_size", c.flash_size},
          {"memory_windows", windows},
          {"erased", r.erased}}},
        {"network",
         {{"ip", format_ipv4(c.ip)},
          {"netmask", format_ipv4(c.netmask)},
          {"gateway", format_ipv4(c.gateway)}}},
        {"app_record", app},
        {"feature_array", r.feature_array},
    };
}

}  // namespace corvidctl
