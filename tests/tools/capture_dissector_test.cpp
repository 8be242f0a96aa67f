// Link captures decoded by the Wireshark dissector: a session on corvid-sim, captured from the
// probe's side (corvid-sim --capture) and from the library's (corvidctl --capture), read back
// with tshark and the Lua dissector, and compared with the simulator's own frame trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_runner.h"

namespace {

using tool_test::read_lines;
using tool_test::RunResult;
using tool_test::TempDir;

constexpr unsigned kCom = 7;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.push_back("");
    return parts;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One row per capture record: the asked fields, tab-separated, as tshark prints them.
std::vector<std::vector<std::string>> decode(const std::string& capture,
                                             const std::vector<std::string>& fields,
                                             const std::string& filter = "") {
    std::vector<std::string> args = {
        "-n", "-X", "lua_script:" CORVID_DISSECTOR_PATH, "-r", capture, "-T", "fields"};
    if (!filter.empty()) args.insert(args.end(), {"-Y", filter});
    for (const std::string& f : fields) args.insert(args.end(), {"-e", f});
    const RunResult r = tool_test::run_program(TSHARK_PATH, args, {}, "", 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("Lua: Error"), std::string::npos) << r.err;
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : split(r.out, '\n')) {
        if (!line.empty()) rows.push_back(split(line, '\t'));
    }
    return rows;
}

// The whole tree of every record: a dissector that fails on a record shows "Lua Error" there.
std::string lua_errors(const std::string& capture) {
    const RunResult r = tool_test::run_program(
        TSHARK_PATH, {"-n", "-X", "lua_script:" CORVID_DISSECTOR_PATH, "-r", capture, "-V"}, {}, "",
        60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string errors;
    for (const std::string& line : split(r.out + r.err, '\n')) {
        if (line.find("Lua Error") != std::string::npos) errors += line + "\n";
    }
    return errors;
}

// The frames of the trace as "<direction> <seq> <payload hex>", the direction 1 for the host's
// frames and 2 for the probe's, skipping frames a fault garbled.
std::vector<std::string> trace_frames(const std::vector<std::string>& trace) {
    std::vector<std::string> frames;
    for (const std::string& line : trace) {
        const size_t bar = line.find(" | ");
        if (bar == std::string::npos) continue;
        const bool host = line.rfind("host> seq=", 0) == 0;
        const bool probe = line.rfind("<probe seq=", 0) == 0;
        if (!host && !probe) continue;
        // replies a fault made unreadable carry no payload in the decode
        if (probe && (line.find("fault=garble_sync") != std::string::npos ||
                      line.find("fault=wrong_length") != std::string::npos)) {
            continue;
        }
        const size_t seq_at = line.find("seq=") + 4;
        const std::string seq = line.substr(seq_at, line.find(' ', seq_at) - seq_at);
        std::string hex;
        for (char c : line.substr(bar + 3)) {
            if (c != ' ') hex += c;
        }
        frames.push_back(std::string(host ? "1 " : "2 ") + seq + " " + lower(hex));
    }
    return frames;
}

class CaptureDissector : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TSHARK_PATH).empty()) GTEST_SKIP() << "tshark is not installed";
    }

    // corvid-sim with a capture, a trace and the faults of the session's failing commands: the
    // second feature array refused, the third repeating the sequence number of the reply before
    // it; the fourth version reply garbled, the fifth with a length out of range.
    bool start_sim() {
        sim_launch::Request request;
        request.program = CORVID_SIM_PATH;
        request.args = {"--ports",   dir.path(),    "--com",   std::to_string(kCom),
                        "--capture", sim_capture(), "--trace", dir.file("trace.txt")};
        for (const char* fault :
             {"cmd=CMD_GET_FEATURE_ARRAY,nth=2,kind=refuse,status=3",
              "cmd=CMD_GET_FEATURE_ARRAY,nth=3,kind=repeat_seq",
              "cmd=CMD_GET_FIRMWARE_VERSION,nth=4,kind=garble_sync",
              "cmd=CMD_GET_FIRMWARE_VERSION,nth=5,kind=wrong_length,length=577"}) {
            request.args.insert(request.args.end(), {"--fault", fault});
        }
        request.stdout_path = dir.file("sim.out");
        return sim.start(request);
    }
    RunResult ctl(std::vector<std::string> args) {
        std::vector<std::string> all = {"--com", std::to_string(kCom), "--no-progress"};
        all.insert(all.end(), args.begin(), args.end());
        return tool_test::run_corvidctl(all, {{"CORVIDU_IO_PORTS", dir.path()}}, dir.path(), 60);
    }
    std::string sim_capture() const { return dir.file("sim.pcapng"); }
    std::string lib_capture() const { return dir.file("lib.pcapng"); }

    TempDir dir;
    sim_launch::Sim sim;
};

