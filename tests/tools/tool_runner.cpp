/*
 * Runs a program as a child process and gathers its two output streams and exit code, killing it
 * when its time is up. run_corvidctl and CorvidctlSim::sim both end in run_program, which lays the
 * caller's environment over defaults that point into temporary directories. It then forks, drains
 * both pipes in one poll loop and only afterwards reaps the child, so a child with much to print
 * cannot block on a full pipe. The remaining helpers start a simulator server and read back the
 * files and trace lines that tests check.
 */
#include "tool_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/test_data.h"

namespace tool_test {

std::vector<std::string> RunResult::err_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// mkdtemp replaces the six X's in place, so it needs a writable, zero-terminated copy of the
// pattern. If it fails, path_ stays empty and the destructor removes nothing.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvidctl-test-XXXXXX");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error_code, a failed removal is reported there instead of being thrown out of a
    // destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
    test_support::write_file(file(name), bytes);
}

void TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    test_support::write_file(file(name), bytes);
}

RunResult run_corvidctl(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const std::string& cwd,
                        int timeout_s) {
    return run_program(CORVIDCTL_PATH, args, env, cwd, timeout_s);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& cwd,
                      int timeout_s) {
    static TempDir no_ports;  // an empty ports directory: no probe unless a test adds one
    static TempDir state;     // the backups of the configuration sector, away from $HOME
    std::map<std::string, std::string> vars = {{"CORVID_SIM", CORVID_SIM_PATH},
                                               {"CORVIDU_IO_PORTS", no_ports.path()},
                                               {"XDG_STATE_HOME", state.path()}};
    // The caller's entries go in last and so replace a default of the same name.
    for (const auto& kv : env) vars[kv.first] = kv.second;

    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken once argv_text is complete; a later insertion could move the strings
    // and leave them dangling.
    for (auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    RunResult r;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // Exit code 126 means the directory change failed, 127 that execv did. _exit skips the
        // static destructors, which in the child would delete the directories the parent still
        // uses.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& kv : vars) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent holds a write end, read never reports end of file and the loop would run to
    // the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can arrive with data still in the pipe, so a stream counts as ended only
            // when read returns no bytes. Its descriptor then becomes -1, which poll ignores.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal keeps exit_code at -1.
    if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

SimServer::SimServer(unsigned com) {
    sim_launch::Request request;
    request.program = CORVID_SIM_PATH;
    request.args = {"--ports", dir_.path(), "--com", std::to_string(com)};
    request.stdout_path = dir_.file("sim.out");
    ready_ = sim_.start(request);
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> host_lines(const std::vector<std::string>& trace, const char* command) {
    std::vector<std::string> out;
    for (const auto& l : trace) {
        // rfind from position 0 tests the prefix. The spaces round the command keep "CMD_WRITE"
        // from matching "CMD_WRITE_FLASH".
        if (l.rfind("host>", 0) == 0 &&
            l.find(std::string(" ") + command + " ") != std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

RunResult CorvidctlSim::sim(std::vector<std::string> args, int timeout_s) {
    std::remove(trace().c_str());
    std::vector<std::string> all = {"--sim-flash", flash(), "--sim-trace", trace(),
                                    "--no-progress"};
    all.insert(all.end(), args.begin(), args.end());
    // This state directory belongs to the fixture and replaces the one that run_program shares
    // between its calls.
    RunResult r = run_corvidctl(all, {{"XDG_STATE_HOME", state()}}, dir.path(), timeout_s);
    EXPECT_FALSE(r.timed_out) << testing::PrintToString(args);
    return r;
}

}  // namespace tool_test
