// `load APP --address A`: download an application into the probe's memory and start it.
#include <fmt/format.h>

#include "commands.h"
#include "failure_reason.h"
#include "numbers.h"
#include "output.h"
#include "probe_calls.h"
#include "probe_command.h"
#include "session.h"
#include "tool_error.h"

namespace corvidctl {

namespace {

// Sends an application file into the probe's memory and has it started there. The file is checked
// first, then the link is opened and one library call does the download and the start. The outcome
// becomes either a ToolError with the reason or a ProbeResult for the shared output code.
struct LoadArgs {
    std::string path;
    uint32_t address = 0;
};

// The size serves the report alone: the library gets the path and reads the file itself.
ProbeResult load(const GlobalOptions& global, const LoadArgs& a, uint64_t size, ZQ_Link l) {
    WatchedCall what;
    what.activity = "downloading the application";
    what.operation = "download";
    what.show_progress = !global.no_progress;
    // The progress is not used, because the statement holds at whatever point the download stops:
    // flash is never written by this command.
    what.state_after = [](const ProgressState&) {
        return std::string("the probe's memory holds part of it, its flash is unchanged");
    };
    const std::string& path = a.path;
    uint32_t at = a.address;
    // The path is captured by reference, which works because the call has ended before this
    // function returns. The callback pair is handed through so that run_progress_call can follow
    // the download.
    CallOutcome out = run_progress_call(what, [l, &path, at](CVIO_ProgressFn fn, void* context) {
        return CVIO_LoadApplication(l, path.c_str(), at, fn, context);
    });
    if (out.rc != ZQ_OK) {
        throw ToolError(kExitFailed,
                        fmt::format("loading {} at {} failed: {}", path, hex32(at),
                                    call_failed("CVIO_LoadApplication", out.rc, out.failure)),
                        reason_json(out.failure));
    }
    ProbeResult r;
    // The value of started is constant, as this point is reached only after the library returned
    // ZQ_OK for the whole sequence.
    r.body = {{"application", path}, {"bytes", size}, {"load_address", at}, {"started", true}};
    r.summary = fmt::format("loaded at {} and started", hex32(at));
    r.lines.push_back(
        fmt::format("Loaded {} ({} bytes) at {} and started it.", path, size, hex32(at)));
    return r;
}

}  // namespace

void add_load_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    // Shared with the action below, because parsing writes into it after this function has
    // returned.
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
    // The file is checked before run_probe_command, so a wrong path is reported without starting
    // on the probe.
    out.push_back({app, [&global, args] {
                       uint64_t size = check_input_file(args->path, "application file", false);
                       run_probe_command(global, true,
                                         [&global, args, size](ZQ_Link l, const ListedProbe&) {
                                             return load(global, *args, size, l);
                                         });
                   }});
}

}  // namespace corvidctl
