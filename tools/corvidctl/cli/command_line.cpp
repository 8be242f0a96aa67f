#include "cli/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace corvidctl {

namespace {

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The option of `app` (or of its subcommands) named `name` ("--com"), or null.
const CLI::Option* find_option(const CLI::App& app, const std::string& name) {
    for (const CLI::Option* o : app.get_options()) {
        if (o->check_lname(name.substr(2))) return o;
    }
    for (const CLI::App* sub : app.get_subcommands({})) {
        for (const CLI::Option* o : sub->get_options()) {
            if (name.size() > 2 && o->check_lname(name.substr(2))) return o;
        }
    }
    return nullptr;
}

std::string option_names(const CLI::Option* o) {
    std::string text = o->get_name(false, true);
    if (o->get_items_expected_min() > 0 && !o->get_type_name().empty()) {
        // The name without what CLI11 adds from the checks ("N:UINT in [0 - 255]").
        const std::string type = o->get_type_name();
        text += " " + type.substr(0, type.find(':'));
    }
    return text;
}

}  // namespace

std::string command_word(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (word.rfind("--", 0) == 0) {
            if (word.find('=') != std::string::npos) continue;
            const CLI::Option* o = find_option(app, word);
            if (o != nullptr && o->get_items_expected_min() > 0) ++i;  // its value
            continue;
        }
        if (word.size() > 1 && word[0] == '-') continue;
        return word;
    }
    return std::string();
}

std::string closest_command(const CLI::App& app, const std::string& word) {
    std::string best;
    size_t best_distance = 0;
    for (const CLI::App* sub : app.get_subcommands({})) {
        const std::string& name = sub->get_name();
        size_t d = edit_distance(word, name);
        // A prefix counts as near too: "conf" for "config-restore".
        if (name.rfind(word, 0) == 0 && !word.empty()) d = std::min<size_t>(d, 1);
        if (best.empty() || d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best_distance <= std::max<size_t>(2, word.size() / 3) ? best : std::string();
}

std::string commands_text(const CLI::App& app) {
    std::string out = "Commands:\n";
    for (const CLI::App* sub : app.get_subcommands({})) {
        out += fmt::format("  {:<16}{}\n", sub->get_name(), sub->get_description());
    }
    return out;
}

std::string global_options_text(const CLI::App& app) {
    std::string out = "Global options (before or after the command):\n";
    for (const CLI::Option* o : app.get_options()) {
        if (o->get_name() == "--help") continue;
        std::string names = option_names(o);
        std::string line = fmt::format("  {:<28}{}", names, o->get_description());
        if (names.size() >= 28)
            line = fmt::format("  {}\n  {:<28}{}", names, "", o->get_description());
        out += line + "\n";
    }
    return out;
}

CLI::Validator finite_range(double low, double high) {
    CLI::Range range(low, high);
    CLI::Validator check(
        [range, low, high](std::string& text) {
            double value = 0;
            if (CLI::detail::lexical_cast(text, value) && !std::isfinite(value)) {
                return "Value " + text + " not in range " + std::to_string(low) + " to " +
                       std::to_string(high);
            }
            return range(text);
        },
        range.get_description());
    return check;
}

}  // namespace corvidctl
