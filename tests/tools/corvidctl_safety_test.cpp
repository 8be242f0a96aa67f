// corvidctl around the wire: the shipped library it links, its JSON documents, ports that are
// missing, silent or held by another program, Ctrl-C, and the configuration sector's backup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/fake_sysfs.h"
#include "tests/support/test_data.h"
#include "tool_runner.h"

namespace {

using nlohmann::json;
using tool_test::read_bytes;
using tool_test::read_lines;
using tool_test::run_corvidctl;
using tool_test::RunResult;
using tool_test::TempDir;

constexpr size_t kConfigSector = 0x007FF000u;
constexpr size_t kSectorSize = 4096;

using test_support::pattern;
using tool_test::host_lines;

// The text between "saved in " and the next blank or ':' of corvidctl's output.
std::string backup_named_in(const std::string& text) {
    size_t at = text.find("saved in ");
    if (at == std::string::npos) return std::string();
    at += 9;
    size_t end = text.find_first_of(": \n", at);
    return text.substr(at, end - at);
}

TEST(CorvidctlShipped, LinksTheSharedLibrary) {
    RunResult r = tool_test::run_program("/usr/bin/ldd", {CORVIDCTL_PATH});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("libcorvidu_io.so"), std::string::npos) << r.out;
}

TEST(CorvidctlShipped, VersionNamesLibraryAndHeader) {
    RunResult r = run_corvidctl({"--version"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("library 0."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("header 0."), std::string::npos) << r.out;
}

class CorvidctlOnSim : public tool_test::CorvidctlSim {
protected:
    std::vector<uint8_t> config_sector() const {
        std::vector<uint8_t> b = read_bytes(flash());
        if (b.size() < kConfigSector + kSectorSize) return {};
        return std::vector<uint8_t>(b.begin() + kConfigSector,
                                    b.begin() + kConfigSector + kSectorSize);
    }
};

// Each subcommand's document: the schema, the command and the keys it promises.
TEST_F(CorvidctlOnSim, EverySubcommandSpeaksJson) {
    dir.write("fw.bin", pattern(700, 1));
    dir.write("app.bin", pattern(4096, 2));
    dir.write("qvcorvidopts.cfg", "[EmulatorId=000]\nEmuLogVerbose=2,\n");
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> keys;
    };
    const std::vector<Case> cases = {
        {{"list"}, {"probes"}},
        {{"info"},
         {"firmware_version", "features", "network", "app_record", "feature_array", "warnings"}},
        {{"load", "app.bin", "--address", "0x20000000"},
         {"application", "load_address", "started"}},
        {{"store", "app.bin", "--address", "0x20000000"},
         {"application", "flash_address", "recorded", "backup"}},
        {{"firmware", "fw.bin"}, {"image", "address", "wrapped_bytes", "confirmed"}},
        {{"net", "--gateway", "10.0.0.1"}, {"changed", "backup"}},
        {{"usb-serial", "on"}, {"usb_serial", "backup"}},
        {{"msg", "ping"}, {"sent", "reply"}},
        {{"opts", "qvcorvidopts.cfg"}, {"file", "instances"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = sim(args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        json j = json::parse(r.out);
        EXPECT_EQ(j["schema"], 1);
        EXPECT_EQ(j["command"], c.args[0]);
        for (const char* key : c.keys) EXPECT_TRUE(j.contains(key)) << key << "\n" << r.out;
    }
    // Numbers as numbers, and what the probe holds after the run.
    json info = json::parse(sim({"--json", "info"}).out);
    EXPECT_EQ(info["features"]["vid"], 0x1209);
    EXPECT_EQ(info["features"]["usb_serial"], true);
    EXPECT_EQ(info["network"]["gateway"], "10.0.0.1");
    EXPECT_EQ(info["app_record"]["image_size"], 4096);
}

TEST_F(CorvidctlOnSim, FailuresAreJsonErrorObjectsWithTheSameExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {{"--json", "--com", "9", "info"}, 3, "no_probe"},
        {{"--json", "--probe", "2", "info"}, 3, "no_probe"},
        {{"--json", "--sim", "firmware", "/nonexistent.bin"}, 4, "file"},
        {{"--json", "net", "--ip", "1.2.3"}, 2, "usage"},
    };
    for (const auto& c : cases) {
        RunResult r = run_corvidctl(c.args, {}, "", 30);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        json j = json::parse(r.out);
        EXPECT_EQ(j["schema"], 1);
        EXPECT_EQ(j["error"]["exit_code"], c.exit_code);
        EXPECT_EQ(j["error"]["kind"], c.kind);
        EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
    }
}

// Port entries that lead nowhere are named before the library is asked.
TEST(CorvidctlPorts, BadEntriesAreNamedBeforeOpening) {
    TempDir ports;
    ports.write("COM4", "not a device");
    ASSERT_EQ(symlink("/nonexistent/ttyACM9", ports.file("COM5").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"--com", "3", "info"}, "no such port COM3: there is no entry COM3 in the ports"},
        {{"--com", "4", "info"}, "is not a serial device"},
        {{"--com", "5", "usb-serial", "on"}, "leads to nothing (is the probe unplugged?)"},
    };
    for (const auto& c : cases) {
        RunResult r = run_corvidctl(c.args, {{"CORVIDU_IO_PORTS", ports.path()}}, "", 30);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.exit_code, 3) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // No probe in an existing ports directory: an empty list, and where it looked.
    RunResult r = run_corvidctl({"list"}, {{"CORVIDU_IO_PORTS", ports.path()}}, "", 30);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "No probe attached.\n");
    EXPECT_NE(r.err.find("no probe attached: looked in the ports directory"), std::string::npos);
    r = run_corvidctl({"--json", "list"}, {{"CORVIDU_IO_PORTS", ports.path()}}, "", 30);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["probes"], json::array());
    // The simulator's ports directory is gone when the command ends: not reported.
    r = run_corvidctl({"--json", "--sim", "list"}, {}, "", 30);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(json::parse(r.out).contains("ports_directory")) << r.out;
    // Without a ports directory the library searches the USB serial devices (here an empty
    // sysfs tree), and the tool says both places.
    const std::map<std::string, std::string> no_dir = {{"CORVIDU_IO_PORTS", ports.file("none")},
                                                       {"CORVIDU_IO_SYSFS", ports.file("sys")}};
    r = run_corvidctl({"list"}, no_dir, "", 30);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("which does not exist, and the USB serial devices of " +
                         ports.file("sys") + "/class/tty"),
              std::string::npos)
        << r.err;
}

