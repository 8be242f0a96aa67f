// The exit codes of corvidctl and the error that carries one out of a command.
#pragma once

#include <stdexcept>
#include <string>

namespace corvidctl {

// What a script sees when corvidctl ends.
enum ExitCode : int {
    kExitOk = 0,       // done
    kExitFailed = 1,   // the probe or the library refused or failed the operation
    kExitUsage = 2,    // bad command line
    kExitNoProbe = 3,  // no such probe, or its port did not open (simulator not started)
    kExitFile = 4,     // a file named on the command line cannot be read or is unsuitable
};

// One failure, told to the user in one line; main() prints it and exits with its code.
class ToolError : public std::runtime_error {
public:
    ToolError(int exit_code, const std::string& message)
        : std::runtime_error(message), exit_code_(exit_code) {}
    int exit_code() const { return exit_code_; }

private:
    int exit_code_;
};

}  // namespace corvidctl
