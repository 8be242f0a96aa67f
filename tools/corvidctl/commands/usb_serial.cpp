// `usb-serial`: the USB-serial flag kept in the probe's configuration sector. The library call
// reads the whole sector, changes the flag and writes it back; the sector is saved to a backup
// file before it.
#include <fmt/format.h>

#include "commands/commands.h"
#include "probe/probe_command.h"
#include "probe/sector_backup.h"

namespace corvidctl {

namespace {

ProbeResult usb_serial(bool on, ZQ_Link l, const ListedProbe& probe, bool force) {
    SectorBackup backup = back_up_config_sector(l, force, probe.serial);
    rewrite_config_sector(backup, "ZQ55xx_ConfigureUSBSerial", "changing the USB-serial flag",
                          [l, on] { return ZQ55xx_ConfigureUSBSerial(l, on ? 1 : 0); });
    ProbeResult r;
    r.body = {{"usb_serial", on}, {"backup", backup.path}};
    r.summary = fmt::format("USB-serial flag {}", on ? "set" : "cleared");
    r.lines.push_back(r.summary + ".");
    r.lines.push_back("Configuration sector saved before in " + backup.path);
    return r;
}

}  // namespace

void add_usb_serial_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto mode = std::make_shared<std::string>();
    auto force = std::make_shared<bool>(false);
    auto* app = root.add_subcommand("usb-serial", "Switch the USB-serial flag on or off");
    app->footer("The configuration sector is saved to a backup file first (see config-restore).");
    app->add_option("MODE", *mode, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    app->add_flag("--force", *force,
                  "Write even when the configuration sector reads erased (all 0xFF)");
    out.push_back({app, [&global, mode, force] {
                       bool on = *mode == "on";
                       bool f = *force;
                       run_probe_command(global, true, [on, f](ZQ_Link l, const ListedProbe& p) {
                           return usb_serial(on, l, p, f);
                       });
                   }});
}

}  // namespace corvidctl
