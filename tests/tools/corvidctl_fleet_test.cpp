// corvidctl plan and apply: a fleet manifest against several corvid-sim processes in one ports
// directory, in mixed states; what each probe was sent, and what its flash holds afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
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

constexpr size_t kConfigSector = 0x007FF000u;
constexpr size_t kAppFlash = 0x00040000u;

// Simulated probes COM1..n in dir/ports, probe n keeping its flash in flashN.bin and tracing
// into traceN.txt; XDG_STATE_HOME is dir/state. fw.bin (5000 bytes) and app.bin (6000) beside
// the manifests.
class Fleet : public ::testing::Test {
protected:
    TempDir dir;

    void SetUp() override {
        dir.write("fw.bin", pattern(5000, 3));
        dir.write("app.bin", pattern(6000, 7));
    }
    void start(unsigned com, const std::vector<std::string>& extra = {}) {
        sim_launch::Request request;
        request.program = CORVID_SIM_PATH;
        request.args = {"--ports", dir.file("ports"), "--com",   std::to_string(com),
                        "--flash", flash(com),        "--trace", trace(com)};
        request.args.insert(request.args.end(), extra.begin(), extra.end());
        request.stdout_path = dir.file("sim.out");
        if (sims_.size() <= com) sims_.resize(com + 1);
        sims_[com] = std::make_unique<sim_launch::Sim>();
        ASSERT_TRUE(sims_[com]->start(request)) << sims_[com]->error();
    }
    void stop(unsigned com) { sims_[com].reset(); }
    std::string flash(unsigned com) const {
        return dir.file("flash" + std::to_string(com) + ".bin");
    }
    std::string trace(unsigned com) const {
        return dir.file("trace" + std::to_string(com) + ".txt");
    }
    // The requests a probe got, without their sequence numbers, in lines `from` to `to` of its
    // trace.
    std::vector<std::string> requests(unsigned com, size_t from, size_t to = SIZE_MAX) const {
        static const std::regex kSeq(" seq=[0-9]+");
        std::vector<std::string> lines = read_lines(trace(com));
        std::vector<std::string> out;
        for (size_t i = from; i < lines.size() && i < to; ++i) {
            if (lines[i].rfind("host>", 0) == 0)
                out.push_back(std::regex_replace(lines[i], kSeq, ""));
        }
        return out;
    }
    size_t trace_size(unsigned com) const { return read_lines(trace(com)).size(); }
    size_t count(unsigned com, const char* command) const {
        return host_lines(read_lines(trace(com)), command).size();
    }
    RunResult run(const std::vector<std::string>& args) {
        return tool_test::run_corvidctl(
            args, {{"CORVIDU_IO_PORTS", dir.file("ports")}, {"XDG_STATE_HOME", dir.file("state")}},
            dir.path(), 60);
    }
    // The changes that plan --json lists for each probe, as "what.field".
    std::map<std::string, std::vector<std::string>> planned(const RunResult& r) {
        std::map<std::string, std::vector<std::string>> out;
        json j = json::parse(r.out);
        for (const auto& p : j["probes"]) {
            std::vector<std::string>& list = out[p["port"]];
            for (const auto& c : p["changes"]) {
                list.push_back(c["what"].get<std::string>() + "." + c["field"].get<std::string>());
            }
        }
        return out;
    }
    uint32_t sector_word(unsigned com, size_t offset) const {
        std::vector<uint8_t> b = read_bytes(flash(com));
        if (b.size() < kConfigSector + offset + 4) return 0;
        const uint8_t* p = b.data() + kConfigSector + offset;
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }

private:
    std::vector<std::unique_ptr<sim_launch::Sim>> sims_;
};

const char* const kManifest = R"([defaults]
firmware = { image = "fw.bin" }
application = { image = "app.bin", address = 0x20000000 }
network = { netmask = "255.255.0.0", gateway = "10.7.0.1" }
usb_serial = false

[[probe]]
com = 1
network = { ip = "10.7.0.11" }

[[probe]]
com = 2
network = { ip = "10.7.0.12" }

