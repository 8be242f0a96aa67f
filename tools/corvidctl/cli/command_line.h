// What the command line says before and beside CLI11's parse: which subcommand it names, the
// closest one to a word that names none, and the help texts that every subcommand shares.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace corvidctl {

// The first word of argv that is neither an option nor the value of one of `app`'s options
// ("" when there is none).
std::string command_word(const CLI::App& app, int argc, char** argv);

// The subcommand of `app` nearest to `word` in edit distance, "" when none is near.
std::string closest_command(const CLI::App& app, const std::string& word);

// "Commands:" and one line per subcommand with its description.
std::string commands_text(const CLI::App& app);

// "Global options (before or after the command):" and one line per option of `app`.
std::string global_options_text(const CLI::App& app);

// CLI::Range(low, high) that refuses NaN too, in every spelling ("nan", "-nan", "NaN"), with
// the message of a value out of the range: CLI::Range compares, and every comparison with NaN
// is false.
CLI::Validator finite_range(double low, double high);

}  // namespace corvidctl
