// Starting and stopping corvid-sim for the pty tier, and reading what it left behind.
#include "tests/pty/sim_process.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#ifndef CORVID_SIM_PATH
#error "CORVID_SIM_PATH must name the corvid-sim program"
#endif

namespace pty_support {

namespace {

// Runs one simulator child per object and turns the files it leaves into values that a test can
// compare. Both constructors settle the paths and the environment variable before start() launches
// the child and records the outcome in the public fields. The readers reopen the trace or flash
// file on each call, so they see what is written by then and still work after stop(), until the
// destructor deletes the files.
constexpr int kStopWaitMs = 5000;

// Goes one level deep and ignores errors: an entry that unlink cannot remove, such as a
// subdirectory, makes the final rmdir fail and the directory stays.
void remove_directory(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
    ::rmdir(dir.c_str());
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

SimProcess::SimProcess(unsigned com, std::vector<std::string> extra_args) : com_(com) {
    char tmpl[] = "/tmp/corvid-pty-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    ports_dir = tmpl;
    trace_path = ports_dir + "/trace.log";
    flash_path = ports_dir + "/flash.bin";
    stats_path = ports_dir + "/stats.txt";
    ::setenv("CORVIDU_IO_PORTS", ports_dir.c_str(), 1);
    start(extra_args);
}

SimProcess::SimProcess(unsigned com, std::vector<std::string> extra_args,
                       const std::string& shared_dir)
    : com_(com), own_dir_(false) {
    ports_dir = shared_dir;
    trace_path = ports_dir + "/trace" + std::to_string(com) + ".log";
    flash_path = ports_dir + "/flash" + std::to_string(com) + ".bin";
    stats_path = ports_dir + "/stats" + std::to_string(com) + ".txt";
    ::setenv("CORVIDU_IO_PORTS", ports_dir.c_str(), 1);
    start(extra_args);
}

SimProcess::~SimProcess() {
    stop();
    if (ports_dir.empty()) return;
    if (own_dir_) {
        remove_directory(ports_dir);
    } else {
        ::unlink(trace_path.c_str());
        ::unlink(flash_path.c_str());
        ::unlink(stats_path.c_str());
    }
}

bool SimProcess::start(const std::vector<std::string>& extra_args) {
    sim_launch::Request request;
    request.program = CORVID_SIM_PATH;
    request.args = {"--ports", ports_dir,  "--com",   std::to_string(com_),
                    "--trace", trace_path, "--flash", flash_path,
                    "--stats", stats_path};
    request.args.insert(request.args.end(), extra_args.begin(), extra_args.end());
    request.stdout_path = ports_dir + "/sim" + std::to_string(com_) + ".out";
    started = sim_.start(request);
    error = sim_.error();
    if (!started) exit_status = sim_.exit_status();
    return started;
}

void SimProcess::stop() {
    // A second call, such as the destructor's after an explicit stop, leaves the recorded
    // exit_status alone.
    if (!sim_.running()) return;
    exit_status = sim_.stop(kStopWaitMs);
}

bool SimProcess::restart(std::vector<std::string> extra_args) {
    stop();
    return start(extra_args);
}

std::vector<std::string> SimProcess::trace_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(trace_path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<uint8_t> SimProcess::line_bytes(const std::string& line) {
    std::vector<uint8_t> out;
    const size_t bar = line.find(" | ");
    if (bar == std::string::npos) return out;
    // Starts past the three-character separator: "x | 00 15" gives {0x00, 0x15}. A lone digit or a
    // non-hex character ends the parse, and the bytes read so far are kept.
    for (size_t i = bar + 3; i < line.size();) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= line.size()) break;
        const int hi = hex_digit(line[i]), lo = hex_digit(line[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::vector<std::vector<uint8_t>> SimProcess::host_payloads() const {
    std::vector<std::vector<uint8_t>> out;
    for (const std::string& line : trace_lines()) {
        if (line.rfind("host> seq=", 0) != 0) continue;  // replies and invalid frames
        out.push_back(line_bytes(line));
    }
    return out;
}

size_t SimProcess::break_bytes() const {
    static const std::string kBreak = "break: ";
    size_t total = 0;
    for (const std::string& line : trace_lines()) {
        // strtoul stops at the space after the number, so "break: 56 zero bytes" adds 56.
        if (line.rfind(kBreak, 0) == 0)
            total += std::strtoul(line.c_str() + kBreak.size(), nullptr, 10);
    }
    return total;
}

std::vector<uint8_t> SimProcess::read_flash() const {
    // Opening at the end makes tellg() the file size. A missing file gives the same empty result
    // as an empty one.
    std::ifstream in(flash_path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::map<std::string, uint64_t> SimProcess::stats() const {
    std::map<std::string, uint64_t> out;
    std::ifstream in(stats_path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            out[line.substr(0, eq)] = std::strtoull(line.c_str() + eq + 1, nullptr, 10);
        }
    }
    return out;
}

}  // namespace pty_support
