// Link packets and the ZQ55xx link exports, checked on the bytes the far end of the test-double
// port saw and on the calls the double recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/link_use.h"
#include "platform/double.h"
#include "tests/support/scripted_frames.h"
#include "tests/support/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plat::testing::Call;
using plat::testing::ListedDevice;
using plat::testing::ScriptedDevice;
using test_support::ResyncAnswering;

// The port number behind the literal "\\\\.\\COM5" strings expected below, so changing it means
// changing those strings too.
constexpr unsigned kCom = 5;

// A reply frame as the probe sends it: 01 99 66, sequence, length of the whole frame, status.
Bytes reply(uint8_t seq, const Bytes& payload, uint16_t status = 0, int length = -1) {
    // A length of zero or more overrides only the announced length; the frame still holds 8 +
    // payload.size() bytes. That lets a test build a header that lies: three payload bytes with
    // length 18 give an 11-byte frame announcing 18. The default of -1 announces the true size,
    // high byte first, so 576 goes out as 02 40.
    const int total = length >= 0 ? length : static_cast<int>(payload.size()) + 8;
    Bytes frame(8 + payload.size());
    frame[0] = 0x01;
    frame[1] = 0x99;
    frame[2] = 0x66;
    frame[3] = seq;
    frame[4] = static_cast<uint8_t>(total >> 8);
    frame[5] = static_cast<uint8_t>(total);
    frame[6] = static_cast<uint8_t>(status >> 8);
    frame[7] = static_cast<uint8_t>(status);
    for (size_t i = 0; i < payload.size(); ++i) frame[8 + i] = payload[i];
    return frame;
}

// One entry per recorded WriteFile call, in call order. A write made to fail by fail_call is
// recorded as well, so indexes into the result count attempts and not just the writes that reached
// the device.
std::vector<Bytes> written_frames() {
    std::vector<Bytes> out;
    for (const Call& c : plat::testing::calls_named("WriteFile")) out.push_back(c.data);
    return out;
}

// Hands out at most one byte per read, so that every read shows what it asked for.
class TrickleDevice : public plat::testing::Device {
public:
    std::deque<uint8_t> incoming;
    // What the host writes is dropped, so the seven zero writes of the open leave no trace here;
    // the test fills `incoming` by hand once the link is open.
    void host_wrote(const uint8_t*, size_t) override {}
    size_t waiting() const override { return incoming.size(); }
    size_t host_read(uint8_t* out, size_t max) override {
        if (max == 0 || incoming.empty()) return 0;
        out[0] = incoming.front();
        incoming.pop_front();
        return 1;
    }
};

class LinkPacketsTest : public ::testing::Test {
protected:
    ScriptedDevice device;
    // TearDown closes this link whenever it is not null, so a test that closes it itself must set
    // it back to null or it would be closed twice.
    ZQ_Link link = nullptr;

    void SetUp() override {
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
    }
    void TearDown() override {
        // The close has to come before the two counts, because an open link still holds its memory
        // and its port handle. Both counts must then be zero, which makes every test on this
        // fixture a leak check as well.
        if (link != nullptr) ZQ55xx_Close(link);
        EXPECT_EQ(plat::testing::live_allocations(), 0);
        EXPECT_EQ(plat::testing::open_handles(), 0);
        plat::testing::reset();
    }

    // An open link on COM5 with the open's own traffic forgotten.
    void open_link() {
        // A failed ASSERT here leaves only this helper, not the test that called it. The recorded
        // calls and the device's bytes are separate records, so both are cleared; otherwise the 56
        // zero bytes of the open would show up in later comparisons.
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
        ASSERT_NE(link, nullptr);
        plat::testing::clear_calls();
        device.written.clear();
    }

    int32_t send(const Bytes& payload) {
        // The start value of -7 is neither a valid count nor the failure value, so the check below
        // proves that the export stored something in both outcomes: the payload size on success, 0
        // on failure.
        int32_t sent = -7;
        const int32_t result =
            ZQ55xx_PktSend(link, payload.data(), static_cast<int32_t>(payload.size()), &sent);
        EXPECT_EQ(sent, result == 0 ? static_cast<int32_t>(payload.size()) : 0);
        return result;
    }

