// corvidctl under a real Ctrl-C: SIGINT sent while a firmware update programs a slow simulated
// probe. The first stops the update at a request boundary and the line says what the flash holds
// (checked against the simulator's trace and flash file), exit 130, and the probe answers the
// next command; a second ends at once. Also the summary table of a rack command at a narrow
// width.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sim_launch.h"
#include "tests/support/test_data.h"
#include "tool_runner.h"

namespace {

using nlohmann::json;
using test_support::pattern;
using tool_test::host_lines;
using tool_test::read_bytes;
using tool_test::read_lines;
using tool_test::RunResult;
using tool_test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFileSize = 20000;
constexpr uint32_t kWrapped = (kFileSize + 279) / 256 * 256;  // 20224

// corvidctl started on pipes; its output is read until it ends or a text shows up on stderr.
class RunningTool {
public:
    RunningTool(const std::vector<std::string>& args, const TempDir& dir) {
        std::vector<std::string> argv_text = {CORVIDCTL_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        int out_pipe[2], err_pipe[2];
        if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            close(out_pipe[0]);
            close(err_pipe[0]);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            setenv("CORVIDU_IO_PORTS", dir.file("ports").c_str(), 1);
            setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        fds_[0] = out_pipe[0];
        fds_[1] = err_pipe[0];
    }
    ~RunningTool() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
    }

