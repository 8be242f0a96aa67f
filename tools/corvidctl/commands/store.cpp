// `store APP --address A`: store an application in the probe's flash and record it in the
// configuration sector.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "probe/config_sector.h"
#include "probe/flash_state.h"
#include "probe/flash_window.h"
#include "probe/probe_calls.h"
#include "probe/probe_command.h"
#include "probe/sector_backup.h"
#include "ui/failure_reason.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr uint32_t kMinFlashSize = 0x00020000u;

struct StoreArgs {
    std::string path;
    uint32_t address = 0;
    bool force = false;
    uint32_t window = 0;  // --window; 0: the port's default
};

// The probe refuses an image that does not fit; saying why before anything is erased is
// kinder than a bare failure. The library makes the same test and stays the judge.
void check_fits(const ConfigSummary& c, uint64_t image_size, uint32_t address) {
    if (c.flash_size <= kMinFlashSize || c.flash_size <= image_size) {
        throw ToolError(kExitFile, fmt::format("the image ({} bytes) does not fit the probe's "
                                               "flash of {} bytes",
                                               image_size, c.flash_size));
    }
    const MemoryWindow& w = c.windows[0];
    uint64_t window_end = static_cast<uint64_t>(w.address) + w.length;
    if (address < w.address || address + image_size >= window_end) {
        throw ToolError(kExitUsage,
                        fmt::format("{} bytes from {} do not lie inside memory window 0 ({} "
                                    "length {}, the image must end before its last byte)",
                                    image_size, hex32(address), hex32(w.address), hex32(w.length)));
    }
}

// The record goes into the configuration sector after the image is confirmed: a store whose
// progress reached the end of its verify failed on the sector's rewrite.
bool past_image(const ProgressState& p) {
    return p.any && p.phase == CVIO_PHASE_VERIFY && p.done >= p.total;
}

// The flash that an application may take: from where it is stored to the configuration sector.
constexpr uint64_t kMaxStoredBytes = CVIO_CONFIG_SECTOR_ADDRESS - CVIO_APP_FLASH_ADDRESS;

// `image` is the file as read once: what was checked is what is written.
ProbeResult store(const GlobalOptions& global, const StoreArgs& a,
                  const std::vector<uint8_t>& image, ZQ_Link l, const ListedProbe& probe) {
    const uint64_t size = image.size();
    uint64_t image_size = (size + 255) / 256 * 256;
    SectorBackup backup = back_up_config_sector(l, a.force, probe.serial);
    if (!backup.erased) check_fits(backup.config, image_size, a.address);

    bool recorded = image_size >= CVIO_FLASH_SECTOR_SIZE;
    WatchedCall what;
    what.activity = "storing the application";
    what.operation = "application store";
    what.show_progress = !global.no_progress;
    what.state_after = [image_size, recorded, &backup](const ProgressState& p) {
        std::string state = cut_short_state(CVIO_APP_FLASH_ADDRESS, image_size, p);
        if (recorded)
            state += "; if the configuration sector reads erased, " + restore_advice(backup);
        return state;
    };
    const std::string& path = a.path;
    uint32_t load = a.address;
    WindowedOutcome w = run_windowed_call(
        l, flash_window_for(a.window, probe), "CVIO_StoreApplicationImage", what,
        [l, &image, load](CVIO_ProgressFn fn, void* ctx) {
            return CVIO_StoreApplicationImage(l, image.data(), static_cast<uint32_t>(image.size()),
                                              load, fn, ctx);
        },
        // Once the image is confirmed the failure is the configuration sector's rewrite, one
        // request at a time whatever the window: a second run would only rewrite a sector
        // that may now read erased.
        [](const CallOutcome& first) { return !past_image(first.progress); });
    const CallOutcome& out = w.out;
    if (out.rc != ZQ_OK) {
        std::string state =
            failed_state(CVIO_APP_FLASH_ADDRESS, image_size, out.progress, out.failure);
        if (past_image(out.progress) && recorded) {
            state = "the image is stored, but rewriting the configuration sector failed; " +
                    restore_advice(backup);
        } else if (recorded && out.progress.any) {
            state += "; " + restore_advice(backup);
        }
        throw ToolError(kExitFailed,
                        fmt::format("storing {} failed: {}; {}{}", path,
                                    call_failed("CVIO_StoreApplicationImage", out.rc, out.failure),
                                    state, retry_words(w)),
                        reason_json(out.failure), window_keys(w));
    }
    ProbeResult r;
    r.body = {{"application", path},       {"bytes", size},
              {"flash_bytes", image_size}, {"flash_address", CVIO_APP_FLASH_ADDRESS},
              {"load_address", load},      {"recorded", recorded},
              {"backup", backup.path}};
    r.body.update(window_keys(w));
    add_retry_warning(w, &r);
    r.summary = fmt::format("stored at flash {}{}", hex32(CVIO_APP_FLASH_ADDRESS),
                            recorded ? ", recorded" : ", not recorded (under 4096 bytes)");
    r.lines.push_back(fmt::format("Stored {} ({} bytes, {} in flash) at flash {}.", path, size,
                                  image_size, hex32(CVIO_APP_FLASH_ADDRESS)));
    if (!recorded) {
        r.lines.push_back(fmt::format(
            "Note: an image under {} bytes gets no application record in the configuration "
            "sector.",
            CVIO_FLASH_SECTOR_SIZE));
    }
    r.lines.push_back("Configuration sector saved before in " + backup.path);
    return r;
}

}  // namespace

void add_store_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<StoreArgs>();
    auto* app = root.add_subcommand("store", "Store an application in the probe's flash");
    app->footer(
        "The file goes to flash at 0x00040000 (0xFF up to a multiple of 256), each 4096 bytes\n"
        "verified by the probe; an image of 4096 bytes or more is recorded in the application\n"
        "record of the configuration sector. --address is where the application runs: inside\n"
        "memory window 0, the image ending before the window's last byte. The configuration\n"
        "sector is saved to a backup file first (see config-restore).");
    app->add_option("APP", args->path, "The application file (raw bytes)")
        ->required()
        ->type_name("FILE");
    app->add_option("--address", args->address, "Load address inside memory window 0")
        ->required()
        ->transform(u32_number())
        ->type_name("ADDR");
    app->add_flag("--force", args->force,
                  "Write even when the configuration sector reads erased (all 0xFF)");
    add_window_option(*app, &args->window);
    out.push_back({app, [&global, args] {
                       auto image = std::make_shared<const std::vector<uint8_t>>(
                           read_image_file(args->path, "application file", false, kMaxStoredBytes,
                                           "stored at 0x00040000 it would reach the "
                                           "configuration sector"));
                       run_probe_command(global, true,
                                         [&global, args, image](ZQ_Link l, const ListedProbe& p) {
                                             return store(global, *args, *image, l, p);
                                         });
                   }});
}

}  // namespace corvidctl
