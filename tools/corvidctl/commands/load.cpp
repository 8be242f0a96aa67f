// `load APP --address A`: download an application into the probe's memory and start it.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "probe/probe_calls.h"
#include "probe/probe_command.h"
#include "ui/failure_reason.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

struct LoadArgs {
    std::string path;
    uint32_t address = 0;
};

// The probe's memory is addressed with 32 bits: the bytes that fit from `address` to its top.
uint64_t room_from(uint32_t address) {
    const uint64_t room = 0x100000000ull - address;
    return room < 0xFFFFFFFFull ? room : 0xFFFFFFFFull;
}

// `image` is the file as read once: what was checked is what is written.
ProbeResult load(const GlobalOptions& global, const LoadArgs& a, const std::vector<uint8_t>& image,
                 ZQ_Link l) {
    const uint64_t size = image.size();
    WatchedCall what;
    what.activity = "downloading the application";
    what.operation = "download";
    what.show_progress = !global.no_progress;
    what.state_after = [](const ProgressState&) {
        return std::string("the probe's memory holds part of it, its flash is unchanged");
    };
    const std::string& path = a.path;
    uint32_t at = a.address;
    CallOutcome out = run_progress_call(what, [l, &image, at](CVIO_ProgressFn fn, void* context) {
        return CVIO_LoadApplicationImage(l, image.data(), static_cast<uint32_t>(image.size()), at,
                                         fn, context);
    });
    if (out.rc != ZQ_OK) {
        throw ToolError(kExitFailed,
                        fmt::format("loading {} at {} failed: {}", path, hex32(at),
                                    call_failed("CVIO_LoadApplicationImage", out.rc, out.failure)),
                        reason_json(out.failure));
    }
    ProbeResult r;
    r.body = {{"application", path}, {"bytes", size}, {"load_address", at}, {"started", true}};
    r.summary = fmt::format("loaded at {} and started", hex32(at));
    r.lines.push_back(
        fmt::format("Loaded {} ({} bytes) at {} and started it.", path, size, hex32(at)));
    return r;
}

}  // namespace

void add_load_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<LoadArgs>();
    auto* app = root.add_subcommand("load", "Download an application into memory and start it");
    app->footer(
        "Writes the file into the probe's memory from --address, asks the probe for the entry\n"
        "point and starts the application there. Nothing is written to flash.");
    app->add_option("APP", args->path, "The application file (raw bytes)")
        ->required()
        ->type_name("FILE");
    app->add_option("--address", args->address, "Load address in the probe's memory")
        ->required()
        ->transform(u32_number())
        ->type_name("ADDR");
    out.push_back(
        {app, [&global, args] {
             const std::string beyond =
                 fmt::format("loaded at {} it would end past 0xFFFFFFFF", hex32(args->address));
             auto image = std::make_shared<const std::vector<uint8_t>>(read_image_file(
                 args->path, "application file", false, room_from(args->address), beyond.c_str()));
             run_probe_command(global, true, [&global, args, image](ZQ_Link l, const ListedProbe&) {
                 return load(global, *args, *image, l);
             });
         }});
}

}  // namespace corvidctl
