// `opts FILE [--instance N]`: explain an options file. The library reads the file exactly as
// it reads qvcorvidopts.cfg (CVIO_ExplainOptions) and tells what became of every entry of an
// instance section; the values shown are those of the options record it built from the file.
#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/numbers.h"
#include "commands/commands.h"
#include "corvidu_io.h"
#include "ui/failure_reason.h"
#include "ui/output.h"
#include "ui/session.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr int kInstances = 16;
constexpr uint32_t kValuesSize = 4096;

struct OptsArgs {
    std::string path;
    int instance = -1;  // -1: every instance that has a section
};

struct Fate {
    std::string key, value;
    uint32_t number;
    int32_t fate;
};

struct Explained {
    int instance;
    std::vector<Fate> fates;
    // field name and value, in the record's order as the library gives them
    std::vector<std::pair<std::string, nlohmann::json>> values;
    std::vector<std::string> set;  // fields that an applied entry set
};

void CORVIDU_IO_CALL observe(void* context, const CVIO_OptionEntry* entry) {
    if (entry == nullptr) return;
    auto text = [](const char* p) { return p != nullptr ? std::string(p) : std::string(); };
    static_cast<std::vector<Fate>*>(context)->push_back(
        {text(entry->key), text(entry->value), entry->number, entry->fate});
}

const char* outcome_name(int32_t fate) {
    switch (fate) {
        case CVIO_FATE_APPLIED:
            return "applied";
        case CVIO_FATE_UNKNOWN_KEYWORD:
            return "unknown_keyword";
        case CVIO_FATE_BLANK_IN_KEYWORD:
            return "blank_in_keyword";
        case CVIO_FATE_OUT_OF_RANGE:
            return "out_of_range";
        case CVIO_FATE_SERIAL_NOT_S:
            return "serial_not_s";
        case CVIO_FATE_NO_EQUALS:
            return "no_equals";
    }
    return "?";
}

bool is_header(const Fate& f, size_t index) {
    return index == 0 && f.fate == CVIO_FATE_UNKNOWN_KEYWORD && f.key == "EmulatorId";
}

std::string outcome_text(const Fate& f, size_t index) {
    switch (f.fate) {
        case CVIO_FATE_APPLIED:
            return "applied";
        case CVIO_FATE_UNKNOWN_KEYWORD:
            return is_header(f, index) ? "the section header: no option"
                                       : "ignored: unknown keyword";
        case CVIO_FATE_BLANK_IN_KEYWORD:
            return "ignored: blank in the keyword";
        case CVIO_FATE_OUT_OF_RANGE:
            return fmt::format("ignored: {} is out of range; the field keeps its value", f.number);
        case CVIO_FATE_SERIAL_NOT_S:
            return "ignored: a serial number must begin with \"S\"";
        case CVIO_FATE_NO_EQUALS:
            return "no \"=\": ends the section, this and every later entry ignored";
    }
    return "?";
}

bool is_header(const Fate& f, size_t index);

// The entry as the file holds it, with control characters escaped; the section header whole
// ("[EmulatorId=000]": the library's entry starts after its bracket).
std::string entry_text(const Fate& f, size_t index) {
    if (f.fate == CVIO_FATE_NO_EQUALS) return "(an entry without \"=\")";
    if (is_header(f, index)) return escape_text(fmt::format("[{}={}", f.key, f.value));
    return escape_text(fmt::format("{}={}", f.key, f.value));
}

// The record's text fields; every other field is a number.
bool is_text_field(const std::string& field) {
    return field == "EmuPortMode" || field == "EmuProductName" || field == "EmuSerialNumber" ||
           field == "EmuLogFile" || field == "EmuPCName";
}

