#include "fleet/fleet_probes.h"

#include <fmt/format.h>

#include "probe/port_check.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr uint32_t kHighestCom = 255;

[[noreturn]] void refuse_entry(const Manifest& m, const ManifestPlace& p, const std::string& why) {
    throw ToolError(kExitFile, fmt::format("{}: {}; no probe was touched", place_text(m, p), why));
}

ListedProbe entry_by_serial(const Manifest& m, const ManifestProbe& e,
                            const std::vector<ListedProbe>& listed) {
    std::vector<const ListedProbe*> found;
    for (const auto& p : listed) {
        if (!p.serial.empty() && p.serial == e.serial) found.push_back(&p);
    }
    if (found.empty()) {
        refuse_entry(m, e.selector_place,
                     fmt::format("no attached probe has the USB serial number {} (looked in {})",
                                 escape_text(e.serial), probe_places()));
    }
    if (found.size() > 1) {
        refuse_entry(m, e.selector_place,
                     fmt::format("{} probes carry the USB serial number {}: select them by com",
                                 found.size(), escape_text(e.serial)));
    }
    try {
        check_reachable(*found.front());
    } catch (const ToolError& error) {
        refuse_entry(m, e.selector_place, error.what());
    }
    return *found.front();
}

ListedProbe entry_by_com(const Manifest& m, const ManifestProbe& e,
                         const std::vector<ListedProbe>& listed) {
    for (const auto& p : listed) {
        if (p.com == e.com) return p;
    }
    refuse_entry(m, e.selector_place,
                 fmt::format("COM{} is not attached (looked in {})", e.com, probe_places()));
}

// A COM number that no listed port and no earlier pick uses, from the top down.
uint32_t free_com(const std::vector<ListedProbe>& listed, const std::vector<uint32_t>& taken) {
    for (uint32_t com = kHighestCom; com >= 1; --com) {
        bool used = false;
        for (const auto& p : listed) used = used || p.com == com;
        for (uint32_t t : taken) used = used || t == com;
        if (!used) return com;
    }
    return 0;
}

}  // namespace

nlohmann::json probe_json(const ListedProbe& probe, const std::string& port) {
    return {
        {"port", port},
        {"com", probe.com},
        {"serial", probe.serial.empty() ? nlohmann::json(nullptr) : nlohmann::json(probe.serial)}};
}

Fleet find_fleet(const Manifest& m) {
    const std::vector<ListedProbe> listed = list_probes();
    Fleet fleet;
    // The network ports the library knows already keep their COM numbers; the manifest's
    // others are added to a map of this command's own, beside them.
    std::vector<std::pair<uint32_t, std::string>> map;
    std::vector<uint32_t> added;
    for (const auto& p : listed) {
        if (p.network) map.emplace_back(p.com, p.device_path);
    }
    for (const ManifestProbe& e : m.probes) {
        FleetProbe member;
        member.entry = &e;
        switch (e.kind) {
            case SelectorKind::Serial:
                member.probe = entry_by_serial(m, e, listed);
                break;
            case SelectorKind::Com:
                member.probe = entry_by_com(m, e, listed);
                break;
            case SelectorKind::Port: {
                bool known = false;
                for (const auto& p : listed) {
                    if (p.network && p.device_path == e.url) {
                        member.probe = p;
                        known = true;
                    }
                }
                if (!known) {
                    const uint32_t com = free_com(listed, added);
                    if (com == 0) refuse_entry(m, e.selector_place, "no COM number is free for it");
                    added.push_back(com);
                    map.emplace_back(com, e.url);
                    member.probe = unlisted_probe(com);
                    member.probe.network = true;
                }
                break;
            }
        }
        member.port = e.kind == SelectorKind::Port || member.probe.network
                          ? (e.kind == SelectorKind::Port ? e.url : member.probe.device_path)
                          : fmt::format("COM{}", member.probe.com);
        for (const FleetProbe& other : fleet.members) {
            if (other.probe.com == member.probe.com) {
                refuse_entry(m, e.selector_place,
                             fmt::format("selects {}, as {} (line {}) does", member.port,
                                         other.entry->place.key, other.entry->selector_place.line));
            }
        }
        fleet.members.push_back(std::move(member));
    }
    for (const auto& p : listed) {
        bool named = false;
        for (const auto& member : fleet.members) named = named || member.probe.com == p.com;
        if (!named) fleet.unmanaged.push_back(p);
    }
    if (!added.empty()) fleet.port_map = std::make_unique<PortUrlMap>(map);
    return fleet;
}

}  // namespace corvidctl