// A tty where nothing answers: the command ends within its --timeout (the open's settling
// second counted in) and says what to check. The library's reply time limit ends the call, so
// the tool goes on to report the library's own reason and close the port. 4 s leaves the call
// some 3 s after the open's settling second, so that the waiting line (after 2 s) shows however
// long the open took on a loaded machine.
TEST(CorvidctlPorts, SilentPortEndsWithinTheTimeout) {
    TempDir ports;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ASSERT_EQ(symlink(ptsname(master), ports.file("COM9").c_str()), 0);
    auto start = std::chrono::steady_clock::now();
    RunResult r = run_corvidctl({"--com", "9", "--timeout", "4", "--json", "info"},
                                {{"CORVIDU_IO_PORTS", ports.path()}}, "", 30);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(master);
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_LT(took, 4.5);
    EXPECT_GE(took, 4.0);
    EXPECT_NE(r.out.find("\"reason\": \"no_reply\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("to CMD_GET_FIRMWARE_VERSION after"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("waiting for the probe on COM9 to answer"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no answer from the probe on COM9 for 4 s while reading the firmware "
                         "version: check that the probe is connected and powered"),
              std::string::npos)
        << r.err;
}

// Another program holds the port: the tool says so, and nothing reaches the probe.
TEST(CorvidctlPorts, PortInUseIsNamed) {
    tool_test::SimServer server(9);
    ASSERT_TRUE(server.ready());
    std::string entry = server.ports_dir() + "/COM9";
    int fd = open(entry.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult r =
        run_corvidctl({"--com", "9", "info"}, {{"CORVIDU_IO_PORTS", server.ports_dir()}}, "", 30);
    close(fd);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("COM9 is in use by another program"), std::string::npos) << r.err;
}

