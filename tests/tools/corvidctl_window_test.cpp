// corvidctl's flash window: the window that reaches the probe (the most requests it saw in
// flight) on a local and on a network port, the one more run at window 1 after a windowed run
// failed on a request, none at window 1, and bad --window values refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_data.h"
#include "tool_runner.h"

namespace {

using nlohmann::json;
using test_support::pattern;
using tool_test::host_lines;
using tool_test::read_bytes;
using tool_test::read_lines;
using tool_test::run_corvidctl;
using tool_test::RunResult;
using tool_test::TempDir;

constexpr uint32_t kAppFlash = 0x00040000u;
constexpr const char* kRefuseThirdProgram = "cmd=CMD_WRITE_FLASH,nth=3,kind=refuse,status=4";

// corvid-sim on a pty as COM7 of `ports`, or on TCP (--listen) on loopback, with its flash
// and its stats in files of the test; stopped (and its stats written) by stop().
class StatsSim {
public:
    StatsSim(const TempDir& dir, bool network, const std::vector<std::string>& extra) : dir_(dir) {
        std::vector<std::string> args = {CORVID_SIM_PATH,
                                         "--com",
                                         "7",
                                         "--flash",
                                         flash(),
                                         "--stats",
                                         dir.file("stats.txt"),
                                         "--quiet",
                                         "--ready-file",
                                         dir.file("ready.txt"),
                                         "--reply-delay-us",
                                         "1000"};
        if (network) {
            args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        } else {
            args.insert(args.end(), {"--ports", dir.file("ports")});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 500 && !ready() && !ended(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~StatsSim() { stop(); }

    // "socket://127.0.0.1:PORT" of a TCP server, "" before it serves or on a pty.
    std::string url() const {
        for (const auto& line : read_lines(dir_.file("ready.txt"))) {
            if (line.rfind("tcp=", 0) == 0) return "socket://" + line.substr(4);
        }
        return std::string();
    }
    bool ready() const { return !read_lines(dir_.file("ready.txt")).empty(); }
    // It ended before it served (a bad option): reaped.
    bool ended() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    std::string flash() const { return dir_.file("flash.bin"); }
    std::string ports() const { return dir_.file("ports"); }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // What it counted, once stopped: requests=, replies=, most_in_flight=.
    std::map<std::string, long> stats() {
        stop();
        std::map<std::string, long> out;
        for (const auto& line : read_lines(dir_.file("stats.txt"))) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
        }
        return out;
    }

private:
    const TempDir& dir_;
    pid_t pid_ = -1;
};

struct WindowCase {
    bool network;
    std::vector<std::string> window;  // the --window option, or none
    int want;                         // the window corvidctl says it used
};

// The default window of the port, or the one given, reaches the probe: at 1 it never has two
// requests in flight, above 1 more than one and never more than the window.
TEST(CorvidctlWindow, TheWindowOfThePortReachesTheProbe) {
    const WindowCase cases[] = {
        {false, {}, 1},
        {true, {}, 8},
        {false, {"--window", "4"}, 4},
        {true, {"--window", "1"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.network ? "network" : "local") << " want " << c.want);
        TempDir dir;
        dir.write("fw.bin", pattern(40000, 3));
        StatsSim probe(dir, c.network, {});
        ASSERT_TRUE(probe.ready());
        std::vector<std::string> args = {"--json", "--no-progress"};
        if (c.network) {
            args.insert(args.end(), {"--port", probe.url()});
        } else {
            args.insert(args.end(), {"--com", "7"});
        }
        args.insert(args.end(), {"firmware", "fw.bin"});
        args.insert(args.end(), c.window.begin(), c.window.end());
        std::map<std::string, std::string> env;
        if (!c.network) env["CORVIDU_IO_PORTS"] = probe.ports();
        RunResult r = run_corvidctl(args, env, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        json j = json::parse(r.out);
        EXPECT_EQ(j["window"], c.want);
        EXPECT_TRUE(j["retry"].is_null());

        auto stats = probe.stats();
        if (c.want == 1) {
            EXPECT_EQ(stats["most_in_flight"], 1);
        } else {
            EXPECT_GT(stats["most_in_flight"], 1);
            EXPECT_LE(stats["most_in_flight"], c.want);
        }
        std::vector<uint8_t> b = read_bytes(probe.flash());
        ASSERT_GE(b.size(), 16u + 40000u);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.begin() + 16 + 40000), pattern(40000, 3));
    }
}

class CorvidctlWindowSim : public tool_test::CorvidctlSim {};

// One refused program request ends the windowed run; corvidctl names it, says it runs the
// update once more at window 1, and that run writes the image.
TEST_F(CorvidctlWindowSim, AWindowedRunThatFailsOnARequestRunsOnceMoreAtWindowOne) {
    dir.write("fw.bin", pattern(20000, 5));
    RunResult r = sim({"--sim-fault", kRefuseThirdProgram, "firmware", "fw.bin", "--window", "4"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = r.err_lines();
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_NE(lines[0].find("at window 4 failed on a request"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("the probe refused CMD_WRITE_FLASH with status 0x0004"),
              std::string::npos)
        << lines[0];
    // The library's words for the request: the third chunk, at 0x00000200.
    EXPECT_NE(lines[0].find("the request for 0x00000200"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("more in flight"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("once more at window 1"), std::string::npos) << lines[1];

    // Two runs on the wire, the second whole: its erases again, every chunk programmed.
    const auto trace = read_lines(this->trace());
    EXPECT_EQ(host_lines(trace, "CMD_ERASE_FLASH").size(), 2u * 5u);
    // The first run sent the refused request and at most 3 more behind it.
    const size_t programs = host_lines(trace, "CMD_WRITE_FLASH").size();
    EXPECT_GE(programs, 3u + 20224u / 256u);
    EXPECT_LE(programs, 6u + 20224u / 256u);
    EXPECT_EQ(host_lines(trace, "CMD_VERIFY_FLASH").size(), 1u);
    std::vector<uint8_t> b = read_bytes(flash());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "VEKO");
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.begin() + 16 + 20000), pattern(20000, 5));
}

TEST_F(CorvidctlWindowSim, AStoreRetriedAtWindowOneSaysSoInItsJson) {
    dir.write("app.bin", pattern(12000, 6));
    RunResult r = sim({"--json", "--sim-fault", kRefuseThirdProgram, "store", "app.bin",
                       "--address", "0x20000000", "--window", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["window"], 2);
    ASSERT_TRUE(j["retry"].is_object()) << r.out;
    EXPECT_EQ(j["retry"]["window"], 1);
    EXPECT_EQ(j["retry"]["reason"]["command"], "0x000B");
    EXPECT_EQ(j["retry"]["reason"]["status"], "0x0004");
    EXPECT_NE(j["retry"]["failure"].get<std::string>().find("the request for 0x00040200"),
              std::string::npos);
    std::vector<uint8_t> b = read_bytes(flash());
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + kAppFlash, b.begin() + kAppFlash + 12000),
              pattern(12000, 6));
}

// At window 1 the same fault fails the update, once, and nothing is tried again.
TEST_F(CorvidctlWindowSim, WindowOneNeverRunsTwice) {
    dir.write("fw.bin", pattern(20000, 5));
    RunResult r =
        sim({"--json", "--sim-fault", kRefuseThirdProgram, "firmware", "fw.bin", "--window", "1"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.find("once more"), std::string::npos) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["error"]["window"], 1);
    EXPECT_TRUE(j["error"]["retry"].is_null());
    const auto trace = read_lines(this->trace());
    EXPECT_EQ(host_lines(trace, "CMD_ERASE_FLASH").size(), 5u);
    EXPECT_EQ(host_lines(trace, "CMD_WRITE_FLASH").size(), 3u);
}

TEST_F(CorvidctlWindowSim, BadWindowsAreRefusedBeforeTheProbe) {
    dir.write("fw.bin", pattern(5000, 1));
    for (const char* bad : {"0", "33", "-1", "2.5", "x", "0x21"}) {
        for (const char* command : {"firmware", "store"}) {
            SCOPED_TRACE(std::string(command) + " --window " + bad);
            RunResult r = sim({command, "fw.bin", "--address", "0x20000000", "--window", bad});
            EXPECT_EQ(r.exit_code, 2) << r.err;
            EXPECT_NE(r.err.find("--window"), std::string::npos) << r.err;
            EXPECT_TRUE(read_lines(trace()).empty());
        }
    }
    // Only the commands that write flash take it.
    RunResult r = sim({"load", "fw.bin", "--address", "0x20000000", "--window", "4"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
}

}  // namespace
