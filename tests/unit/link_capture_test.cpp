// The link capture on the test-double port: the pcapng file read back record by record, and
// the wire, the log and the failure record compared with the same session without a capture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/capture.h"
#include "link/probe_link.h"
#include "platform/double.h"
#include "tests/support/scripted_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plat::testing::ScriptedDevice;
using test_support::ResyncAnswering;

constexpr unsigned kCom = 5;

uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

uint64_t le64(const Bytes& b, size_t at) {
    return le32(b, at) | (uint64_t(le32(b, at + 4)) << 32);
}

struct Record {
    uint8_t kind;
    uint16_t com;
    Bytes data;
    uint64_t when_us;
    uint32_t flags;
    std::string comment;
};

struct Capture {
    bool header_ok = false;  // section header, then an exported-PDU interface in microseconds
    std::vector<Record> records;
    bool statistics = false;  // an interface statistics block: records given, records dropped
    uint64_t ifrecv = 0, ifdrop = 0;
    uint64_t bytes = 0;
};

// The options of a block from `at` on, by code (the value's bytes).
std::vector<std::pair<uint16_t, Bytes>> options_of(const Bytes& block, size_t at) {
    std::vector<std::pair<uint16_t, Bytes>> options;
    while (at + 4 <= block.size() - 4) {
        const uint16_t code = uint16_t(block[at] | (block[at + 1] << 8));
        const uint16_t length = uint16_t(block[at + 2] | (block[at + 3] << 8));
        if (code == 0 || at + 4 + length > block.size() - 4) break;
        options.emplace_back(
            code, Bytes(block.begin() + long(at + 4), block.begin() + long(at + 4 + length)));
        at += 4 + ((length + 3u) & ~3u);
    }
    return options;
}

// A small reader of the file the capture writes: every block's two lengths must agree.
Capture read_capture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Capture c;
    size_t at = 0;
    bool section = false, description = false;
    while (at + 12 <= b.size()) {
        const uint32_t type = le32(b, at), length = le32(b, at + 4);
        EXPECT_EQ(length % 4, 0u);
        if (length < 12 || at + length > b.size()) {
            ADD_FAILURE() << "block cut at " << at;
            break;
        }
        EXPECT_EQ(le32(b, at + length - 4), length);
        const Bytes block(b.begin() + long(at), b.begin() + long(at + length));
        if (type == 0x0A0D0D0A) section = le32(block, 8) == 0x1A2B3C4D;
        if (type == 1) {
            // link type 252; option 9 (if_tsresol) = 6 somewhere in the options
            bool micro = false;
            for (size_t o = 16; o + 4 < block.size(); o += 4) {
                if (block[o] == 9 && block[o + 1] == 0 && block[o + 2] == 1 && block[o + 4] == 6)
                    micro = true;
            }
            description = (block[8] | (block[9] << 8)) == 252 && micro;
        }
        if (type == 6) {
            const uint32_t captured = le32(block, 20);
            const Bytes pdu(block.begin() + 28, block.begin() + 28 + captured);
            // the tag naming the dissector, then the end of the tags
            EXPECT_EQ(std::string(pdu.begin() + 4, pdu.begin() + 10), "corvid");
            EXPECT_EQ(Bytes(pdu.begin() + 12, pdu.begin() + 16), Bytes(4, 0));
            Record r;
            r.kind = pdu[16];
            r.com = uint16_t((pdu[18] << 8) | pdu[19]);
            r.data.assign(pdu.begin() + 20, pdu.end());
            r.when_us = (uint64_t(le32(block, 12)) << 32) | le32(block, 16);
            r.flags = 0;
            for (const auto& o : options_of(block, 28 + ((captured + 3) & ~3u))) {
                if (o.first == 2 && o.second.size() == 4) r.flags = le32(o.second, 0);
                if (o.first == 1) r.comment.assign(o.second.begin(), o.second.end());
            }
            c.records.push_back(r);
        }
        if (type == 5) {
            c.statistics = true;
            for (const auto& o : options_of(block, 20)) {
                if (o.first == 4 && o.second.size() == 8) c.ifrecv = le64(o.second, 0);
                if (o.first == 5 && o.second.size() == 8) c.ifdrop = le64(o.second, 0);
            }
        }
        at += length;
    }
    c.bytes = b.size();
    c.header_ok = section && description;
    return c;
}

