// `info`: firmware version, decoded feature block, network settings, stored application and
// feature array of one probe.
#include <fmt/format.h>

#include "commands.h"
#include "output.h"
#include "probe_report.h"
#include "probe_target.h"
#include "sector_backup.h"
#include "session.h"

namespace corvidctl {

namespace {

std::string erased_warning() {
    std::string dir = backup_directory();
    std::string newest = newest_backup();
    return fmt::format(
        "the feature block reads erased (all 0xFF): identity, VID:PID, MAC, flash size and "
        "memory windows are gone, as after a rewrite of the configuration sector that was cut "
        "short; put a backup back with corvidctl config-restore {} (backups in {})",
        newest.empty() ? "FILE" : newest, dir.empty() ? "the user's state folder" : dir);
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
        "feature block reads erased.");
    out.push_back({app, [&global] {
                       ProbeTarget target(global);
                       LinkSession link(target);
                       ProbeReport report = read_probe_report(link.get());
                       std::string warning = report.erased ? erased_warning() : std::string();
                       if (global.json) {
                           nlohmann::json doc = report_json(report);
                           doc["warnings"] = nlohmann::json::array();
                           if (!warning.empty()) doc["warnings"].push_back(warning);
                           print_json(json_document(doc));
                           return;
                       }
                       fmt::print("{}", report_text(report));
                       if (!warning.empty())
                           fmt::print(stderr, "corvidctl info: warning: {}\n", warning);
                   }});
}

}  // namespace corvidctl