// Two programs on one probe: a firmware update (each flash write slowed by 10 ms) holds COM9
// while corvidctl info runs three times beside it. Each info is turned away at the open, and
// the update ends with the flash exactly as the same update leaves it alone.
// 256 probes on USB, one more than the COM numbers, and a network port of the port map:
// neither the probe left without a number nor the network port has a position, and no port
// value reaches that probe. list shows them as they are (no made-up position, no COM0, a
// network port's presence unknown) and says the missing number once; --serial finds the
// probe and says why it cannot be opened; --all leaves it out and says so.
TEST(CorvidctlPorts, ProbesThatNoPositionReachesAreListedAsTheyAre) {
    test_support::FakeSysfs sysfs;
    for (int i = 0; i < 256; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "S%04d", i);
        sysfs.plug("ttyACM" + std::to_string(i), "1-" + std::to_string(i + 1), "Corvid Debug Probe",
                   serial);
    }
    TempDir dir;
    dir.write("ports.map", "COM7 socket://127.0.0.1:9\n");
    const std::map<std::string, std::string> env = {
        {"CORVIDU_IO_PORTS", dir.file("none")},
        {"CORVIDU_IO_SYSFS", sysfs.sys()},
        {"CORVIDU_IO_DEV", sysfs.dev()},
        {"CORVIDU_IO_COM_TABLE", sysfs.com_table()},
        {"CORVIDU_IO_PORT_MAP", dir.file("ports.map")},
        {"CORVIDU_IO_DEBUG_LOG", dir.file("debug.log")}};

    RunResult r = run_corvidctl({"--json", "list"}, env, "", 60);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json probes = json::parse(r.out)["probes"];
    ASSERT_EQ(probes.size(), 257u);
    for (size_t i = 0; i < 255; ++i) {
        ASSERT_EQ(probes[i]["position"], i);
        ASSERT_TRUE(probes[i]["com"].is_number()) << probes[i];
    }
    const json& left = probes[255];
    EXPECT_TRUE(left["position"].is_null()) << left;
    EXPECT_TRUE(left["com"].is_null()) << left;
    EXPECT_TRUE(left["port"].is_null()) << left;
    EXPECT_EQ(left["kind"], "usb");
    EXPECT_EQ(left["present"], true);  // attached, if unreachable
    const std::string serial = left["serial"];
    const json& network = probes[256];
    EXPECT_TRUE(network["position"].is_null()) << network;
    EXPECT_EQ(network["com"], 7);
    EXPECT_EQ(network["port"], "COM7");
    EXPECT_EQ(network["kind"], "network");
    EXPECT_TRUE(network["present"].is_null()) << network;  // nothing looked
    EXPECT_EQ(network["device_path"], "socket://127.0.0.1:9");
    // Two walks of the devices, one note.
    const std::vector<std::string> log = read_lines(dir.file("debug.log"));
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                                return line.find("no COM number is left") != std::string::npos;
                            }),
              1)
        << testing::PrintToString(log);

    r = run_corvidctl({"list"}, env, "", 60);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("4294967295"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("COM0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  -  -       " + serial + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  -  COM7    -  "), std::string::npos) << r.out;

    r = run_corvidctl({"--serial", serial, "info"}, env, "", 60);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(
        r.err.find("the probe with USB serial number " + serial + " (" + sysfs.dev() + "/ttyACM"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("has no COM number, so no port value opens it"), std::string::npos)
        << r.err;
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;

    r = run_corvidctl({"--all", "--no-progress", "info"}, env, "", 60);
    EXPECT_NE(r.err.find("warning: 1 probe left out: no port value opens it (no COM number):\n  -"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("serial " + serial), std::string::npos) << r.err;
}

TEST(CorvidctlPorts, FirmwareUpdateBesideInfosOnOnePort) {
    TempDir dir;
    dir.write("fw.bin", pattern(200000, 5));
    auto run_update = [&](const std::string& flash, bool slowed, RunResult* result) {
        sim_launch::Sim sim;
        sim_launch::Request request;
        request.program = CORVID_SIM_PATH;
        request.args = {"--ports", dir.path(), "--com", "9", "--flash", flash};
        if (slowed) {
            request.args.insert(request.args.end(),
                                {"--fault", "cmd=0x000B,kind=delay,delay=10,repeat", "--trace",
                                 dir.file("shared-trace.txt")});
        }
        request.stdout_path = dir.file("sim.out");
        request.end_with_parent = false;
        ASSERT_TRUE(sim.start(request)) << sim.error();
        *result = run_corvidctl(
            {"--com", "9", "--no-progress", "firmware", dir.file("fw.bin")},
            {{"CORVIDU_IO_PORTS", dir.path()}, {"XDG_STATE_HOME", dir.file("state")}}, "", 120);
        sim.stop();
    };

    RunResult alone;
    run_update(dir.file("alone.bin"), false, &alone);
    ASSERT_EQ(alone.exit_code, 0) << alone.err;

    RunResult update;
    std::atomic<bool> update_ended{false};
    std::thread updater([&] {
        run_update(dir.file("shared.bin"), true, &update);
        update_ended = true;
    });
    // The update holds the port once it writes to the flash; about 780 slowed writes remain.
    const std::string shared_trace = dir.file("shared-trace.txt");
    auto writing = [&] { return !host_lines(read_lines(shared_trace), "CMD_WRITE_FLASH").empty(); };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writing() && !update_ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!writing()) {
        updater.join();
        FAIL() << "the update wrote nothing to the flash: " << update.err;
    }
    std::vector<RunResult> infos;
    for (int i = 0; i < 3; ++i) {
        infos.push_back(
            run_corvidctl({"--com", "9", "info"}, {{"CORVIDU_IO_PORTS", dir.path()}}, "", 30));
    }
    // The infos ran while the update was still writing.
    EXPECT_EQ(host_lines(read_lines(shared_trace), "CMD_VERIFY_FLASH").size(), 0u);
    updater.join();

    EXPECT_EQ(update.exit_code, 0) << update.err;
    EXPECT_EQ(host_lines(read_lines(shared_trace), "CMD_VERIFY_FLASH").size(), 1u);
    for (const RunResult& info : infos) {
        EXPECT_EQ(info.exit_code, 3) << info.out << info.err;
        EXPECT_NE(info.err.find("COM9 is in use by another program"), std::string::npos)
            << info.err;
    }
    const std::vector<uint8_t> expected = read_bytes(dir.file("alone.bin"));
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(read_bytes(dir.file("shared.bin")) == expected);
}

TEST(CorvidctlPorts, ProbeIdSelectsByIdentityOrMac) {
    tool_test::SimServer server(6);
    ASSERT_TRUE(server.ready());
    std::map<std::string, std::string> env = {{"CORVIDU_IO_PORTS", server.ports_dir()}};
    // The simulator's probe: identity 0x00c0ffee, MAC 02:00:5A:0A:0B:0C, as info shows them.
    RunResult r = run_corvidctl({"--json", "--com", "6", "info"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json f = json::parse(r.out)["features"];
    EXPECT_EQ(f["id"], 0x00c0ffeeu);
    EXPECT_EQ(f["mac"], "02:00:5a:0a:0b:0c");
    // A probe listed before it that refuses to be read is passed over.
    sim_launch::Sim refusing;
    sim_launch::Request request;
    request.program = CORVID_SIM_PATH;
    request.args = {"--ports", server.ports_dir(),
                    "--com",   "4",
                    "--fault", "cmd=CMD_READ_FLASH,kind=refuse,status=1,repeat"};
    ASSERT_TRUE(refusing.start(request)) << refusing.error();
    RunResult listed = run_corvidctl({"--json", "list"}, env);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    ASSERT_EQ(json::parse(listed.out)["probes"].size(), 2u) << listed.out;
    for (const char* wanted : {"0x00c0ffee", "02:00:5A:0A:0B:0C", "02-00-5a-0a-0b-0c"}) {
        r = run_corvidctl({"--json", "--probe-id", wanted, "info"}, env);
        EXPECT_EQ(r.exit_code, 0) << wanted << ": " << r.err;
        if (r.exit_code == 0) {
            EXPECT_EQ(json::parse(r.out)["features"]["id"], 0x00c0ffeeu) << wanted;
        }
    }
    r = run_corvidctl({"--probe-id", "0x12345678", "info"}, env);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("no probe with identity or MAC 0x12345678 among the 2 attached"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; COM4 was passed over: the probe refused CMD_READ_FLASH"),
              std::string::npos)
        << r.err;
}

// corvidctl on a terminal, as a person runs it: Ctrl-C typed while the firmware is programmed
// (which the terminal sends to the embedded simulator too) stops the update at a request, and the
// line says what the flash holds.
TEST_F(CorvidctlOnSim, CtrlCDuringAFirmwareUpdateSaysWhatWasLeft) {
    dir.write("fw.bin", pattern(120000, 3));
    std::vector<std::string> args = {CORVIDCTL_PATH, "--sim",
                                     "--sim-fault",  "cmd=0x000B,kind=delay,delay=5,repeat",
                                     "firmware",     dir.file("fw.bin")};
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("CORVID_SIM", CORVID_SIM_PATH, 1);
        setenv("XDG_STATE_HOME", state().c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string seen;
    bool sent = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child is gone
        seen.append(buf, static_cast<size_t>(n));
        if (!sent && seen.find("program  [") != std::string::npos) {
            char intr = '\x03';
            ASSERT_EQ(write(master, &intr, 1), 1);
            sent = true;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(sent) << seen;
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 130) << seen;
    EXPECT_NE(seen.find("firmware update interrupted (Ctrl-C): cancelled on COM1: 0x00000000 to "
                        "0x0001DFFF erased, 0x00000000 to 0x"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("bytes): the image is not whole; run it again"), std::string::npos) << seen;
}

// The probe stops answering right after the erase of the configuration sector during a store:
// the sector is left erased, the tool names the backup it made, and config-restore puts the
// sector back byte for byte.
TEST_F(CorvidctlOnSim, BackupBringsBackASectorLostDuringAStore) {
    dir.write("app.bin", pattern(4096, 4));
    ASSERT_EQ(sim({"info"}).exit_code, 0);
    std::vector<uint8_t> original = config_sector();
    ASSERT_EQ(original.size(), kSectorSize);

    // 16 writes of the image, then the first write into the erased sector gets no answer.
    RunResult r = sim({"--timeout", "2", "--sim-fault", "cmd=0x000B,nth=17,kind=no_reply,repeat",
                       "store", "app.bin", "--address", "0x20000000"});
    EXPECT_TRUE(r.exit_code == 5 || r.exit_code == 1) << r.exit_code << " " << r.err;
    std::vector<uint8_t> lost = config_sector();
    ASSERT_EQ(lost.size(), kSectorSize);
    EXPECT_EQ(std::vector<uint8_t>(lost.begin(), lost.begin() + 52),
              std::vector<uint8_t>(52, 0xFF));
    std::string backup = backup_named_in(r.err);
    ASSERT_FALSE(backup.empty()) << r.err;
    // The simulated probe has no USB serial number: the backup can only be put back forced.
    EXPECT_NE(r.err.find("corvidctl config-restore --force " + backup), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(backup), original);
    struct stat st;
    ASSERT_EQ(stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((state() + "/corvidu_io").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Erased: info warns, a rewrite is refused before anything is erased.
    r = sim({"info"});
    EXPECT_NE(r.err.find("the feature block reads erased"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("config-restore"), std::string::npos) << r.err;
    r = sim({"net", "--ip", "10.0.0.9"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("reads erased"), std::string::npos) << r.err;
    EXPECT_EQ(host_lines(read_lines(trace()), "CMD_ERASE_FLASH").size(), 0u);

    // A file of the wrong size is refused before the probe is reached.
    dir.write("short.bin", std::string(100, '\0'));
    r = sim({"config-restore", "short.bin"});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(read_lines(trace()).empty());

    // The erased sector names no owner and there is no USB serial number on both sides to
    // compare: whether the backup is this probe's cannot be told, so it is refused before
    // anything is erased, whichever side lacks the number.
    const std::vector<std::pair<std::string, const char*>> records = {
        {"", "the backup records none"},
        {"{\"identity\": 12648430, \"serial\": \"S0001\"}\n", "this probe's is unknown"},
    };
    for (const auto& record : records) {
        SCOPED_TRACE(record.second);
        if (!record.first.empty()) std::ofstream(backup + ".json") << record.first;
        r = sim({"config-restore", backup});
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_NE(r.err.find("cannot tell whether " + backup + " is a backup of this probe"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(record.second), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Give --force if it is this probe's; nothing was changed"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(host_lines(read_lines(trace()), "CMD_ERASE_FLASH").empty());
        EXPECT_TRUE(host_lines(read_lines(trace()), "CMD_WRITE_FLASH").empty());
        EXPECT_EQ(config_sector(), lost);
    }

    r = sim({"config-restore", "--force", backup});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(host_lines(read_lines(trace()), "CMD_ERASE_FLASH").size(), 1u);
    EXPECT_EQ(config_sector(), original);
}

// The record beside a backup is read as the backup is: a regular file of a few KiB. A FIFO in
// its place is refused at once, not waited on for a writer, as is a record too large to be one;
// both before the probe is reached.
TEST_F(CorvidctlOnSim, ARecordThatIsNoRegularFileIsRefusedAtOnce) {
    ASSERT_EQ(sim({"info"}).exit_code, 0);
    dir.write("saved.bin", config_sector());
    const std::string record = dir.file("saved.bin.json");
    ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = sim({"config-restore", "saved.bin"}, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("the record saved.bin.json is not a regular file: it would tell whose "
                         "sector saved.bin holds; nothing was changed"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(read_lines(trace()).empty());

    ASSERT_EQ(unlink(record.c_str()), 0);
    dir.write("saved.bin.json", std::string(5000, ' '));
    r = sim({"config-restore", "saved.bin"}, 20);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("the record saved.bin.json holds more than 4096 bytes"), std::string::npos)
        << r.err;
    EXPECT_TRUE(read_lines(trace()).empty());
}

// info's hint on an erased sector whose USB serial number is unknown: the newest backup of
// each identity that can be put back, with the identity, never a newer one of a sector that
// already read erased, and of two within one second the one numbered last.
TEST_F(CorvidctlOnSim, ErasedWarningNamesTheNewestBackupThatCanBePutBack) {
    ASSERT_EQ(sim({"info"}).exit_code, 0);
    std::vector<uint8_t> image = read_bytes(flash());
    ASSERT_GE(image.size(), kConfigSector + kSectorSize);
    const std::vector<uint8_t> good(image.begin() + kConfigSector,
                                    image.begin() + kConfigSector + kSectorSize);
    std::fill(image.begin() + kConfigSector, image.begin() + kConfigSector + kSectorSize, 0xFF);
    dir.write("flash.bin", image);

    ASSERT_EQ(mkdir(state().c_str(), 0700), 0);
    ASSERT_EQ(mkdir((state() + "/corvidu_io").c_str(), 0700), 0);
    const std::string probe = "config-00c0ffee-02-00-5a-0a-0b-0c-";
    const std::vector<uint8_t> erased(kSectorSize, 0xFF);
    const std::vector<std::pair<std::string, const std::vector<uint8_t>*>> files = {
        {probe + "20260101-120000.bin", &good},
        {probe + "20260101-120000-2.bin", &good},
        {probe + "20260101-120000-10.bin", &good},
        {probe + "20260101-120000-1.bin", &good},
        {probe + "20251231-235959-11.bin", &good},
        // Backups that config-restore refuses, newer than all of the above.
        {"config-ffffffff-ff-ff-ff-ff-ff-ff-20260101-130000.bin", &erased},
        {probe + "20260101-140000.bin", &erased},
    };
    for (const auto& f : files) dir.write("state/corvidu_io/" + f.first, *f.second);

    RunResult r = sim({"info"});
    const std::string named = state() + "/corvidu_io/" + probe + "20260101-120000-10.bin";
    EXPECT_NE(r.err.find(named + " (identity 0x00c0ffee, MAC 02:00:5a:0a:0b:0c)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("20260101-140000"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ffffffff"), std::string::npos) << r.err;
    // The file named is one that config-restore takes, told that it is this probe's: with no
    // USB serial number it cannot tell that itself.
    EXPECT_NE(r.err.find("put this probe's backup back with corvidctl config-restore --force FILE"),
              std::string::npos)
        << r.err;
    r = sim({"config-restore", "--force", named});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(config_sector(), good);
}

}  // namespace
