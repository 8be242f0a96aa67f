// `apply MANIFEST`: makes each probe that the fleet manifest names hold what it says, all probes
// at once: the plan's reads first, then only the changes they found, then the reads again to
// confirm. A probe that is already right gets no request beyond the plan's reads.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "fleet/fleet_run.h"
#include "fleet/probe_plan.h"
#include "probe/flash_state.h"
#include "probe/flash_window.h"
#include "probe/interrupt.h"
#include "probe/probe_calls.h"
#include "probe/sector_backup.h"
#include "ui/failure_reason.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

struct ApplyArgs {
    std::string manifest;
    bool exact = false;
    uint32_t window = 0;  // --window; 0: the port's default
};

// What has been done on one probe so far, for the message of a later failure.
struct Done {
    uint32_t window = 1;                             // of the flash writes
    nlohmann::json flash = nlohmann::json::array();  // {what, window, retry} per image written
    ProbeResult notes;                               // warnings: a retry at window 1
    std::vector<std::string> steps;
    std::vector<std::string> backups;

    std::string after() const {
        if (steps.empty()) return std::string();
        std::string list;
        for (const auto& s : steps) list += (list.empty() ? "" : ", ") + s;
        return "; done before it: " + list + "; run apply again to finish";
    }
};

void update_firmware(ZQ_Link l, const ImageWant& fw, Done* done) {
    const std::vector<uint8_t>& file = *fw.bytes;
    const uint64_t size = CVIO_FIRMWARE_WRAPPED_SIZE(static_cast<uint64_t>(file.size()));
    const uint32_t at = fw.address;
    WatchedCall what;
    what.activity = "updating the firmware";
    what.operation = "firmware update";
    what.show_progress = true;
    what.state_after = [at, size](const ProgressState& p) { return cut_short_state(at, size, p); };
    WindowedOutcome w = run_windowed_call(
        l, done->window, "CVIO_FirmwareUpdateImage", what,
        [l, &file, at](CVIO_ProgressFn fn, void* context) {
            return CVIO_FirmwareUpdateImage(l, file.data(), static_cast<uint32_t>(file.size()), at,
                                            fn, context);
        },
        [](const CallOutcome&) { return true; });
    const CallOutcome& out = w.out;
    if (out.rc != ZQ_OK) {
        throw ToolError(
            kExitFailed,
            fmt::format("updating the firmware from {} at {} failed: {}; {}{}{}", fw.path,
                        hex32(at), call_failed("CVIO_FirmwareUpdateImage", out.rc, out.failure),
                        failed_state(at, size, out.progress, out.failure), retry_words(w),
                        done->after()),
            reason_json(out.failure));
    }
    done->steps.push_back("firmware");
    nlohmann::json step = {{"what", "firmware"}};
    step.update(window_keys(w));
    done->flash.push_back(step);
    add_retry_warning(w, &done->notes);
}

// The store's progress reached the end of its verify: what failed was the record's rewrite.
bool store_past_image(const ProgressState& p) {
    return p.any && p.phase == CVIO_PHASE_VERIFY && p.done >= p.total;
}

