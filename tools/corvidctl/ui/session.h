// What the running command is, for the lines and the JSON that tell how it ended, and the one
// way to end the process at once (a timeout or Ctrl-C while a library call still runs).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "ui/tool_error.h"

namespace corvidctl {

// The JSON documents' format version: the "schema" key of every document corvidctl prints.
constexpr int kJsonSchema = 1;

struct Session {
    std::string command;  // "info", "store", ...
    bool json = false;
    double timeout_s = 10.0;        // --timeout
    std::string port;               // "COM9" once the probe's port is known
    void (*stop_hook)() = nullptr;  // stops what must not outlive the process (the simulator)
};

Session& session();

// A JSON document of the command: "schema", "command" and the keys of `body`.
nlohmann::json json_document(const nlohmann::json& body);

// The error object of `e`: {exit_code, kind, message, and reason when the library gave one}.
nlohmann::json error_object(const ToolError& e);

// The command's error document: "schema", "command" and "error" {exit_code, kind, message,
// and reason when the library gave one}.
nlohmann::json error_json(const ToolError& e);

// Tells the failure: one line on stderr ("corvidctl info: ..."), and with --json also the
// error object on stdout.
void report_failure(const ToolError& e);

// Reports `e`, runs the stop hook and ends the process with e's exit code, without unwinding:
// a library call that still runs on another thread must not see its link closed under it.
[[noreturn]] void end_now(const ToolError& e);

}  // namespace corvidctl
