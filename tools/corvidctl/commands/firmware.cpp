// `firmware IMAGE [--address A]`: update the probe's firmware.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "probe/flash_read.h"
#include "probe/flash_state.h"
#include "probe/flash_window.h"
#include "probe/probe_calls.h"
#include "probe/probe_command.h"
#include "ui/failure_reason.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

// The firmware lives at the start of flash, below the application area.
constexpr uint32_t kDefaultFirmwareAddress = 0x00000000u;
constexpr uint32_t kAppFlashAddress = CVIO_APP_FLASH_ADDRESS;
constexpr uint32_t kSectorSize = CVIO_FLASH_SECTOR_SIZE;

struct FirmwareArgs {
    std::string path;
    uint32_t address = kDefaultFirmwareAddress;
    bool address_given = false;
    uint32_t window = 0;  // --window; 0: the port's default
};

uint64_t wrapped_size(uint64_t file_size) {
    return CVIO_FIRMWARE_WRAPPED_SIZE(file_size);
}

void check_range(const FirmwareArgs& a, uint64_t size) {
    if (a.address % kSectorSize != 0) {
        throw ToolError(kExitUsage, fmt::format("the firmware address {} is not the start of a "
                                                "4096-byte sector",
                                                hex32(a.address)));
    }
    uint64_t end = static_cast<uint64_t>(a.address) + size;
    if (end > 0x100000000ull) {
        throw ToolError(kExitUsage,
                        fmt::format("{} bytes from {} run past the end of the 32-bit address "
                                    "space; nothing was sent",
                                    size, hex32(a.address)));
    }
    if (end > CVIO_CONFIG_SECTOR_ADDRESS && a.address < CVIO_CONFIG_SECTOR_ADDRESS + kSectorSize) {
        throw ToolError(kExitUsage,
                        fmt::format("{} bytes from {} would overwrite the "
                                    "configuration sector at {}",
                                    size, hex32(a.address), hex32(CVIO_CONFIG_SECTOR_ADDRESS)));
    }
    if (!a.address_given && end > kAppFlashAddress) {
        throw ToolError(kExitFile, fmt::format("the wrapped image ({} bytes) is larger than the "
                                               "firmware area below {}; give --address to "
                                               "place it elsewhere",
                                               size, hex32(kAppFlashAddress)));
    }
}

// The firmware files whose wrapped image still has a 32-bit size.
constexpr uint64_t kMaxFirmwareBytes = 0xFFFFFFFFull - 279u;

// `image` is the file as read once: what was checked is what is written.
ProbeResult update(const GlobalOptions& global, const FirmwareArgs& a,
                   const std::vector<uint8_t>& image, uint64_t image_size, ZQ_Link l,
                   const ListedProbe& probe) {
    const uint64_t size = image.size();
    WatchedCall what;
    what.activity = "updating the firmware";
    what.operation = "firmware update";
    what.show_progress = !global.no_progress;
    uint32_t at = a.address;
    what.state_after = [at, image_size](const ProgressState& p) {
        return cut_short_state(at, image_size, p);
    };
    const std::string& path = a.path;
    WindowedOutcome w = run_windowed_call(
        l, flash_window_for(a.window, probe), "CVIO_FirmwareUpdateImage", what,
        [l, &image, at](CVIO_ProgressFn fn, void* context) {
            return CVIO_FirmwareUpdateImage(l, image.data(), static_cast<uint32_t>(image.size()),
                                            at, fn, context);
        },
        [](const CallOutcome&) { return true; });
    const CallOutcome& out = w.out;
    if (out.rc != ZQ_OK) {
        throw ToolError(
            kExitFailed,
            fmt::format("updating the firmware from {} at {} failed: {}; {}{}", path, hex32(at),
                        call_failed("CVIO_FirmwareUpdateImage", out.rc, out.failure),
                        failed_state(at, image_size, out.progress, out.failure), retry_words(w)),
            reason_json(out.failure), window_keys(w));
    }
    ProbeResult r;
    r.body = {{"image", path},
              {"bytes", size},
              {"wrapped_bytes", image_size},
              {"address", at},
              {"confirmed", true}};
    r.body.update(window_keys(w));
    add_retry_warning(w, &r);
    r.summary = fmt::format("firmware written at {} and confirmed", hex32(at));
    r.lines.push_back(
        fmt::format("Firmware {} ({} bytes, {} wrapped) written at {} and "
                    "confirmed by the probe.",
                    path, size, image_size, hex32(at)));
    return r;
}

}  // namespace

void add_firmware_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<FirmwareArgs>();
    auto* app = root.add_subcommand("firmware", "Update the probe's firmware");
    app->footer(
        "The image is wrapped (16-byte header \"VEKO\", the file, 8-byte trailer, 0xFF up to a\n"
        "multiple of 256), the sectors it covers are erased, it is programmed in 256-byte\n"
        "chunks and the probe verifies the whole range. Default address 0x00000000, the\n"
        "firmware area below the application area at 0x00040000. Not undoable: a failure\n"
        "leaves the range erased or partly programmed.");
    app->add_option("IMAGE", args->path, "The firmware image file")->required()->type_name("FILE");
    auto* address = app->add_option("--address", args->address,
                                    "Flash address of the wrapped image, the start of a "
                                    "4096-byte sector (default 0x00000000, the firmware area "
                                    "below the application area)")
                        ->transform(u32_number())
                        ->type_name("ADDR");
    add_window_option(*app, &args->window);
    out.push_back(
        {app, [&global, args, address] {
             args->address_given = address->count() > 0;
             // A file too large for its place is refused before it is read; the
             // bytes read are then checked again, and they are what is written.
             check_range(*args, wrapped_size(check_input_file(args->path, "firmware image", true)));
             auto image = std::make_shared<const std::vector<uint8_t>>(
                 read_image_file(args->path, "firmware image", true, kMaxFirmwareBytes,
                                 "its wrapped image would not have a 32-bit size"));
             uint64_t image_size = wrapped_size(image->size());
             check_range(*args, image_size);
             run_probe_command(global, true,
                               [&global, args, image, image_size](ZQ_Link l, const ListedProbe& p) {
                                   return update(global, *args, *image, image_size, l, p);
                               });
         }});
}

}  // namespace corvidctl
