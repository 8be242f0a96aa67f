// The exit codes of corvidctl and the error that carries one out of a command.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace corvidctl {

// What a script sees when corvidctl ends.
enum ExitCode : int {
    kExitOk = 0,             // done
    kExitFailed = 1,         // the probe or the library refused or failed the operation
    kExitUsage = 2,          // bad command line
    kExitNoProbe = 3,        // no such probe, or its port did not open (simulator not started)
    kExitFile = 4,           // a file named on the command line cannot be read or is unsuitable
    kExitTimeout = 5,        // the probe gave no answer and no progress within --timeout
    kExitInterrupted = 130,  // Ctrl-C
};

// One failure, told to the user in one line; main() prints it and exits with its code.
// `reason` is the library's reason for the failure as JSON (null when none is known); `keys`
// are more keys of its JSON error object, a command's own (an object, or null for none).
class ToolError : public std::runtime_error {
public:
    ToolError(int exit_code, const std::string& message, nlohmann::json reason = nullptr,
              nlohmann::json keys = nullptr)
        : std::runtime_error(message),
          exit_code_(exit_code),
          reason_(std::move(reason)),
          keys_(std::move(keys)) {}
    int exit_code() const { return exit_code_; }
    const nlohmann::json& reason() const { return reason_; }
    const nlohmann::json& keys() const { return keys_; }

private:
    int exit_code_;
    nlohmann::json reason_;
    nlohmann::json keys_;
};

// Ends the command with `code` when everything has already been told (the results of several
// probes, some of which failed): main() prints nothing more.
struct QuietExit {
    int code;
};

// The word for an exit code in a JSON error object: "failed", "usage", "no_probe", ...
const char* exit_kind(int exit_code);

}  // namespace corvidctl
