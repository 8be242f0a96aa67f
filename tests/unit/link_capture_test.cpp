// The link capture on the test-double port: the pcapng file read back record by record, and
// the wire, the log and the failure record compared with the same session without a capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

struct Record {
    uint8_t kind;
    uint16_t com;
    Bytes data;
    uint64_t when_us;
    uint32_t flags;
};

struct Capture {
    bool header_ok = false;  // section header, then an exported-PDU interface in microseconds
    std::vector<Record> records;
};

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
            const size_t options = 28 + ((captured + 3) & ~3u);
            r.flags = block[options] == 2 ? le32(block, options + 4) : 0;
            c.records.push_back(r);
        }
        at += length;
    }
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

TEST_F(LinkCaptureTest, CaptureThatCannotBeWrittenIsReportedOnceAndTheCallsGoOn) {
    struct Case {
        const char* what;
        const char* path;
        bool from_environment;
    };
    const Case cases[] = {{"no such folder", "/nonexistent-folder/c.pcapng", false},
                          {"a full device", "/dev/full", false},
                          {"from the environment", "/nonexistent-folder/c.pcapng", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
        const Bytes plain_wire = session();
        const size_t plain_lines = plat::testing::debug_output().size();
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);

        if (k.from_environment) {
            setenv("CORVIDU_IO_CAPTURE", k.path, 1);
            capture_forget_environment();
            device.written.clear();
            ZQ_Link link = nullptr;
            EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
            CVIO_Failure f;
            CVIO_GetLastFailure(&f);
            EXPECT_NE(std::string(f.text).find("capture"), std::string::npos) << f.text;
            EXPECT_EQ(ZQ55xx_Close(link), 0);
        } else {
            EXPECT_EQ(CVIO_StartCapture(k.path), -1);
            CVIO_Failure f;
            CVIO_GetLastFailure(&f);
            EXPECT_EQ(f.reason, CVIO_REASON_OTHER);
            EXPECT_NE(std::string(f.text).find(k.path), std::string::npos) << f.text;
        }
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
    EXPECT_EQ(CVIO_StartCapture(nullptr), -2);
    EXPECT_EQ(CVIO_StartCapture(""), -2);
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
    // written, its reply read in two parts.
    auto play = [](int com) {
        const void* link = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1000 + com));
        const std::string port_name = "\\\\.\\COM" + std::to_string(com);
        for (int i = 0; i < kRounds; ++i) {
            capture_port_open(link, port_name.c_str());
            const Bytes request = {0x01, 0x66, 0x99, uint8_t(i), 0, 10, 0, 0, uint8_t(com), 1};
            capture_written(link, port_name.c_str(), request.data(), uint32_t(request.size()));
            Bytes answer = reply(uint8_t(i), {0, 0, uint8_t(com), uint8_t(i)});
            capture_read(link, port_name.c_str(), answer.data(), 5);
            capture_read(link, port_name.c_str(), answer.data() + 5, uint32_t(answer.size() - 5));
            capture_port_close(link, port_name.c_str());
        }
    };
    std::vector<std::thread> threads;
    for (int com = 1; com <= kLinks; ++com) threads.emplace_back(play, com);
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(CVIO_StopCapture(), 0);

    const Capture c = read_capture(path);
    ASSERT_EQ(c.records.size(), size_t(4 * kLinks * kRounds));
    int next[kLinks + 1][3] = {};  // per link: the next round of its request and of its reply
    for (const Record& r : c.records) {
        ASSERT_TRUE(r.com >= 1 && r.com <= kLinks) << r.com;
        if (r.kind == 5 || r.kind == 6) continue;
        ASSERT_TRUE(r.kind == 1 || r.kind == 2);
        ASSERT_EQ(r.data.size(), r.kind == 1 ? 10u : 12u);
        ASSERT_EQ(r.data[3], uint8_t(next[r.com][r.kind]));  // in order, each whole
        ASSERT_EQ(r.data[r.kind == 1 ? 8 : 10], r.com);
        ++next[r.com][r.kind];
    }
    for (int com = 1; com <= kLinks; ++com) {
        EXPECT_EQ(next[com][1], kRounds);
        EXPECT_EQ(next[com][2], kRounds);
    }
}

}  // namespace