[[probe]]
com = 3
network = { ip = "10.7.0.13" }

[[probe]]
com = 4
network = { ip = "10.7.0.14" }
usb_serial = true
)";

// 10.7.0.N as the sector stores it: 10 in the lowest byte.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a | b << 8 | c << 16 | d << 24;
}

// COM1 fresh; COM2 made right by the single-probe commands; COM3 right but for its address;
// COM4 with firmware of the same bytes in another order (same byte sum, same header and
// trailer) and its USB-serial flag off; COM5 named by no entry.
TEST_F(Fleet, PlanListsExactlyTheDifferencesApplyMakesThemAndASecondPlanIsEmpty) {
    for (unsigned com = 1; com <= 5; ++com) start(com);
    std::vector<uint8_t> shuffled = pattern(5000, 3);
    std::swap(shuffled[1000], shuffled[3000]);
    ASSERT_NE(shuffled[1000], shuffled[3000]);
    dir.write("shuffled.bin", shuffled);
    const std::vector<std::pair<unsigned, std::string>> made = {
        {2, "10.7.0.12"}, {3, "10.7.0.99"}, {4, "10.7.0.14"}};
    for (const auto& [com, address] : made) {
        const std::string c = std::to_string(com);
        ASSERT_EQ(run({"--com", c, "firmware", com == 4 ? "shuffled.bin" : "fw.bin"}).exit_code, 0);
        ASSERT_EQ(run({"--com", c, "store", "app.bin", "--address", "0x20000000"}).exit_code, 0);
        ASSERT_EQ(run({"--com", c, "net", "--ip", address, "--netmask", "255.255.0.0", "--gateway",
                       "10.7.0.1"})
                      .exit_code,
                  0);
    }
    dir.write("fleet.toml", std::string(kManifest));
    std::vector<size_t> before(6);
    for (unsigned com = 1; com <= 5; ++com) before[com] = trace_size(com);

    RunResult r = run({"--json", "plan", "fleet.toml"});
    ASSERT_EQ(r.exit_code, 3) << r.err;
    using List = std::vector<std::string>;
    auto changes = planned(r);
    EXPECT_EQ(changes["COM1"],
              (List{"firmware.image", "application.image", "network.ip", "network.ip_configured",
                    "network.netmask", "network.gateway"}));
    EXPECT_EQ(changes["COM2"], List{});
    EXPECT_EQ(changes["COM3"], List{"network.ip"});
    // A byte sum with the header and trailer cannot see the swap; the plan says so.
    EXPECT_EQ(changes["COM4"], List{"usb_serial.flag"});
    json j = json::parse(r.out);
    EXPECT_EQ(j["pending"], 3);
    EXPECT_EQ(j["unmanaged"], json::parse(R"([{"port": "COM5", "com": 5, "serial": null}])"));
    const json& firmware = j["probes"][3]["unchanged"][0];
    EXPECT_EQ(firmware["what"], "firmware");
    EXPECT_NE(firmware["evidence"].get<std::string>().find("CMD_VERIFY_FLASH over "
                                                           "0x00000000-0x00001400 passed"),
              std::string::npos)
        << firmware;
    // Reading only: no erase, no write; the probe left alone got nothing at all.
    for (unsigned com = 1; com <= 4; ++com) {
        ASSERT_FALSE(requests(com, before[com]).empty()) << com;
        for (const auto& line : requests(com, before[com])) {
            EXPECT_TRUE(line.find("CMD_READ_FLASH") != std::string::npos ||
                        line.find("CMD_VERIFY_FLASH") != std::string::npos)
                << com << ": " << line;
        }
    }
    EXPECT_EQ(trace_size(5), 0u);

    // --exact reads the firmware back whole and sees the swap.
    const size_t exact_from = trace_size(2);
    r = run({"--json", "plan", "--exact", "fleet.toml"});
    ASSERT_EQ(r.exit_code, 3) << r.err;
    changes = planned(r);
    EXPECT_EQ(changes["COM4"], (List{"firmware.image", "usb_serial.flag"}));
    EXPECT_EQ(changes["COM2"], List{});
    // File byte 1000, behind the 16-byte header.
    EXPECT_NE(r.out.find("read back whole: differs first at 0x000003f8"), std::string::npos)
        << r.out;

    const size_t com2_apply_from = trace_size(2);
    const std::vector<std::string> com2_exact_plan = requests(2, exact_from, com2_apply_from);
    const size_t com3_erases = count(3, "CMD_ERASE_FLASH");
    r = run({"--json", "apply", "--exact", "fleet.toml"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    j = json::parse(r.out);
    EXPECT_EQ(j["done"], 4);
    EXPECT_EQ(j["failed"], 0);
    // The probe already right got the reads of an exact plan and nothing else.
    EXPECT_EQ(requests(2, com2_apply_from), com2_exact_plan);
    EXPECT_EQ(j["probes"][1]["changes"], json::array());
    EXPECT_EQ(j["probes"][1]["backups"], json::array());
    // Only the address differed on COM3: one backup, one rewrite of the sector.
    EXPECT_EQ(count(3, "CMD_ERASE_FLASH"), com3_erases + 1);
    EXPECT_EQ(j["probes"][2]["backups"].size(), 1u);
    EXPECT_EQ(sector_word(3, 52), ip(10, 7, 0, 13));
    // COM1 in full: the firmware wrapped at 0, the application at 0x40000, the words and flags.
    std::vector<uint8_t> f1 = read_bytes(flash(1));
    ASSERT_GE(f1.size(), kAppFlash + 6000);
    EXPECT_EQ(std::string(f1.begin(), f1.begin() + 4), "VEKO");
    EXPECT_EQ(std::vector<uint8_t>(f1.begin() + 16, f1.begin() + 16 + 5000), pattern(5000, 3));
    EXPECT_EQ(std::vector<uint8_t>(f1.begin() + kAppFlash, f1.begin() + kAppFlash + 6000),
              pattern(6000, 7));
    EXPECT_EQ(sector_word(1, 52), ip(10, 7, 0, 11));
    EXPECT_EQ(sector_word(1, 56), ip(255, 255, 0, 0));
    EXPECT_EQ(sector_word(1, 60), ip(10, 7, 0, 1));
    EXPECT_EQ(sector_word(1, 4) & 0x00011000u, 0x00010000u);
    EXPECT_EQ(sector_word(4, 4) & 0x00001000u, 0x00001000u);
    std::vector<uint8_t> f4 = read_bytes(flash(4));
    EXPECT_EQ(std::vector<uint8_t>(f4.begin() + 16, f4.begin() + 16 + 5000), pattern(5000, 3));
    EXPECT_EQ(trace_size(5), 0u);

    r = run({"plan", "--exact", "fleet.toml"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("4 probes: 0 to change, 4 as the manifest says, 0 could not be read."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("COM5: not in the manifest, left alone"), std::string::npos) << r.out;
}

// A probe that stops answering mid-update (its simulator killed) fails alone; the rest end as the
// manifest says, and running apply again finishes the one that was cut off.
TEST_F(Fleet, AProbeKilledDuringApplyFailsAloneAndApplyAgainFinishesIt) {
    start(1);
    start(2, {"--fault", "cmd=CMD_WRITE_FLASH,kind=delay,delay=150,repeat"});
    start(3);
    dir.write("fleet.toml", std::string(R"([defaults]
firmware = { image = "fw.bin" }
network = { ip = "10.7.0.20" }
[[probe]]
com = 1
[[probe]]
com = 2
[[probe]]
com = 3
)"));
    auto apply = std::async(std::launch::async, [this] {
        return run({"--json", "--timeout", "2", "apply", "fleet.toml"});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count(2, "CMD_WRITE_FLASH") < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop(2);
    RunResult r = apply.get();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["done"], 2);
    EXPECT_EQ(j["failed"], 1);
    EXPECT_EQ(j["probes"][1]["ok"], false);
    EXPECT_NE(r.err.find("corvidctl apply: COM2: updating the firmware"), std::string::npos)
        << r.err;
    for (unsigned com : {1u, 3u}) {
        EXPECT_EQ(j["probes"][com - 1]["ok"], true) << com;
        EXPECT_EQ(sector_word(com, 52), ip(10, 7, 0, 20)) << com;
    }

    start(2);
    r = run({"--json", "apply", "fleet.toml"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    j = json::parse(r.out);
    EXPECT_EQ(j["probes"][0]["changes"], json::array());
    EXPECT_EQ(j["probes"][2]["changes"], json::array());
    EXPECT_EQ(j["probes"][1]["changes"].size(), 3u);  // firmware, ip, ip_configured
    EXPECT_EQ(sector_word(2, 52), ip(10, 7, 0, 20));
    EXPECT_EQ(run({"plan", "fleet.toml"}).exit_code, 0);
}

TEST_F(Fleet, AChangeMadeByHandBetweenTwoAppliesIsPutBack) {
    start(1);
    dir.write("fleet.toml", std::string("[[probe]]\ncom = 1\nnetwork = { ip = \"10.7.0.30\", "
                                        "gateway = \"10.7.0.1\" }\nusb_serial = true\n"));
    ASSERT_EQ(run({"apply", "fleet.toml"}).exit_code, 0);
    ASSERT_EQ(run({"--com", "1", "net", "--gateway", "10.9.9.9"}).exit_code, 0);
    ASSERT_EQ(run({"--com", "1", "usb-serial", "off"}).exit_code, 0);
    RunResult r = run({"--json", "plan", "fleet.toml"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(planned(r)["COM1"], (std::vector<std::string>{"network.gateway", "usb_serial.flag"}));
    EXPECT_NE(r.out.find("\"from\": \"10.9.9.9\""), std::string::npos) << r.out;
    const size_t erases = count(1, "CMD_ERASE_FLASH");
    ASSERT_EQ(run({"apply", "fleet.toml"}).exit_code, 0);
    EXPECT_EQ(count(1, "CMD_ERASE_FLASH"), erases + 1);  // both in one rewrite
    EXPECT_EQ(sector_word(1, 60), ip(10, 7, 0, 1));
    EXPECT_EQ(sector_word(1, 4) & 0x00001000u, 0x00001000u);
    EXPECT_EQ(run({"plan", "fleet.toml"}).exit_code, 0);
}

// A probe named by its network port: mapped for the run, written at the network window of 8.
TEST_F(Fleet, AProbeOnANetworkPortIsReachedByItsUrl) {
    // On TCP: started by hand, its ready file naming the port it listens on.
    std::vector<std::string> args = {CORVID_SIM_PATH,   "--listen", "127.0.0.1:0", "--flash",
                                     flash(9),          "--trace",  trace(9),      "--ready-file",
                                     dir.file("ready"), "--quiet"};
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string url;
    for (int i = 0; i < 500 && url.empty(); ++i) {
        for (const auto& line : read_lines(dir.file("ready"))) {
            if (line.rfind("tcp=", 0) == 0) url = "socket://" + line.substr(4);
        }
        if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    ASSERT_FALSE(url.empty());
    dir.write("fleet.toml", "[[probe]]\nport = \"" + url +
                                "\"\nfirmware = { image = \"fw.bin\" }\nusb_serial = true\n");
    RunResult r = run({"--json", "apply", "fleet.toml"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["probes"][0]["port"], url);
    EXPECT_EQ(j["probes"][0]["flash"][0]["window"], 8);
    EXPECT_EQ(count(9, "CMD_WRITE_FLASH"), 20u + 16u);  // the firmware's chunks, the sector's
    EXPECT_EQ(run({"plan", "fleet.toml"}).exit_code, 0);
}

// Each bad manifest is refused with its line and key (exit 4) before any probe is reached: the
// simulators saw no frame and their flash is as it was.
TEST_F(Fleet, BadManifestsAreRefusedWithTheirLineAndKeyAndNothingIsSent) {
    start(1);
    start(2);
    const std::vector<uint8_t> flash1 = read_bytes(flash(1));
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"[[probe]]\ncom = 1\nnetwrk = { ip = \"10.0.0.1\" }\n",
         "fleet.toml:3: probe[1].netwrk: unknown key 'netwrk'"},
        {"[defaults]\nnetwork = { ipaddr = \"10.0.0.1\" }\n[[probe]]\ncom = 1\n",
         "fleet.toml:2: defaults.network.ipaddr: unknown key"},
        {"[rack]\n[[probe]]\ncom = 1\n", "fleet.toml:1: rack: unknown key"},
        {"[[probe]]\ncom = 1\nfirmware = { image = \"fw.bin\", address = 0x1001 }\n",
         "fleet.toml:3: probe[1].firmware.address: 0x00001001 is not the start of a 4096-byte "
         "sector"},
        {"[[probe]]\ncom = 1\nfirmware = { image = \"fw.bin\", address = 0x7FE000 }\n",
         "would overwrite the configuration sector"},
        {"[[probe]]\ncom = 1\napplication = { image = \"app.bin\", address = \"0x20000000\" }\n",
         "fleet.toml:3: probe[1].application.address: must be a number"},
        {"[[probe]]\ncom = 1\napplication = { image = \"app.bin\", address = 0x100000000 }\n",
         "probe[1].application.address: 4294967296 is no 32-bit address"},
        {"[[probe]]\ncom = 1\napplication = { image = \"app.bin\" }\n",
         "fleet.toml:3: probe[1].application: gives no address"},
        {"[[probe]]\ncom = 1\n\nfirmware = { image = \"missing.bin\" }\n",
         "fleet.toml:4: probe[1].firmware.image: cannot read the firmware image missing.bin"},
        {"[[probe]]\ncom = 1\nfirmware = { image = \"/etc/passwd\" }\n",
         "probe[1].firmware.image: '/etc/passwd' is not relative to the manifest"},
        {"[[probe]]\ncom = 1\nfirmware = { image = \"sub/../../fw.bin\" }\n",
         "leaves the manifest's folder"},
        {"[[probe]]\ncom = 1\nnetwork = { ip = \"10.0.0.256\" }\n",
         "fleet.toml:3: probe[1].network.ip: '10.0.0.256' is no IPv4 address"},
        {"[[probe]]\ncom = 1\n[[probe]]\ncom = 1\n",
         "fleet.toml:4: probe[2].com: selects the same probe as probe[1] (line 2)"},
        {"[[probe]]\ncom = 1\n[[probe]]\ncom = 9\n",
         "fleet.toml:4: probe[2].com: COM9 is not "
         "attached"},
        {"[[probe]]\nserial = \"NO-SUCH\"\n",
         "fleet.toml:2: probe[1].serial: no attached probe has the USB serial number NO-SUCH"},
        {"[[probe]]\ncom = 1\nserial = \"S1\"\n",
         "probe[1]: gives more than one of serial, com and port"},
        {"[[probe]]\nusb_serial = true\n", "fleet.toml:1: probe[1]: names no probe"},
        {"[[probe]]\ncom = 1\nusb_serial = \"yes\"\n",
         "fleet.toml:3: probe[1].usb_serial: must be true or false"},
        {"[[probe]]\ncom = 1\nport = \"socket://h:1\"\n", "gives more than one"},
        {"[[probe]]\nport = \"telnet://h:1\"\n", "probe[1].port: 'telnet://h:1' is no"},
        {"[defaults]\nusb_serial = true\n", "names no probe: give a [[probe]] table"},
        {"[[probe]]\ncom = 1\nnetwork = { ip = \"10.0.0.1\" \n", "fleet.toml:3: not TOML"},
    };
    for (const Case& c : cases) {
        dir.write("fleet.toml", std::string(c.text));
        for (const char* command : {"plan", "apply"}) {
            RunResult r = run({command, "fleet.toml"});
            SCOPED_TRACE(std::string(command) + ": " + c.text);
            EXPECT_EQ(r.exit_code, 4) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(trace_size(1), 0u);
    EXPECT_EQ(trace_size(2), 0u);
    EXPECT_EQ(read_bytes(flash(1)), flash1);
}

}  // namespace