TEST_F(CaptureDissector, SessionOnTheSimulatorDecodesAsItsTraceSaysItWent) {
    ASSERT_TRUE(start_sim()) << sim.error();
    // A message of three chunks (556 + 556 + 88 bytes), captured by the library as well.
    std::string message;
    for (int i = 0; i < 1200; ++i) message += static_cast<char>('a' + i % 26);
    dir.write("message.bin", message);
    RunResult r = ctl({"--capture", lib_capture(), "msg", "--file", dir.file("message.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = ctl({"info"});  // open, version, configuration sector, features
    ASSERT_EQ(r.exit_code, 0) << r.err;
    dir.write("image.bin", std::string(300, '\x5a'));
    r = ctl({"firmware", "--address", "0x00100000", dir.file("image.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* fault : {"refused features", "garbled", "repeated sequence", "bad length"}) {
        r = ctl({"info"});
        EXPECT_NE(r.exit_code, 0) << fault;
    }
    r = ctl({"net", "--ip", "10.1.2.3", "--netmask", "255.255.0.0", "--gateway", "10.1.0.1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    sim.stop();

    EXPECT_EQ(lua_errors(sim_capture()), "");
    EXPECT_EQ(lua_errors(lib_capture()), "");

    // Frame by frame, what the simulator's capture decodes to is what its trace says went.
    const std::vector<std::string> trace = read_lines(dir.file("trace.txt"));
    const auto rows =
        decode(sim_capture(), {"corvid.kind", "corvid.seq", "corvid.payload"}, "corvid.payload");
    std::vector<std::string> decoded;
    for (const auto& row : rows) decoded.push_back(row[0] + " " + row[1] + " " + row[2]);
    const std::vector<std::string> traced = trace_frames(trace);
    EXPECT_EQ(decoded.size(), traced.size());
    for (size_t i = 0; i < decoded.size() && i < traced.size(); ++i) {
        ASSERT_EQ(decoded[i].substr(0, 80), traced[i].substr(0, 80)) << "frame " << i;
        ASSERT_EQ(decoded[i], traced[i]) << "frame " << i;
    }

    // The version text, the feature words, the refused command, the garbled reply.
    auto version = decode(sim_capture(), {"corvid.version"}, "corvid.version");
    ASSERT_EQ(version.size(), 3u);  // the garbled and the too long reply have none
    EXPECT_EQ(version[0][0], "Corvid probe firmware 2.4.1 (sim)");
    auto features = decode(sim_capture(), {"corvid.feature"}, "corvid.feature");
    ASSERT_GE(features.size(), 1u);
    EXPECT_EQ(features[0][0], "0x00010002,0x00000010,0x0000c000");
    auto refused = decode(sim_capture(), {"corvid.reply_to", "corvid.status"}, "corvid.refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0][0], "0x0018");
    EXPECT_EQ(refused[0][1], "0x0003");
    auto garbled = decode(sim_capture(), {"corvid.kind", "corvid.sync"}, "corvid.bad_sync");
    ASSERT_EQ(garbled.size(), 1u);
    EXPECT_EQ(garbled[0][0], "2");
    EXPECT_NE(garbled[0][1], "0x9966");
    auto repeated = decode(sim_capture(), {"corvid.kind", "corvid.seq"}, "corvid.repeated_seq");
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(repeated[0][0], "2");
    auto bad_length = decode(sim_capture(), {"corvid.length"}, "corvid.bad_length");
    ASSERT_EQ(bad_length.size(), 1u);
    EXPECT_EQ(bad_length[0][0], "577");

    // The firmware update: erase, 256-byte writes at the address asked, the verify (the
    // configuration sector's, further up, come from the network settings).
    auto flash = decode(sim_capture(), {"corvid.command", "corvid.address"},
                        "(corvid.command == 0x000a || corvid.command == 0x000b || "
                        "corvid.command == 0x000c) && corvid.address < 0x007ff000");
    ASSERT_GE(flash.size(), 3u);
    EXPECT_EQ(flash.front()[0], "0x000a");
    EXPECT_EQ(flash.front()[1], "0x00100000");
    EXPECT_EQ(flash[1][0], "0x000b");
    EXPECT_EQ(flash[1][1], "0x00100000");
    EXPECT_EQ(flash.back()[0], "0x000c");

    // The network settings as the configuration sector's first block was written back.
    auto settings = decode(sim_capture(), {"corvid.ip", "corvid.netmask", "corvid.gateway"},
                           "corvid.command == 0x000b && corvid.address == 0x007ff000");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0], (std::vector<std::string>{"10.1.2.3", "255.255.0.0", "10.1.0.1"}));

    // The message: three chunks with their offsets and flags, whole in each direction.
    auto chunks =
        decode(sim_capture(), {"corvid.offset", "corvid.flags"}, "corvid.command == 0x00c8");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0][0] + "/" + chunks[0][1], "0/0x0001");
    EXPECT_EQ(chunks[1][0] + "/" + chunks[1][1], "556/0x0000");
    EXPECT_EQ(chunks[2][0] + "/" + chunks[2][1], "1112/0x0008");
    std::string message_hex;
    for (unsigned char c : message) {
        const char* digits = "0123456789abcdef";
        message_hex += digits[c >> 4];
        message_hex += digits[c & 15];
    }
    auto whole = decode(sim_capture(), {"corvid.kind", "corvid.message_length", "corvid.message"},
                        "corvid.message");
    ASSERT_EQ(whole.size(), 2u);  // sent, and echoed back
    for (const auto& row : whole) {
        EXPECT_EQ(row[1], "1200");
        EXPECT_EQ(row[2], message_hex);
    }
    EXPECT_EQ(whole[0][0], "1");
    EXPECT_EQ(whole[1][0], "2");

    // Each reply paired with the request before it, with a response time.
    auto replies =
        decode(sim_capture(), {"frame.number", "corvid.request_in", "corvid.response_time"},
               "corvid.kind == 2");
    ASSERT_FALSE(replies.empty());
    for (const auto& row : replies) {
        if (row[1].empty()) continue;  // the garbled reply
        EXPECT_EQ(std::stoul(row[1]) + 1, std::stoul(row[0]));
        EXPECT_FALSE(row[2].empty());
    }

    // The library's capture of the message command: opened, the same frames the simulator
    // saw first, closed.
    auto lib = decode(lib_capture(), {"corvid.kind", "corvid.com", "corvid.port_name"});
    ASSERT_GE(lib.size(), 3u);
    EXPECT_EQ(lib.front()[0], "5");
    EXPECT_EQ(lib.front()[1], std::to_string(kCom));
    EXPECT_NE(lib.front()[2].find("COM7"), std::string::npos);
    EXPECT_EQ(lib.back()[0], "6");
    auto lib_frames =
        decode(lib_capture(), {"corvid.kind", "corvid.seq", "corvid.payload"}, "corvid.payload");
    ASSERT_FALSE(lib_frames.empty());
    ASSERT_LE(lib_frames.size(), rows.size());
    for (size_t i = 0; i < lib_frames.size(); ++i) {
        EXPECT_EQ(lib_frames[i][0] + " " + lib_frames[i][2], rows[i][0] + " " + rows[i][2])
            << "frame " << i;
    }
    auto breaks = decode(lib_capture(), {"corvid.break_count"}, "corvid.kind == 3");
    ASSERT_EQ(breaks.size(), 7u);  // the 56 zero bytes of the open, in 8-byte writes
    EXPECT_EQ(breaks[0][0], "8");
}

// A capture onto a file system that fills: a 16 KiB tmpfs mounted in a mount namespace of the
// test's own (root only). The command goes on; the file ends at its last whole record, which
// tshark reads without complaint; the log names the file. A capture that cannot even write its
// file's opening leaves no file.
TEST_F(CaptureDissector, FileSystemThatFillsEndsTheFileWholeAndNamesIt) {
    const char* kUnshare = "/usr/bin/unshare";
    const RunResult can = tool_test::run_program(kUnshare, {"-m", "true"}, {}, "", 10);
    if (can.exit_code != 0) GTEST_SKIP() << "no mount namespace of its own here: " << can.err;
    ASSERT_TRUE(start_sim()) << sim.error();
    dir.write("message.bin", std::string(20000, 'm'));
    const std::string fs = dir.file("fs");
    ASSERT_EQ(mkdir(fs.c_str(), 0700), 0);
    const char* script =
        R"sh(PATH=/usr/sbin:/usr/bin:/sbin:/bin; fs=$1; ctl=$2; tshark=$3; message=$4
mount -t tmpfs -o size=16k tmpfs "$fs" || exit 90
"$ctl" --com 7 --no-progress --capture "$fs/full.pcapng" msg --file "$message" >/dev/null
echo "msg $?"
echo "size $(stat -c %s "$fs/full.pcapng")"
"$tshark" -n -r "$fs/full.pcapng" -T fields -e frame.number >/dev/null 2>"$fs/../tshark.err"
echo "tshark $?"
dd if=/dev/zero of="$fs/filler" bs=1k count=64 2>/dev/null
"$ctl" --com 7 --no-progress --capture "$fs/none.pcapng" msg --file "$message" >/dev/null 2>&1
echo "again $?"
test -e "$fs/none.pcapng" && echo "none left"
exit 0)sh";
    const RunResult r = tool_test::run_program(
        kUnshare,
        {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", fs, CORVIDCTL_PATH,
         TSHARK_PATH, dir.file("message.bin")},
        {{"CORVIDU_IO_PORTS", dir.path()}, {"CORVIDU_IO_DEBUG_LOG", dir.file("lib.log")}},
        dir.path(), 120);
    sim.stop();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<std::string> lines = split(r.out, '\n');
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "msg 0");  // the calls went on
    const long size = std::stol(lines[1].substr(5));
    EXPECT_GT(size, 8000);
    EXPECT_LE(size, 16384);
    EXPECT_EQ(lines[2], "tshark 0");
    const std::vector<std::string> tshark_err = read_lines(dir.file("tshark.err"));
    for (const std::string& line : tshark_err) EXPECT_EQ(line.find("cut short"), std::string::npos);
    EXPECT_EQ(lines[3], "again 0");
    EXPECT_EQ(r.out.find("none left"), std::string::npos) << r.out;

    std::vector<std::string> told;
    for (const std::string& line : read_lines(dir.file("lib.log"))) {
        if (line.find("capture") != std::string::npos) told.push_back(line);
    }
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], "ERR: the link capture file " + fs +
                           "/full.pcapng cannot be written (a write failed; the file ends at its "
                           "last whole record)");
    EXPECT_EQ(told[1], "ERR: the link capture file " + fs +
                           "/none.pcapng cannot be written (a write failed)");
}

}  // namespace
