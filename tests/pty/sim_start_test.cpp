// corvid-sim's own command line and the ways it says that it serves: the ready line on a
// descriptor (through the shared launcher), the ready file, and an end before serving.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "tests/pty/sim_process.h"
#include "tests/support/sim_launch.h"

#ifndef CORVIDU_IO_PROJECT_VERSION
#error "CORVIDU_IO_PROJECT_VERSION must hold the project version"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A fresh directory for ports and files, removed at the end.
class SimStart : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvid-start-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        sim.stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    sim_launch::Request request(std::vector<std::string> args) const {
        sim_launch::Request r;
        r.program = CORVID_SIM_PATH;
        r.args = {"--ports", dir};
        r.args.insert(r.args.end(), args.begin(), args.end());
        r.stdout_path = dir + "/sim.out";
        r.stderr_path = dir + "/sim.err";
        return r;
    }
    bool exists(const std::string& path) const {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    std::string dir;
    sim_launch::Sim sim;
};

std::map<std::string, std::string> read_keys(const std::string& path) {
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// Runs corvid-sim with `args` to its end; its stdout and the exit code.
std::string run_sim(const std::string& args, int* code) {
    std::string out;
    FILE* p = ::popen((std::string(CORVID_SIM_PATH) + " " + args + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[1024];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST_F(SimStart, ReadyLineAndReadyFileNameThePtyAndGoWithTheServer) {
    const std::string ready = dir + "/ready";
    ASSERT_TRUE(sim.start(request({"--com", "5", "--ready-file", ready, "--quiet"})))
        << sim.error();
    EXPECT_EQ(sim.com(), 5u);
    EXPECT_EQ(sim.ready_line(), "corvid-sim: COM5 ready on " + sim.pty());
    // The port entry exists once the line has come, and points at the pty of the line.
    char target[256] = {};
    ASSERT_GT(::readlink((dir + "/COM5").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.pty(), target);

    const auto keys = read_keys(ready);
    EXPECT_EQ(keys.at("pid"), std::to_string(sim.pid()));
    EXPECT_EQ(keys.at("com"), "5");
    EXPECT_EQ(keys.at("pty"), sim.pty());
    EXPECT_EQ(keys.at("port"), dir + "/COM5");
    EXPECT_EQ(keys.size(), 4u);

    std::ifstream out(dir + "/sim.out");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "") << "--quiet";

    const int status = sim.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(ready));
    EXPECT_FALSE(exists(dir + "/COM5"));
    EXPECT_FALSE(exists(dir + "/COM5.name"));
    // No partial ready file was left beside it.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "' | grep -v '^sim\\.')\"").c_str()), 0);
}

// A simulator that cannot serve is known at once, long before the ten seconds are up.
TEST_F(SimStart, AnEndBeforeServingIsReportedAtOnceWithItsExitCode) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{"--com", "0"}, 2},                              // refused on the command line
        {{"--fault", "kind=nonsense"}, 2},                // a fault it cannot read
        {{"--ready-file", "/nonexistent/dir/ready"}, 1},  // serving, but no ready file
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        EXPECT_FALSE(sim.start(request(c.args))) << c.args[0];
        EXPECT_EQ(sim.failure(), sim_launch::Failure::Ended) << sim.error();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << c.args[0];
        ASSERT_TRUE(WIFEXITED(sim.exit_status())) << c.args[0];
        EXPECT_EQ(WEXITSTATUS(sim.exit_status()), c.exit_code) << c.args[0];
        EXPECT_FALSE(sim.running());
    }
    EXPECT_FALSE(exists(dir + "/COM7")) << "the entries of the last one are removed";
}

TEST(SimCommandLine, VersionIsTheProjectsAndHelpListsEveryOption) {
    int code = -1;
    EXPECT_EQ(run_sim("--version", &code), "corvid-sim " CORVIDU_IO_PROJECT_VERSION "\n");
    EXPECT_EQ(code, 0);
    const std::string help = run_sim("--help", &code);
    EXPECT_EQ(code, 0);
    for (const char* option :
         {"--ports DIR", "--com N", "--name TEXT", "--link PATH", "--flash FILE",
          "--firmware-version TEXT", "--features LIST", "--entry-offset N", "--no-echo",
          "--trace FILE", "--fault FAULT", "--quiet", "--ready-fd N", "--ready-file PATH",
          "--version", "--help", "KIND: refuse no_reply garble_sync"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    for (const char* option :
         {"--reply-delay-us N", "--flash-timing erase=MS,program=MS", "--stats FILE"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    for (const char* bad :
         {"--bogus", "--com 256", "--entry-offset x", "--features 1,,2", "--ready-fd 900",
          "--flash-timing erase=10001", "--flash-timing program=0.4,page=1", "extra"}) {
        run_sim(bad, &code);
        EXPECT_EQ(code, 2) << bad;
    }
}

// Options given twice: the last of a single option counts, every --fault applies; the firmware
// text has its own option.
TEST(SimCommandLine, RepeatedOptionsOnTheWire) {
    pty_support::SimProcess sim(
        9, {"--firmware-version", "first", "--firmware-version", "sim start test 1.0", "--fault",
            "cmd=CMD_GET_FIRMWARE_VERSION,nth=1,kind=refuse,status=7", "--fault",
            "cmd=CMD_GET_FIRMWARE_VERSION,nth=3,kind=refuse,status=9"});
    ASSERT_TRUE(sim.started) << sim.error;
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(9), &link, nullptr, 0), 0);
    // What the export makes of a refusal is not the point here: the replies on the wire are.
    char first[566] = {}, second[566] = {}, third[566] = {};
    ZQ55xx_FirmwareVersion(link, first);
    ZQ55xx_FirmwareVersion(link, second);
    ZQ55xx_FirmwareVersion(link, third);
    EXPECT_STREQ(second, "sim start test 1.0");
    ZQ55xx_Close(link);

    std::vector<std::string> statuses;
    for (const std::string& line : sim.trace_lines()) {
        if (line.rfind("<probe", 0) != 0) continue;
        const size_t at = line.find("status=0x");
        if (at != std::string::npos) statuses.push_back(line.substr(at, 13));
    }
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"status=0x0007", "status=0x0000", "status=0x0009"}));
}

}  // namespace
