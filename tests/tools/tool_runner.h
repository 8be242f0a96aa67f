// Runs corvidctl as a subprocess with a time limit, in a private ports directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/sim_launch.h"

namespace tool_test {

struct RunResult {
    int exit_code = -1;      // -1 when it did not exit by itself
    bool timed_out = false;  // killed at the time limit
    std::string out, err;
    std::vector<std::string> err_lines() const;
};

// A fresh temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const;

private:
    std::string path_;
};

// corvidctl with `args`; CORVID_SIM names the built simulator and CORVIDU_IO_PORTS an empty
// directory unless `env` says otherwise. Runs in `cwd` when given.
RunResult run_corvidctl(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& cwd = "", int timeout_s = 60);
// Any program, with the same environment and limits.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& cwd = "", int timeout_s = 60);

// corvid-sim serving COM `com` in a fresh ports directory until the object goes.
class SimServer {
public:
    explicit SimServer(unsigned com);
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;
    bool ready() const { return ready_; }
    const std::string& ports_dir() const { return dir_.path(); }

private:
    TempDir dir_;
    sim_launch::Sim sim_;  // stopped before the directory goes
    bool ready_ = false;
};

std::vector<uint8_t> read_bytes(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);

// Trace lines sent by the host for one command, e.g. "CMD_WRITE_FLASH".
std::vector<std::string> host_lines(const std::vector<std::string>& trace, const char* command);

// corvidctl on the embedded simulator, which keeps its flash in flash.bin, traces into
// trace.txt and gets state/ as XDG_STATE_HOME (the configuration sector's backups).
class CorvidctlSim : public ::testing::Test {
protected:
    TempDir dir;
    std::string flash() const { return dir.file("flash.bin"); }
    std::string trace() const { return dir.file("trace.txt"); }
    std::string state() const { return dir.file("state"); }

    // One command; trace.txt then holds this command's frames only. Expects it to end by
    // itself within `timeout_s`.
    RunResult sim(std::vector<std::string> args, int timeout_s = 60);
};

}  // namespace tool_test
