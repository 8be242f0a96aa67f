#include "probe/sector_backup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/numbers.h"
#include "os/os.h"
#include "probe/probe_calls.h"
#include "ui/failure_reason.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr const char* kPrefix = "config-";
constexpr const char* kSuffix = ".bin";

std::string mac_for_name(const ConfigSummary& c) {
    std::string mac = c.mac();
    for (char& ch : mac) {
        if (ch == ':') ch = '-';
    }
    return mac;
}

std::vector<uint8_t> read_sector(ZQ_Link link) {
    std::vector<uint8_t> sector(CVIO_CONFIG_SECTOR_SIZE);
    WatchedCall what;
    what.activity = "reading the configuration sector for its backup";
    what.operation = "the backup of the configuration sector";
    CallOutcome out = run_call(what, [link, &sector] {
        return CVIO_ReadConfigSector(link, sector.data(), CVIO_CONFIG_SECTOR_SIZE);
    });
    if (out.rc != 0) {
        throw ToolError(kExitFailed,
                        fmt::format("cannot read the configuration sector to back it up: {}; "
                                    "nothing was changed",
                                    call_failed("CVIO_ReadConfigSector", out.rc, out.failure)),
                        reason_json(out.failure));
    }
    return sector;
}

// config-<id 8>-<mac 17>-<stamp YYYYmmdd-HHMMSS>[-<n>].bin
constexpr size_t kStampAt = 34;
constexpr size_t kStampSize = 15;

struct BackupOrder {
    std::string stamp;
    unsigned number = 0;  // 0 for the first backup of its second
    bool operator<(const BackupOrder& o) const {
        return stamp != o.stamp ? stamp < o.stamp : number < o.number;
    }
};

// The order of a backup file's name, false for names that are not backups.
bool backup_order(const std::string& name, BackupOrder* order) {
    const size_t suffix = std::strlen(kSuffix);
    if (name.rfind(kPrefix, 0) != 0 || name.size() < kStampAt + kStampSize + suffix ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
        return false;
    }
    order->stamp = name.substr(kStampAt, kStampSize);
    std::string rest =
        name.substr(kStampAt + kStampSize, name.size() - suffix - kStampAt - kStampSize);
    order->number = 0;
    if (rest.empty()) return true;
    if (rest[0] != '-' || rest.size() < 2 || rest.size() > 4) return false;
    uint32_t number = 0;
    if (!parse_u32(rest.substr(1), &number) || rest[1] == '0') return false;
    order->number = number;
    return true;
}

struct FoundBackup {
    BackupOrder order;
    BackupOwner owner;
};

// The backups in the folder that hold a plausible sector (a backup of a sector that already
// read erased cannot be put back), newest first. False where folders are not looked through.
bool list_backups(const std::string& dir, std::vector<FoundBackup>* out) {
    out->clear();
    std::vector<std::string> names;
    if (!folder_names(dir, &names)) return false;
    for (const auto& name : names) {
        FoundBackup b;
        if (!backup_order(name, &b.order)) continue;
        if (!backup_owner(dir + "/" + name, &b.owner) || !b.owner.plausible) continue;
        out->push_back(std::move(b));
    }
    std::sort(out->begin(), out->end(),
              [](const FoundBackup& a, const FoundBackup& b) { return b.order < a.order; });
    return true;
}

std::string record_path(const std::string& backup_path) {
    return backup_path + ".json";
}

// The record beside a backup: whose sector it is. A backup without one is still a backup.
void write_record(const SectorBackup& b) {
    nlohmann::json record = {
        {"identity", b.config.id},
        {"mac", b.config.mac()},
        {"serial", b.serial.empty() ? nlohmann::json(nullptr) : nlohmann::json(b.serial)},
        {"erased", b.erased}};
    std::string text = record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    write_new_private_file(record_path(b.path), text.data(), text.size());
}

}  // namespace

std::string backup_directory() {
    return user_state_directory();
}

std::string restore_command(const std::string& path, bool force) {
    const std::string command =
        force ? "corvidctl config-restore --force " : "corvidctl config-restore ";
    bool plain = path.find_first_of(" \t'\"$`\\;&|<>()*?") == std::string::npos;
    return plain ? command + path : command + shell_quoted(path);
}

std::string restore_advice(const SectorBackup& b) {
    return fmt::format("the sector as it was is saved in {}: put it back with {}", b.path,
                       restore_command(b.path, b.serial.empty()));
}

void rewrite_config_sector(const SectorBackup& backup, const char* call_name,
                           const std::string& what, const std::function<int32_t()>& call) {
    WatchedCall watched;
    watched.activity = what;
    watched.operation = what;
    watched.state_after = [&backup](const ProgressState&) {
        return "the configuration sector may be left erased; " + restore_advice(backup);
    };
    watched.next_step = "see what it holds with corvidctl info; " + restore_advice(backup);
    CallOutcome out = run_call(watched, call);
    if (out.rc != ZQ_OK) {
        throw ToolError(
            kExitFailed,
            fmt::format("{} failed: {}; if info shows the configuration sector "
                        "erased, {}",
                        what, call_failed(call_name, out.rc, out.failure), restore_advice(backup)),
            reason_json(out.failure));
    }
}

std::string implausible_sector(const std::vector<uint8_t>& sector) {
    if (feature_block_erased(sector)) return "its feature block reads erased (all 0xFF)";
    ConfigSummary c = decode_config(sector);
    if (c.id == 0 || c.id == 0xFFFFFFFFu)
        return fmt::format("it holds no identity ({})", hex32(c.id));
    if (c.flash_size == 0 || c.flash_size == 0xFFFFFFFFu) {
        return fmt::format("its flash size is {}", hex32(c.flash_size));
    }
    return std::string();
}