    // Receives one packet; `payload` gets what was delivered.
    int32_t receive(Bytes* payload = nullptr) {
        uint8_t buffer[kMaxPayload];
        // As in send(), -7 shows whether the length was stored at all. A refused packet must store
        // 0, so `payload` then comes back empty; the guard on a negative length keeps assign()
        // from getting a reversed range.
        int32_t length = -7;
        const int32_t result = ZQ55xx_PktRecv(link, buffer, &length);
        if (result != 0) {
            EXPECT_EQ(length, 0);
        }
        if (payload != nullptr) payload->assign(buffer, buffer + (length > 0 ? length : 0));
        return result;
    }
};

TEST_F(LinkPacketsTest, OpenSetsUpTheLinkAndSends56ZeroBytesAfterThePause) {
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(link_of_handle(link)->port_name, "\\\\.\\COM5");
    EXPECT_EQ(link_of_handle(link)->baud, 115200u);
    EXPECT_EQ(link_of_handle(link)->read_timeout_s, 1u);
    EXPECT_EQ(link_of_handle(link)->read_retries, 60);
    EXPECT_EQ(link_of_handle(link)->rx_seq, -1);
    EXPECT_EQ(link_of_handle(link)->tx_seq, -1);
    EXPECT_EQ(link_of_handle(link)->configured, 1);

    const std::vector<std::string> names = plat::testing::call_names();
    const std::vector<std::string> tail(names.end() - 8, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Sleep", "WriteFile", "WriteFile", "WriteFile",
                                              "WriteFile", "WriteFile", "WriteFile", "WriteFile"}));
    for (const Bytes& frame : written_frames()) EXPECT_EQ(frame, Bytes(8, 0));
    EXPECT_EQ(device.written, Bytes(56, 0));
}

