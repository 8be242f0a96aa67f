#include "probe/probe_command.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "os/os.h"
#include "probe/interrupt.h"
#include "probe/probe_calls.h"
#include "probe/probe_listing.h"
#include "probe/probe_target.h"
#include "ui/output.h"
#include "ui/rack_display.h"
#include "ui/rack_table.h"
#include "ui/session.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr unsigned kPollTickMs = 50;  // between looks at the workers

void print_result(const GlobalOptions& global, const ProbeResult& r) {
    if (global.json) {
        print_json(json_document(r.body));
        return;
    }
    for (const auto& line : r.lines) fmt::print("{}\n", line);
    std::fflush(stdout);
    for (const auto& w : r.warnings) {
        fmt::print(stderr, "corvidctl {}: warning: {}\n", session().command, w);
    }
}

using Outcome = ProbeOutcome;

void fail(Outcome& o, const ToolError& e) {
    o.ok = false;
    o.exit_code = e.exit_code();
    o.error = error_object(e);
    o.message = e.what();
}

}  // namespace

int rack_exit_code(const std::vector<ProbeOutcome>& outcomes) {
    int code = kExitOk;
    for (const auto& o : outcomes) {
        if (o.ok) continue;
        if (code == kExitOk) {
            code = o.exit_code;
        } else if (code != o.exit_code) {
            return kExitFailed;
        }
    }
    return code;
}

namespace {

void print_rack(const GlobalOptions& global, const std::vector<ListedProbe>& probes,
                const std::vector<Outcome>& outcomes) {
    size_t failed = 0;
    for (const auto& o : outcomes) failed += o.ok ? 0 : 1;
    if (global.json) {
        nlohmann::json list = nlohmann::json::array();
        for (size_t i = 0; i < probes.size(); ++i) {
            nlohmann::json entry = {
                {"port", fmt::format("COM{}", probes[i].com)},
                {"com", probes[i].com},
                {"serial", probes[i].serial.empty() ? nlohmann::json(nullptr)
                                                    : nlohmann::json(probes[i].serial)},
                {"ok", outcomes[i].ok}};
            if (outcomes[i].ok) {
                entry["result"] = outcomes[i].result.body;
            } else {
                entry["error"] = outcomes[i].error;
            }
            list.push_back(entry);
        }
        print_json(json_document(
            {{"probes", list}, {"done", probes.size() - failed}, {"failed", failed}}));
        std::fflush(stdout);
    }
    // The failures on stderr, one line each, as a single probe's would be.
    for (size_t i = 0; i < probes.size(); ++i) {
        const Outcome& o = outcomes[i];
        const std::string label = probe_label(probes[i].com, escape_text(probes[i].serial));
        if (!o.ok) {
            fmt::print(stderr, "corvidctl {}: {}: {}\n", session().command, label, o.message);
        } else if (!global.json) {
            for (const auto& w : o.result.warnings) {
                fmt::print(stderr, "corvidctl {}: {}: warning: {}\n", session().command, label, w);
            }
        }
    }
    std::fflush(stderr);
    if (global.json) return;
    // Each probe's full report where it says more than its line in the table (info, the
    // backups that store, net and usb-serial made).
    for (size_t i = 0; i < probes.size(); ++i) {
        const ProbeResult& r = outcomes[i].result;
        if (!outcomes[i].ok || r.lines.size() < 2) continue;
        fmt::print("== {} ==\n", probe_label(probes[i].com, escape_text(probes[i].serial)));
        for (const auto& line : r.lines) fmt::print("{}\n", line);
        fmt::print("\n");
    }
    std::vector<TableRow> rows;
    size_t stopped = 0;
    for (size_t i = 0; i < probes.size(); ++i) {
        const Outcome& o = outcomes[i];
        const bool cut = !o.ok && o.exit_code == kExitInterrupted;
        stopped += cut ? 1 : 0;
        rows.push_back({fmt::format("COM{}", probes[i].com),
                        probes[i].serial.empty() ? "-" : escape_text(probes[i].serial),
                        o.ok  ? "ok"
                        : cut ? "stopped"
                              : "failed",
                        o.ok ? o.result.summary : o.message});
    }
    for (const auto& line : rack_table(rows, static_cast<size_t>(table_columns()))) {
        fmt::print("{}\n", line);
    }
    fmt::print("{} probe{}: {} done, {} failed{}.\n", probes.size(), probes.size() == 1 ? "" : "s",
               probes.size() - failed, failed - stopped,
               stopped == 0 ? std::string() : fmt::format(", {} stopped by Ctrl-C", stopped));
    std::fflush(stdout);
}

std::string interrupted_text(const std::vector<ListedProbe>& probes,
                             const std::vector<std::unique_ptr<Worker>>& workers) {
    std::string busy;
    for (size_t i = 0; i < probes.size(); ++i) {
        if (workers[i]->finished()) continue;
        busy += fmt::format("{}{}", busy.empty() ? "" : ", ", fmt::format("COM{}", probes[i].com));
    }
    return fmt::format(
        "interrupted while working on {}: what these probes hold is unknown; "
        "check them with corvidctl info and run the command again",
        busy.empty() ? std::string("the probes") : busy);
}

// --timeout as a reply time limit in milliseconds; never 0, which would mean the default.
uint32_t reply_limit_ms(double timeout_s) {
    const double ms = timeout_s * 1000.0;
    if (ms < 1.0) return 1;
    if (ms > 4.0e9) return 4000000000u;
    return static_cast<uint32_t>(ms);
}

}  // namespace

