// `net` and `usb-serial`: the settings kept in the probe's configuration sector. Each library
// call reads the whole sector, changes its words and writes it back.
#include <fmt/format.h>

#include "commands.h"
#include "numbers.h"
#include "probe_target.h"
#include "tool_error.h"

namespace corvidctl {

namespace {

struct NetArgs {
    std::string ip, netmask, gateway;
};

// CLI11 takes an empty result as acceptance and any other text as the error message. The empty
// description keeps the check from adding anything to the help.
CLI::Validator ipv4_address() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            uint32_t value = 0;
            return parse_ipv4(text, &value) ? std::string()
                                            : "'" + text + "' is no IPv4 address A.B.C.D";
        },
        "");
}

// Ignores the parse result, so it must be given only text that has passed the validator, or its
// result must go unused.
uint32_t ipv4(const std::string& text) {
    uint32_t value = 0;
    parse_ipv4(text, &value);  // checked by the option's validator
    return value;
}

void require_ok(int32_t rc, const char* call, const std::string& what) {
    if (rc != ZQ_OK) {
        throw ToolError(kExitFailed, fmt::format("{} failed: {} returned {}", what, call, rc));
    }
}

void run_net(const GlobalOptions& global, const NetArgs& a) {
    ProbeTarget target(global);
    LinkSession link(target);
    ZQ_Link l = link.get();
    uint32_t ip = ipv4(a.ip);
    if (!a.ip.empty() && ip != 0 && !a.netmask.empty() && !a.gateway.empty()) {
        // All three at once: one rewrite of the sector.
        require_ok(ZQ55xx_ProgramNetworkAddress(l, ip, ipv4(a.netmask), ipv4(a.gateway)),
                   "ZQ55xx_ProgramNetworkAddress", "setting the network address");
        fmt::print("IP address {}, netmask {}, gateway {} stored; IP configured.\n", a.ip,
                   a.netmask, a.gateway);
        return;
    }
    if (!a.ip.empty()) {
        require_ok(ZQ55xx_ConfigureIP(l, ip), "ZQ55xx_ConfigureIP", "setting the IP address");
        if (ip != 0) {
            fmt::print("IP address {} stored; IP configured.\n", a.ip);
        } else {
            fmt::print("IP configuration switched off; the stored address is kept.\n");
        }
    }
    if (!a.netmask.empty()) {
        require_ok(ZQ55xx_ConfigureNetmask(l, ipv4(a.netmask)), "ZQ55xx_ConfigureNetmask",
                   "setting the netmask");
        fmt::print("Netmask {} stored.\n", a.netmask);
    }
    if (!a.gateway.empty()) {
        require_ok(ZQ55xx_ConfigureGatewayIP(l, ipv4(a.gateway)), "ZQ55xx_ConfigureGatewayIP",
                   "setting the gateway");
        fmt::print("Gateway {} stored.\n", a.gateway);
    }
}

}  // namespace

void add_net_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<NetArgs>();
    auto* app = root.add_subcommand("net", "Change the IP address, netmask and gateway");
    app->footer(
        "An address A.B.C.D is stored with A in the lowest byte: the four bytes in flash read\n"
        "A, B, C, D, and info shows them back the same way. --ip with a nonzero address sets\n"
        "the IP-configured flag; --ip 0.0.0.0 clears it and keeps the stored address. With all\n"
        "three given the configuration sector is rewritten once, otherwise once per setting.");
    app->add_option("--ip", args->ip, "IPv4 address")->type_name("A.B.C.D")->check(ipv4_address());
    app->add_option("--netmask", args->netmask, "IPv4 netmask")
        ->type_name("A.B.C.D")
        ->check(ipv4_address());
    app->add_option("--gateway", args->gateway, "IPv4 gateway")
        ->type_name("A.B.C.D")
        ->check(ipv4_address());
    app->require_option(1, 3);
    out.push_back({app, [&global, args] { run_net(global, *args); }});
}

void add_usb_serial_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto mode = std::make_shared<std::string>();
    auto* app = root.add_subcommand("usb-serial", "Switch the USB-serial flag on or off");
    app->add_option("MODE", *mode, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    out.push_back({app, [&global, mode] {
                       ProbeTarget target(global);
                       LinkSession link(target);
                       bool on = *mode == "on";
                       require_ok(ZQ55xx_ConfigureUSBSerial(link.get(), on ? 1 : 0),
                                  "ZQ55xx_ConfigureUSBSerial", "changing the USB-serial flag");
                       fmt::print("USB-serial flag {}.\n", on ? "set" : "cleared");
                   }});
}

}  // namespace corvidctl
