// `config-restore FILE`: write a saved configuration sector back into the probe.
#include <fmt/format.h>

#include <cstdio>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "os/os.h"
#include "probe/config_sector.h"
#include "probe/interrupt.h"
#include "probe/probe_calls.h"
#include "probe/probe_target.h"
#include "probe/sector_backup.h"
#include "ui/failure_reason.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

struct RestoreArgs {
    std::string path;
    bool force = false;
};

std::vector<uint8_t> read_saved_sector(const std::string& path, bool force) {
    uint64_t size = check_input_file(path, "sector file", false);
    if (size != CVIO_CONFIG_SECTOR_SIZE) {
        throw ToolError(kExitFile, fmt::format("the sector file {} holds {} bytes, not the {} of "
                                               "a configuration sector",
                                               path, size, CVIO_CONFIG_SECTOR_SIZE));
    }
    std::vector<uint8_t> sector;
    FileRead read = read_regular_file(path, CVIO_CONFIG_SECTOR_SIZE + 1, &sector);
    if (read == FileRead::NotRegular) {
        throw ToolError(kExitFile, fmt::format("the sector file {} is not a regular file", path));
    }
    if (read != FileRead::Read || sector.size() != CVIO_CONFIG_SECTOR_SIZE) {
        throw ToolError(kExitFile, fmt::format("cannot read the sector file {}", path));
    }
    std::string why = implausible_sector(sector);
    if (!why.empty() && !force) {
        throw ToolError(kExitFile,
                        fmt::format("the sector file {} is no plausible configuration sector: {}; "
                                    "give --force to write it all the same; nothing was changed",
                                    path, why));
    }
    return sector;
}

// Whose sector the file holds, read before the probe is reached; a record beside it that
// cannot be read (a FIFO in its place) is refused. Without --force only: --force writes the
// sector whoever's it is.
BackupOwner saved_owner(const std::string& path, bool force) {
    BackupOwner owner;
    if (force) return owner;
    if (!backup_owner(path, &owner)) {
        throw ToolError(kExitFile, fmt::format("cannot read the sector file {}", path));
    }
    if (!owner.record_fault.empty()) {
        throw ToolError(kExitFile,
                        fmt::format("{}: it would tell whose sector {} holds; nothing was "
                                    "changed",
                                    owner.record_fault, path));
    }
    return owner;
}

// Refuses a backup of another probe: the probe's own sector says whose it is, or, when it
// reads erased, its USB serial number against the one the backup recorded. When neither
// tells, the backup may be any probe's: refused as well.
void check_owner(const std::string& path, const BackupOwner& owner, const SectorBackup& now,
                 bool force) {
    if (force) return;
    std::string mismatch;
    const std::string why_not = implausible_sector(now.sector);
    if (why_not.empty()) {
        if (owner.id != now.config.id || owner.mac != now.config.mac()) {
            mismatch = fmt::format(
                "it holds the sector of the probe with identity {} and MAC {}, "
                "and this probe is identity {}, MAC {}",
                hex32(owner.id), owner.mac, hex32(now.config.id), now.config.mac());
        }
    } else if (owner.serial.empty() || now.serial.empty()) {
        throw ToolError(
            kExitFile,
            fmt::format(
                "cannot tell whether {} is a backup of this probe: the probe's sector "
                "names no owner, as {}, and {}, so there is no USB serial number to "
                "compare; writing another probe's backup would give this probe its "
                "identity and MAC. Give --force if it is this probe's; nothing was "
                "changed",
                path, why_not,
                owner.serial.empty() ? "the backup records none" : "this probe's is unknown"));
    } else if (owner.serial != now.serial) {
        mismatch = fmt::format(
            "it was saved from the probe with USB serial number {}, and this "
            "probe's is {}",
            escape_text(owner.serial), escape_text(now.serial));
    }
    if (!mismatch.empty()) {
        throw ToolError(kExitFile, fmt::format("{} is a backup of another probe: {}; writing it "
                                               "would give this probe another's identity and MAC. "
                                               "Give --force to write it all the same; nothing "
                                               "was changed",
                                               path, mismatch));
    }
}

void run_restore(const GlobalOptions& global, const RestoreArgs& a) {
    std::vector<uint8_t> sector = read_saved_sector(a.path, a.force);
    BackupOwner owner = saved_owner(a.path, a.force);
    ProbeTarget target(global, true);
    InterruptWatch catching;  // no call begins after a Ctrl-C
    LinkSession link(target);
    ZQ_Link l = link.get();
    SectorBackup before = read_config_sector(l, target.listed().serial);
    check_owner(a.path, owner, before, a.force);
    // What the probe holds now is saved too: an erased sector is what a restore is for.
    save_backup(before);
    WatchedCall what;
    what.activity = "writing the configuration sector";
    what.operation = "config-restore";
    // Run again onto a sector left erased, only the USB serial numbers can tell whose it is.
    const std::string again =
        restore_command(a.path, a.force || owner.serial.empty() || owner.serial != before.serial);
    what.state_after = [again](const ProgressState&) {
        return "the configuration sector may be left erased; run it again: " + again;
    };
    what.next_step = "run it again: " + again;
    CallOutcome out = run_call(what, [l, &sector] {
        return CVIO_WriteConfigSector(l, sector.data(), static_cast<uint32_t>(sector.size()));
    });
    if (out.rc != 0) {
        throw ToolError(
            kExitFailed,
            fmt::format("writing {} into the configuration sector failed: {}; run it "
                        "again: {}",
                        a.path, call_failed("CVIO_WriteConfigSector", out.rc, out.failure), again),
            reason_json(out.failure));
    }
    ConfigSummary c = decode_config(sector);
    if (global.json) {
        print_json(json_document({{"restored", a.path},
                                  {"bytes", sector.size()},
                                  {"identity", c.id},
                                  {"mac", c.mac()},
                                  {"verified", true},
                                  {"backup", before.path}}));
        return;
    }
    fmt::print(
        "Configuration sector written from {} (identity 0x{:08x}, MAC {}) and read back equal.\n",
        a.path, c.id, c.mac());
    fmt::print("The sector as it was before is saved in {}\n", before.path);
}

}  // namespace

void add_config_restore_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<RestoreArgs>();
    auto* app = root.add_subcommand("config-restore",
                                    "Write a saved configuration sector back into the probe");
    app->footer(
        "FILE is a backup that store, net, usb-serial and config-restore save before they\n"
        "rewrite the configuration sector at 0x007FF000 (in $XDG_STATE_HOME/corvidu_io, else\n"
        "~/.local/state/corvidu_io; %LOCALAPPDATA%\\corvidu_io on Windows), named by the\n"
        "probe's identity, MAC and time, with a record FILE.json of the probe's USB serial\n"
        "number. It must hold exactly 4096 bytes, a plausible configuration block, and be this\n"
        "probe's (by identity and MAC, or by USB serial number when the sector reads erased:\n"
        "with no serial number on either side to compare, it cannot be told and is refused)\n"
        "unless --force. The sector is erased, written whole, read back and compared.");
    app->add_option("FILE", args->path, "The saved sector (4096 bytes)")
        ->required()
        ->type_name("FILE");
    app->add_flag("--force", args->force,
                  "Write a backup of another probe, or one that cannot be told to be this "
                  "probe's, or a sector that is no plausible configuration block (erased, no "
                  "identity, no flash size)");
    out.push_back({app, [&global, args] { run_restore(global, *args); }});
}

}  // namespace corvidctl