TEST_F(LinkPacketsTest, PortValueNamesTheComPortDirectlyOrByProbePosition) {
    const std::u16string probe = u"Corvid Debug Probe";
    std::vector<ListedDevice> six;
    // The order of the list matters, not the numbers: COM12 stands last, at position 5, so the
    // value 5 must open COM12 and not COM5. The digits are put together by hand, 12 giving '1' and
    // '2', which works for two-digit numbers only.
    for (int com : {21, 22, 23, 24, 25, 12}) {
        ListedDevice d;
        d.friendly_name = probe + u" (COM" + std::u16string(1, u'0' + com / 10) +
                          std::u16string(1, u'0' + com % 10) + u")";
        six.push_back(d);
    }
    // With just COM21 and COM22 listed, position 5 is past the end and the value itself becomes
    // the port number.
    std::vector<ListedDevice> two(six.begin(), six.begin() + 2);
    ListedDevice big;
    // 300 does not fit in 8 bits (its low byte is 44), so this entry shows that a number taken
    // from the device list is not cut down the way a number taken from the value is.
    big.friendly_name = probe + u" (COM300)";

    struct Case {
        const char* what;
        uint32_t value;
        std::vector<ListedDevice> devices;
        unsigned com;
        const char* port_name;
        bool searched;
    };
    // The top two bits must both be set for a direct COM number: 0xC005 skips the search, while
    // 0x4005 has only one of them and is looked up as an index. In 0x105 no probe matches, and the
    // low byte of the value, 5, names the port.
    const Case cases[] = {
        {"0xC005: COM5, no search", 0xC005, six, 5, "\\\\.\\COM5", false},
        {"0xC105: bits 8 to 13 ignored", 0xC105, six, 5, "\\\\.\\COM5", false},
        {"5: the sixth probe", 5, six, 12, "\\\\.\\COM12", true},
        {"5 with two probes: COM5", 5, two, 5, "\\\\.\\COM5", true},
        {"0x4005: one marker bit is an index", 0x4005, two, 5, "\\\\.\\COM5", true},
        {"0x105 without probes: low 8 bits", 0x105, {}, 5, "\\\\.\\COM5", true},
        {"COM300 opens by its whole number", 0, {big}, 300, "\\\\.\\COM300", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::testing::reset();
        ScriptedDevice port;
        plat::testing::attach_device(c.com, &port);
        plat::testing::set_device_list(c.devices);
        ZQ_Link opened = nullptr;
        EXPECT_EQ(ZQ55xx_Open(c.value, &opened, nullptr, 0), 0);
        EXPECT_EQ(plat::testing::calls_named("CreateFileA")[0].text, c.port_name);
        // GetVersionExW serves as the mark of a device search: one call when the list was
        // consulted, none when the value named the port directly.
        EXPECT_EQ(plat::testing::calls_named("GetVersionExW").size(), c.searched ? 1u : 0u);
        EXPECT_EQ(port.written, Bytes(56, 0));
        // `port` lives for one pass of the loop only, so the link has to be closed before the pass
        // ends.
        ZQ55xx_Close(opened);
    }
}

TEST_F(LinkPacketsTest, FailedOpenStoresNullAndLeavesNothingBehind) {
    // With nowhere to store the link, the open is refused before it makes a single platform call.
    EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), nullptr, nullptr, 0), -1);
    EXPECT_TRUE(plat::testing::calls().empty());

    struct Case {
        const char* what;
        const char* failing_call;  // null: the allocation fails
        bool no_device;
    };
    // The two switches combine: a named call makes that call fail, no_device leaves the port
    // without a device, and when neither is given the first allocation fails. The last row matters
    // most for cleaning up, since by then both the memory and the handle exist.
    const Case cases[] = {
        {"allocation", nullptr, false},
        {"no such port", nullptr, true},
        {"settings refused after the handle was opened", "SetCommState", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::testing::reset();
        if (!c.no_device) plat::testing::attach_device(kCom, &device);
        if (c.failing_call != nullptr) plat::testing::fail_call(c.failing_call, 1);
        if (c.failing_call == nullptr && !c.no_device) plat::testing::fail_allocation(1);
        // Starts as a non-null pointer that is not a link, so finding null afterwards proves that
        // the failed open overwrote it.
        ZQ_Link opened = reinterpret_cast<ZQ_Link>(&device);
        EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &opened, nullptr, 0), -1);
        EXPECT_EQ(opened, nullptr);
        EXPECT_EQ(plat::testing::live_allocations(), 0);
        EXPECT_EQ(plat::testing::open_handles(), 0);
        EXPECT_TRUE(plat::testing::calls_named("WriteFile").empty());
    }
}

TEST_F(LinkPacketsTest, FailedFourthZeroWriteHandsOutAnOpenLink) {
    plat::testing::fail_call("WriteFile", 4);
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), -1);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(plat::testing::calls_named("WriteFile").size(), 4u);
    EXPECT_EQ(device.written, Bytes(24, 0));
    EXPECT_EQ(plat::testing::open_handles(), 1);
    EXPECT_NE(link_of_handle(link)->handle, INVALID_HANDLE_VALUE);

    plat::testing::clear_calls();
    EXPECT_EQ(ZQ55xx_Close(link), 0);
    link = nullptr;
    EXPECT_EQ(plat::testing::call_names(),
              (std::vector<std::string>{"PurgeComm", "SetCommState", "CloseHandle"}));
}

TEST_F(LinkPacketsTest, CloseRestoresThePortAndFreesTheLink) {
    EXPECT_EQ(ZQ55xx_Close(nullptr), -1);
    // Read before the open changes the port's settings. open_link() clears the recorded calls, so
    // the first SetCommState found after the close is the one that restores them, and its bytes
    // must equal this state.
    const plat::DCB before = plat::testing::port_state(kCom);
    open_link();
    EXPECT_EQ(ZQ55xx_Close(link), 0);
    link = nullptr;
    EXPECT_EQ(plat::testing::call_names(),
              (std::vector<std::string>{"PurgeComm", "SetCommState", "CloseHandle"}));
    EXPECT_EQ(std::memcmp(&before, plat::testing::calls_named("SetCommState")[0].data.data(),
                          sizeof(before)),
              0);
}