std::vector<ProbeOutcome> run_side_by_side(const GlobalOptions& global,
                                           const std::vector<ListedProbe>& probes,
                                           const ProbeOperation& op) {
    std::vector<std::string> labels;
    for (const auto& p : probes) labels.push_back(probe_label(p.com, escape_text(p.serial)));
    RackDisplay display(labels, !global.no_progress);
    std::vector<Outcome> outcomes(probes.size());
    std::vector<std::unique_ptr<Worker>> workers;

    InterruptWatch catching;
    for (size_t i = 0; i < probes.size(); ++i) {
        ProbeProgress* progress = display.probe(i);
        Outcome* out = &outcomes[i];
        const ListedProbe* probe = &probes[i];
        RackDisplay* shown = &display;
        const uint32_t limit_ms = reply_limit_ms(global.timeout_s);
        workers.push_back(std::make_unique<Worker>([progress, out, probe, shown, i, limit_ms, &op] {
            set_thread_probe_progress(progress);
            try {
                LinkSession link(probe->com);
                // --timeout bounds each wait for a reply on this probe's own link.
                CVIO_SetLinkTimeout(link.get(), limit_ms);
                out->result = op(link.get(), *probe);
                out->ok = true;
            } catch (const ToolError& e) {
                fail(*out, e);
            } catch (const std::exception& e) {
                fail(*out, ToolError(kExitFailed, e.what()));
            }
            set_thread_probe_progress(nullptr);
            shown->finish(i, out->ok, out->ok ? out->result.summary : out->message);
        }));
    }
    // Each probe runs until its calls return: a silent probe ends at its link's reply time
    // limit (--timeout) and costs only its own line.
    for (;;) {
        bool waiting = false;
        for (const auto& w : workers) waiting = waiting || !w->finished();
        if (!waiting) break;
        if (interrupts() > 1) {
            display.close();
            end_now(ToolError(kExitInterrupted, interrupted_text(probes, workers)));
        }
        // Asked again at each tick: a probe's call may not have begun at the first ask.
        if (interrupts() == 1) cancel_running_operations();
        display.tick();
        sleep_ms(kPollTickMs);
    }
    workers.clear();  // joined
    display.close();
    return outcomes;
}

namespace {

void run_rack(const GlobalOptions& global, const ProbeOperation& op) {
    // --sim --all: the simulator is the one probe there is.
    std::unique_ptr<ProbeTarget> sim;
    if (global.sim) sim = std::make_unique<ProbeTarget>(global, false);
    const std::vector<ListedProbe> probes = select_probes(global);
    const std::vector<ProbeOutcome> outcomes = run_side_by_side(global, probes, op);
    print_rack(global, probes, outcomes);
    int code = interrupts() > 0 ? kExitInterrupted : rack_exit_code(outcomes);
    if (code != kExitOk) throw QuietExit{code};
}

}  // namespace

void run_probe_command(const GlobalOptions& global, bool changes_probe, const ProbeOperation& op) {
    if (global.several()) {
        run_rack(global, op);
        return;
    }
    ProbeTarget target(global, changes_probe);
    InterruptWatch catching;  // from the open to the close: no call begins after a Ctrl-C
    LinkSession link(target);
    print_result(global, op(link.get(), target.listed()));
}

}  // namespace corvidctl