// "Field=value" lines into (field, value), in their order.
std::vector<std::pair<std::string, nlohmann::json>> parse_values(const char* text) {
    std::vector<std::pair<std::string, nlohmann::json>> values;
    const char* p = text;
    while (*p != '\0') {
        const char* nl = std::strchr(p, '\n');
        std::string line = nl != nullptr ? std::string(p, nl) : std::string(p);
        p = nl != nullptr ? nl + 1 : p + line.size();
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string field = line.substr(0, eq), value = line.substr(eq + 1);
        uint32_t number = 0;
        if (!is_text_field(field) && parse_u32(value, &number)) {
            values.emplace_back(field, number);
        } else {
            values.emplace_back(field, value);
        }
    }
    return values;
}

void check_explained(const std::string& path, const char* call, int32_t rc) {
    if (rc == 0) return;
    CVIO_Failure f = last_failure();
    throw ToolError(
        rc == -1 ? kExitFile : kExitFailed,
        fmt::format("cannot read the options file {}: {}", path, call_failed(call, rc, f)),
        reason_json(f));
}

void take_values(Explained& e, const char* values) {
    e.values = parse_values(values);
    for (const auto& f : e.fates) {
        if (f.fate == CVIO_FATE_APPLIED) e.set.push_back(f.key);
    }
}

Explained explain(const std::string& path, int instance) {
    Explained e;
    e.instance = instance;
    std::unique_ptr<char[]> values(new char[kValuesSize]());
    int32_t rc = CVIO_ExplainOptions(path.c_str(), static_cast<uint32_t>(instance), &observe,
                                     &e.fates, values.get(), kValuesSize);
    check_explained(path, "CVIO_ExplainOptions", rc);
    take_values(e, values.get());
    return e;
}

// Every instance that has a section, from one reading of the file.
struct EveryInstance {
    std::vector<Fate> fates;  // of the instance being told
    std::vector<Explained> list;
};

void CORVIDU_IO_CALL observe_each(void* context, const CVIO_OptionEntry* entry) {
    observe(&static_cast<EveryInstance*>(context)->fates, entry);
}

void CORVIDU_IO_CALL instance_done(void* context, uint32_t instance, const char* values) {
    auto* every = static_cast<EveryInstance*>(context);
    Explained e;
    e.instance = static_cast<int>(instance);
    e.fates.swap(every->fates);
    take_values(e, values != nullptr ? values : "");
    if (!e.fates.empty()) every->list.push_back(std::move(e));
}

std::vector<Explained> explain_every_instance(const std::string& path, uint32_t* cut_at) {
    EveryInstance every;
    int32_t rc =
        CVIO_ExplainOptionsEach(path.c_str(), &observe_each, &instance_done, &every, cut_at);
    check_explained(path, "CVIO_ExplainOptionsEach", rc);
    return std::move(every.list);
}

bool was_set(const Explained& e, const std::string& field) {
    for (const auto& s : e.set) {
        if (s == field) return true;
    }
    return false;
}

uint32_t value_of(const Explained& e, const char* field) {
    for (const auto& [name, v] : e.values) {
        if (name == field && v.is_number_unsigned()) return v.get<uint32_t>();
    }
    return 0;
}

// EmuUsbTimeoutSeconds as a connection opened with these values takes it: an open raises it
// until it covers the IOCTL time-outs with their retries, 127 times over and by three quarters
// more (1312 with the defaults).
uint32_t usb_timeout_at_open(const Explained& e) {
    const uint64_t covered =
        (uint64_t{value_of(e, "EmuIOCTLMaxReadRetry")} * value_of(e, "EmuIOCTLReadTimeoutms") +
         uint64_t{value_of(e, "EmuIOCTLMaxWriteRetry")} * value_of(e, "EmuIOCTLWriteTimeoutms")) *
        127u;
    const uint32_t p = static_cast<uint32_t>(covered);
    const uint32_t t = static_cast<uint32_t>(uint64_t{p} + (uint64_t{p} * 3u) / 4u);
    const uint32_t seconds = value_of(e, "EmuUsbTimeoutSeconds");
    if (seconds * 1000u < t) return (t + 999u) / 1000u;
    return seconds;
}

std::string header_of(int instance) {
    return fmt::format("[EmulatorId={:03X}]", instance);
}

