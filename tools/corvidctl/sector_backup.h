// The configuration sector's safety net: before a command rewrites the sector (store, net,
// usb-serial, config-restore) the sector is read whole and saved to a file in the user's state
// folder, so that a rewrite cut short (a probe unplugged after the erase) can be put back with
// `corvidctl config-restore FILE`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "probe_report.h"

namespace corvidctl {

struct SectorBackup {
    std::vector<uint8_t> sector;  // the 4096 bytes as read
    ConfigSummary config;         // their decoded head
    bool erased = false;          // the feature block read all 0xFF
    std::string path;             // the backup file
};

// Where the backups go: the corvidu_io folder of the user's state folder.
std::string backup_directory();

// Reads the sector and saves it. Refuses (ToolError, kExitFailed, nothing written to the
// probe) when the sector cannot be read or saved, and when its feature block reads erased
// unless `allow_erased`.
SectorBackup back_up_config_sector(ZQ_Link link, bool allow_erased);

// "corvidctl config-restore FILE" for `path`, quoted for a shell where needed.
std::string restore_command(const std::string& path);

// "; the sector as it was is saved in FILE: put it back with corvidctl config-restore FILE".
std::string restore_advice(const SectorBackup& backup);

// The newest backup file in the backup folder, or "" (Linux; "" on Windows).
std::string newest_backup();

}  // namespace corvidctl
