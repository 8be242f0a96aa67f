#include "sector_backup.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "call_watch.h"
#include "failure_reason.h"
#include "os_support.h"
#include "tool_error.h"

#ifndef _WIN32
#include <dirent.h>
#endif

namespace corvidctl {

namespace {

constexpr const char* kPrefix = "config-";
constexpr const char* kSuffix = ".bin";

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// A colon is not allowed in a Windows file name. Swapping it for a dash keeps the length at 17,
// which the offset of the time stamp in backup_order counts on.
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
    CallOutcome out = watch_call(what, [link, &sector] {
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

#ifndef _WIN32
// config-<id 8>-<mac 17>-<stamp YYYYmmdd-HHMMSS>[-<n>].bin
constexpr size_t kStampAt = 34;
constexpr size_t kStampSize = 15;

struct BackupOrder {
    std::string stamp;
    unsigned number = 0;  // 0 for the first backup of its second
    // The stamp has a fixed width and starts with the year, so comparing it as text compares the
    // times. The number is compared as a number, which puts "-10" after "-9"; as text it would
    // come before.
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
    for (size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9') return false;
        order->number = order->number * 10 + static_cast<unsigned>(rest[i] - '0');
    }
    return true;
}

// Whether the file starts with a feature block that does not read erased.
bool holds_feature_block(const std::string& path) {
    std::FILE* f = open_utf8(path, "rb");
    if (f == nullptr) return false;
    std::vector<uint8_t> head(kFeatureBlockSize);
    size_t got = std::fread(head.data(), 1, head.size(), f);
    std::fclose(f);
    return got == head.size() && !feature_block_erased(head);
}
#endif

}  // namespace

std::string backup_directory() {
    return user_state_directory();
}

std::string restore_command(const std::string& path) {
    bool plain = path.find_first_of(" \t'\"$`\\;&|<>()*?") == std::string::npos;
#ifdef _WIN32
    return plain ? "corvidctl config-restore " + path : "corvidctl config-restore \"" + path + "\"";
#else
    if (plain) return "corvidctl config-restore " + path;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes in a POSIX shell, so each quote in the path
    // closes the string, adds an escaped quote and opens it again: /tmp/it's becomes
    // '/tmp/it'\''s'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "corvidctl config-restore " + quoted + "'";
#endif
}

std::string restore_advice(const SectorBackup& b) {
    return fmt::format("the sector as it was is saved in {}: put it back with {}", b.path,
                       restore_command(b.path));
}

SectorBackup back_up_config_sector(ZQ_Link link, bool allow_erased) {
    SectorBackup b;
    b.sector = read_sector(link);
    b.config = decode_config(b.sector);
    b.erased = feature_block_erased(b.sector);
    std::string dir = backup_directory();
    if (b.erased && !allow_erased) {
        std::string newest = newest_backup();
        throw ToolError(
            kExitFailed,
            fmt::format("the configuration sector reads erased (all 0xFF: identity, VID:PID, MAC, "
                        "flash size and memory windows are gone); writing into it would keep it "
                        "so. Put a backup back first with {} (backups in {}{}), or give --force; "
                        "nothing was changed",
                        restore_command(newest.empty() ? "FILE" : newest),
                        dir.empty() ? "the user's state folder" : dir,
                        newest.empty() ? "" : ", newest " + newest));
    }
    if (dir.empty()) {
        throw ToolError(kExitFailed,
                        "cannot back up the configuration sector: no state folder (set "
#ifdef _WIN32
                        "LOCALAPPDATA"
#else
                        "XDG_STATE_HOME or HOME"
#endif
                        "); nothing was changed");
    }
    if (!make_private_directory(dir)) {
        throw ToolError(kExitFailed,
                        fmt::format("cannot make the backup folder {}: {}; nothing was changed",
                                    dir, std::strerror(errno)));
    }
    std::string base = fmt::format("{}{}{}{:08x}-{}-{}", dir, kSeparator, kPrefix, b.config.id,
                                   mac_for_name(b.config), local_time_stamp());
    // Two backups within one second get numbered names.
    for (int n = 0; n < 100; ++n) {
        std::string path = n == 0 ? base + kSuffix : fmt::format("{}-{}{}", base, n, kSuffix);
        if (write_new_private_file(path, b.sector.data(), b.sector.size())) {
            b.path = path;
            return b;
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

std::string newest_backup() {
#ifdef _WIN32
    return std::string();
#else
    std::string dir = backup_directory();
    if (dir.empty()) return std::string();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return std::string();
    std::string best;
    // The time stamp in the name orders them, then the number a second backup within the same
    // second carries; the identity and MAC before it are one probe's.
    BackupOrder best_order;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        BackupOrder order;
        if (!backup_order(name, &order) || (!best.empty() && !(best_order < order))) continue;
        // A backup of a sector that already read erased cannot be put back.
        if (!holds_feature_block(dir + "/" + name)) continue;
        best = name;
        best_order = order;
    }
    closedir(d);
    return best.empty() ? std::string() : dir + "/" + best;
#endif
}

}  // namespace corvidctl
