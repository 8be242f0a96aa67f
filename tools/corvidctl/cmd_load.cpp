// `load APP --address A`: download an application into the probe's memory and start it.
#include <fmt/format.h>

#include "commands.h"
#include "numbers.h"
#include "output.h"
#include "probe_target.h"
#include "progress_display.h"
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
             int32_t rc;
             {
                 ProgressDisplay progress(!global.no_progress);
                 rc = CVIO_LoadApplication(link.get(), args->path.c_str(), args->address,
                                           progress.callback(), &progress);
             }
             if (rc != ZQ_OK) {
                 throw ToolError(kExitFailed, fmt::format("loading {} at {} failed: "
                                                          "ZQ55xx_LoadApplication returned {}",
                                                          args->path, hex32(args->address), rc));
             }
             fmt::print("Loaded {} ({} bytes) at {} and started it.\n", args->path, size,
                        hex32(args->address));
         }});
}

}  // namespace corvidctl