void store_application(ZQ_Link l, const ImageWant& app, const std::string& serial, Done* done) {
    const std::vector<uint8_t>& file = *app.bytes;
    const uint64_t size = (file.size() + 255) / 256 * 256;
    // An image of 4096 bytes or more is recorded in the configuration sector: backed up first.
    const bool recorded = size >= CVIO_FLASH_SECTOR_SIZE;
    SectorBackup backup;
    if (recorded) {
        backup = back_up_config_sector(l, false, serial);
        done->backups.push_back(backup.path);
    }
    WatchedCall what;
    what.activity = "storing the application";
    what.operation = "application store";
    what.show_progress = true;
    what.state_after = [size, recorded, &backup](const ProgressState& p) {
        std::string state = cut_short_state(CVIO_APP_FLASH_ADDRESS, size, p);
        if (recorded)
            state += "; if the configuration sector reads erased, " + restore_advice(backup);
        return state;
    };
    const uint32_t load = app.address;
    WindowedOutcome w = run_windowed_call(
        l, done->window, "CVIO_StoreApplicationImage", what,
        [l, &file, load](CVIO_ProgressFn fn, void* ctx) {
            return CVIO_StoreApplicationImage(l, file.data(), static_cast<uint32_t>(file.size()),
                                              load, fn, ctx);
        },
        // Past the image's last verify the failure is the sector's rewrite, one request at a
        // time whatever the window: not run again onto a sector that may read erased.
        [](const CallOutcome& first) { return !store_past_image(first.progress); });
    const CallOutcome& out = w.out;
    if (out.rc != ZQ_OK) {
        std::string state = failed_state(CVIO_APP_FLASH_ADDRESS, size, out.progress, out.failure);
        if (recorded && store_past_image(out.progress)) {
            state = "the image is stored, but rewriting the configuration sector failed; " +
                    restore_advice(backup);
        } else if (recorded && out.progress.any) {
            state += "; " + restore_advice(backup);
        }
        throw ToolError(kExitFailed,
                        fmt::format("storing {} failed: {}; {}{}{}", app.path,
                                    call_failed("CVIO_StoreApplicationImage", out.rc, out.failure),
                                    state, retry_words(w), done->after()),
                        reason_json(out.failure));
    }
    done->steps.push_back("application");
    nlohmann::json step = {{"what", "application"}};
    step.update(window_keys(w));
    done->flash.push_back(step);
    add_retry_warning(w, &done->notes);
}

// The network words and the flags that differ, in one rewrite of the sector after its backup.
void write_settings(ZQ_Link l, const DesiredState& want, const std::string& serial, Done* done) {
    SectorBackup backup = back_up_config_sector(l, false, serial);
    done->backups.push_back(backup.path);
    std::vector<uint8_t> sector = backup.sector;
    apply_settings(want, &sector);
    const std::string steps = done->after();
    try {
        rewrite_config_sector(backup, "CVIO_WriteConfigSector", "writing the settings",
                              [l, &sector] {
                                  return CVIO_WriteConfigSector(
                                      l, sector.data(), static_cast<uint32_t>(sector.size()));
                              });
    } catch (const ToolError& e) {
        throw ToolError(e.exit_code(), e.what() + steps, e.reason());
    }
    done->steps.push_back("settings");
}

ProbeResult apply_one(const FleetProbe& member, ZQ_Link l, bool exact, uint32_t window) {
    const DesiredState& want = member.entry->want;
    const std::string& serial = member.probe.serial;
    const ProbePlan before = plan_probe(l, want, exact);
    ProbeResult r;
    nlohmann::json changes = nlohmann::json::array();
    for (const auto& item : before.changes) changes.push_back(item_json(item));
    Done done;
    done.window = flash_window_for(window, member.probe);
    if (!before.changes.empty()) {
        try {
            // Firmware first, then the application (its store rewrites the sector for its
            // record), then the settings, which see the sector as the store left it.
            if (before.changes_any("firmware")) update_firmware(l, want.firmware, &done);
            if (before.changes_any("application")) {
                store_application(l, want.application, serial, &done);
            }
            if (before.changes_settings()) write_settings(l, want, serial, &done);
        } catch (const ToolError& e) {
            if (e.exit_code() != kExitInterrupted) throw;
            // Stopped by Ctrl-C: left as it was only when no step had ended and the one that
            // was stopped changed nothing.
            nlohmann::json keys = e.keys().is_object() ? e.keys() : nlohmann::json::object();
            keys["left_as_it_was"] = done.steps.empty() && keys.value("left_as_it_was", false);
            throw ToolError(e.exit_code(), e.what(), e.reason(), keys);
        }
        const ProbePlan after = plan_probe(l, want, exact);
        if (!after.changes.empty()) {
            std::string left;
            for (const auto& item : after.changes) {
                left +=
                    fmt::format("{}{} ({})", left.empty() ? "" : ", ",
                                item.what == "network" ? item.what + "." + item.field : item.what,
                                item.evidence);
            }
            throw ToolError(kExitFailed,
                            fmt::format("after the changes the probe still differs from the "
                                        "manifest: {}",
                                        left));
        }
    }
    r.body = {{"changes", changes},
              {"backups", done.backups},
              {"flash", done.flash},
              {"confirmed", true}};
    r.warnings = done.notes.warnings;
    if (before.changes.empty()) {
        r.summary = "nothing to change";
    } else {
        std::string list;
        for (const auto& item : before.changes) {
            list += (list.empty() ? "" : ", ") +
                    (item.what == "network" ? item.what + "." + item.field : item.what);
        }
        r.summary = "changed " + list + ", confirmed";
    }
    return r;
}

