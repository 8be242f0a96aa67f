// The configuration sector's safety net: before a command rewrites the sector (store, net,
// usb-serial, config-restore) the sector is read whole and saved to a file in the user's state
// folder, so that a rewrite cut short (a probe unplugged after the erase) can be put back with
// `corvidctl config-restore FILE`. Beside each backup FILE a small FILE.json records whose
// sector it is: identity, MAC and the probe's USB serial number where it is known (backups
// without it are read by the identity and MAC their sector holds).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "probe/config_sector.h"

namespace corvidctl {

struct SectorBackup {
    std::vector<uint8_t> sector;  // the 4096 bytes as read
    ConfigSummary config;         // their decoded head
    bool erased = false;          // the feature block read all 0xFF
    std::string path;             // the backup file
    std::string serial;           // the probe's USB serial number, "" when unknown
};

// Whose sector a backup file holds.
struct BackupOwner {
    std::string path;
    bool plausible = false;  // its feature block holds an identity, not erased
    uint32_t id = 0;
    std::string mac;
    std::string serial;  // "" when the backup does not record one
    // Why the record beside the backup could not be read ("the record F is not a regular
    // file"); "" when it was read, or there is none.
    std::string record_fault;
};

// Where the backups go: the corvidu_io folder of the user's state folder.
std::string backup_directory();

// Reads the whole sector. Throws ToolError (kExitFailed) when it cannot be read.
SectorBackup read_config_sector(ZQ_Link link, const std::string& serial);

// Saves a sector read by read_config_sector, with its owner's record; sets b.path. Throws
// ToolError (kExitFailed) when it cannot be saved; a failed save leaves no file behind.
void save_backup(SectorBackup& b);

// Reads the sector and saves it. Refuses (ToolError, kExitFailed, nothing written to the
// probe) when the sector cannot be read or saved, and when its feature block reads erased
// unless `allow_erased`. `serial`: the probe's USB serial number, "" when unknown.
SectorBackup back_up_config_sector(ZQ_Link link, bool allow_erased, const std::string& serial);

// The owner of the backup file `path`, from its record or else from the sector it holds.
// Both are read only as regular files, and the record only up to a few KiB: a FIFO or a
// device in their place is refused without waiting. False when the backup cannot be read.
bool backup_owner(const std::string& path, BackupOwner* owner);

// Whether a sector's head is a plausible configuration block: not erased, a flash size and
// an identity. Empty when it is, else why not ("the feature block reads erased").
std::string implausible_sector(const std::vector<uint8_t>& sector);

// One rewrite of the sector, after its backup `backup`, by the library call `call` (named
// `call_name`, doing `what`: "setting the netmask"), watched. Throws ToolError (kExitFailed)
// when it fails, naming the backup.
void rewrite_config_sector(const SectorBackup& backup, const char* call_name,
                           const std::string& what, const std::function<int32_t()>& call);

// "corvidctl config-restore FILE" for `path`, quoted for a shell where needed; with `force`,
// "corvidctl config-restore --force FILE".
std::string restore_command(const std::string& path, bool force = false);

// "; the sector as it was is saved in FILE: put it back with corvidctl config-restore FILE",
// with --force where the backup records no USB serial number: config-restore cannot tell an
// erased probe's own backup without one.
std::string restore_advice(const SectorBackup& backup);

// What to put back on a probe whose sector reads erased: "put a backup back with corvidctl
// config-restore FILE (backups in DIR)" naming the newest backup made of the probe with USB
// serial number `serial`; without one, the backups there are, one per identity, to choose
// from.
std::string backup_hint(const std::string& serial);

}  // namespace corvidctl