bool backup_owner(const std::string& path, BackupOwner* owner) {
    std::vector<uint8_t> head;
    if (read_regular_file(path, kFeatureBlockSize, &head) != FileRead::Read ||
        head.size() != kFeatureBlockSize) {
        return false;
    }
    owner->path = path;
    ConfigSummary c = decode_config(head);
    owner->plausible = implausible_sector(head).empty();
    owner->id = c.id;
    owner->mac = c.mac();
    owner->serial.clear();
    owner->record_fault.clear();
    // The record beside it (a few lines of JSON); older backups have none.
    constexpr size_t kRecordMost = 4096;
    const std::string record_file = record_path(path);
    std::vector<uint8_t> text;
    switch (read_regular_file(record_file, kRecordMost + 1, &text)) {
        case FileRead::Missing:
            return true;
        case FileRead::NotRegular:
            owner->record_fault = fmt::format("the record {} is not a regular file", record_file);
            return true;
        case FileRead::Failed:
            owner->record_fault =
                fmt::format("cannot read the record {}: {}", record_file, std::strerror(errno));
            return true;
        case FileRead::Read:
            break;
    }
    if (text.size() > kRecordMost) {
        owner->record_fault =
            fmt::format("the record {} holds more than {} bytes", record_file, kRecordMost);
        return true;
    }
    nlohmann::json record = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (record.is_object() && record.contains("serial") && record["serial"].is_string()) {
        owner->serial = record["serial"].get<std::string>();
    }
    return true;
}

SectorBackup read_config_sector(ZQ_Link link, const std::string& serial) {
    SectorBackup b;
    b.sector = read_sector(link);
    b.config = decode_config(b.sector);
    b.erased = feature_block_erased(b.sector);
    b.serial = serial;
    return b;
}

SectorBackup back_up_config_sector(ZQ_Link link, bool allow_erased, const std::string& serial) {
    SectorBackup b = read_config_sector(link, serial);
    if (b.erased && !allow_erased) {
        throw ToolError(
            kExitFailed,
            fmt::format("the configuration sector reads erased (all 0xFF: identity, VID:PID, MAC, "
                        "flash size and memory windows are gone); writing into it would keep it "
                        "so. First {}, or give --force; nothing was changed",
                        backup_hint(serial)));
    }
    save_backup(b);
    return b;
}

void save_backup(SectorBackup& b) {
    std::string dir = backup_directory();
    if (dir.empty()) {
        throw ToolError(kExitFailed,
                        fmt::format("cannot back up the configuration sector: no state folder "
                                    "(set {}); nothing was changed",
                                    state_directory_variables()));
    }
    if (!make_private_directory(dir)) {
        throw ToolError(kExitFailed,
                        fmt::format("cannot make the backup folder {}: {}; nothing was changed",
                                    dir, std::strerror(errno)));
    }
    std::string base = fmt::format("{}{}{}{:08x}-{}-{}", dir, path_separator(), kPrefix,
                                   b.config.id, mac_for_name(b.config), local_time_stamp());
    // Two backups within one second get numbered names.
    for (int n = 0; n < 100; ++n) {
        std::string path = n == 0 ? base + kSuffix : fmt::format("{}-{}{}", base, n, kSuffix);
        if (write_new_private_file(path, b.sector.data(), b.sector.size())) {
            b.path = path;
            write_record(b);
            return;
        }
        if (errno != EEXIST) {
            throw ToolError(kExitFailed,
                            fmt::format("cannot save the configuration sector to {}: {}; nothing "
                                        "was changed",
                                        path, std::strerror(errno)));
        }
    }
    throw ToolError(kExitFailed, fmt::format("cannot find a free backup name beside {}; nothing "
                                             "was changed",
                                             base));
}

std::string backup_hint(const std::string& serial) {
    std::string dir = backup_directory();
    std::string where = dir.empty() ? std::string("the user's state folder") : dir;
    std::vector<FoundBackup> found;
    if (!list_backups(dir, &found)) {
        // Not looked through: the user names the file.
        return fmt::format("put a backup of this probe back with {} (backups in {})",
                           restore_command("FILE"), where);
    }
    if (!serial.empty()) {
        for (const auto& b : found) {
            if (b.owner.serial == serial) {
                return fmt::format("put this probe's newest backup back with {} (backups in {})",
                                   restore_command(b.owner.path), where);
            }
        }
    }
    // Whose the sector was cannot be told from an erased sector: the newest backup of each
    // identity there is, to choose from.
    std::vector<const FoundBackup*> each;
    for (const auto& b : found) {
        bool seen = false;
        for (const auto* e : each)
            seen = seen || (e->owner.id == b.owner.id && e->owner.mac == b.owner.mac);
        if (!seen) each.push_back(&b);
    }
    if (each.empty()) {
        return fmt::format("put a backup of this probe back with {} (no backup in {})",
                           restore_command("FILE"), where);
    }
    std::string list;
    for (const auto* e : each) {
        list +=
            fmt::format("{}{} (identity {}, MAC {}{})", list.empty() ? "" : "; ", e->owner.path,
                        hex32(e->owner.id), e->owner.mac,
                        e->owner.serial.empty() ? "" : ", serial " + escape_text(e->owner.serial));
    }
    return fmt::format(
        "put this probe's backup back with {}; {} cannot tell which of the backups "
        "in {} is this probe's{}, the newest of each identity: {}",
        restore_command("FILE", true), "corvidctl", where,
        serial.empty() ? " (its USB serial number is unknown)" : "", list);
}

}  // namespace corvidctl
