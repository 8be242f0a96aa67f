// corvidctl: the command-line tool for people who look after Corvid probes.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/global_options.h"
#include "cli/numbers.h"
#include "cli/port_url.h"
#include "commands/commands.h"
#include "corvidu_io.h"
#include "os/os.h"
#include "probe/flash_window.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

// Used as a transform, which CLI11 runs ahead of the option's checks: it rewrites the text in
// decimal, so "0x10" reaches the range check and the conversion as "16", and "010" as "10". An
// empty return string means accepted; anything else is the error message.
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

CLI::Option* add_window_option(CLI::App& command, uint32_t* window) {
    return command
        .add_option("--window", *window,
                    fmt::format("How many flash requests may be in flight, 1 to {} (default {} "
                                "on a network port, {} on a local one); a run at more than 1 "
                                "that fails on a request is run once more at 1",
                                CVIO_FLASH_WINDOW_MOST, kNetworkFlashWindow, kLocalFlashWindow))
        ->type_name("N")
        ->transform(u32_number())
        ->check(CLI::Range(1u, CVIO_FLASH_WINDOW_MOST));
}

namespace {

constexpr const char* kFooterProbes =
    "Probes: the n-th attached probe (--probe N, in the order `list` shows), a COM number\n"
    "(--com N), a USB serial number (--serial S), an identity or MAC (--probe-id), every\n"
    "attached probe (--all), or the simulator (--sim). --probe, --com and --serial may be\n"
    "repeated: info, firmware, store, load, net and usb-serial then work on all of them at\n"
    "once, one line of progress per probe and a table at the end. With several probes\n"
    "attached and none named, the commands that change a probe refuse and list them.\n";

constexpr const char* kFooterExits =
    "Exit codes: 0 done; 1 the operation failed (probe or library refused or failed);\n"
    "2 bad command line; 3 no probe, or its port did not open; 4 a file cannot be read or is\n"
    "unsuitable; 5 no answer from the probe within --timeout; 130 interrupted (Ctrl-C).";

// The probes, where this system finds them, and the exit codes.
std::string footer_text() {
    return std::string(kFooterProbes) + probe_places_help() + "\n" + kFooterExits;
}

// Sets the version compiled in from the header beside the one that the loaded library reports at
// run time, so that a mismatch between the two shows.
std::string version_text() {
    uint32_t major = 0, minor = 0, patch = 0;
    const char* loaded = CVIO_GetVersion(&major, &minor, &patch);
    return fmt::format("corvidctl {}\nlibrary {} (loaded: {}.{}.{})\nheader {}",
                       CORVIDU_IO_VERSION_STRING, loaded != nullptr ? loaded : "?", major, minor,
                       patch, CORVIDU_IO_VERSION_STRING);
}

// Looks at the raw arguments because it is needed after a failed parse, when GlobalOptions cannot
// be relied on. Only the exact word "--json" counts.
bool wants_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

// Tells a bad command line: the command it concerns, or the unknown word with the command
// nearest to it; with --json also as the error document. Returns the exit code (2).
int usage_error(const CLI::App& app, int argc, char** argv, const CLI::ParseError& e) {
    const std::string word = command_word(app, argc, argv);
    bool known = false;
    // With an empty filter CLI11 returns every registered subcommand; without an argument it would
    // return only the parsed ones.
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == word;
    std::string message = e.what();
    // An unknown word and a missing command replace the parser's message. With a known command the
    // parser's own text stays, as the mistake is then in its options or arguments.
    if (!word.empty() && !known) {
        std::string near = closest_command(app, word);
        message = fmt::format("unknown command '{}'{}", escape_text(word),
                              near.empty() ? "" : "; did you mean '" + near + "'?");
    } else if (word.empty()) {
        message = "no command given";
    }
    session().command = known ? word : std::string();
    const std::string help = known ? "corvidctl " + word + " --help" : "corvidctl --help";
    fmt::print(stderr, "corvidctl{}{}: {}\nRun {} for more information.\n", known ? " " : "",
               session().command, message, help);
    if (word.empty() || !known) fmt::print(stderr, "\n{}", commands_text(app));
    if (wants_json(argc, argv)) {
        // run() copies the flag into the session only after a successful parse, so on this path it
        // has to be set here.
        session().json = true;
        print_json(error_json(ToolError(kExitUsage, message)));
    }
    return kExitUsage;
}

void add_global_options(CLI::App& app, GlobalOptions& g) {
    auto* probe = app.add_option("--probe", g.probes,
                                 "The n-th attached probe (repeatable; default: the only one)")
                      ->type_name("N")
                      ->transform(u32_number())
                      ->check(CLI::Range(0u, 255u))
                      ->take_all();
    auto* com = app.add_option("--com", g.coms, "The probe on COM port N, 1 to 255 (repeatable)")
                    ->type_name("N")
                    ->transform(u32_number())
                    ->check(CLI::Range(1u, 255u))
                    ->take_all();
    auto* serial =
        app.add_option("--serial", g.serials, "The probe with USB serial number S (repeatable)")
            ->type_name("S")
            ->take_all();
    auto* all = app.add_flag("--all", g.all,
                             "Every attached probe, all at once (info, firmware, store, load, "
                             "net, usb-serial)");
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
    for (auto* o : {probe, serial}) {
        o->excludes(sim)->excludes(flash)->excludes(fault)->excludes(trace);
    }
    auto* port = app.add_option("--port", g.port,
                                "The probe at this network port, rfc2217://HOST:PORT or "
                                "socket://HOST:PORT (as COM --com, default 255)")
                     ->type_name("URL");
    port->excludes(probe)
        ->excludes(serial)
        ->excludes(all)
        ->excludes(sim)
        ->excludes(flash)
        ->excludes(fault)
        ->excludes(trace);
    probe_id->excludes(probe)
        ->excludes(com)
        ->excludes(serial)
        ->excludes(all)
        ->excludes(sim)
        ->excludes(flash)
        ->excludes(fault)
        ->excludes(trace);
    all->excludes(probe)->excludes(com)->excludes(serial);
    app.add_flag("--json", g.json,
                 "Show the result as one JSON document on stdout, failures as an error object");
    app.add_flag("--no-progress", g.no_progress, "No progress bars or progress lines");
    app.add_option("--timeout", g.timeout_s,
                   "Give up when the probe neither answers nor makes progress for SECONDS "
                   "(default 10)")
        ->type_name("SECONDS")
        ->check(finite_range(0.1, 86400.0));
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
    add_plan_command(app, global, commands);
    add_apply_command(app, global, commands);

    app.footer(footer_text());
    const std::string globals = global_options_text(app);
    for (const auto& command : commands) {
        command.app->footer(command.app->get_footer() + "\n\n" + globals + "\n" + footer_text());
    }

    if (argc < 2) {
        fmt::print(stderr,
                   "{}\n\n{}\nRun corvidctl --help for the options, corvidctl COMMAND "
                   "--help for a command's.\n",
                   app.help().substr(0, app.help().find("\n\n")), commands_text(app));
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        return usage_error(app, argc, argv, e);
    }
    if (!global.sim_flash.empty() || !global.sim_faults.empty() || !global.sim_trace.empty()) {
        global.sim = true;
    }
    session().json = global.json;
    session().timeout_s = global.timeout_s;
    if (!global.capture.empty() && CVIO_StartCapture(global.capture.c_str()) != 0) {
        std::fprintf(stderr, "corvidctl: cannot write the capture %s\n", global.capture.c_str());
    }
    std::unique_ptr<PortUrlMap> port_map;

    for (const auto& command : commands) {
        if (!command.app->parsed()) continue;
        session().command = command.app->get_name();
        try {
            if (!global.port.empty()) {
                if (global.coms.size() > 1) {
                    throw ToolError(kExitUsage, "--port names one probe: give at most one --com");
                }
                if (global.coms.empty()) global.coms.push_back(255);
                port_map.reset(new PortUrlMap(global.port, global.coms.front()));
            }
            command.run();
            std::fflush(stdout);
            return kExitOk;
        } catch (const ToolError& e) {
            report_failure(e);
            return e.exit_code();
        } catch (const QuietExit& q) {
            std::fflush(stdout);
            return q.code;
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

// Converts the arguments and hands them to run(). What escapes from there, such as an exception
// during set-up, is told here as plain text, with exit code 1 and no JSON object.
int main(int argc, char** argv) {
    try {
        // Arguments in UTF-8, as the library's CVIO_ calls and the JSON output take them.
        std::vector<std::string> args = corvidctl::utf8_arguments(argc, argv);
        std::vector<char*> utf8_argv;
        // The pointers refer to the strings in `args`, which must therefore stay alive and
        // unchanged until run() returns.
        for (std::string& arg : args) utf8_argv.push_back(&arg[0]);
        // Keeps the convention that argv[argc] is null; argc does not count this entry.
        utf8_argv.push_back(nullptr);
        return corvidctl::run(argc, utf8_argv.data());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvidctl: %s\n", e.what());
        return corvidctl::kExitFailed;
    }
}
