// `info`: firmware version, decoded feature block, network settings, stored application and
// feature array of a probe.
#include <fmt/format.h>

#include <cstring>
#include <sstream>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "probe/config_sector.h"
#include "probe/probe_calls.h"
#include "probe/probe_command.h"
#include "probe/sector_backup.h"
#include "ui/failure_reason.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

struct ProbeReport {
    std::string firmware_version;
    ConfigSummary config;
    bool erased = false;  // the feature block reads all 0xFF
    std::vector<uint32_t> feature_array;
};

constexpr size_t kVersionBuffer = CVIO_VERSION_TEXT_SIZE;
constexpr uint32_t kFeatureArrayWords = 142;  // more than one reply can carry

WatchedCall info_reading(const char* activity) {
    WatchedCall what;
    what.activity = activity;
    what.operation = "info";
    return what;
}

std::string firmware_version(ZQ_Link link) {
    char text[kVersionBuffer + 1] = {};
    CallOutcome out = run_call(info_reading("reading the firmware version"),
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

std::vector<uint32_t> feature_array(ZQ_Link link) {
    std::vector<uint32_t> words(kFeatureArrayWords);
    uint32_t filled = 0;
    CallOutcome out = run_call(info_reading("reading the feature array"), [link, &words, &filled] {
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

// Reads everything `info` shows. Throws ToolError.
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

std::string erased_warning(const std::string& serial) {
    return fmt::format(
        "the feature block reads erased (all 0xFF): identity, VID:PID, MAC, flash size and "
        "memory windows are gone, as after a rewrite of the configuration sector that was cut "
        "short; {}",
        backup_hint(serial));
}

ProbeResult info(ZQ_Link link, const ListedProbe& probe) {
    ProbeReport report = read_probe_report(link);
    ProbeResult r;
    r.body = report_json(report);
    r.body["warnings"] = nlohmann::json::array();
    if (report.erased) {
        std::string warning = erased_warning(probe.serial);
        r.body["warnings"].push_back(warning);
        r.warnings.push_back(warning);
    }
    std::istringstream text(report_text(report));
    for (std::string line; std::getline(text, line);) r.lines.push_back(line);
    r.summary = report.erased
                    ? std::string("feature block erased")
                    : fmt::format("{}; identity {}, MAC {}", escape_text(report.firmware_version),
                                  hex32(report.config.id), report.config.mac());
    return r;
}

}  // namespace

void add_info_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto* app = root.add_subcommand(
        "info", "Show firmware version, features, network settings and stored application");
    app->footer(
        "Shows the firmware version (ZQ55xx_FirmwareVersion); from the first 512 bytes of the\n"
        "configuration sector at 0x007FF000 (CMD_READ_FLASH on the link) the feature block\n"
        "(identity, VID:PID, MAC, feature version, flash size, memory windows, flags with the\n"
        "USB-serial and IP-configured bits), IP address, netmask, gateway and the record of a\n"
        "stored application; and the feature array (ZQ55xx_GetFeatureArray). Warns when the\n"
        "feature block reads erased, naming this probe's backups.");
    out.push_back({app, [&global] { run_probe_command(global, false, info); }});
}

}  // namespace corvidctl
