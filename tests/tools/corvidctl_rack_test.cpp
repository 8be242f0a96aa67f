// corvidctl on a rack: several corvid-sim processes in one ports directory, reached with
// --all and the other selectors, and the refusals when the choice of probe is not clear.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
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

// The configuration sector is the last 4096 bytes of the first 8 MiB of flash: 0x007FF000 + 0x1000
// = 0x00800000.
constexpr size_t kConfigSector = 0x007FF000u;
// This is also the exact size of a backup file, which holds one whole sector and nothing else.
constexpr size_t kSectorSize = 4096;

// Describes one simulator for Rack::start. The COM number also selects its flash and trace files,
// so it must be unique within a test.
struct SimProbe {
    unsigned com;
    std::vector<std::string> extra;  // more corvid-sim options (faults, a name)
};

// Simulated probes COM1..n sharing dir/ports; probe n keeps its flash in flashN.bin and
// traces into traceN.txt. XDG_STATE_HOME is dir/state.
class Rack : public ::testing::Test {
protected:
    TempDir dir;

    // Starts the simulators one after the other and keeps them in sims_. A failed ASSERT here
    // returns only from start itself, so a test that calls it goes on with the simulators started
    // so far.
    void start(const std::vector<SimProbe>& probes) {
        for (const auto& s : probes) {
            sim_launch::Request request;
            request.program = CORVID_SIM_PATH;
            request.args = {"--ports", dir.file("ports"), "--com",   std::to_string(s.com),
                            "--flash", flash(s.com),      "--trace", trace(s.com)};
            request.args.insert(request.args.end(), s.extra.begin(), s.extra.end());
            request.stdout_path = dir.file("sim.out");
            // The object is stored before it is started, so the fixture owns it even if the start
            // fails, and its error text can still be read.
            sims_.push_back(std::make_unique<sim_launch::Sim>());
            ASSERT_TRUE(sims_.back()->start(request)) << sims_.back()->error();
        }
    }
    void stop() { sims_.clear(); }
    std::string flash(unsigned com) const {
        return dir.file("flash" + std::to_string(com) + ".bin");
    }
    std::string trace(unsigned com) const {
        return dir.file("trace" + std::to_string(com) + ".txt");
    }
    // The trace is read afresh on each call and covers the simulator's whole run so far. A test
    // that wants the frames of one command has to compare the counts before and after it.
    std::vector<std::string> frames(unsigned com, const char* command) const {
        return host_lines(read_lines(trace(com)), command);
    }
    // Points the tool at this rack's ports and state directories, so probes and backups outside
    // the test play no part. The working directory is dir, which lets tests pass bare names such
    // as fw.bin.
    RunResult run(const std::vector<std::string>& args) {
        return tool_test::run_corvidctl(
            args, {{"CORVIDU_IO_PORTS", dir.file("ports")}, {"XDG_STATE_HOME", dir.file("state")}},
            dir.path(), 60);
    }

private:
    // Declared after dir and therefore destroyed before it: the simulators are gone before the
    // directory with their ports, flash and trace files.
    std::vector<std::unique_ptr<sim_launch::Sim>> sims_;
};

// Declared early for the backup test; the definition further down returns an empty vector when the
// flash image is too short.
std::vector<uint8_t> config_sector(const std::vector<uint8_t>& flash);

// Extra simulator options that make command 0x000B, the flash write, fail partway through an image
// and keep failing. The first one or two sectors are already in progress by then, so this tests an
// interrupted update and not a probe that refuses from the start.
const std::vector<std::string> kRefuseFourthWrite = {
    "--fault", "cmd=0x000B,nth=3,kind=refuse,status=1,repeat"};

