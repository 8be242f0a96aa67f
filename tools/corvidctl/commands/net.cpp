// `net`: the IP address, netmask and gateway kept in the probe's configuration sector. Each
// library call reads the whole sector, changes its words and writes it back; the sector is saved
// to a backup file before the first of them.
#include <fmt/format.h>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "probe/probe_command.h"
#include "probe/sector_backup.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

struct NetArgs {
    std::string ip, netmask, gateway;
    bool force = false;
};

CLI::Validator ipv4_address() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            uint32_t value = 0;
            return parse_ipv4(text, &value) ? std::string()
                                            : "'" + text + "' is no IPv4 address A.B.C.D";
        },
        "");
}

uint32_t ipv4(const std::string& text) {
    uint32_t value = 0;
    parse_ipv4(text, &value);  // checked by the option's validator
    return value;
}

ProbeResult net(const NetArgs& a, ZQ_Link l, const ListedProbe& probe) {
    SectorBackup backup = back_up_config_sector(l, a.force, probe.serial);
    uint32_t ip = ipv4(a.ip);
    std::vector<std::string> lines;
    nlohmann::json changed = nlohmann::json::object();
    if (!a.ip.empty() && ip != 0 && !a.netmask.empty() && !a.gateway.empty()) {
        // All three at once: one rewrite of the sector.
        uint32_t mask = ipv4(a.netmask), gw = ipv4(a.gateway);
        rewrite_config_sector(
            backup, "ZQ55xx_ProgramNetworkAddress", "setting the network address",
            [l, ip, mask, gw] { return ZQ55xx_ProgramNetworkAddress(l, ip, mask, gw); });
        lines.push_back(fmt::format("IP address {}, netmask {}, gateway {} stored; IP configured.",
                                    a.ip, a.netmask, a.gateway));
        changed = {
            {"ip", a.ip}, {"netmask", a.netmask}, {"gateway", a.gateway}, {"ip_configured", true}};
    } else {
        if (!a.ip.empty()) {
            rewrite_config_sector(backup, "ZQ55xx_ConfigureIP", "setting the IP address",
                                  [l, ip] { return ZQ55xx_ConfigureIP(l, ip); });
            lines.push_back(ip != 0 ? fmt::format("IP address {} stored; IP configured.", a.ip)
                                    : "IP configuration switched off; the stored address is kept.");
            if (ip != 0) changed["ip"] = a.ip;
            changed["ip_configured"] = ip != 0;
        }
        if (!a.netmask.empty()) {
            uint32_t mask = ipv4(a.netmask);
            rewrite_config_sector(backup, "ZQ55xx_ConfigureNetmask", "setting the netmask",
                                  [l, mask] { return ZQ55xx_ConfigureNetmask(l, mask); });
            lines.push_back(fmt::format("Netmask {} stored.", a.netmask));
            changed["netmask"] = a.netmask;
        }
        if (!a.gateway.empty()) {
            uint32_t gw = ipv4(a.gateway);
            rewrite_config_sector(backup, "ZQ55xx_ConfigureGatewayIP", "setting the gateway",
                                  [l, gw] { return ZQ55xx_ConfigureGatewayIP(l, gw); });
            lines.push_back(fmt::format("Gateway {} stored.", a.gateway));
            changed["gateway"] = a.gateway;
        }
    }
    ProbeResult r;
    r.body = {{"changed", changed}, {"backup", backup.path}};
    r.summary = lines.size() == 1 ? lines.front() : fmt::format("{} settings stored", lines.size());
    r.lines = lines;
    r.lines.push_back("Configuration sector saved before in " + backup.path);
    return r;
}

}  // namespace

void add_net_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<NetArgs>();
    auto* app = root.add_subcommand("net", "Change the IP address, netmask and gateway");
    app->footer(
        "An address A.B.C.D is stored with A in the lowest byte: the four bytes in flash read\n"
        "A, B, C, D, and info shows them back the same way. --ip with a nonzero address sets\n"
        "the IP-configured flag; --ip 0.0.0.0 clears it and keeps the stored address. With all\n"
        "three given the configuration sector is rewritten once, otherwise once per setting.\n"
        "The sector is saved to a backup file first (see config-restore).");
    app->add_option("--ip", args->ip, "IPv4 address")->type_name("A.B.C.D")->check(ipv4_address());
    app->add_option("--netmask", args->netmask, "IPv4 netmask")
        ->type_name("A.B.C.D")
        ->check(ipv4_address());
    app->add_option("--gateway", args->gateway, "IPv4 gateway")
        ->type_name("A.B.C.D")
        ->check(ipv4_address());
    app->add_flag("--force", args->force,
                  "Write even when the configuration sector reads erased (all 0xFF)");
    out.push_back({app, [&global, args] {
                       if (args->ip.empty() && args->netmask.empty() && args->gateway.empty()) {
                           throw ToolError(kExitUsage,
                                           "give at least one of --ip, --netmask, --gateway");
                       }
                       run_probe_command(global, true, [args](ZQ_Link l, const ListedProbe& p) {
                           return net(*args, l, p);
                       });
                   }});
}

}  // namespace corvidctl