TEST_F(LinkPacketsTest, SequenceNumbersRunFromZeroAndWrapAfter255) {
    open_link();
    for (int i = 0; i < 257; ++i) ASSERT_EQ(send({static_cast<uint8_t>(i), 0xAB}), 0);
    const std::vector<Bytes> frames = written_frames();
    ASSERT_EQ(frames.size(), 257u);
    EXPECT_EQ(frames[0], (Bytes{0x01, 0x66, 0x99, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0xAB}));
    EXPECT_EQ(frames[255][3], 255);
    EXPECT_EQ(frames[256][3], 0);
    EXPECT_EQ(link_of_handle(link)->tx_seq, 0);
}

TEST_F(LinkPacketsTest, SendTakesOneTo568BytesAndUsesUpTheNumberEvenWhenTheWriteFails) {
    open_link();
    int32_t sent = 77;
    const Bytes big(kMaxPayload + 1, 0x5C);
    // The lengths just outside the valid range on both sides, and a negative one. None of them may
    // reach the port or use up a sequence number, which the frame numbered 0 further down
    // confirms.
    for (int32_t length : {0, -1, kMaxPayload + 1}) {
        EXPECT_EQ(ZQ55xx_PktSend(link, big.data(), length, &sent), -1);
    }
    EXPECT_EQ(ZQ55xx_PktSend(nullptr, big.data(), 1, &sent), -1);
    EXPECT_EQ(ZQ55xx_PktSend(link, nullptr, 1, &sent), -1);
    EXPECT_EQ(ZQ55xx_PktSend(link, big.data(), 1, nullptr), -1);
    EXPECT_EQ(sent, 77);  // refused arguments touch nothing
    EXPECT_TRUE(plat::testing::calls().empty());

    ASSERT_EQ(send(Bytes(kMaxPayload, 0x5C)), 0);
    // The count given to fail_call starts when it is called: one write has already succeeded here,
    // and 1 still means the next one.
    plat::testing::fail_call("WriteFile", 1);
    EXPECT_EQ(send({0x01}), -1);
    ASSERT_EQ(send({0x02}), 0);

    const std::vector<Bytes> frames = written_frames();
    ASSERT_EQ(frames.size(), 3u);
    // 568 payload bytes plus the 8-byte header make 576, announced as 02 40. The failed packet
    // took number 1, so the third frame carries 2.
    ASSERT_EQ(frames[0].size(), 576u);
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 8),
              (Bytes{0x01, 0x66, 0x99, 0x00, 0x02, 0x40, 0x00, 0x00}));
    EXPECT_EQ(frames[2], (Bytes{0x01, 0x66, 0x99, 0x02, 0x00, 0x09, 0x00, 0x00, 0x02}));
}

