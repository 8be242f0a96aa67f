#include "ui/session.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "ui/output.h"

namespace corvidctl {

Session& session() {
    static Session s;
    return s;
}

const char* exit_kind(int exit_code) {
    switch (exit_code) {
        case kExitOk:
            return "ok";
        case kExitFailed:
            return "failed";
        case kExitUsage:
            return "usage";
        case kExitNoProbe:
            return "no_probe";
        case kExitFile:
            return "file";
        case kExitTimeout:
            return "timeout";
        case kExitInterrupted:
            return "interrupted";
    }
    return "failed";
}

nlohmann::json json_document(const nlohmann::json& body) {
    nlohmann::json doc = {{"schema", kJsonSchema}, {"command", session().command}};
    if (body.is_object()) {
        for (auto it = body.begin(); it != body.end(); ++it) doc[it.key()] = it.value();
    }
    return doc;
}

nlohmann::json error_object(const ToolError& e) {
    nlohmann::json error = {
        {"exit_code", e.exit_code()}, {"kind", exit_kind(e.exit_code())}, {"message", e.what()}};
    if (!e.reason().is_null()) error["reason"] = e.reason();
    if (e.keys().is_object()) {
        for (auto it = e.keys().begin(); it != e.keys().end(); ++it) error[it.key()] = it.value();
    }
    return error;
}

nlohmann::json error_json(const ToolError& e) {
    return json_document({{"error", error_object(e)}});
}

void report_failure(const ToolError& e) {
    std::fflush(stdout);
    const std::string& command = session().command;
    fmt::print(stderr, "corvidctl{}{}: {}\n", command.empty() ? "" : " ", command, e.what());
    std::fflush(stderr);
    if (session().json) {
        print_json(error_json(e));
        std::fflush(stdout);
    }
}

void end_now(const ToolError& e) {
    report_failure(e);
    if (session().stop_hook != nullptr) session().stop_hook();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(e.exit_code());
}

}  // namespace corvidctl