TEST_F(Rack, FirmwareOnAllProbesFinishesTheHealthyOnesAndSaysWhichFailed) {
    start({{1, {}}, {2, {}}, {3, {}}, {4, kRefuseFourthWrite}});
    dir.write("fw.bin", pattern(5000, 9));
    RunResult r = run({"--json", "--all", "firmware", "fw.bin"});
    // One failed probe is enough for exit code 1, although the other three are finished and
    // counted as done.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["command"], "firmware");
    EXPECT_EQ(j["done"], 3);
    EXPECT_EQ(j["failed"], 1);
    ASSERT_EQ(j["probes"].size(), 4u);
    for (unsigned com = 1; com <= 4; ++com) {
        // The index works because the ports run from 1 to 4 without a gap and are listed in that
        // order; the port check below would catch any other order.
        const json& p = j["probes"][com - 1];
        SCOPED_TRACE(com);
        EXPECT_EQ(p["port"], "COM" + std::to_string(com));
        EXPECT_TRUE(p.contains("serial"));
        EXPECT_EQ(p["ok"], com != 4);
        auto writes = frames(com, "CMD_WRITE_FLASH");
        if (com != 4) {
            // The 5000 bytes and a 16-byte header make 5016, which is padded to 5120. That is 20
            // writes of 256 bytes, the count expected below.
            EXPECT_EQ(p["result"]["wrapped_bytes"], 5120);
            EXPECT_EQ(p["result"]["address"], 0);
            // Each healthy probe got the whole image and verified it.
            EXPECT_EQ(writes.size(), 20u);
            EXPECT_EQ(frames(com, "CMD_VERIFY_FLASH").size(), 1u);
            std::vector<uint8_t> b = read_bytes(flash(com));
            // Guards the iterator arithmetic below, which would run past the end of a shorter
            // file.
            ASSERT_GE(b.size(), 16u + 5000u);
            // The image in flash starts with this four-byte mark, and the payload follows the
            // header at offset 16.
            EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "VEKO");
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.begin() + 16 + 5000),
                      pattern(5000, 9));
        } else {
            EXPECT_EQ(p["error"]["exit_code"], 1);
            EXPECT_NE(p["error"]["message"].get<std::string>().find("CMD_WRITE_FLASH"),
                      std::string::npos);
            // Writing stops at the failure: three frames against 20 on a healthy probe, and no
            // verification after them.
            EXPECT_EQ(writes.size(), 3u);
            EXPECT_TRUE(frames(com, "CMD_VERIFY_FLASH").empty());
        }
    }
    // The failure on stderr names its probe.
    EXPECT_NE(r.err.find("corvidctl firmware: COM4: updating the firmware"), std::string::npos)
        << r.err;
}