TEST_F(LinkPacketsTest, ReceiveDeliversThePayloadAndNeverWritesPast568Bytes) {
    open_link();
    Bytes payload(kMaxPayload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    device.feed(reply(0x42, payload));

    uint8_t buffer[kMaxPayload + 16];
    std::memset(buffer, 0xEE, sizeof(buffer));
    int32_t length = 0;
    ASSERT_EQ(ZQ55xx_PktRecv(link, buffer, &length), 0);
    EXPECT_EQ(length, kMaxPayload);
    EXPECT_EQ(Bytes(buffer, buffer + kMaxPayload), payload);
    EXPECT_EQ(Bytes(buffer + kMaxPayload, buffer + sizeof(buffer)), Bytes(16, 0xEE));
    EXPECT_EQ(link_of_handle(link)->rx_seq, 0x42);

    EXPECT_EQ(ZQ55xx_PktRecv(nullptr, buffer, &length), -1);
    EXPECT_EQ(ZQ55xx_PktRecv(link, nullptr, &length), -1);
    EXPECT_EQ(ZQ55xx_PktRecv(link, buffer, nullptr), -1);
}

// Every refusal, starting from a link that has accepted a reply numbered 7.
TEST_F(LinkPacketsTest, ReceiveRefusesBadRepliesAndKeepsTheSequenceAsItShould) {
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t result;
        int32_t rx_seq_after;
        size_t left_in_port;
    };
    const Bytes three = {0xA1, 0xA2, 0xA3};
    Bytes cut = reply(9, three, 0, 18);  // ten payload bytes announced, three sent
    Bytes host_order = reply(9, three);
    host_order[1] = 0x66;
    host_order[2] = 0x99;
    Bytes bad_start = reply(9, three);
    bad_start[0] = 0x02;
    const Case cases[] = {
        {"another number is accepted", reply(8, three), 0, 8, 0},
        {"sync in the host's order", host_order, -1, 7, 3},
        {"bad start byte", bad_start, -1, 7, 3},
        {"repeated number", reply(7, three), -1, 7, 3},
        {"length 8", reply(9, three, 0, 8), -1, 9, 3},
        {"length 577", reply(9, three, 0, 577), -1, 9, 3},
        {"nonzero status: payload read and dropped", reply(9, three, 0x0001), -1, 9, 0},
        {"frame cut short", cut, -1, 9, 0},
        {"header cut short", Bytes{0x01, 0x99, 0x66, 0x09, 0x00}, -1, 7, 0},
        {"nothing arrives", Bytes{}, -1, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
        device.incoming.clear();
        open_link();
        device.feed(reply(7, {0x00}));
        ASSERT_EQ(receive(), 0);

        device.feed(c.bytes);
        Bytes got;
        EXPECT_EQ(receive(&got), c.result);
        if (c.result == 0) {
            EXPECT_EQ(got, three);
        }
        EXPECT_EQ(link_of_handle(link)->rx_seq, c.rx_seq_after);
        EXPECT_EQ(device.incoming.size(), c.left_in_port);
        ZQ55xx_Close(link);
        link = nullptr;
    }
}

// After a failed receive the next send first drops what waits in the port (the rest of the
// refused frame, or a reply that came after the reads gave up: one purge of the receive side),
// then proves the link back in step with its two flash reads of 1 and 2 bytes of the
// configuration sector, then sends the request; the reply to it is then read as its own. A good
// exchange costs none of it.
TEST_F(LinkPacketsTest, FailedReceiveResynchronisesBeforeTheNextSend) {
    struct Case {
        const char* what;
        Bytes bytes;  // what arrives for the receive
        Bytes late;   // what arrives after it, before the next send
        bool receive_fails;
    };
    const Bytes three = {0xA1, 0xA2, 0xA3};
    Bytes host_order = reply(9, three);
    host_order[1] = 0x66;
    host_order[2] = 0x99;
    const Case cases[] = {
        {"a good reply", reply(8, three), {}, false},
        {"sync in the host's order", host_order, {}, true},
        {"repeated number", reply(7, three), {}, true},
        {"length 577", reply(9, three, 0, 577), {}, true},
        {"nonzero status", reply(9, three, 0x0001), {}, true},
        {"frame cut short", reply(9, three, 0, 18), {}, true},
        {"nothing arrives, then the late reply", Bytes{}, reply(9, three), true},
        {"header cut short, then the rest", Bytes{0x01, 0x99, 0x66, 0x09},
         Bytes{0x00, 0x0B, 0x00, 0x00, 0xA1, 0xA2, 0xA3}, true},
    };
    // Numbered 1 because the packet sent right after the open took 0; 0x12 announces the 18 bytes
    // of the whole frame. The second read differs only in its number and in its last byte, the
    // count of bytes to read.
    const Bytes resync_1 = {0x01, 0x66, 0x99, 0x01, 0x00, 0x12, 0x00, 0x00, 0x00,
                            0x0D, 0x00, 0x7F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x01};
    Bytes resync_2 = resync_1;
    resync_2[3] = 0x02;
    resync_2[17] = 0x02;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh device for each case, opened directly because open_link() clears the record of
        // the fixture's own device and not of this one. The link is closed at the end of each
        // pass, while the device still exists.
        ResyncAnswering probe;
        plat::testing::reset();
        plat::testing::attach_device(kCom, &probe);
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
        int32_t sent = 0;
        const uint8_t first[1] = {0x41};
        ASSERT_EQ(ZQ55xx_PktSend(link, first, 1, &sent), 0);
        probe.feed(reply(7, {0x00}));
        ASSERT_EQ(receive(), 0);

        probe.feed(c.bytes);
        EXPECT_EQ(receive(), c.receive_fails ? -1 : 0);
        // The late bytes are in the port before the send starts, so the purge has to remove them.
        // Left there, they would be taken for the answer to the first resynchronising read.
        probe.feed(c.late);
        plat::testing::clear_calls();
        probe.written.clear();
        ASSERT_EQ(send({0x42}), 0);
        const std::vector<Bytes> writes = written_frames();
        ASSERT_FALSE(writes.empty());
        // The two resynchronising reads use numbers 1 and 2, which moves the request to 3; after a
        // good receive it follows directly as 1.
        const Bytes request = {0x01, 0x66, 0x99, uint8_t(c.receive_fails ? 0x03 : 0x01), 0x00, 0x09,
                               0x00, 0x00, 0x42};
        if (c.receive_fails) {
            EXPECT_EQ(plat::testing::call_names().at(0), "PurgeComm");
            const Call purge = plat::testing::calls_named("PurgeComm").at(0);
            EXPECT_EQ(purge.args.at(1), uint64_t{PURGE_RXCLEAR});  // the receive side only
            EXPECT_EQ(writes, (std::vector<Bytes>{resync_1, resync_2, request}));
        } else {
            EXPECT_EQ(plat::testing::call_names(), std::vector<std::string>{"WriteFile"});
            EXPECT_EQ(writes, std::vector<Bytes>{request});
        }

        // The reply to this request is the one delivered; the next exchange is a bare write.
        probe.feed(reply(10, {0x5A}));
        Bytes got;
        // Getting 5A and not A1 A2 A3 shows that nothing of the refused reply survived. This good
        // receive also ends the need to resynchronise, so the next send is a single WriteFile.
        EXPECT_EQ(receive(&got), 0);
        EXPECT_EQ(got, Bytes{0x5A});
        plat::testing::clear_calls();
        ASSERT_EQ(send({0x43}), 0);
        EXPECT_EQ(plat::testing::call_names(), std::vector<std::string>{"WriteFile"});
        ZQ55xx_Close(link);
        link = nullptr;
    }
}