void print_text(const std::string& path, const std::vector<Explained>& list) {
    if (list.empty()) {
        fmt::print("{}: no instance section ([EmulatorId=000] to [EmulatorId=00F]).\n", path);
        return;
    }
    for (const auto& e : list) {
        fmt::print("Instance {} {}\n", e.instance, header_of(e.instance));
        if (e.fates.empty())
            fmt::print("  no section in {}: every option keeps its default\n", path);
        for (size_t i = 0; i < e.fates.size(); ++i) {
            fmt::print("  {:<40} {}\n", entry_text(e.fates[i], i), outcome_text(e.fates[i], i));
        }
        fmt::print("  Resulting values:\n");
        const uint32_t at_open = usb_timeout_at_open(e);
        for (const auto& [field, v] : e.values) {
            std::string shown =
                v.is_string() ? "\"" + escape_text(v.get<std::string>()) + "\"" : v.dump();
            std::string note = was_set(e, field) ? "  (from the file)" : "";
            if (field == "EmuUsbTimeoutSeconds" && at_open != value_of(e, field.c_str())) {
                note += fmt::format("  (an open raises it to {} to cover the IOCTL time-outs)",
                                    at_open);
            }
            fmt::print("    {:<30} {}{}\n", field, shown, note);
        }
    }
}

nlohmann::json to_json(const std::string& path, const std::vector<Explained>& list) {
    nlohmann::json instances = nlohmann::json::array();
    for (const auto& e : list) {
        nlohmann::json entries = nlohmann::json::array();
        for (size_t i = 0; i < e.fates.size(); ++i) {
            const Fate& f = e.fates[i];
            nlohmann::json j = {{"outcome", outcome_name(f.fate)},
                                {"explanation", outcome_text(f, i)}};
            if (f.fate != CVIO_FATE_NO_EQUALS) {
                j["key"] = f.key;
                j["value"] = f.value;
                j["number"] = f.number;
            }
            entries.push_back(j);
        }
        nlohmann::json values = nlohmann::json::object();
        for (const auto& [field, v] : e.values) values[field] = v;
        instances.push_back({{"instance", e.instance},
                             {"header", header_of(e.instance)},
                             {"section", !e.fates.empty()},
                             {"entries", entries},
                             {"values", values},
                             {"at_open", {{"EmuUsbTimeoutSeconds", usb_timeout_at_open(e)}}}});
    }
    return json_document({{"file", path}, {"instances", instances}});
}

void run_opts(const GlobalOptions& global, const OptsArgs& a) {
    check_input_file(a.path, "options file", true);
    std::vector<Explained> list;
    uint32_t cut_at = 0;
    if (a.instance >= 0) {
        list.push_back(explain(a.path, a.instance));
    } else {
        list = explain_every_instance(a.path, &cut_at);
    }
    if (global.json) {
        print_json(to_json(a.path, list));
    } else {
        print_text(a.path, list);
        if (cut_at != 0)
            fmt::print("The library read {} only up to byte {}: what follows is ignored.\n", a.path,
                       cut_at);
    }
}

}  // namespace

void add_opts_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<OptsArgs>();
    auto* app = root.add_subcommand("opts", "Explain an options file (qvcorvidopts.cfg)");
    app->footer(
        "Reads FILE as the library reads qvcorvidopts.cfg (CVIO_ExplainOptions) and shows for "
        "each\n"
        "instance section ([EmulatorId=000] to [EmulatorId=00F]) every entry and its fate:\n"
        "applied, unknown keyword, blank in the keyword, out of range, serial number not\n"
        "beginning with \"S\", or an entry without \"=\" that ended the section; then the values\n"
        "of the options record that the library built. No probe is needed.");
    app->add_option("FILE", args->path, "The options file")->required()->type_name("FILE");
    app->add_option("--instance", args->instance,
                    "Only this instance (0 to 15), with or without a section")
        ->type_name("N")
        ->check(CLI::Range(0, kInstances - 1));
    out.push_back({app, [&global, args] { run_opts(global, *args); }});
}

}  // namespace corvidctl