Bytes reply(uint8_t seq, const Bytes& payload) {
    Bytes frame(8 + payload.size(), 0);
    frame[0] = 0x01;
    frame[1] = 0x99;
    frame[2] = 0x66;
    frame[3] = seq;
    frame[5] = uint8_t(8 + payload.size());
    for (size_t i = 0; i < payload.size(); ++i) frame[8 + i] = payload[i];
    return frame;
}

class LinkCaptureTest : public ::testing::Test {
protected:
    ResyncAnswering device;
    std::string path = "/tmp/corvidu_io_capture_" + std::to_string(getpid()) + ".pcapng";

    void SetUp() override {
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
    }
    void TearDown() override {
        CVIO_StopCapture();
        unsetenv("CORVIDU_IO_CAPTURE");
        capture_forget_environment();
        std::remove(path.c_str());
        plat::testing::reset();
    }

    // Open, one good exchange, a reply with bad sync bytes, the next exchange (which drops
    // the port's input first and resynchronises), three break bytes, close. What the far end
    // saw.
    Bytes session() {
        device.written.clear();
        device.incoming.clear();
        ZQ_Link link = nullptr;
        EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
        const Bytes request = {0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0};
        int32_t sent = 0, got = 0;
        uint8_t buffer[kMaxPayload];
        device.feed(reply(4, {0, 0, 'v', '1'}));
        EXPECT_EQ(ZQ55xx_PktSend(link, request.data(), 10, &sent), 0);
        EXPECT_EQ(ZQ55xx_PktRecv(link, buffer, &got), 0);
        device.feed({0x01, 0x66, 0x99, 5, 0, 10, 0, 0, 0xAA, 0xBB});
        EXPECT_EQ(ZQ55xx_PktSend(link, request.data(), 10, &sent), 0);
        EXPECT_EQ(ZQ55xx_PktRecv(link, buffer, &got), -1);
        EXPECT_EQ(ZQ55xx_PktSend(link, request.data(), 10, &sent), 0);
        device.feed(reply(6, {0, 0}));
        EXPECT_EQ(ZQ55xx_PktRecv(link, buffer, &got), 0);
        EXPECT_EQ(ZQ55xx_SendBreak(link, 3), 0);
        EXPECT_EQ(ZQ55xx_Close(link), 0);
        return device.written;
    }
};