TEST_F(LinkPacketsTest, FirstReplyMayCarryAnyNumber) {
    open_link();
    device.feed(reply(255, {0x01}));
    EXPECT_EQ(receive(), 0);
    device.feed(reply(255, {0x02}));
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(device.incoming.size(), 1u);  // the refused packet's payload stays behind
    // Emptied by hand because this test never sends, and it is the send after a failed receive
    // that purges the port. Otherwise the leftover 0x02 would become the first byte of the next
    // header. Number 0 after 255 is then accepted simply because it differs.
    device.incoming.clear();
    device.feed(reply(0, {0x03}));
    Bytes got;
    EXPECT_EQ(receive(&got), 0);
    EXPECT_EQ(got, Bytes{0x03});
}

// A silent probe costs 61 reads of the header, each waiting its whole time-out.
TEST_F(LinkPacketsTest, SilentProbeGivesUpAfter61Reads) {
    open_link();
    const uint32_t start = plat::testing::now();
    EXPECT_EQ(receive(), -1);
    const std::vector<Call> reads = plat::testing::calls_named("ReadFile");
    // The first read plus the 60 retries set at the open. Each asks for the full 8-byte header and
    // costs 8 x 8 + 1000 = 1064 on the double's clock, 64904 in all.
    ASSERT_EQ(reads.size(), 61u);
    for (const Call& r : reads) EXPECT_EQ(r.args[2], 8u);
    EXPECT_EQ(plat::testing::now() - start, 61u * (8u * 8u + 1000u));

    // A header without its payload: one read for the header, 61 for the payload.
    plat::testing::clear_calls();
    // Announces 12 bytes but sends only the 8 of the header, so 4 payload bytes never come. The
    // payload gets a full set of retries of its own: 1 + 61 = 62 reads.
    device.feed(reply(1, {}, 0, 12));
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(plat::testing::calls_named("ReadFile").size(), 62u);
}

