// corvidctl against the embedded simulator: what the probe saw (its frame trace and its
// flash file) and what the tool showed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "tests/support/test_data.h"
#include "tool_runner.h"

namespace {

using nlohmann::json;
using tool_test::read_bytes;
using tool_test::read_lines;
using tool_test::run_corvidctl;
using tool_test::RunResult;
using tool_test::TempDir;

// Both a flash address and an offset into the flash file, which holds the flash from address 0. It
// is the last 4096-byte sector of the 8 MiB: 0x00800000 - 0x1000.
constexpr uint32_t kConfigSector = 0x007FF000u;
// Where the tests expect store to put the image in flash. The --address they pass to store is the
// load address in the probe's memory, not this one.
constexpr uint32_t kAppFlash = 0x00040000u;

using test_support::pattern;

// Reads four bytes, lowest first: 02 18 0A B0 gives 0xB00A1802. There is no bounds check, so
// callers assert the file size first. The top byte is cast before its shift because a uint8_t
// promotes to int, where a value of 0x80 or more would reach the sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

using tool_test::host_lines;

// Runs of sim() within one test share the flash file, so a later command sees what an earlier one
// wrote. The trace covers just the latest run, so it must be read before the next sim() or info().
class CorvidctlSim : public tool_test::CorvidctlSim {
protected:
    // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a
    // failed run the parse still takes place, and output that is not JSON throws, which gtest
    // reports as a failure of the test.
    json info() {
        RunResult r = sim({"--json", "info"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return json::parse(r.out);
    }
};

TEST_F(CorvidctlSim, InfoDecodesTheFeatureBlockFromTheConfigurationSector) {
    json j = info();
    EXPECT_EQ(j["firmware_version"], "Corvid probe firmware 2.4.1 (sim)");
    const json& f = j["features"];
    // The simulator's configuration sector, as its flash file holds it.
    std::vector<uint8_t> b = read_bytes(flash());
    // Fatal on purpose: the reads below index up to the last sector without checking.
    ASSERT_EQ(b.size(), 8u * 1024 * 1024);
    EXPECT_EQ(f["id"], le32(b, kConfigSector));
    EXPECT_EQ(f["flags"], le32(b, kConfigSector + 4));
    // One word holds both USB numbers, the vendor in the upper half and the product in the lower,
    // so a word of 0x1209xxxx gives vid 0x1209.
    EXPECT_EQ(f["vid"], le32(b, kConfigSector + 8) >> 16);
    EXPECT_EQ(f["pid"], le32(b, kConfigSector + 8) & 0xFFFF);
    EXPECT_EQ(f["version"], le32(b, kConfigSector + 20));
    EXPECT_EQ(f["flash_size"], le32(b, kConfigSector + 24));
    // Each window is an address word and a length word, 8 bytes in all. The last one has its
    // address at 28 + 16 = 44 and its length at 48, so the table ends at 52, where the IP address
    // begins.
    for (int w = 0; w < 3; ++w) {
        EXPECT_EQ(f["memory_windows"][w]["address"], le32(b, kConfigSector + 28 + 8 * w));
        EXPECT_EQ(f["memory_windows"][w]["length"], le32(b, kConfigSector + 32 + 8 * w));
    }
    char ip[16];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", b[kConfigSector + 52], b[kConfigSector + 53],
                  b[kConfigSector + 54], b[kConfigSector + 55]);
    EXPECT_EQ(j["network"]["ip"], ip);
    EXPECT_EQ(j["app_record"], nullptr);
    EXPECT_EQ(j["feature_array"], json({0x00010002u, 0x00000010u, 0x0000C000u}));
    // Two reads of 256 bytes from the start of the configuration sector.
    auto reads = host_lines(read_lines(trace()), "CMD_READ_FLASH");
    // The first read covers the feature block and the network words, the second the application
    // record, which starts 256 bytes into the sector.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_NE(reads[0].find("address=0x007ff000 count=256"), std::string::npos) << reads[0];
    EXPECT_NE(reads[1].find("address=0x007ff100 count=256"), std::string::npos) << reads[1];
}

// The store, net and usb-serial commands each change the same configuration sector, so the checks
// at the end pass only if each one keeps what the others wrote.
TEST_F(CorvidctlSim, ChangedSettingsAreSeenByTheNextCommand) {
    dir.write("fw.bin", pattern(233, 1));
    dir.write("app.bin", pattern(4096, 2));
    RunResult r = sim({"firmware", "fw.bin"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("written at 0x00000000"), std::string::npos);
    r = sim({"store", "app.bin", "--address", "0x20000000"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = sim({"net", "--ip", "10.1.2.3", "--netmask", "255.255.0.0", "--gateway", "10.1.0.1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = sim({"usb-serial", "on"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The probe's flash: the wrapped firmware at 0, the application at 0x00040000, the
    // network bytes in address order, both flags, the application record.
    std::vector<uint8_t> b = read_bytes(flash());
    ASSERT_EQ(b.size(), 8u * 1024 * 1024);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "VEKO");
    // The payload follows a 16-byte header, whose first four bytes were checked above.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.begin() + 16 + 233), pattern(233, 1));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + kAppFlash, b.begin() + kAppFlash + 4096),
              pattern(4096, 2));
    const uint8_t net[12] = {10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1};
    EXPECT_EQ(std::memcmp(b.data() + kConfigSector + 52, net, sizeof net), 0);
    // Compared with the whole mask rather than with zero, so both bits must be set while other
    // flags may have any value.
    EXPECT_EQ(le32(b, kConfigSector + 4) & 0x00011000u, 0x00011000u);
    EXPECT_EQ(le32(b, kConfigSector + 256), 0xB00A1802u);
    EXPECT_EQ(le32(b, kConfigSector + 268), 4096u);

    json j = info();
    EXPECT_EQ(j["features"]["usb_serial"], true);
    EXPECT_EQ(j["features"]["ip_configured"], true);
    EXPECT_EQ(j["network"],
              json({{"ip", "10.1.2.3"}, {"netmask", "255.255.0.0"}, {"gateway", "10.1.0.1"}}));
    EXPECT_EQ(j["app_record"]["image_size"], 4096);
    EXPECT_EQ(j["app_record"]["load_address"], 0x20000000u);

    // Switching off again: the flags clear, the stored address stays.
    ASSERT_EQ(sim({"usb-serial", "off"}).exit_code, 0);
    ASSERT_EQ(sim({"net", "--ip", "0.0.0.0"}).exit_code, 0);
    j = info();
    EXPECT_EQ(j["features"]["usb_serial"], false);
    EXPECT_EQ(j["features"]["ip_configured"], false);
    EXPECT_EQ(j["network"]["ip"], "10.1.2.3");
}

// The IP expected here is the one the simulator starts with. Setting a gateway alone must not turn
// on ip_configured either.
TEST_F(CorvidctlSim, NetWithOneSettingChangesOnlyThatWord) {
    ASSERT_EQ(sim({"net", "--gateway", "172.16.0.254"}).exit_code, 0);
    json j = info();
    EXPECT_EQ(j["network"]["gateway"], "172.16.0.254");
    EXPECT_EQ(j["network"]["ip"], "192.168.0.10");
    EXPECT_EQ(j["features"]["ip_configured"], false);
}

TEST_F(CorvidctlSim, LoadDownloadsAndStartsTheApplication) {
    dir.write("app.bin", pattern(600, 3));
    RunResult r = sim({"load", "app.bin", "--address", "0x20000000"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto t = read_lines(trace());
    auto writes = host_lines(t, "CMD_WRITE_MEMORY");
    // A write carries at most 556 bytes, so 600 bytes go as 556 + 44, the second at 0x20000000 +
    // 0x22C.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("address=0x20000000 count=556"), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find("address=0x2000022c count=44"), std::string::npos) << writes[1];
    EXPECT_EQ(host_lines(t, "CMD_START_APPLICATION").size(), 1u);
}

// A 4 GiB sparse file from the window's start, or a small one at 0xFFFFFF00, would end past
// the top of the address space: refused by its listed size before the file is read (corvidctl
// reads the image itself, and hands the library its bytes), the probe sees no write.
TEST_F(CorvidctlSim, LoadPastTheTopOfTheAddressSpaceIsRefusedBeforeAnyWrite) {
    dir.write("huge.bin", std::string());
    ASSERT_EQ(truncate(dir.file("huge.bin").c_str(), off_t(4294967000u)), 0);
    dir.write("small.bin", pattern(300, 4));
    for (const auto& [file, address] :
         {std::pair<const char*, const char*>{"huge.bin", "0x20000000"},
          {"small.bin", "0xFFFFFF00"}}) {
        const auto start = std::chrono::steady_clock::now();
        RunResult r = sim({"load", file, "--address", address}, 20);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << file;
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_NE(r.err.find("would end past 0xFFFFFFFF"), std::string::npos) << r.err;
        EXPECT_TRUE(host_lines(read_lines(trace()), "CMD_WRITE_MEMORY").empty()) << file;
    }
    ASSERT_EQ(truncate(dir.file("huge.bin").c_str(), 0), 0);
}

TEST_F(CorvidctlSim, MsgSendsTextOrAFileAndShowsTheEcho) {
    RunResult r = sim({"--json", "msg", "ping 123"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["reply"]["text"], "ping 123");
    EXPECT_EQ(j["reply"]["sender_id"], 0x02001802u);
    EXPECT_EQ(j["reply"]["msg_id"], 1);

    const std::vector<uint8_t> bytes = pattern(1200, 58);  // seed 58: 04 0b 12 ...
    dir.write("msg.bin", bytes);
    r = sim({"--json", "msg", "--file", "msg.bin", "--id", "7"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    j = json::parse(r.out);
    EXPECT_EQ(j["reply"]["bytes"], 1200);
    EXPECT_EQ(j["reply"]["msg_id"], 7);
    std::string hex = j["reply"]["hex"];
    EXPECT_EQ(hex.substr(0, 8), "04 0b 12");
    auto chunks = host_lines(read_lines(trace()), "CMD_WRITE_MSG");
    // The single chunk of the earlier text message is not counted, as the trace was started
    // afresh. The last chunk begins at 2 * 556 = 1112.
    ASSERT_EQ(chunks.size(), 3u);  // 556 + 556 + 88
    EXPECT_NE(chunks[2].find("offset=1112 length=88 flags=0x0008"), std::string::npos);

    r = sim({"msg"});  // the default text
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("hello from corvidctl"), std::string::npos);
}

TEST_F(CorvidctlSim, ListShowsTheSimulatedProbe) {
    RunResult r = sim({"--json", "list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json j = json::parse(r.out);
    ASSERT_EQ(j["probes"].size(), 1u);
    EXPECT_EQ(j["probes"][0]["com"], 1);
    EXPECT_EQ(j["probes"][0]["name"], "Corvid Debug Probe (COM1)");
}

// A probe that refuses a command: one message, nonzero exit, and the work stops there.
TEST_F(CorvidctlSim, RefusedCommandsFailWithOneMessage) {
    dir.write("fw.bin", pattern(1000, 5));
    RunResult r =
        sim({"--sim-fault", "cmd=0x000B,nth=3,kind=refuse,status=1", "firmware", "fw.bin"});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("CVIO_FirmwareUpdateImage returned -1"), std::string::npos) << r.err;
    auto t = read_lines(trace());
    EXPECT_EQ(host_lines(t, "CMD_WRITE_FLASH").size(), 3u);
    EXPECT_TRUE(host_lines(t, "CMD_VERIFY_FLASH").empty());

    r = sim({"--sim-fault", "cmd=0x00C8,nth=1,kind=refuse,status=2", "msg", "x"});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("DTC_IO_Send returned -1"), std::string::npos) << r.err;

    // The 16 reads of the backup come first; the library's own read is the 17th.
    r = sim({"--sim-fault", "cmd=0x000D,nth=17,kind=refuse,status=2", "usb-serial", "on"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("ZQ55xx_ConfigureUSBSerial returned -1"), std::string::npos) << r.err;
    EXPECT_TRUE(host_lines(read_lines(trace()), "CMD_ERASE_FLASH").empty());
}

TEST_F(CorvidctlSim, StoreOutsideMemoryWindowZeroIsRefusedBeforeAnythingIsErased) {
    dir.write("app.bin", pattern(300, 6));
    // Window 0 starts at 0x20000000 and is 0x00040000 bytes long, as the demo test below prints
    // it, so 0x1000 lies outside.
    RunResult r = sim({"store", "app.bin", "--address", "0x1000"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("memory window 0"), std::string::npos) << r.err;
    EXPECT_TRUE(host_lines(read_lines(trace()), "CMD_ERASE_FLASH").empty());
}

TEST_F(CorvidctlSim, ProgressLinesWithoutATerminal) {
    dir.write("fw.bin", pattern(5000, 7));
    RunResult r = run_corvidctl({"--sim", "firmware", "fw.bin"}, {}, dir.path(), 60);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = r.err_lines();
    ASSERT_EQ(lines.size(), 3u) << r.err;
    // The totals count the wrapped image: 5000 + 16 = 5016 bytes, rounded up to 20 blocks of 256 =
    // 5120, which touches two 4096-byte sectors. A match at position 0 checks only how the line
    // starts, so the text after it may vary.
    EXPECT_EQ(lines[0].rfind("erase: 2 sectors of 2 sectors", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("program: 5120 B of 5120 B", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("verify: 5120 B of 5120 B", 0), 0u) << lines[2];
}

// ---- An image that changes while corvidctl works ---------------------------------------

// Whether the running corvidctl whose arguments name `marker` holds a terminal of /dev/pts
// open: the probe's port, which it opens after it has taken the image and before the library
// writes it (the open's settle pause alone lasts a second).
bool corvidctl_holds_its_port(const std::string& marker) {
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(process.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        const std::string program = cmdline.substr(0, cmdline.find('\0'));
        if (std::filesystem::path(program).filename() != "corvidctl") continue;
        if (cmdline.find(marker) == std::string::npos) continue;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ec)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (target.rfind("/dev/pts/", 0) == 0) return true;
        }
    }
    return false;
}

uint32_t counted_bytes(const std::vector<std::string>& lines) {
    uint32_t total = 0;
    for (const std::string& line : lines) {
        const size_t at = line.find("count=");
        if (at != std::string::npos) total += std::stoul(line.substr(at + 6));
    }
    return total;
}

class CorvidctlImageSim : public CorvidctlSim {
protected:
    // Runs `args` and, once corvidctl holds the probe's port, `change` on the image file.
    RunResult sim_changing(const std::vector<std::string>& args,
                           const std::function<void()>& change) {
        RunResult r;
        std::atomic<bool> ended{false};
        std::thread run([&] {
            r = sim(args);
            ended = true;
        });
        bool changed = false;
        while (!ended && !changed) {
            if (corvidctl_holds_its_port(dir.path())) {
                change();
                changed = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run.join();
        EXPECT_TRUE(changed) << "corvidctl ended before it held its port";
        return r;
    }
};

// A firmware image that grows past the firmware area after corvidctl checked it: written as
// checked, the application area above it untouched.
TEST_F(CorvidctlImageSim, AFirmwareImageThatGrowsIsWrittenAsChecked) {
    const std::vector<uint8_t> image = pattern(5000, 11);
    dir.write("fw.bin", image);
    RunResult r = sim_changing({"firmware", "fw.bin"}, [&] {
        std::vector<uint8_t> grown = image;
        const std::vector<uint8_t> more = pattern(300000, 12);
        grown.insert(grown.end(), more.begin(), more.end());
        dir.write("fw.bin", grown);
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("(5000 bytes, 5120 wrapped)"), std::string::npos) << r.out;
    std::vector<uint8_t> b = read_bytes(flash());
    ASSERT_EQ(b.size(), 8u * 1024 * 1024);
    EXPECT_EQ(le32(b, 12), 5000u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.begin() + 16 + 5000), image);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + kAppFlash, b.begin() + kAppFlash + 4096),
              std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(counted_bytes(host_lines(read_lines(trace()), "CMD_WRITE_FLASH")), 5120u);
}

// An application replaced by another file while corvidctl saves the configuration sector:
// the one checked is stored and recorded.
TEST_F(CorvidctlImageSim, AnApplicationReplacedDuringAStoreIsStoredAsChecked) {
    const std::vector<uint8_t> app = pattern(5000, 13);
    dir.write("app.bin", app);
    RunResult r = sim_changing({"store", "app.bin", "--address", "0x20000000"}, [&] {
        dir.write("other.bin", pattern(9000, 14));
        std::filesystem::rename(dir.file("other.bin"), dir.file("app.bin"));
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("(5000 bytes, 5120 in flash)"), std::string::npos) << r.out;
    std::vector<uint8_t> b = read_bytes(flash());
    ASSERT_EQ(b.size(), 8u * 1024 * 1024);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + kAppFlash, b.begin() + kAppFlash + 5000), app);
    EXPECT_EQ(le32(b, kConfigSector + 268), 5120u);  // the record's image size
}

// An application that shrinks before its download: the whole of it, as checked, is written.
TEST_F(CorvidctlImageSim, AnApplicationThatShrinksIsDownloadedAsChecked) {
    dir.write("app.bin", pattern(5000, 15));
    RunResult r = sim_changing({"load", "app.bin", "--address", "0x20000000"},
                               [&] { dir.write("app.bin", pattern(100, 15)); });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("(5000 bytes)"), std::string::npos) << r.out;
    EXPECT_EQ(counted_bytes(host_lines(read_lines(trace()), "CMD_WRITE_MEMORY")), 5000u);
}

}  // namespace

namespace {

// The demo program of scripts/demo.sh, on the public API of the shared library.
TEST(CorvidDemo, OpensShowsExchangesAndCloses) {
    // The simulator must be ready before the demo starts and must outlive it, because the demo
    // finds its port through this server's directory.
    tool_test::SimServer sim(1);
    ASSERT_TRUE(sim.ready());
    RunResult r = tool_test::run_program(CORVID_DEMO_PATH, {"USB:49153"},
                                         {{"CORVIDU_IO_PORTS", sim.ports_dir()}}, "", 60);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Firmware version: Corvid probe firmware"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Mem0       0x20000000, 0x00040000 bytes"), std::string::npos) << r.out;
    // The simulator echoes the message, so the count is the length of the demo's own text, 13
    // characters.
    EXPECT_NE(r.out.find("Received 13 bytes from 0x02001802 (message id 1): Hello, probe!"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Closed."), std::string::npos);
}

}  // namespace