TEST_F(LinkCaptureTest, HoldsEveryFrameBreakPurgeOpenAndCloseAndChangesNothingElse) {
    const Bytes plain_wire = session();
    const std::vector<std::string> plain_log = plat::testing::debug_output();

    ASSERT_EQ(CVIO_StartCapture(path.c_str()), 0);
    EXPECT_EQ(session(), plain_wire);
    EXPECT_EQ(plat::testing::debug_output().size(), plain_log.size());
    ASSERT_EQ(CVIO_StopCapture(), 0);

    const Capture c = read_capture(path);
    EXPECT_TRUE(c.header_ok);
    std::vector<std::string> kinds;
    for (const Record& r : c.records) {
        EXPECT_EQ(r.com, kCom);
        kinds.push_back(std::to_string(r.kind) + ":" + std::to_string(r.data.size()));
    }
    // open (its port name), the purge of the open, 7 x 8 break bytes, request, reply, request,
    // the bad reply's 8 header bytes (what was read of it) written before the purge of the
    // next send, the two resynchronising reads of 1 and 2 bytes and their replies, request,
    // reply, 3 break bytes, close.
    const std::vector<std::string> expected = {
        "5:8",  "4:0", "3:8", "3:8",  "3:8",  "3:8",  "3:8",  "3:8",  "3:8",  "1:18", "2:12",
        "1:18", "2:8", "4:0", "1:18", "2:11", "1:18", "2:12", "1:18", "2:10", "3:3",  "6:0"};
    EXPECT_EQ(kinds, expected);
    ASSERT_EQ(c.records.size(), expected.size());
    EXPECT_EQ(std::string(c.records[0].data.begin(), c.records[0].data.end()), "\\\\.\\COM5");
    EXPECT_EQ(c.records[9].data, Bytes(plain_wire.begin() + 56, plain_wire.begin() + 74));
    EXPECT_EQ(c.records[10].data, reply(4, {0, 0, 'v', '1'}));  // read in two parts, one record
    EXPECT_EQ(c.records[12].data, Bytes({0x01, 0x66, 0x99, 5, 0, 10, 0, 0}));
    EXPECT_EQ(c.records[9].flags, 2u);   // outbound
    EXPECT_EQ(c.records[10].flags, 1u);  // inbound
    for (size_t i = 1; i < c.records.size(); ++i) {
        EXPECT_GE(c.records[i].when_us, c.records[i - 1].when_us);
    }
}

// Runs `start` on a thread of its own: whether it returned within two seconds. One that waits
// for a reader of `fifo` is let go by a reader, so that the test fails rather than hangs.
bool returns_at_once(const std::function<void()>& start, const std::string& fifo) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        start();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool in_time = done;
    const int reader = in_time ? -1 : open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    runner.join();
    if (reader >= 0) close(reader);
    return in_time;
}

TEST_F(LinkCaptureTest, CaptureThatCannotBeWrittenIsReportedOnceAndTheCallsGoOn) {
    const std::string fifo = path + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        bool from_environment;
        int32_t reason;
    };
    const Case cases[] = {
        {"no such folder", "/nonexistent-folder/c.pcapng", false, CVIO_REASON_OTHER},
        {"a device", "/dev/full", false, CVIO_REASON_NOT_REGULAR_FILE},
        {"a FIFO with no reader", fifo, false, CVIO_REASON_NOT_REGULAR_FILE},
        {"a folder", "/tmp", false, CVIO_REASON_NOT_REGULAR_FILE},
        {"from the environment", "/nonexistent-folder/c.pcapng", true, CVIO_REASON_OTHER},
        {"a FIFO from the environment", fifo, true, CVIO_REASON_NOT_REGULAR_FILE}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
        const Bytes plain_wire = session();
        const size_t plain_lines = plat::testing::debug_output().size();
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);

        CVIO_Failure f = {};
        if (k.from_environment) {
            setenv("CORVIDU_IO_CAPTURE", k.path.c_str(), 1);
            capture_forget_environment();
            device.written.clear();
            ZQ_Link link = nullptr;
            EXPECT_TRUE(returns_at_once(
                [&] {
                    EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
                    CVIO_GetLastFailure(&f);
                },
                fifo));
            EXPECT_EQ(ZQ55xx_Close(link), 0);
        } else {
            EXPECT_TRUE(returns_at_once(
                [&] {
                    EXPECT_EQ(CVIO_StartCapture(k.path.c_str()), -1);
                    CVIO_GetLastFailure(&f);
                },
                fifo));
        }
        EXPECT_EQ(f.reason, k.reason);
        EXPECT_NE(std::string(f.text).find("the link capture file " + k.path), std::string::npos)
            << f.text;
        std::vector<std::string> errors;
        for (const std::string& line : plat::testing::debug_output()) {
            if (line.find("capture") != std::string::npos) errors.push_back(line);
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("ERR: ", 0), 0u) << errors[0];

        // The session goes on exactly as without a capture.
        EXPECT_EQ(session(), plain_wire);
        EXPECT_LE(plat::testing::debug_output().size(), plain_lines + 1);
        unsetenv("CORVIDU_IO_CAPTURE");
    }
    struct stat st;
    EXPECT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // refused, not replaced
    std::remove(fifo.c_str());
    EXPECT_EQ(CVIO_StartCapture(nullptr), -2);
    EXPECT_EQ(CVIO_StartCapture(""), -2);
}

