// corvidctl: the command-line tool for people who look after Corvid probes.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <exception>

#include "commands.h"
#include "corvidu_io.h"
#include "global_options.h"
#include "numbers.h"
#include "output.h"
#include "session.h"
#include "tool_error.h"

namespace corvidctl {

CLI::Validator u32_number() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            uint32_t value = 0;
            if (!parse_u32(text, &value)) {
                return "'" + text + "' is no number (decimal, or hexadecimal with 0x)";
            }
            text = std::to_string(value);
            return std::string();
        },
        "");
}

namespace {

constexpr const char* kFooter =
    "Probes: the n-th attached probe (--probe N, default 0, in the order `list` shows), a COM\n"
    "number (--com N), an identity or MAC (--probe-id), or the simulator (--sim: corvid-sim on\n"
    "a pseudo-terminal for the length of the command). The ports directory is\n"
    "$CORVIDU_IO_PORTS, else /dev/corvid.\n"
    "\n"
    "Exit codes: 0 done; 1 the operation failed (probe or library refused or failed);\n"
    "2 bad command line; 3 no probe, or its port did not open; 4 a file cannot be read or is\n"
    "unsuitable; 5 no answer from the probe within --timeout; 130 interrupted (Ctrl-C).";

std::string version_text() {
    uint32_t major = 0, minor = 0, patch = 0;
    const char* loaded = CVIO_GetVersion(&major, &minor, &patch);
    return fmt::format("corvidctl {}\nlibrary {} (loaded: {}.{}.{})\nheader {}",
                       CORVIDU_IO_VERSION_STRING, loaded != nullptr ? loaded : "?", major, minor,
                       patch, CORVIDU_IO_VERSION_STRING);
}

bool wants_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

void add_global_options(CLI::App& app, GlobalOptions& g) {
    auto* probe = app.add_option("--probe", g.probe, "The n-th attached probe (default 0)")
                      ->type_name("N")
                      ->transform(u32_number())
                      ->check(CLI::Range(0u, 255u));
    auto* com = app.add_option("--com", g.com, "The probe on COM port N (1 to 255)")
                    ->type_name("N")
                    ->transform(u32_number())
                    ->check(CLI::Range(1u, 255u));
    auto* sim = app.add_flag("--sim", g.sim,
                             "Start the simulator corvid-sim for this command and use it (its "
                             "COM number: --com, default 1)");
    auto* flash = app.add_option("--sim-flash", g.sim_flash,
                                 "Keep the simulator's flash in FILE, so that a later command "
                                 "sees what this one wrote (implies --sim)")
                      ->type_name("FILE");
    auto* fault = app.add_option("--sim-fault", g.sim_faults,
                                 "A fault for the simulator, e.g. "
                                 "cmd=0x000B,nth=3,kind=refuse,status=1 (repeatable; implies "
                                 "--sim)")
                      ->type_name("FAULT");
    auto* trace = app.add_option("--sim-trace", g.sim_trace,
                                 "Write the simulator's decoded frame trace to FILE, - for stderr "
                                 "(implies --sim)")
                      ->type_name("FILE");
    auto* probe_id = app.add_option("--probe-id", g.probe_id,
                                    "The attached probe with this identity (0x...) or MAC "
                                    "(aa:bb:cc:dd:ee:ff)")
                         ->type_name("ID|MAC");
    probe->excludes(com)->excludes(sim)->excludes(flash)->excludes(fault)->excludes(trace);
    probe_id->excludes(probe)
        ->excludes(com)
        ->excludes(sim)
        ->excludes(flash)
        ->excludes(fault)
        ->excludes(trace);
    app.add_flag("--json", g.json,
                 "Show the result as one JSON document on stdout, failures as an error object");
    app.add_flag("--no-progress", g.no_progress, "No progress bars or progress lines");
    app.add_option("--timeout", g.timeout_s,
                   "Give up when the probe neither answers nor makes progress for SECONDS "
                   "(default 10)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.1, 86400.0));
    app.add_option("--capture", g.capture,
                   "Write every frame on the probe link into FILE (pcapng, for Wireshark)")
        ->type_name("FILE");
    app.set_version_flag("--version", &version_text,
                         "The versions of corvidctl, the library it "
                         "loaded and its header");
}

int run(int argc, char** argv) {
    CLI::App app("corvidctl: look after Corvid debug probes", "corvidctl");
    app.fallthrough();  // the shared options may also stand after the subcommand
    app.require_subcommand(1);
    GlobalOptions global;
    add_global_options(app, global);

    CommandList commands;
    add_list_command(app, global, commands);
    add_info_command(app, global, commands);
    add_load_command(app, global, commands);
    add_store_command(app, global, commands);
    add_firmware_command(app, global, commands);
    add_net_command(app, global, commands);
    add_usb_serial_command(app, global, commands);
    add_msg_command(app, global, commands);
    add_opts_command(app, global, commands);
    add_config_restore_command(app, global, commands);

    app.footer(kFooter);
    for (const auto& command : commands) {
        command.app->footer(command.app->get_footer() + "\n\n" + kFooter);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);  // prints the help, or the message and a hint
        if (code == 0) return kExitOk;
        if (wants_json(argc, argv)) {
            session().json = true;
            print_json(error_json(ToolError(kExitUsage, e.what())));
        }
        return kExitUsage;
    }
    if (!global.sim_flash.empty() || !global.sim_faults.empty() || !global.sim_trace.empty()) {
        global.sim = true;
    }
    session().json = global.json;
    session().timeout_s = global.timeout_s;
    if (!global.capture.empty() && CVIO_StartCapture(global.capture.c_str()) != 0) {
        std::fprintf(stderr, "corvidctl: cannot write the capture %s\n", global.capture.c_str());
    }

    for (const auto& command : commands) {
        if (!command.app->parsed()) continue;
        session().command = command.app->get_name();
        try {
            command.run();
            std::fflush(stdout);
            return kExitOk;
        } catch (const ToolError& e) {
            report_failure(e);
            return e.exit_code();
        } catch (const std::exception& e) {
            // Not one of the tool's own failures: told the same way, with --json as the error
            // object too.
            report_failure(ToolError(kExitFailed, e.what()));
            return kExitFailed;
        }
    }
    return kExitUsage;
}

}  // namespace

}  // namespace corvidctl

int main(int argc, char** argv) {
    try {
        return corvidctl::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvidctl: %s\n", e.what());
        return corvidctl::kExitFailed;
    }
}