TEST_F(LinkPacketsTest, EachReadAsksForTheBytesStillMissing) {
    // Takes the fixture's device off the port so that the one-byte device can stand in its place.
    plat::testing::detach_all_devices();
    TrickleDevice trickle;
    plat::testing::attach_device(kCom, &trickle);
    open_link();
    const Bytes frame = reply(3, {0xC1, 0xC2});
    trickle.incoming.assign(frame.begin(), frame.end());
    Bytes got;
    ASSERT_EQ(receive(&got), 0);
    EXPECT_EQ(got, (Bytes{0xC1, 0xC2}));
    std::vector<uint64_t> asked;
    for (const Call& r : plat::testing::calls_named("ReadFile")) asked.push_back(r.args[2]);
    // One byte arrives per read, so the header takes eight reads and the 2-byte payload two more.
    // A read asking for more than is missing could swallow the start of the next packet.
    EXPECT_EQ(asked, (std::vector<uint64_t>{8, 7, 6, 5, 4, 3, 2, 1, 2, 1}));
    ZQ55xx_Close(link);  // before the device goes
    link = nullptr;
}

TEST_F(LinkPacketsTest, BreakWritesZerosWithoutANumber) {
    open_link();
    // A break takes the same range as a packet payload, 1 to 568 bytes, and refused arguments
    // never reach the port.
    for (int32_t count : {0, -3, kMaxPayload + 1}) EXPECT_EQ(ZQ55xx_SendBreak(link, count), -1);
    EXPECT_EQ(ZQ55xx_SendBreak(nullptr, 5), -1);
    EXPECT_TRUE(plat::testing::calls().empty());

    ASSERT_EQ(send({0x10}), 0);  // leaves the frame buffer dirty
    EXPECT_EQ(ZQ55xx_SendBreak(link, 5), 0);
    EXPECT_EQ(ZQ55xx_SendBreak(link, kMaxPayload), 0);
    plat::testing::fail_call("WriteFile", 1);
    EXPECT_EQ(ZQ55xx_SendBreak(link, 5), -1);
    ASSERT_EQ(send({0x11}), 0);

    const std::vector<Bytes> frames = written_frames();
    // Two packets and three breaks, the failed break included as the fourth entry. The last packet
    // is numbered 1, directly after the 0 of the first.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1], Bytes(5, 0));
    EXPECT_EQ(frames[2], Bytes(kMaxPayload, 0));
    EXPECT_EQ(frames[4][3], 1);  // breaks take no sequence number
}

// One exchange with the probe model: the model saw a valid frame numbered 0 and answered it.
class LinkPacketsSimTest : public test_support::SimFixture {};

TEST_F(LinkPacketsSimTest, ExchangesAPacketWithTheProbe) {
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    // The model counts the zero bytes of the open as break bytes and not as a frame, which is why
    // a single host frame is expected further down.
    EXPECT_EQ(model.break_bytes(), 56u);

    const Bytes request = {0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0};  // CMD_GET_FIRMWARE_VERSION
    int32_t sent = 0;
    ASSERT_EQ(ZQ55xx_PktSend(link, request.data(), 10, &sent), 0);
    uint8_t buffer[kMaxPayload];
    int32_t length = 0;
    ASSERT_EQ(ZQ55xx_PktRecv(link, buffer, &length), 0);
    // Checked with ASSERT because the buffer starts uninitialised: with a shorter reply, the two
    // status bytes read next would hold garbage.
    ASSERT_GE(length, 2);
    EXPECT_EQ(buffer[0], 0x00);  // command status 0
    EXPECT_EQ(buffer[1], 0x00);

    const std::vector<corvid_sim::Frame> frames = model.host_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].seq, 0);
    EXPECT_EQ(frames[0].payload, request);
    EXPECT_EQ(ZQ55xx_Close(link), 0);
}

}  // namespace