void print_apply(const FleetRun& run) {
    fmt::print("{:<24} {:<7} {}\n", "PROBE", "RESULT", "DETAIL");
    size_t failed = 0, left = 0, cut = 0;
    for (size_t i = 0; i < run.fleet.members.size(); ++i) {
        const ProbeOutcome& o = run.outcomes[i];
        // Stopped by Ctrl-C: left as it was, or cut in the middle of a change; its DETAIL says
        // what the probe holds.
        const bool stopped = !o.ok && o.exit_code == kExitInterrupted;
        const bool as_it_was =
            stopped && o.error.is_object() && o.error.value("left_as_it_was", false);
        failed += o.ok || stopped ? 0 : 1;
        left += as_it_was ? 1 : 0;
        cut += stopped && !as_it_was ? 1 : 0;
        fmt::print("{:<24} {:<7} {}\n", escape_text(run.fleet.members[i].port),
                   o.ok        ? "ok"
                   : as_it_was ? "left"
                   : stopped   ? "cut"
                               : "failed",
                   o.ok ? o.result.summary : o.message);
    }
    for (size_t i = 0; i < run.fleet.members.size(); ++i) {
        const ProbeOutcome& o = run.outcomes[i];
        if (!o.ok) continue;
        for (const auto& path : o.result.body["backups"]) {
            fmt::print("{}: configuration sector saved before in {}\n",
                       escape_text(run.fleet.members[i].port), path.get<std::string>());
        }
    }
    print_unmanaged(run.fleet);
    const size_t n = run.outcomes.size();
    std::string stops;
    if (left + cut != 0) {
        stops = fmt::format(", stopped by Ctrl-C: {} left as {} {}, {} cut", left,
                            left == 1 ? "it" : "they", left == 1 ? "was" : "were", cut);
    }
    fmt::print("{} probe{}: {} done, {} failed{}.\n", n, n == 1 ? "" : "s", n - failed - left - cut,
               failed, stops);
}

}  // namespace

void add_apply_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<ApplyArgs>();
    auto* app = root.add_subcommand("apply", "Make the manifest's probes hold what it says");
    app->footer(
        "Reads each probe as plan does, all at once, then makes only the changes found:\n"
        "firmware, then the application, then the network words and the USB-serial flag in one\n"
        "rewrite of the configuration sector (saved to a backup file before every rewrite), and\n"
        "reads again to confirm. A probe already right gets nothing but the reads. A failure\n"
        "stops only its probe; an apply cut short is finished by running it again. Exit 0 only\n"
        "when every probe then holds what the manifest says.");
    app->add_option("MANIFEST", args->manifest, "The fleet manifest (TOML)")
        ->required()
        ->type_name("FILE");
    app->add_flag("--exact", args->exact,
                  "Read firmware and application back whole instead of trusting a byte sum");
    add_window_option(*app, &args->window);
    out.push_back({app, [&global, args] {
                       refuse_selectors(global);
                       const bool exact = args->exact;
                       const uint32_t window = args->window;
                       FleetRun run;
                       run_fleet(
                           global, args->manifest,
                           [exact, window](ZQ_Link link, const FleetProbe& member) {
                               return apply_one(member, link, exact, window);
                           },
                           &run);
                       size_t failed = 0;
                       for (const auto& o : run.outcomes) failed += o.ok ? 0 : 1;
                       if (global.json) {
                           print_json(json_document({{"manifest", run.manifest.path},
                                                     {"probes", members_json(run)},
                                                     {"unmanaged", unmanaged_json(run.fleet)},
                                                     {"done", run.outcomes.size() - failed},
                                                     {"failed", failed}}));
                       } else {
                           print_apply(run);
                       }
                       std::fflush(stdout);
                       print_failures(run);
                       const int code =
                           interrupts() > 0 ? kExitInterrupted : rack_exit_code(run.outcomes);
                       if (code != kExitOk) throw QuietExit{code};
                   }});
}

}  // namespace corvidctl