// Probes with one identity and MAC, backed up within the same second from three threads:
// each backup a file of its own that holds its probe's sector.
TEST_F(Rack, SettingsOnAllProbesBackUpEachSectorToAFileOfItsOwn) {
    start({{1, {}}, {2, {}}, {3, {}}});
    RunResult r = run({"--json", "--all", "usb-serial", "on"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json j = json::parse(r.out);
    ASSERT_EQ(j["probes"].size(), 3u);
    std::vector<std::string> backups;
    for (unsigned com = 1; com <= 3; ++com) {
        const json& p = j["probes"][com - 1];
        ASSERT_EQ(p["ok"], true) << p;
        backups.push_back(p["result"]["backup"]);
        std::vector<uint8_t> sector = config_sector(read_bytes(flash(com)));
        ASSERT_EQ(sector.size(), kSectorSize);
        // The flags are a little-endian word at offset 4, so bit 12 is bit 4 of the second byte,
        // at offset 5, which gives the mask 0x10.
        EXPECT_EQ(sector[5] & 0x10, 0x10) << com;  // the USB-serial flag, bit 12 of the flags
        EXPECT_EQ(read_bytes(backups.back()).size(), kSectorSize) << backups.back();
        // A single erase shows that the sector was rewritten once.
        EXPECT_EQ(frames(com, "CMD_ERASE_FLASH").size(), 1u) << com;
    }
    std::sort(backups.begin(), backups.end());
    // std::unique only drops equal neighbours, hence the sort before it. If it returns the end, no
    // two probes were given the same backup path.
    EXPECT_EQ(std::unique(backups.begin(), backups.end()), backups.end());
}

TEST_F(Rack, TheSummaryTableAndThePlainLinesNameEachProbe) {
    start({{1, {}}, {2, kRefuseFourthWrite}});
    // The 5000 bytes become 5120 once wrapped, more than one 4096-byte sector, which is why the
    // progress lines below speak of two sectors.
    dir.write("fw.bin", pattern(5000, 4));
    // Naming two ports selects several probes just as --all does and gives the same summary table.
    RunResult r = run({"--com", "1", "--com", "2", "firmware", "fw.bin"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("PORT    SERIAL               RESULT  DETAIL\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("COM1    -                    ok      firmware written at 0x00000000"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("COM2    -                    failed  updating the firmware"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2 probes: 1 done, 1 failed."), std::string::npos) << r.out;
    // Without a terminal: plain lines, each naming its probe.
    EXPECT_NE(r.err.find("COM1: erase: 2 sectors of 2 sectors"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("COM1: done: firmware written"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("COM2: FAILED: "), std::string::npos) << r.err;
}

// At 72 columns no line of the table is longer than 71; a failure's long DETAIL goes on in
// lines of its own under the column, its words whole.
TEST_F(Rack, TheSummaryTableFitsTheWidth) {
    start({{1, {}}, {2, kRefuseFourthWrite}});
    dir.write("fw.bin", pattern(5000, 4));
    RunResult r = tool_test::run_corvidctl(
        {"--com", "1", "--com", "2", "firmware", "fw.bin"},
        {{"CORVIDU_IO_PORTS", dir.file("ports")}, {"COLUMNS", "72"}}, dir.path(), 60);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const size_t head = r.out.find("PORT    SERIAL");
    ASSERT_NE(head, std::string::npos) << r.out;
    std::vector<std::string> lines;
    for (size_t at = head, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(r.out.substr(at, nl - at));
    }
    std::string detail;
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), 71u) << line;
        if (line.rfind("COM2 ", 0) == 0) detail = line.substr(37);
        if (!detail.empty() && line.rfind(std::string(37, ' '), 0) == 0) {
            detail += " " + line.substr(37);
        }
    }
    ASSERT_GT(lines.size(), 5u) << r.out;  // the header, COM1, COM2 on several lines, the sum
    EXPECT_EQ(detail.rfind("updating the firmware from fw.bin", 0), 0u) << detail;
    // The same words as the failure's line on stderr.
    EXPECT_NE(r.err.find("COM2: " + detail + "\n"), std::string::npos) << detail << "\n" << r.err;
}

TEST_F(Rack, ChangingCommandsRefuseAnUnnamedProbeAmongSeveral) {
    // The gap between COM2 and COM5 shows that the refusal lists port names and not positions.
    start({{1, {}}, {2, {}}, {5, {}}});
    // Both files exist and are not empty, so the refusal can only come from the unclear choice of
    // probe and not from a bad input file.
    dir.write("fw.bin", pattern(300, 4));
    dir.write("app.bin", pattern(300, 5));
    const std::vector<std::vector<std::string>> changing = {
        {"firmware", "fw.bin"},
        {"store", "app.bin", "--address", "0x20000000"},
        {"load", "app.bin", "--address", "0x20000000"},
        {"net", "--ip", "10.0.0.2"},
        {"usb-serial", "on"},
    };
    for (const auto& args : changing) {
        RunResult r = run(args);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("3 probes are attached and none was named"), std::string::npos)
            << r.err;
        // The line break before the name and the blank after it tie the match to the start of a
        // line and to the whole port name, so COM1 would not match COM10.
        for (const char* com : {"\n  COM1 ", "\n  COM2 ", "\n  COM5 "}) {
            EXPECT_NE(r.err.find(com), std::string::npos) << r.err;
        }
    }
    // No probe saw a frame.
    for (unsigned com : {1u, 2u, 5u}) EXPECT_TRUE(read_lines(trace(com)).empty()) << com;
    // Reading one is still fine: the first.
    EXPECT_EQ(run({"info"}).exit_code, 0);
    // Frames in this trace also show that tracing works, which gives the empty traces above their
    // meaning.
    EXPECT_FALSE(read_lines(trace(1)).empty());
    EXPECT_TRUE(read_lines(trace(2)).empty());
}

TEST_F(Rack, AnIdentityThatSeveralProbesCarryIsRefused) {
    // The simulated probes all carry the same identity.
    start({{1, {}}, {2, {}}});
    // Both probes match, so the tool must not simply pick the first. Looking for an identity may
    // itself read from the probes, so the checks below look for erase frames and not for an empty
    // trace.
    RunResult r = run({"--probe-id", "0x00c0ffee", "usb-serial", "on"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("2 probes answer to the identity or MAC 0x00c0ffee"), std::string::npos)
        << r.err;
    EXPECT_TRUE(frames(1, "CMD_ERASE_FLASH").empty());
    EXPECT_TRUE(frames(2, "CMD_ERASE_FLASH").empty());
}

TEST_F(Rack, InfoOnSeveralProbesAndSelectorsThatMissAProbe) {
    start({{3, {}}, {4, {}}});
    // Different kinds of selector add up. Positions start at 0, so --probe 1 is the second of COM3
    // and COM4, and the result holds both probes.
    RunResult r = run({"--json", "--probe", "1", "--com", "3", "info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json j = json::parse(r.out);
    ASSERT_EQ(j["probes"].size(), 2u);
    // In the listing's order: --probe 1 is COM4, the second listed.
    EXPECT_EQ(j["probes"][0]["port"], "COM3");
    EXPECT_EQ(j["probes"][1]["port"], "COM4");
    EXPECT_EQ(j["probes"][0]["result"]["features"]["vid"], 0x1209);

    // The run above has already read from COM3, so its count is taken first. An unchanged count
    // afterwards shows that one selector without a match stops the command before it reads the
    // probe that did match.
    const size_t reads = frames(3, "CMD_READ_FLASH").size();
    r = run({"--serial", "NO-SUCH", "--com", "3", "info"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("no probe with USB serial number NO-SUCH"), std::string::npos) << r.err;
    EXPECT_EQ(frames(3, "CMD_READ_FLASH").size(), reads);
}

// The path after "saved before in " in corvidctl's output.
std::string backup_in(const std::string& text) {
    size_t at = text.find("saved before in ");
    // An empty string tells the caller that no backup was announced.
    if (at == std::string::npos) return std::string();
    // The phrase searched for is 16 characters long, including its final blank.
    at += 16;
    // The path ends at the line break. Without one, the length is still far larger than the text,
    // and substr stops at its end.
    return text.substr(at, text.find('\n', at) - at);
}

std::vector<uint8_t> config_sector(const std::vector<uint8_t>& flash) {
    // The image must reach 0x00800000, or 8388608 bytes, for the sector to be complete. A shorter
    // one gives an empty vector instead of a read past the end.
    if (flash.size() < kConfigSector + kSectorSize) return {};
    return std::vector<uint8_t>(flash.begin() + kConfigSector,
                                flash.begin() + kConfigSector + kSectorSize);
}

// Probe A (COM1) as the simulator makes it; probe B (COM2) with identity 0x0000b0b0 and
// another MAC.
class TwoProbes : public Rack {
protected:
    // The order matters: a first run lets the simulator create a valid flash image, which is then
    // patched on disk, and only after that are the two probes started, so COM2 comes up with the
    // changed identity. A fatal failure in here keeps the test body from running.
    void SetUp() override {
        RunResult made = run({"--sim", "--sim-flash", flash(2), "info"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        std::vector<uint8_t> b = read_bytes(flash(2));
        ASSERT_GE(b.size(), kConfigSector + kSectorSize);
        // The identity is stored with its lowest byte first, so these four bytes read as
        // 0x0000b0b0.
        const uint8_t id[4] = {0xb0, 0xb0, 0x00, 0x00};
        std::copy(id, id + 4, b.begin() + kConfigSector);
        // XOR with a value other than zero changes the byte whatever it held before.
        b[kConfigSector + 12] ^= 0x55;  // a byte of the MAC
        // This must be the name that flash(2) returns, because start passes that path to the
        // simulator.
        dir.write("flash2.bin", b);
        start({{1, {}}, {2, {}}});
    }
};

TEST_F(TwoProbes, ABackupOfAnotherProbeIsRefusedUnlessForced) {
    // Any change of settings saves the old sector first, which is how the test obtains a genuine
    // backup of probe A.
    RunResult r = run({"--com", "1", "usb-serial", "on"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string a_backup = backup_in(r.out);
    ASSERT_FALSE(a_backup.empty()) << r.out;
    // The record beside it says whose sector it is.
    std::vector<uint8_t> record = read_bytes(a_backup + ".json");
    json owner = json::parse(std::string(record.begin(), record.end()));
    EXPECT_EQ(owner["identity"], 0x00c0ffee);

    // Kept to show that the refused restore leaves every byte of B's sector as it was.
    const std::vector<uint8_t> b_before = config_sector(read_bytes(flash(2)));
    r = run({"--com", "2", "config-restore", a_backup});
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("is a backup of another probe: it holds the sector of the probe with "
                         "identity 0x00c0ffee"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("this probe is identity 0x0000b0b0"), std::string::npos) << r.err;
    EXPECT_TRUE(frames(2, "CMD_ERASE_FLASH").empty());
    EXPECT_EQ(config_sector(read_bytes(flash(2))), b_before);

    r = run({"--com", "2", "config-restore", "--force", a_backup});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(frames(2, "CMD_ERASE_FLASH").size(), 1u);
    // With --force the backup is written unchanged, so B now also carries A's identity and MAC;
    // nothing of its own sector is merged in.
    EXPECT_EQ(config_sector(read_bytes(flash(2))), read_bytes(a_backup));
}

TEST_F(TwoProbes, AnImplausibleSectorIsRefusedBeforeTheProbeIsReached) {
    // Both files have the right size, so they can only be refused for their content: one is all
    // zeros, the other looks like erased flash.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"zero.bin", std::vector<uint8_t>(kSectorSize, 0)},
        {"erased.bin", std::vector<uint8_t>(kSectorSize, 0xFF)},
    };
    for (const auto& f : files) {
        dir.write(f.first, f.second);
        RunResult r = run({"--com", "2", "config-restore", f.first});
        SCOPED_TRACE(f.first);
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_NE(r.err.find("is no plausible configuration sector"), std::string::npos) << r.err;
    }
    // Checked after both runs: not even a read was sent to the probe.
    EXPECT_TRUE(read_lines(trace(2)).empty());
}

TEST_F(Rack, TextsFromTheDeviceAreShownWithControlCharactersEscaped) {
    // ESC [2J clears a terminal and ESC ]0; up to BEL sets its window title, so printed raw, this
    // name would act on the user's screen.
    start({{1,
            {"--name", "Corvid Debug Probe \x1b[2J\x1b]0;owned\x07 (COM1)", "--firmware-version",
             "fw \x1b[31mred"}}});
    RunResult r = run({"list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    // The control bytes appear as printable text, a backslash followed by x1b or x07, while the
    // rest of the name is unchanged.
    EXPECT_NE(r.out.find("Corvid Debug Probe \\x1b[2J\\x1b]0;owned\\x07 (COM1)"), std::string::npos)
        << r.out;
    r = run({"info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("fw \\x1b[31mred"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // JSON keeps the text as it is (JSON escapes it).
    r = run({"--json", "list"});
    // Parsing undoes the JSON escapes, so the comparison is with the raw name.
    EXPECT_EQ(json::parse(r.out)["probes"][0]["name"],
              "Corvid Debug Probe \x1b[2J\x1b]0;owned\x07 (COM1)");
}

// The C1 controls, as lone bytes (0x9b is CSI to a terminal) and in UTF-8, and every byte that
// is no UTF-8 (overlong, surrogate, cut short) are escaped too; UTF-8 letters stay.
TEST_F(Rack, TextsFromTheDeviceAreShownWithC1ControlsAndBytesThatAreNoUtf8Escaped) {
    start({{1,
            {"--name",
             "Corvid Debug Probe \x9b"
             "2J\xc2\x9b\xff\xc0\xaf Gr\xc3\xbc\xc3\x9f\xe2\x82 (COM1)",
             "--firmware-version",
             "fw \x9b"
             "31m\xed\xa0\x80\xe2\x82\xac"}}});
    RunResult r = run({"list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(
        r.out.find("Corvid Debug Probe \\x9b2J\\u009b\\xff\\xc0\\xaf Gr\xc3\xbc\xc3\x9f\\xe2\\x82 "
                   "(COM1)"),
        std::string::npos)
        << r.out;
    r = run({"info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("fw \\x9b31m\\xed\\xa0\\x80\xe2\x82\xac\n"), std::string::npos) << r.out;
    for (const std::string& out : {run({"list"}).out, r.out}) {
        for (char raw : {'\x9b', '\xff', '\xc0', '\xed'}) {
            EXPECT_EQ(out.find(raw), std::string::npos) << static_cast<int>(raw) << "\n" << out;
        }
    }
}

// The shell sets the file size limit to zero and ignores XFSZ, a setting that survives exec. A
// write to a file then returns an error to corvidctl instead of killing it with the signal. In the
// script, $0 is the tool and $@ its arguments.
TEST_F(Rack, AFullStateFolderLeavesNoBackupBehind) {
    // The simulator is started outside the limited shell, so it can still write the trace that the
    // last check reads.
    start({{1, {}}});
    // No byte may be written to a file: as a full disk refuses them.
    RunResult r = tool_test::run_program(
        "/bin/sh",
        {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", CORVIDCTL_PATH, "--com", "1",
         "usb-serial", "on"},
        {{"CORVIDU_IO_PORTS", dir.file("ports")}, {"XDG_STATE_HOME", dir.file("state")}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot save the configuration sector"), std::string::npos) << r.err;
    // The -A option also lists names that start with a dot, so a hidden temporary file would be
    // noticed too.
    RunResult ls = tool_test::run_program("/bin/ls", {"-A", dir.file("state/corvidu_io")});
    EXPECT_EQ(ls.out, "") << ls.out;
    // Without a saved copy the sector must not be erased.
    EXPECT_TRUE(frames(1, "CMD_ERASE_FLASH").empty());
}

// corvidctl on a terminal `columns` wide; what the terminal got and the exit status.
struct TerminalRun {
    // Stays at -1 when the fork fails or the child is ended by a signal, so neither passes for a
    // real exit status.
    int exit_code = -1;
    std::string seen;
};

// Forks a child on a pseudoterminal of the given width, runs corvidctl there and collects its
// output until the terminal closes. stdout and stderr arrive mixed in seen, as a user would see
// them.
TerminalRun run_on_terminal(const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env,
                            unsigned short columns) {
    std::vector<std::string> argv_text = {CORVIDCTL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = columns;
    int master = -1;
    TerminalRun out;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return out;
    if (pid == 0) {
        setenv("CORVID_SIM", CORVID_SIM_PATH, 1);
        // An inherited COLUMNS could override the width, which has to come from the
        // pseudoterminal's size.
        unsetenv("COLUMNS");
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        // The pointers refer to the strings in argv_text, which must stay alive and unchanged
        // until execv.
        for (auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output that the
        // child has copied from the test process.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child is gone
        out.seen.append(buf, static_cast<size_t>(n));
    }
    // Closing the master side hangs up the child's terminal before waitpid collects its status.
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return out;
}

// The lines drawn in place: "\r" + text + erase to the end of the line.
std::vector<std::string> drawn_lines(const std::string& seen) {
    std::vector<std::string> out;
    // The text may contain no carriage return, line feed or ESC, so a match runs from the last
    // carriage return to the erase sequence. For example, "\rCOM1  erase\x1b[K" gives "COM1
    // erase".
    static const std::regex kDrawn("\r([^\r\n\x1b]*)\x1b\\[K");
    for (auto it = std::sregex_iterator(seen.begin(), seen.end(), kDrawn);
         it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

TEST_F(Rack, OnATerminalEachProbeHasOneLineRedrawnInPlaceWithinTheWidth) {
    // The delay on each flash write stretches the update, so the progress lines are redrawn while
    // it runs.
    const std::vector<std::string> slow = {"--fault", "cmd=0x000B,kind=delay,delay=3,repeat"};
    start({{1, slow}, {2, slow}});
    dir.write("fw.bin", pattern(20000, 6));
    TerminalRun t = run_on_terminal({"--all", "firmware", dir.file("fw.bin")},
                                    {{"CORVIDU_IO_PORTS", dir.file("ports")}}, 64);
    EXPECT_EQ(t.exit_code, 0) << t.seen;
    std::vector<std::string> lines = drawn_lines(t.seen);
    // Guards the loop below, which would pass without checking anything if no line had been drawn.
    ASSERT_GE(lines.size(), 4u) << t.seen;
    size_t bars = 0;
    for (const auto& line : lines) {
        // One column less than the 64 of the terminal. A line that wrapped would take two rows,
        // and moving the cursor up by two lines would then miss the first probe's line.
        EXPECT_LE(line.size(), 63u) << line;
        // rfind with position 0 tests for a prefix, so each redrawn line has to begin with the
        // port it reports on.
        EXPECT_TRUE(line.rfind("COM1  ", 0) == 0 || line.rfind("COM2  ", 0) == 0) << line;
        if (line.find("program  [") != std::string::npos) ++bars;
    }
    EXPECT_GT(bars, 0u) << t.seen;
    // Back up over both lines to draw them again.
    EXPECT_NE(t.seen.find("\x1b[2A"), std::string::npos) << t.seen;
    EXPECT_NE(t.seen.find("2 probes: 2 done, 0 failed."), std::string::npos) << t.seen;

    // One probe's bar fits the width too.
    t = run_on_terminal({"--sim", "--sim-fault", "cmd=0x000B,kind=delay,delay=3,repeat", "firmware",
                         dir.file("fw.bin")},
                        {{"XDG_STATE_HOME", dir.file("state")}}, 40);
    EXPECT_EQ(t.exit_code, 0) << t.seen;
    lines = drawn_lines(t.seen);
    ASSERT_FALSE(lines.empty()) << t.seen;
    // The same rule at 40 columns: at most 39 characters.
    for (const auto& line : lines) EXPECT_LE(line.size(), 39u) << line;
}

}  // namespace