// The capture's lines of the log.
std::vector<std::string> capture_lines() {
    std::vector<std::string> lines;
    for (const std::string& line : plat::testing::debug_output()) {
        if (line.find("capture") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Frames of `size` bytes written on COM4, `count` of them.
void flood(uint32_t count, uint32_t size) {
    const Bytes frame(size, 0x5A);
    for (uint32_t i = 0; i < count; ++i) {
        capture_written(&kCom, "\\\\.\\COM4", frame.data(), uint32_t(frame.size()));
    }
}

TEST_F(LinkCaptureTest, StalledFileDropsAndCountsRecordsAndTheCallsGoOn) {
    const Bytes plain_wire = session();
    const size_t plain_lines = plat::testing::debug_output().size();
    ASSERT_EQ(CVIO_StartCapture(path.c_str()), 0);
    plat::testing::stall_capture_writes();

    // The file takes nothing: the session goes on as without a capture, and in no more time
    // than it takes without one; the queue fills and the records that find no room are dropped.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(session(), plain_wire);
    flood(2000, 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    EXPECT_EQ(plat::testing::debug_output().size(), plain_lines);  // nothing said yet

    // The file comes back: what was queued is written, and the next record tells of the gap.
    plat::testing::release_capture_writes();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    struct stat st = {};
    while (stat(path.c_str(), &st) == 0 && st.st_size < (1 << 20) - 2000 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(session(), plain_wire);
    ASSERT_EQ(CVIO_StopCapture(), 0);
    CVIO_Failure f;
    CVIO_GetLastFailure(&f);

    const Capture c = read_capture(path);
    EXPECT_TRUE(c.header_ok);
    ASSERT_TRUE(c.statistics);
    const uint64_t offered = 2 * 22 + 2000;
    EXPECT_EQ(c.ifrecv, offered);
    EXPECT_GT(c.ifdrop, 1000u);
    EXPECT_EQ(c.records.size(), offered - c.ifdrop);
    // The session before the flood is whole, then frames of the flood, then the gap.
    std::vector<std::string> marked;
    for (const Record& r : c.records) {
        if (r.comment.find("dropped") != std::string::npos) marked.push_back(r.comment);
    }
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0], "open, COM5; " + std::to_string(c.ifdrop) + " records dropped before it");
    EXPECT_EQ(c.records.back().kind, kCaptureClose);
    // tshark reads the gap from the record's comment.
    if (std::string(UNIT_TSHARK_PATH).empty()) {
        std::printf("tshark is not installed: the capture's comments are not read back by it\n");
    } else {
        const std::string command = std::string(UNIT_TSHARK_PATH) + " -n -r " + path +
                                    " -T fields -e frame.comment -Y frame.comment 2>/dev/null";
        FILE* out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), out) != nullptr) text += buffer;
        pclose(out);
        EXPECT_NE(text.find(marked[0] + "\n"), std::string::npos) << text.substr(0, 300);
    }

    // Said once, naming the file and the count, in the log and to the stop.
    const std::vector<std::string> lines = capture_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string told =
        "the link capture file " + path + " dropped " + std::to_string(c.ifdrop) + " records";
    EXPECT_EQ(lines[0].rfind("ERR: " + told, 0), 0u) << lines[0];
    EXPECT_EQ(f.reason, CVIO_REASON_OTHER);
    EXPECT_EQ(std::string(f.text).rfind(told, 0), 0u) << f.text;
}

