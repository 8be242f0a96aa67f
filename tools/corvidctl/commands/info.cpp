// `info`: firmware version, decoded feature block, network settings, stored application and
// feature array of a probe.
#include <fmt/format.h>

#include <sstream>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "probe/config_sector.h"
#include "probe/probe_command.h"
#include "probe/sector_backup.h"
#include "ui/text_escape.h"

namespace corvidctl {

namespace {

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