    // Reads until stderr holds `text` (true) or the output ends or `seconds` pass (false).
    bool wait_for(const std::string& text, double seconds) {
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (err.find(text) == std::string::npos) {
            if (Clock::now() >= deadline || !read_some(deadline)) return false;
        }
        return true;
    }
    void signal(int sig) { kill(pid_, sig); }
    // Reads to the end and reaps it: its exit code, -1 when it did not end within `seconds`.
    int finish(double seconds) {
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (read_some(deadline)) {
        }
        if (fds_[0] >= 0 || fds_[1] >= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out, err;

private:
    // One read from whichever pipe has something; false once both are closed or time is up.
    bool read_some(Clock::time_point deadline) {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (fds_[0] < 0 && fds_[1] < 0) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || poll(p, 2, static_cast<int>(left)) <= 0) return false;
        std::string* sinks[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds_[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    bool ended_ = false;
};

// A probe on COM7 of dir/ports whose programs take 40 ms each: the program phase of a 20 KiB
// update lasts about 3 s. `extra`: more corvid-sim options.
class SlowProbe : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<sim_launch::Sim> sim;

    // Starts the probe (again: its flash file stays); stop() before its files are read.
    void start(const std::vector<std::string>& extra = {}) {
        sim_launch::Request request;
        request.program = CORVID_SIM_PATH;
        request.args = {"--ports", dir.file("ports"), "--com",
                        "7",       "--flash",         flash(),
                        "--trace", trace(),           "--reply-delay-us",
                        "1000",    "--flash-timing",  "program=40"};
        request.args.insert(request.args.end(), extra.begin(), extra.end());
        request.stdout_path = dir.file("sim.out");
        sim = std::make_unique<sim_launch::Sim>();
        ASSERT_TRUE(sim->start(request)) << sim->error();
        dir.write("fw.bin", pattern(kFileSize, 9));
    }
    std::string flash() const { return dir.file("flash.bin"); }
    std::string trace() const { return dir.file("trace.txt"); }
    // Waits until the trace holds a request of `command`.
    bool sent(const char* command) const {
        for (int i = 0; i < 1000; ++i) {
            if (!host_lines(read_lines(trace()), command).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// The address of a CMD_WRITE_FLASH line of the trace ("... address=0x00000c00 ...").
uint32_t program_address(const std::string& line) {
    const size_t at = line.find("address=0x");
    return at == std::string::npos ? 0xFFFFFFFFu
                                   : static_cast<uint32_t>(std::stoul(line.substr(at + 8), 0, 16));
}

struct CancelCase {
    std::vector<std::string> options;
    bool json;
};

TEST_F(SlowProbe, CtrlCStopsTheUpdateAtARequestAndTheLineSaysWhatTheFlashHolds) {
    const CancelCase cases[] = {
        {{"--window", "1"}, false},
        {{"--window", "4", "--json"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[1]);
        std::remove(trace().c_str());
        start();
        std::vector<std::string> args = {"--com", "7", "firmware", "fw.bin"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunningTool tool(args, dir);
        // The erase's line, then well into the programs.
        ASSERT_TRUE(tool.wait_for("erase: 5 sectors", 20)) << tool.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        tool.signal(SIGINT);
        EXPECT_EQ(tool.finish(10), 130) << tool.err;

        const size_t at =
            tool.err.find("corvidctl firmware: firmware update interrupted (Ctrl-C):");
        ASSERT_NE(at, std::string::npos) << tool.err;
        unsigned erased_to = 0, written_to = 0, written = 0, total = 0;
        ASSERT_EQ(std::sscanf(tool.err.c_str() + at,
                              "corvidctl firmware: firmware update interrupted (Ctrl-C): "
                              "cancelled on COM7: 0x00000000 to 0x%X erased, 0x00000000 to 0x%X "
                              "written (%u of %u bytes)",
                              &erased_to, &written_to, &written, &total),
                  4)
            << tool.err;
        EXPECT_EQ(erased_to, 0x4FFFu);
        EXPECT_EQ(total, kWrapped);
        EXPECT_EQ(written, written_to + 1);
        EXPECT_GT(written, 256u);
        EXPECT_LT(written, kWrapped);  // cut in the middle
        EXPECT_NE(tool.err.find("the image is not whole; run it again\n"), std::string::npos)
            << tool.err;
        if (c.json) {
            const json j = json::parse(tool.out);
            EXPECT_EQ(j["error"]["kind"], "interrupted");
            EXPECT_EQ(j["error"]["exit_code"], 130);
            EXPECT_EQ(j["error"]["reason"]["reason"], "cancelled");
            EXPECT_EQ(j["error"]["reason"]["com"], 7);
        }

        // No request went out after the last program the record counts (with a window, the
        // ones in flight were answered and are counted): no verify, nothing else.
        sim->stop();
        const auto lines = read_lines(trace());
        const auto programs = host_lines(lines, "CMD_WRITE_FLASH");
        ASSERT_FALSE(programs.empty());
        EXPECT_EQ(program_address(programs.back()), written_to + 1 - 256);
        EXPECT_TRUE(host_lines(lines, "CMD_VERIFY_FLASH").empty());
        std::string last_request;
        for (const auto& l : lines) {
            if (l.rfind("host>", 0) == 0) last_request = l;
        }
        EXPECT_EQ(last_request, programs.back());

        // The flash holds what the line says: the image up to the last byte written, erased
        // from there to the end of the erased range.
        const std::vector<uint8_t> b = read_bytes(flash());
        ASSERT_GT(b.size(), erased_to);
        const std::vector<uint8_t> file = pattern(kFileSize, 9);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "VEKO");
        EXPECT_TRUE(std::equal(b.begin() + 16, b.begin() + written_to + 1, file.begin()));
        for (uint32_t a = written_to + 1; a <= erased_to; ++a) ASSERT_EQ(b[a], 0xFF) << a;

        // The probe answers the next command.
        start();
        RunResult info = tool_test::run_corvidctl(
            {"--com", "7", "info"}, {{"CORVIDU_IO_PORTS", dir.file("ports")}}, dir.path(), 30);
        EXPECT_EQ(info.exit_code, 0) << info.err;
        EXPECT_NE(info.out.find("Firmware version:"), std::string::npos) << info.out;
        sim->stop();
    }
}

// Each program request is answered 2 s late: a first Ctrl-C waits for it, a second ends the
// process at once, with today's words for what was cut short.
TEST_F(SlowProbe, ASecondCtrlCEndsAtOnce) {
    start({"--fault", "cmd=CMD_WRITE_FLASH,nth=3,kind=delay,delay=2000"});
    RunningTool tool({"--com", "7", "firmware", "fw.bin"}, dir);
    ASSERT_TRUE(tool.wait_for("erase: 5 sectors", 20)) << tool.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in the third program's wait
    tool.signal(SIGINT);
    ASSERT_TRUE(tool.wait_for("Ctrl-C again ends at once", 5)) << tool.err;
    const auto second = Clock::now();
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish(10), 130) << tool.err;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - second).count(), 1.0);
    EXPECT_NE(tool.err.find("corvidctl firmware: firmware update interrupted after "),
              std::string::npos)
        << tool.err;
    EXPECT_NE(tool.err.find("partly programmed; run it again"), std::string::npos) << tool.err;
    EXPECT_EQ(tool.err.find("cancelled on COM7"), std::string::npos) << tool.err;
}

// A Ctrl-C while the store reads the sector for its backup: the read ends, the store does not
// begin and nothing is erased; the backup is kept.
TEST_F(SlowProbe, ACtrlCBeforeTheStoreBeginsLeavesTheFlashAsItWas) {
    start({"--fault", "cmd=CMD_READ_FLASH,nth=2,kind=delay,delay=1500"});
    dir.write("app.bin", pattern(8192, 3));
    RunningTool tool({"--com", "7", "store", "app.bin", "--address", "0x20000000"}, dir);
    ASSERT_TRUE(sent("CMD_READ_FLASH"));  // the second read waits 1.5 s
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish(10), 130) << tool.err;
    sim->stop();
    EXPECT_NE(tool.err.find("application store interrupted (Ctrl-C) before storing the "
                            "application, which was not begun"),
              std::string::npos)
        << tool.err;
    const auto lines = read_lines(trace());
    EXPECT_EQ(host_lines(lines, "CMD_READ_FLASH").size(), 16u);  // the whole sector was read
    EXPECT_TRUE(host_lines(lines, "CMD_ERASE_FLASH").empty());
    EXPECT_TRUE(host_lines(lines, "CMD_WRITE_FLASH").empty());
    size_t backups = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("state/corvidu_io"), ec)) {
        backups += e.path().extension() == ".bin" ? 1 : 0;
    }
    EXPECT_EQ(backups, 1u);
}

}  // namespace

namespace {

// The first whitespace-separated words of the line of `out` that begins with `port`.
std::vector<std::string> row_of(const std::string& out, const std::string& port) {
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
        if (line.rfind(port + " ", 0) == 0) {
            std::vector<std::string> words;
            size_t i = 0;
            while (words.size() < 2 && i < line.size()) {
                while (i < line.size() && line[i] == ' ') ++i;
                const size_t j = line.find(' ', i);
                words.push_back(line.substr(i, j == std::string::npos ? j : j - i));
                i = j == std::string::npos ? line.size() : j;
            }
            return words;
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// apply under a Ctrl-C: COM7 is cut in the middle of its firmware update, COM8 is still being
// read (its first read answered 3 s late) and is left as it was; the summary says which.
TEST_F(SlowProbe, ApplySaysWhichProbesACtrlCLeftAsTheyWereAndWhichItCut) {
    start();
    sim_launch::Request second;
    second.program = CORVID_SIM_PATH;
    second.args = {"--ports", dir.file("ports"),
                   "--com",   "8",
                   "--flash", dir.file("flash8.bin"),
                   "--trace", dir.file("trace8.txt"),
                   "--fault", "cmd=CMD_READ_FLASH,nth=1,kind=delay,delay=3000"};
    second.stdout_path = dir.file("sim8.out");
    sim_launch::Sim slow_reader;
    ASSERT_TRUE(slow_reader.start(second)) << slow_reader.error();
    dir.write("fleet.toml",
              "[[probe]]\ncom = 7\nfirmware = { image = \"fw.bin\" }\n\n"
              "[[probe]]\ncom = 8\nfirmware = { image = \"fw.bin\" }\n");

    RunningTool tool({"apply", "fleet.toml"}, dir);
    ASSERT_TRUE(sent("CMD_WRITE_FLASH"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish(20), 130) << tool.err;
    sim->stop();
    slow_reader.stop();

    EXPECT_EQ(row_of(tool.out, "COM7"), (std::vector<std::string>{"COM7", "cut"})) << tool.out;
    EXPECT_EQ(row_of(tool.out, "COM8"), (std::vector<std::string>{"COM8", "left"})) << tool.out;
    EXPECT_NE(
        tool.out.find("2 probes: 0 done, 0 failed, stopped by Ctrl-C: 1 left as it was, 1 cut."),
        std::string::npos)
        << tool.out;
    // COM8 got reads only; COM7's trace ends at a program, with no verify.
    const auto lines8 = read_lines(dir.file("trace8.txt"));
    EXPECT_FALSE(host_lines(lines8, "CMD_READ_FLASH").empty());
    EXPECT_TRUE(host_lines(lines8, "CMD_ERASE_FLASH").empty());
    EXPECT_TRUE(host_lines(lines8, "CMD_WRITE_FLASH").empty());
    EXPECT_TRUE(host_lines(read_lines(trace()), "CMD_VERIFY_FLASH").empty());
}

}  // namespace
