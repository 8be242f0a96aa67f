// The subcommands of corvidctl. Each add_* function registers one subcommand with its options
// and its help, and adds what runs it to the list; main() runs the one that was given.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <vector>

#include "cli/global_options.h"

namespace corvidctl {

struct Command {
    CLI::App* app;
    std::function<void()> run;  // throws ToolError
};
using CommandList = std::vector<Command>;

void add_list_command(CLI::App& root, const GlobalOptions& global, CommandList& out);
void add_info_command(CLI::App& root, const GlobalOptions& global, CommandList& out);
void add_load_command(CLI::App& root, const GlobalOptions& global, CommandList& out);
void add_store_command(CLI::App& root, const GlobalOptions& global, CommandList& out);
void add_firmware_command(CLI::App& root, const GlobalOptions& global, CommandList& out);
void add_net_command(CLI::App& root, const GlobalOptions& global, CommandList& out);
void add_usb_serial_command(CLI::App& root, const GlobalOptions& global, CommandList& out);
void add_msg_command(CLI::App& root, const GlobalOptions& global, CommandList& out);
void add_opts_command(CLI::App& root, const GlobalOptions& global, CommandList& out);
void add_config_restore_command(CLI::App& root, const GlobalOptions& global, CommandList& out);

// A CLI11 check for numbers as parse_u32 reads them; it hands CLI11 the decimal form.
CLI::Validator u32_number();

// --window N of the commands that write flash (firmware, store) into `window`, left 0 when not
// given.
CLI::Option* add_window_option(CLI::App& command, uint32_t* window);

}  // namespace corvidctl
