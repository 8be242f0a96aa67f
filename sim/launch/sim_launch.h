// Starting corvid-sim as a child process and learning that it serves: the one way for C++.
//
// The child gets one end of a pipe as --ready-fd; corvid-sim writes its ready line there once
// its port entries exist and closes it. The end of the pipe without a line means it is gone,
// so a simulator that fails to start is known at once, not after a time-out.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sim_launch {

struct Request {
    std::string program;            // corvid-sim
    std::vector<std::string> args;  // its options (--ports, --com, ...), without --ready-fd
    std::string stdout_path;        // its stdout goes here (appended); empty: inherited
    std::string stderr_path;        // its stderr goes here (appended); empty: inherited
    bool end_with_parent = true;    // SIGTERM to it when the thread that started it ends
    int ready_timeout_ms = 10000;
};

// Why start() failed.
enum class Failure {
    None,
    Spawn,     // no pipe or no process
    Ended,     // it ended (or closed its end of the pipe) before it was ready
    NotReady,  // no ready line within the time; it was stopped
};

class Sim {
public:
    Sim() = default;
    ~Sim();  // stop()
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Starts the program and waits until it serves. False when it ended before, could not be
    // started, or was not ready in time (then it is stopped): error() says which.
    bool start(const Request& request);
    // SIGTERM, a wait of up to `wait_ms`, then SIGKILL. Returns the wait status (also kept in
    // exit_status()), -1 when nothing ran.
    int stop(int wait_ms = 5000);

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    unsigned com() const { return com_; }            // from the ready line
    const std::string& pty() const { return pty_; }  // the pty it serves, e.g. /dev/pts/4
    const std::string& ready_line() const { return ready_line_; }
    const std::string& error() const { return error_; }
    Failure failure() const { return failure_; }
    int exit_status() const { return exit_status_; }  // of the last end: a wait status, or -1

private:
    bool fail(Failure failure, const std::string& why);
    bool reap(int wait_ms);

    pid_t pid_ = -1;
    unsigned com_ = 0;
    std::string pty_, ready_line_, error_;
    int exit_status_ = -1;
    Failure failure_ = Failure::None;
};

// "corvid-sim: COM7 ready on /dev/pts/4" -> 7 and "/dev/pts/4"; false for anything else.
bool parse_ready_line(const std::string& line, unsigned* com, std::string* pty);

}  // namespace sim_launch
