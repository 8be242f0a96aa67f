// `opts FILE [--instance N]`: explain an options file. The library's own options code reads
// the file (as qvcorvidopts.cfg in a private directory, the first place it looks) and reports
// through its entry observer what became of every entry of each instance section; the values
// shown are the fields of a qvcorvidu_opts record that the library built from the file.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>

#include "commands.h"
#include "opts/option_sections.h"
#include "opts/qvcorvidu_opts.h"
#include "output.h"
#include "tool_error.h"

namespace corvidctl {

namespace {

constexpr int kInstances = 16;

// The option parser fills this before run_opts reads it, and the negative default can only mean
// that --instance was not given.
struct OptsArgs {
    std::string path;
    int instance = -1;  // -1: every instance that has a section
};

struct Fate {
    OptionEntry entry;
    EntryOutcome outcome;
};

struct Explained {
    int instance;
    std::vector<Fate> fates;
    nlohmann::json values;         // field name -> value
    std::vector<std::string> set;  // fields that an applied entry set
};

void observe(const OptionEntry& entry, EntryOutcome outcome, void* context) {
    static_cast<std::vector<Fate>*>(context)->push_back({entry, outcome});
}

const char* outcome_name(EntryOutcome o) {
    switch (o) {
        case EntryOutcome::kApplied:
            return "applied";
        case EntryOutcome::kUnknownKeyword:
            return "unknown_keyword";
        case EntryOutcome::kBlankInKeyword:
            return "blank_in_keyword";
        case EntryOutcome::kOutOfRange:
            return "out_of_range";
        case EntryOutcome::kSerialNotS:
            return "serial_not_s";
        case EntryOutcome::kNoEquals:
            return "no_equals";
    }
    return "?";
}

bool is_header(const Fate& f, size_t index) {
    return index == 0 && f.outcome == EntryOutcome::kUnknownKeyword &&
           std::strcmp(f.entry.key, "EmulatorId") == 0;
}

std::string outcome_text(const Fate& f, size_t index) {
    switch (f.outcome) {
        case EntryOutcome::kApplied:
            return "applied";
        case EntryOutcome::kUnknownKeyword:
            return is_header(f, index) ? "the section header: no option"
                                       : "ignored: unknown keyword";
        case EntryOutcome::kBlankInKeyword:
            return "ignored: blank in the keyword";
        case EntryOutcome::kOutOfRange:
            return fmt::format("ignored: {} is out of range; the field keeps its value",
                               f.entry.number);
        case EntryOutcome::kSerialNotS:
            return "ignored: a serial number must begin with \"S\"";
        case EntryOutcome::kNoEquals:
            return "no \"=\": ends the section, this and every later entry ignored";
    }
    return "?";
}

std::string entry_text(const Fate& f) {
    if (f.outcome == EntryOutcome::kNoEquals) return "(an entry without \"=\")";
    return fmt::format("{}={}", f.entry.key, f.entry.value);
}

nlohmann::json record_values(const qvcorvidu_opts& o) {
    return {
        {"EmuPortAddr", o.EmuPortAddr},
        {"EmuPortMode", o.EmuPortMode},
        {"EmuProductName", o.EmuProductName},
        {"EmuSerialNumber", o.EmuSerialNumber},
        {"EmuLogFile", o.EmuLogFile},
        {"EmuLogVerbose", o.EmuLogVerbose},
        {"EmuPCName", o.EmuPCName},
        {"EmuUsbTimeoutSeconds", o.EmuUsbTimeoutSeconds},
        {"EmuShutDownTimeoutMinutes", o.EmuShutDownTimeoutMinutes},
        {"EmuDriverCloseTimeoutSeconds", o.EmuDriverCloseTimeoutSeconds},
        {"EmuIOWriteTimeoutms", o.EmuIOWriteTimeoutms},
        {"EmuIOReadTimeoutms", o.EmuIOReadTimeoutms},
        {"EmuIOCTLWriteTimeoutms", o.EmuIOCTLWriteTimeoutms},
        {"EmuIOCTLMaxWriteRetry", o.EmuIOCTLMaxWriteRetry},
        {"EmuIOCTLReadTimeoutms", o.EmuIOCTLReadTimeoutms},
        {"EmuIOCTLMaxReadRetry", o.EmuIOCTLMaxReadRetry},
        {"EmuServerInstanceCount", o.EmuServerInstanceCount},
    };
}

// The order in which the record holds its fields (nlohmann's objects sort their keys).
const char* const kFieldOrder[] = {
    "EmuPortAddr",
    "EmuPortMode",
    "EmuProductName",
    "EmuSerialNumber",
    "EmuLogFile",
    "EmuLogVerbose",
    "EmuPCName",
    "EmuUsbTimeoutSeconds",
    "EmuShutDownTimeoutMinutes",
    "EmuDriverCloseTimeoutSeconds",
    "EmuIOWriteTimeoutms",
    "EmuIOReadTimeoutms",
    "EmuIOCTLWriteTimeoutms",
    "EmuIOCTLMaxWriteRetry",
    "EmuIOCTLReadTimeoutms",
    "EmuIOCTLMaxReadRetry",
    "EmuServerInstanceCount",
};

// The options file as qvcorvidopts.cfg in a private current directory, for as long as the
// object lives; the previous current directory comes back afterwards.
class OptionsPlace {
public:
    explicit OptionsPlace(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw ToolError(kExitFile, fmt::format("cannot read the options file {}: {}", path,
                                                   std::strerror(errno)));
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvidctl-opts-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            throw ToolError(kExitFailed, fmt::format("cannot make a directory for the options "
                                                     "file: {}",
                                                     std::strerror(errno)));
        }
        dir_ = buf.data();
        copy_ = dir_ + "/" + kOptionsFileName;
        {
            std::ofstream out(copy_, std::ios::binary);
            out << in.rdbuf();
        }
        old_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
        if (old_cwd_ < 0 || chdir(dir_.c_str()) != 0) {
            cleanup();
            throw ToolError(kExitFailed,
                            fmt::format("cannot enter {}: {}", dir_, std::strerror(errno)));
        }
    }
    ~OptionsPlace() { cleanup(); }
    OptionsPlace(const OptionsPlace&) = delete;
    OptionsPlace& operator=(const OptionsPlace&) = delete;

private:
    void cleanup() {
        if (old_cwd_ >= 0) {
            if (fchdir(old_cwd_) != 0) {
                // Nothing else to do: the command ends right after this.
            }
            close(old_cwd_);
            old_cwd_ = -1;
        }
        unlink(copy_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, copy_;
    int old_cwd_ = -1;
};

Explained explain(int instance) {
    std::unique_ptr<qvcorvidu_opts> record(new (std::nothrow) qvcorvidu_opts(instance));
    if (!record) throw ToolError(kExitFailed, "out of memory for the options record");
    Explained e;
    e.instance = instance;
    // The record was loaded by its construction; running the load step again with the observer
    // reports each entry's fate and leaves the record as it was.
    load_options(record.get(), &observe, &e.fates);
    e.values = record_values(*record);
    for (const auto& f : e.fates) {
        if (f.outcome == EntryOutcome::kApplied) e.set.push_back(f.entry.key);
    }
    return e;
}

bool was_set(const Explained& e, const std::string& field) {
    for (const auto& s : e.set) {
        if (s == field) return true;
    }
    return false;
}

// Three uppercase hex digits, as in the file: instance 10 gives [EmulatorId=00A].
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
            fmt::print("  {:<40} {}\n", entry_text(e.fates[i]), outcome_text(e.fates[i], i));
        }
        fmt::print("  Resulting values:\n");
        for (const char* field : kFieldOrder) {
            const auto& v = e.values[field];
            std::string shown = v.is_string() ? "\"" + v.get<std::string>() + "\"" : v.dump();
            fmt::print("    {:<30} {}{}\n", field, shown,
                       was_set(e, field) ? "  (from the file)" : "");
        }
    }
}

