// `store APP --address A`: store an application in the probe's flash and record it in the
// configuration sector.
#include <fmt/format.h>

#include "commands.h"
#include "numbers.h"
#include "output.h"
#include "probe_report.h"
#include "probe_target.h"
#include "progress_display.h"
#include "tool_error.h"

namespace corvidctl {

namespace {

constexpr uint32_t kAppFlashAddress = 0x00040000u;
constexpr uint32_t kMinFlashSize = 0x00020000u;
constexpr uint32_t kSectorSize = 4096;

struct StoreArgs {
    std::string path;
    uint32_t address = 0;
};

// The probe refuses an image that does not fit; saying why before anything is erased is
// kinder than a bare failure. The library makes the same test and stays the judge.
void check_fits(const ConfigSummary& c, uint64_t image_size, uint32_t address) {
    // An image exactly as large as the flash is refused too, not only a larger one.
    if (c.flash_size <= kMinFlashSize || c.flash_size <= image_size) {
        throw ToolError(kExitFile, fmt::format("the image ({} bytes) does not fit the probe's "
                                               "flash of {} bytes",
                                               image_size, c.flash_size));
    }
    const MemoryWindow& w = c.windows[0];
    // Computed in 64 bits, because a window that reaches the top of the 32-bit address space would
    // otherwise wrap to a small end.
    uint64_t window_end = static_cast<uint64_t>(w.address) + w.length;
    // The sum is 64 bits wide as well. With a window from 0x1000 of length 0x1000, the end is
    // 0x2000: an image of 0x100 bytes at 0x1F00 would end exactly there and is refused, while at
    // 0x1E00 it passes.
    if (address < w.address || address + image_size >= window_end) {
        throw ToolError(kExitUsage,
                        fmt::format("{} bytes from {} do not lie inside memory window 0 ({} "
                                    "length {}, the image must end before its last byte)",
                                    image_size, hex32(address), hex32(w.address), hex32(w.length)));
    }
}

}  // namespace

void add_store_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<StoreArgs>();
    auto* app = root.add_subcommand("store", "Store an application in the probe's flash");
    app->footer(
        "The file goes to flash at 0x00040000 (0xFF up to a multiple of 256), each 4096 bytes\n"
        "verified by the probe; an image of 4096 bytes or more is recorded in the application\n"
        "record of the configuration sector. --address is where the application runs: inside\n"
        "memory window 0, the image ending before the window's last byte.");
    app->add_option("APP", args->path, "The application file (raw bytes)")
        ->required()
        ->type_name("FILE");
    app->add_option("--address", args->address, "Load address inside memory window 0")
        ->required()
        ->transform(u32_number())
        ->type_name("ADDR");
    out.push_back(
        {app, [&global, args] {
             uint64_t size = check_input_file(args->path, "application file", false);
             uint64_t image_size = (size + 255) / 256 * 256;
             ProbeTarget target(global);
             LinkSession link(target);
             check_fits(read_config(link.get()), image_size, args->address);
             int32_t rc;
             {
                 ProgressDisplay progress(!global.no_progress);
                 rc = CVIO_StoreApplication(link.get(), args->path.c_str(), args->address,
                                            progress.callback(), &progress);
             }
             if (rc != ZQ_OK) {
                 throw ToolError(kExitFailed,
                                 fmt::format("storing {} failed: ZQ55xx_StoreApplication "
                                             "returned {}; the flash from {} may be left erased "
                                             "or partly programmed",
                                             args->path, rc, hex32(kAppFlashAddress)));
             }
             fmt::print("Stored {} ({} bytes, {} in flash) at flash {}.\n", args->path, size,
                        image_size, hex32(kAppFlashAddress));
             if (image_size < kSectorSize) {
                 fmt::print(
                     "Note: an image under {} bytes gets no application record "
                     "in the configuration sector.\n",
                     kSectorSize);
             }
         }});
}

}  // namespace corvidctl
