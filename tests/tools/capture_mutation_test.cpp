// The Wireshark dissector on damaged captures: records of real sessions on corvid-sim, cut,
// with their frame lengths, command codes and bytes changed and version texts left without
// their terminating zero, decoded with tshark. No record may end in a Lua error or in an
// exception thrown under the dissector ("[Malformed Packet"); its own expert info is what
// damage is meant to show.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_runner.h"

namespace {

using tool_test::RunResult;
using tool_test::TempDir;

constexpr unsigned kCom = 4;
constexpr uint32_t kEnhancedPacketBlock = 6;
constexpr uint32_t kConfigSector = 0x007FF000;
constexpr size_t kRecordHeader = 4;  // kind, 0, COM number
constexpr size_t kFrameAt = kRecordHeader;
constexpr size_t kLengthAt = kFrameAt + 4;
constexpr size_t kPayloadAt = kFrameAt + 8;

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void put_be16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put_be16(b, at, uint16_t(v >> 16));
    put_be16(b, at + 2, uint16_t(v));
}

// One exported PDU of a capture: its tags (naming the dissector) and the record after them.
struct Record {
    std::vector<uint8_t> tags;
    std::vector<uint8_t> body;
    size_t captured = SIZE_MAX;  // fewer: the packet is cut by a snapshot length
    std::string what;            // how it was damaged, empty: not at all
};

struct Capture {
    std::vector<uint8_t> head;  // the section header and interface description blocks
    std::vector<Record> records;
};

// The little-endian pcapng that the library and corvid-sim write.
Capture read_capture(const std::vector<uint8_t>& file) {
    Capture c;
    size_t at = 0;
    while (at + 12 <= file.size()) {
        const uint32_t type = get32(file, at);
        const uint32_t total = get32(file, at + 4);
        if (total < 12 || at + total > file.size()) break;
        if (type == kEnhancedPacketBlock) {
            const size_t data = at + 28;
            const uint32_t captured = get32(file, at + 20);
            if (data + captured > at + total) break;
            std::vector<uint8_t> pdu(file.begin() + long(data),
                                     file.begin() + long(data + captured));
            size_t tag = 0;
            while (tag + 4 <= pdu.size() && (pdu[tag] | pdu[tag + 1]) != 0) {
                tag += 4 + ((size_t(pdu[tag + 2]) << 8 | pdu[tag + 3]) + 3) / 4 * 4;
            }
            tag += 4;  // the end of the tags
            if (tag <= pdu.size()) {
                Record r;
                r.tags.assign(pdu.begin(), pdu.begin() + long(tag));
                r.body.assign(pdu.begin() + long(tag), pdu.end());
                c.records.push_back(r);
            }
        } else if (c.records.empty()) {
            c.head.insert(c.head.end(), file.begin() + long(at), file.begin() + long(at + total));
        }
        at += total;
    }
    return c;
}

std::vector<uint8_t> write_capture(const Capture& c) {
    std::vector<uint8_t> out = c.head;
    uint64_t when_us = 1700000000000000ull;
    for (const Record& r : c.records) {
        std::vector<uint8_t> pdu = r.tags;
        pdu.insert(pdu.end(), r.body.begin(), r.body.end());
        const size_t original = pdu.size();
        if (r.captured < r.body.size()) pdu.resize(r.tags.size() + r.captured);
        const size_t padded = (pdu.size() + 3) / 4 * 4;
        const uint32_t total = uint32_t(32 + padded);
        put32(out, kEnhancedPacketBlock), put32(out, total), put32(out, 0);
        when_us += 1000;
        put32(out, uint32_t(when_us >> 32)), put32(out, uint32_t(when_us));
        put32(out, uint32_t(pdu.size())), put32(out, uint32_t(original));
        out.insert(out.end(), pdu.begin(), pdu.end());
        out.resize(out.size() + padded - pdu.size(), 0);
        put32(out, total);
    }
    return out;
}

// The ways a record is damaged, each on a fixed seed's choices.
class Damage {
public:
    explicit Damage(uint32_t seed) : rng_(seed) {}

    // Whether the next record is damaged: one in two.
    bool next() { return pick(2) == 0; }

    // A text without its terminating zero: the zeros at the end of the frame dropped.
    static void drop_terminator(Record& r) {
        std::vector<uint8_t>& b = r.body;
        if (b.size() <= kPayloadAt || b.back() != 0) return;
        while (b.size() > kPayloadAt && b.back() == 0) b.pop_back();
        fit_length(r);
        note(r, "terminator dropped");
    }