nlohmann::json to_json(const std::string& path, const std::vector<Explained>& list) {
    nlohmann::json instances = nlohmann::json::array();
    for (const auto& e : list) {
        nlohmann::json entries = nlohmann::json::array();
        for (size_t i = 0; i < e.fates.size(); ++i) {
            const Fate& f = e.fates[i];
            nlohmann::json j = {{"outcome", outcome_name(f.outcome)},
                                {"explanation", outcome_text(f, i)}};
            if (f.outcome != EntryOutcome::kNoEquals) {
                j["key"] = f.entry.key;
                j["value"] = f.entry.value;
                j["number"] = f.entry.number;
            }
            entries.push_back(j);
        }
        instances.push_back({{"instance", e.instance},
                             {"header", header_of(e.instance)},
                             {"section", !e.fates.empty()},
                             {"entries", entries},
                             {"values", e.values}});
    }
    return {{"file", path}, {"instances", instances}};
}

void run_opts(const GlobalOptions& global, const OptsArgs& a) {
    check_input_file(a.path, "options file", true);
    std::vector<Explained> list;
    {
        OptionsPlace place(a.path);
        if (a.instance >= 0) {
            list.push_back(explain(a.instance));
        } else {
            for (int i = 0; i < kInstances; ++i) {
                Explained e = explain(i);
                if (!e.fates.empty()) list.push_back(std::move(e));
            }
        }
    }
    if (global.json) {
        print_json(to_json(a.path, list));
    } else {
        print_text(a.path, list);
    }
}

}  // namespace

void add_opts_command(CLI::App& root, const GlobalOptions& global, CommandList& out) {
    auto args = std::make_shared<OptsArgs>();
    auto* app = root.add_subcommand("opts", "Explain an options file (qvcorvidopts.cfg)");
    app->footer(
        "Reads FILE with the library's own options code, as qvcorvidopts.cfg, and shows for each\n"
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