TEST_F(LinkCaptureTest, StopOfAStalledCaptureEndsInBoundedTime) {
    const Bytes plain_wire = session();
    ASSERT_EQ(CVIO_StartCapture(path.c_str()), 0);
    plat::testing::stall_capture_writes();
    flood(10, 100);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(CVIO_StopCapture(), 0);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    CVIO_Failure f;
    CVIO_GetLastFailure(&f);
    EXPECT_EQ(std::string(f.text), "the link capture file " + path +
                                       " stalled: 10 records dropped, the file left "
                                       "unfinished");
    EXPECT_EQ(capture_lines().size(), 1u);

    // A capture started while the stalled writer still waits has a writer of its own.
    const std::string second = path + ".2";
    plat::testing::release_capture_writes();
    ASSERT_EQ(CVIO_StartCapture(second.c_str()), 0);
    EXPECT_EQ(session(), plain_wire);
    ASSERT_EQ(CVIO_StopCapture(), 0);
    const Capture c = read_capture(second);
    std::remove(second.c_str());
    EXPECT_EQ(c.records.size(), 22u);
    EXPECT_TRUE(c.statistics);
    EXPECT_EQ(c.ifdrop, 0u);
}

TEST_F(LinkCaptureTest, FullFileEndsAtItsLastWholeRecordAndIsReportedByName) {
    const Bytes plain_wire = session();
    // Room for the opening and for a few records, the last of them cut.
    plat::testing::limit_capture_file(1000);
    ASSERT_EQ(CVIO_StartCapture(path.c_str()), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(session(), plain_wire);
    ASSERT_EQ(CVIO_StopCapture(), 0);

    const Capture c = read_capture(path);  // fails on a block cut short
    EXPECT_TRUE(c.header_ok);
    EXPECT_FALSE(c.statistics);
    EXPECT_GT(c.records.size(), 3u);
    EXPECT_LT(c.bytes, 1000u);
    const std::vector<std::string> lines = capture_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERR: the link capture file " + path +
                            " cannot be written (a write failed; the file ends at its last whole "
                            "record)\n");
}

TEST_F(LinkCaptureTest, StartThatCannotWriteTheFileLeavesNoFileOfItsOwn) {
    struct Case {
        const char* what;
        bool existed;
    };
    for (const Case& k : {Case{"a new file", false}, Case{"a file that was there", true}}) {
        SCOPED_TRACE(k.what);
        if (k.existed) std::ofstream(path) << "older";
        plat::testing::limit_capture_file(40);  // not even the opening fits
        EXPECT_EQ(CVIO_StartCapture(path.c_str()), -1);
        CVIO_Failure f;
        CVIO_GetLastFailure(&f);
        EXPECT_EQ(std::string(f.text),
                  "the link capture file " + path + " cannot be written (a write failed)");
        struct stat st;
        if (k.existed) {
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 0);  // emptied, as a start empties it, and left so
        } else {
            EXPECT_NE(stat(path.c_str(), &st), 0);
        }
        EXPECT_FALSE(capture_on());
        std::remove(path.c_str());
        plat::testing::reset();
    }
}

TEST_F(LinkCaptureTest, ReadBytesAreCutAtEachFrameStart) {
    // Stray bytes, then a frame whose start comes in the same read and whose end in the next,
    // then a header too long to be a frame, held until the link's next write.
    ASSERT_EQ(CVIO_StartCapture(path.c_str()), 0);
    const void* link = &device;
    const char* port = "\\\\.\\COM4";
    const Bytes frame = reply(7, {0, 0, 0x01, 0x99});
    Bytes first = {0xAA, 0x01, 0xBB};
    first.insert(first.end(), frame.begin(), frame.begin() + 6);
    capture_read(link, port, first.data(), uint32_t(first.size()));
    capture_read(link, port, frame.data() + 6, uint32_t(frame.size() - 6));
    const Bytes too_long = {0x01, 0x99, 0x66, 8, 0x02, 0x41, 0, 0, 0x55};
    capture_read(link, port, too_long.data(), uint32_t(too_long.size()));
    const Bytes request = {0x01, 0x66, 0x99, 0, 0, 10, 0, 0, 0, 0x15};
    capture_written(link, port, request.data(), uint32_t(request.size()));
    ASSERT_EQ(CVIO_StopCapture(), 0);

    const Capture c = read_capture(path);
    ASSERT_EQ(c.records.size(), 4u);
    EXPECT_EQ(c.records[0].data, Bytes({0xAA, 0x01, 0xBB}));
    EXPECT_EQ(c.records[1].data, frame);
    EXPECT_EQ(c.records[2].data, too_long);
    EXPECT_EQ(c.records[3].data, request);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.records[size_t(i)].kind, kCaptureFromProbe);
    EXPECT_EQ(c.records[0].com, 4);
}