    // One or two changes to `r`, described in r.what.
    void apply(Record& r) {
        const unsigned changes = 1 + pick(2);
        for (unsigned i = 0; i < changes; ++i) one(r);
    }

private:
    unsigned pick(unsigned n) { return unsigned(rng_() % n); }
    static void note(Record& r, const std::string& text) {
        r.what += (r.what.empty() ? "" : "; ") + text;
    }
    bool framed(const Record& r) const { return r.body.size() >= kPayloadAt; }

    // The frame's length field set to what its bytes are, so that it is read as whole.
    static void fit_length(Record& r) {
        put_be16(r.body, kLengthAt, uint16_t(r.body.size() - kFrameAt));
    }

    void one(Record& r) {
        std::vector<uint8_t>& b = r.body;
        switch (pick(9)) {
            case 0: {  // cut anywhere, the record header included
                const size_t n = b.empty() ? 0 : pick(unsigned(b.size()));
                b.resize(n);
                note(r, "cut to " + std::to_string(n));
                break;
            }
            case 1: {  // cut by a snapshot length: fewer bytes captured than were sent
                r.captured = b.empty() ? 0 : pick(unsigned(b.size()));
                note(r,
                     "captured " + std::to_string(r.captured) + " of " + std::to_string(b.size()));
                break;
            }
            case 2: {  // a frame length out of range, short of the bytes or beyond them
                if (!framed(r)) return;
                const unsigned have = unsigned(b.size() - kFrameAt);
                const unsigned choices[] = {0,   8,        9,        10 + pick(4),     576,
                                            577, have - 1, have + 1, have + pick(600), pick(65536)};
                const unsigned length = choices[pick(10)] & 0xFFFF;
                put_be16(b, kLengthAt, uint16_t(length));
                note(r, "length " + std::to_string(length) + " for " + std::to_string(have));
                break;
            }
            case 3: {  // bytes flipped
                if (b.empty()) return;
                for (unsigned i = 0, n = 1 + pick(4); i < n; ++i) {
                    const size_t at = pick(unsigned(b.size()));
                    b[at] ^= uint8_t(1 + pick(255));
                    note(r, "byte " + std::to_string(at) + " flipped");
                }
                break;
            }
            case 4: {  // another record kind for the same bytes
                if (b.empty()) return;
                b[0] = uint8_t(pick(8));
                note(r, "kind " + std::to_string(b[0]));
                break;
            }
            case 5: {  // another command (or status) with a payload of any length, whole
                if (!framed(r)) return;
                static const uint16_t codes[] = {0x0002, 0x000A, 0x000B, 0x000C, 0x000D,
                                                 0x000E, 0x0014, 0x0015, 0x0016, 0x0018,
                                                 0x00C8, 0x00C9, 0x00CA, 0x0000, 0x0003};
                const uint16_t code = codes[pick(15)];
                // short of each command's fields half the time, up to a whole frame else
                b.resize(kPayloadAt + 2 + (pick(2) == 0 ? pick(14) : pick(567)), 0x5A);
                put_be16(b, kPayloadAt, code);
                fit_length(r);
                char text[48];
                std::snprintf(text, sizeof text, "code 0x%04x with %zu payload bytes", code,
                              b.size() - kPayloadAt);
                note(r, text);
                break;
            }
            case 6: {  // a flash address in the configuration sector, on any byte
                if (b.size() < kPayloadAt + 6) return;
                const uint32_t address = kConfigSector + pick(68);
                put_be32(b, kPayloadAt + 2, address);
                char text[24];
                std::snprintf(text, sizeof text, "address 0x%08x", address);
                note(r, text);
                break;
            }
            case 7:
                drop_terminator(r);
                break;
            default: {  // bytes beyond the frame
                const unsigned n = 1 + pick(40);
                for (unsigned i = 0; i < n; ++i) b.push_back(uint8_t(rng_()));
                note(r, std::to_string(n) + " bytes added");
                break;
            }
        }
    }

