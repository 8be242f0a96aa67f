// `load APP --address A`: download an application into the probe's memory and start it.
#include <fmt/format.h>

#include "call_watch.h"
#include "commands.h"
#include "failure_reason.h"
#include "numbers.h"
#include "output.h"
#include "probe_target.h"
#include "session.h"
#include "tool_error.h"

namespace corvidctl {

namespace {

struct LoadArgs {
    std::string path;
    uint32_t address = 0;
};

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
             uint64_t size = check_input_file(args->path, "application file", false);
             ProbeTarget target(global);
             LinkSession link(target);
             WatchedCall what;
             what.activity = "downloading the application";
             what.operation = "download";
             what.show_progress = !global.no_progress;
             what.state_after = [](const ProgressState&) {
                 return std::string("the probe's memory holds part of it, its flash is unchanged");
             };
             ZQ_Link l = link.get();
             const std::string& path = args->path;
             uint32_t at = args->address;
             CallOutcome out =
                 watch_progress_call(what, [l, &path, at](CVIO_ProgressFn fn, void* context) {
                     return CVIO_LoadApplication(l, path.c_str(), at, fn, context);
                 });
             if (out.rc != ZQ_OK) {
                 throw ToolError(
                     kExitFailed,
                     fmt::format("loading {} at {} failed: {}", path, hex32(at),
                                 call_failed("CVIO_LoadApplication", out.rc, out.failure)),
                     reason_json(out.failure));
             }
             if (global.json) {
                 print_json(json_document({{"application", path},
                                           {"bytes", size},
                                           {"load_address", hex32(at)},
                                           {"started", true}}));
                 return;
             }
             fmt::print("Loaded {} ({} bytes) at {} and started it.\n", path, size, hex32(at));
         }});
}

}  // namespace corvidctl
