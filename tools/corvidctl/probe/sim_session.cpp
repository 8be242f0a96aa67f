#include "probe/sim_session.h"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/launch/sim_launch.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr auto kReadyWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(3);

struct SimConfig {
    unsigned com = 1;                 // the COM number the simulated probe gets
    std::string flash_file;           // --flash: flash kept across runs
    std::vector<std::string> faults;  // --fault, one per entry
    std::string trace_file;           // --trace
};

class RunningSim final : public SimSession {
public:
    // Starts corvid-sim and waits until it is ready. Throws ToolError.
    explicit RunningSim(const SimConfig& config);
    ~RunningSim() override;
    RunningSim(const RunningSim&) = delete;
    RunningSim& operator=(const RunningSim&) = delete;

private:
    void stop();
    std::string dir_;
    sim_launch::Sim sim_;
};

// What the signal handler needs to stop the simulator and tidy up: fixed buffers only.
struct Cleanup {
    volatile pid_t pid = -1;
    char dir[256] = {};
    char out[300] = {};
    char err[300] = {};
};
Cleanup g_cleanup;

void on_signal(int sig) {
    stop_simulator_now();
    _exit(128 + sig);
}

bool is_executable(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void remove_tree(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d != nullptr) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// The last line of the simulator's error output, for the message when it fails to start.
std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace

void stop_simulator_now() {
    if (g_cleanup.pid > 0) {
        kill(g_cleanup.pid, SIGTERM);
        waitpid(g_cleanup.pid, nullptr, 0);
        g_cleanup.pid = -1;
        unlink(g_cleanup.out);
        unlink(g_cleanup.err);
        rmdir(g_cleanup.dir);
    }
}

std::string find_corvid_sim() {
    if (const char* env = std::getenv("CORVID_SIM")) {
        if (is_executable(env)) return env;
    }
    std::string here = self_dir();
    if (!here.empty()) {
        for (const char* rel : {"/corvid-sim", "/../sim/corvid-sim", "/../../sim/corvid-sim"}) {
            if (is_executable(here + rel)) return here + rel;
        }
    }
#ifdef CORVID_SIM_BUILD_PATH
    if (is_executable(CORVID_SIM_BUILD_PATH)) return CORVID_SIM_BUILD_PATH;
#endif
    if (const char* path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            if (!dir.empty() && is_executable(dir + "/corvid-sim")) return dir + "/corvid-sim";
        }
    }
    return std::string();
}

RunningSim::RunningSim(const SimConfig& config) {
    std::string sim = find_corvid_sim();
    if (sim.empty()) {
        throw ToolError(kExitNoProbe,
                        "corvid-sim not found (set CORVID_SIM, or put it next to corvidctl or on "
                        "PATH)");
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvidctl-sim-XXXXXX";
    std::vector<char> dir_buf(pattern.begin(), pattern.end());
    dir_buf.push_back('\0');
    if (mkdtemp(dir_buf.data()) == nullptr) {
        throw ToolError(kExitNoProbe, fmt::format("cannot make a ports directory for the "
                                                  "simulator: {}",
                                                  std::strerror(errno)));
    }
    dir_ = dir_buf.data();
    std::string out_path = dir_ + "/corvid-sim.out";
    std::string err_path = dir_ + "/corvid-sim.err";

    std::vector<std::string> args = {sim, "--ports", dir_, "--com", std::to_string(config.com)};
    if (!config.flash_file.empty()) {
        args.push_back("--flash");
        args.push_back(absolute(config.flash_file));
    }
    if (!config.trace_file.empty()) {
        args.push_back("--trace");
        args.push_back(config.trace_file == "-" ? "-" : absolute(config.trace_file));
    }
    for (const auto& fault : config.faults) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    std::snprintf(g_cleanup.dir, sizeof g_cleanup.dir, "%s", dir_.c_str());
    std::snprintf(g_cleanup.out, sizeof g_cleanup.out, "%s", out_path.c_str());
    std::snprintf(g_cleanup.err, sizeof g_cleanup.err, "%s", err_path.c_str());

    // The shared launcher (sim/launch/sim_launch.h): it waits for the ready line on a pipe.
    sim_launch::Request request;
    request.program = sim;
    request.args.assign(args.begin() + 1, args.end());
    request.stdout_path = out_path;
    if (config.trace_file != "-") request.stderr_path = err_path;  // else corvidctl's stderr
    request.ready_timeout_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kReadyWait).count());
    // A Ctrl-C on a terminal goes to the whole process group. The simulator is no part of what
    // it stops: it starts with SIGINT blocked, so that it answers the request in progress while
    // corvidctl cancels, and is stopped with SIGTERM at the end.
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    const bool started = sim_.start(request);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        const std::string why = last_line(read_file(err_path));
        remove_tree(dir_);
        dir_.clear();
        switch (sim_.failure()) {
            case sim_launch::Failure::Ended:
                throw ToolError(kExitNoProbe, fmt::format("corvid-sim ({}) ended before it was "
                                                          "ready{}{}",
                                                          sim, why.empty() ? "" : ": ", why));
            case sim_launch::Failure::NotReady:
                throw ToolError(kExitNoProbe, fmt::format("corvid-sim ({}) was not ready within "
                                                          "10 seconds",
                                                          sim));
            default:
                throw ToolError(kExitNoProbe,
                                fmt::format("cannot start corvid-sim: {}", sim_.error()));
        }
    }
    g_cleanup.pid = sim_.pid();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    setenv("CORVIDU_IO_PORTS", dir_.c_str(), 1);
}

RunningSim::~RunningSim() {
    stop();
}

void RunningSim::stop() {
    if (sim_.running()) {
        sim_.stop(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kStopWait).count()));
        g_cleanup.pid = -1;
    }
    if (!dir_.empty()) {
        remove_tree(dir_);
        dir_.clear();
    }
}

std::unique_ptr<SimSession> start_sim_session(const GlobalOptions& options, unsigned com) {
    if (options.coms.size() > 1) {
        throw ToolError(kExitUsage, "--sim starts one simulated probe: give --com once");
    }
    SimConfig config;
    config.com = com;
    config.flash_file = options.sim_flash;
    config.faults = options.sim_faults;
    config.trace_file = options.sim_trace;
    return std::make_unique<RunningSim>(config);
}

}  // namespace corvidctl