    std::mt19937 rng_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

class CaptureMutation : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TSHARK_PATH).empty()) GTEST_SKIP() << "tshark is not installed";
    }
    RunResult ctl(std::vector<std::string> args) {
        std::vector<std::string> all = {"--com", std::to_string(kCom), "--no-progress"};
        all.insert(all.end(), args.begin(), args.end());
        return tool_test::run_corvidctl(all, {{"CORVIDU_IO_PORTS", dir.path()}}, dir.path(), 60);
    }
    // The records of a session on corvid-sim, from the probe's side and from the library's:
    // version, configuration sector and features, a message of three chunks each way, a
    // firmware update, the network settings, and replies that faults garbled.
    std::vector<Record> session() {
        sim_launch::Request request;
        request.program = CORVID_SIM_PATH;
        request.args = {"--ports",   dir.path(),
                        "--com",     std::to_string(kCom),
                        "--capture", dir.file("sim.pcapng")};
        for (const char* fault : {"cmd=CMD_GET_FIRMWARE_VERSION,nth=2,kind=garble_sync",
                                  "cmd=CMD_GET_FIRMWARE_VERSION,nth=3,kind=wrong_length,length=577",
                                  "cmd=CMD_GET_FEATURE_ARRAY,nth=3,kind=short_payload"}) {
            request.args.insert(request.args.end(), {"--fault", fault});
        }
        request.stdout_path = dir.file("sim.out");
        sim_launch::Sim sim;
        EXPECT_TRUE(sim.start(request)) << sim.error();
        std::string message;
        for (int i = 0; i < 1200; ++i) message += static_cast<char>('a' + i % 26);
        dir.write("message.bin", message);
        dir.write("image.bin", std::string(300, '\x5a'));
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"--capture", dir.file("lib.pcapng"), "info"},
                 {"msg", "--file", dir.file("message.bin")},
                 {"firmware", "--address", "0x00100000", dir.file("image.bin")},
                 {"info"},
                 {"info"},
                 {"net", "--ip", "10.1.2.3", "--netmask", "255.255.0.0"}}) {
            ctl(args);  // the faults fail some of them: their frames are wanted all the same
        }
        sim.stop();
        std::vector<Record> records;
        for (const char* name : {"lib.pcapng", "sim.pcapng"}) {
            const Capture c = read_capture(tool_test::read_bytes(dir.file(name)));
            records.insert(records.end(), c.records.begin(), c.records.end());
            if (head.empty()) head = c.head;
        }
        return records;
    }

    TempDir dir;
    std::vector<uint8_t> head;
};

TEST_F(CaptureMutation, DamagedRecordsDecodeWithoutALuaError) {
    const std::vector<Record> records = session();
    ASSERT_GT(records.size(), 50u);
    ASSERT_FALSE(head.empty());

    // Six files, each the session three times over with every other record damaged on
    // average: the records around a damaged one keep requests, replies and message chunks in
    // order. The first file begins with the session whole but for the terminating zero of
    // every text (the version replies).
    constexpr int kFiles = 6;
    Damage damage(20240611);
    int damaged = 0;
    for (int file = 0; file < kFiles; ++file) {
        Capture c;
        c.head = head;
        if (file == 0) {
            for (Record r : records) {
                Damage::drop_terminator(r);
                c.records.push_back(r);
            }
        }
        for (int pass = 0; pass < 3; ++pass) {
            for (Record r : records) {
                if (damage.next()) {
                    damage.apply(r);
                    ++damaged;
                }
                c.records.push_back(r);
            }
        }
        const std::string name = "damaged" + std::to_string(file) + ".pcapng";
        const std::string path = dir.file(name);
        dir.write(name, write_capture(c));

        const RunResult r = tool_test::run_program(
            TSHARK_PATH, {"-n", "-X", "lua_script:" CORVID_DISSECTOR_PATH, "-r", path, "-V"}, {},
            "", 120);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("Lua"), std::string::npos) << r.err;
        // Each packet's tree starts with its frame number; the damage it took is then known.
        std::map<size_t, std::string> failed;  // frame number -> its first such line
        size_t frame = 0;
        for (const std::string& line : lines_of(r.out)) {
            if (line.rfind("Frame ", 0) == 0) frame = std::strtoul(line.c_str() + 6, nullptr, 10);
            if (line.find("Lua Error") != std::string::npos ||
                line.find("[Malformed Packet") != std::string::npos) {
                failed.emplace(frame, line);
            }
        }
        std::string failures;
        for (const auto& [number, line] : failed) {
            if (number < 1 || number > c.records.size()) continue;
            const Record& bad = c.records[number - 1];
            failures += "frame " + std::to_string(number) + " (" +
                        (bad.what.empty() ? "undamaged" : bad.what) + "):" + line + "\n";
        }
        EXPECT_TRUE(failed.empty()) << path << ": " << failed.size() << " frames\n" << failures;
    }
    EXPECT_GT(damaged, 1000);
}

}  // namespace
