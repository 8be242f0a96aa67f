// `info`: firmware version, decoded feature block, network settings, stored application and
// feature array of one probe.
#include <fmt/format.h>

#include "commands.h"
#include "output.h"
#include "probe_report.h"
#include "probe_target.h"

namespace corvidctl {

void add_info_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto* app = root.add_subcommand(
        "info", "Show firmware version, features, network settings and stored application");
    app->footer(
        "Shows the firmware version (ZQ55xx_FirmwareVersion); from the first 512 bytes of the\n"
        "configuration sector at 0x007FF000 (CMD_READ_FLASH on the link) the feature block\n"
        "(identity, VID:PID, MAC, feature version, flash size, memory windows, flags with the\n"
        "USB-serial and IP-configured bits), IP address, netmask, gateway and the record of a\n"
        "stored application; and the feature array (ZQ55xx_GetFeatureArray).");
    out.push_back({app, [&global] {
                       ProbeTarget target(global);
                       LinkSession link(target);
                       ProbeReport report = read_probe_report(link.get());
                       if (global.json) {
                           print_json(report_json(report));
                       } else {
                           fmt::print("{}", report_text(report));
                       }
                   }});
}

}  // namespace corvidctl