TEST_F(LinkCaptureTest, RecordsOfLinksUsedSideBySideStayWhole) {
    ASSERT_EQ(CVIO_StartCapture(path.c_str()), 0);
    constexpr int kLinks = 8;
    constexpr int kRounds = 1000;
    // Each thread plays one link on COM1..COM8, opened and closed again every round: a request
    // written, its reply read in two parts, both carrying the round.
    auto play = [](int com) {
        const void* link = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1000 + com));
        const std::string port_name = "\\\\.\\COM" + std::to_string(com);
        for (int i = 0; i < kRounds; ++i) {
            capture_port_open(link, port_name.c_str());
            const uint8_t hi = uint8_t(i >> 8), lo = uint8_t(i);
            const Bytes request = {0x01, 0x66, 0x99, lo, 0, 12, 0, 0, uint8_t(com), 1, hi, lo};
            capture_written(link, port_name.c_str(), request.data(), uint32_t(request.size()));
            Bytes answer = reply(lo, {0, 0, uint8_t(com), hi, lo});
            capture_read(link, port_name.c_str(), answer.data(), 5);
            capture_read(link, port_name.c_str(), answer.data() + 5, uint32_t(answer.size() - 5));
            capture_port_close(link, port_name.c_str());
        }
    };
    std::vector<std::thread> threads;
    for (int com = 1; com <= kLinks; ++com) threads.emplace_back(play, com);
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(CVIO_StopCapture(), 0);

    // Eight threads that do nothing else may outrun the writer on a busy machine: what the
    // queue could not take is counted, and every record that is there is whole and in order.
    const Capture c = read_capture(path);
    ASSERT_TRUE(c.statistics);
    EXPECT_EQ(c.ifrecv, uint64_t(4 * kLinks * kRounds));
    EXPECT_EQ(c.records.size() + c.ifdrop, uint64_t(4 * kLinks * kRounds));
    int last[kLinks + 1][3];  // per link: the last round of its requests and of its replies
    for (auto& link : last) link[1] = link[2] = -1;
    for (const Record& r : c.records) {
        ASSERT_TRUE(r.com >= 1 && r.com <= kLinks) << r.com;
        if (r.kind == 5 || r.kind == 6) continue;
        ASSERT_TRUE(r.kind == 1 || r.kind == 2);
        ASSERT_EQ(r.data.size(), r.kind == 1 ? 12u : 13u);
        const size_t at = r.kind == 1 ? 8 : 10;
        ASSERT_EQ(r.data[at], r.com);
        const size_t hi = r.kind == 1 ? 10 : 11;
        const int round = (r.data[hi] << 8) | r.data[hi + 1];
        ASSERT_GT(round, last[r.com][r.kind]);  // in order, each whole
        ASSERT_EQ(r.data[3], uint8_t(round));
        last[r.com][r.kind] = round;
    }
    if (c.ifdrop == 0) {
        for (int com = 1; com <= kLinks; ++com) {
            EXPECT_EQ(last[com][1], kRounds - 1);
            EXPECT_EQ(last[com][2], kRounds - 1);
        }
    }
}

}  // namespace
