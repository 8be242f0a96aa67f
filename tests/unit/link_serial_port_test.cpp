// The serial port under a probe link: what com_open, com_close, com_read and com_write ask of
// the system, as the test double recorded it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/probe_link.h"
#include "platform/double.h"

namespace {

using plat::testing::Call;
using plat::testing::ScriptedDevice;

// The tests run com_open, com_read, com_write, com_purge and com_close on COM5 of the platform
// double, then check the recorded calls and the port state left behind. The fixture attaches a
// scripted device and prepares a closed link. com_open fills in the link's handle, its configured
// mark and the settings it found, and com_close works from these to put the port back. A test that
// resets the double inside a loop must attach the device again and mark the link closed before the
// next com_open.
constexpr unsigned kCom = 5;
// Two 4-byte members, DCBlength and BaudRate, come before the flags. The flags are bit-fields in
// the structure, so the tests reach them as one word by offset.
constexpr size_t kFlagWordOffset = 8;

uint32_t flag_word(const std::vector<uint8_t>& dcb_bytes) {
    uint32_t word = 0;
    std::memcpy(&word, dcb_bytes.data() + kFlagWordOffset, sizeof(word));
    return word;
}

// Comparing whole structures as bytes brings in the reserved members too, which a comparison by
// field could miss.
std::vector<uint8_t> bytes_of(const plat::DCB& dcb) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&dcb);
    return std::vector<uint8_t>(p, p + sizeof(dcb));
}

// The order is that of the structure: read interval, read time per byte, read constant, write time
// per byte, write constant.
std::vector<uint32_t> timeouts_of(const Call& call) {
    plat::COMMTIMEOUTS t;
    std::memcpy(&t, call.data.data(), sizeof(t));
    return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
            t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
}

class SerialPortTest : public ::testing::Test {
protected:
    ScriptedDevice device;
    ProbeLink link{};
    plat::PortOpen opened;

    void SetUp() override {
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
        // A closed link is marked by INVALID_HANDLE_VALUE, not by the null that the initialiser
        // leaves.
        link.handle = INVALID_HANDLE_VALUE;
        link.baud = 115200;
        link.read_timeout_s = 1;
        std::snprintf(link.port_name, sizeof(link.port_name), "%s%d", "\\\\.\\COM", kCom);
    }
    void TearDown() override {
        // Closes before the reset, while the double still knows the handle. If the test closed the
        // link itself or never opened it, this only returns -1.
        com_close(&link);
        plat::testing::reset();
    }

    // The calls made since the last clear, as names.
    static std::vector<std::string> names() { return plat::testing::call_names(); }
};

TEST_F(SerialPortTest, OpenMakesItsCallsInOrderWithTheirArguments) {
    ASSERT_EQ(com_open(&link, &opened), 0);
    EXPECT_EQ(link.configured, 1);
    EXPECT_NE(link.handle, INVALID_HANDLE_VALUE);

    const std::vector<std::string> expected = {
        "CreateFileA",  "SetCommTimeouts", "GetTickCount",    "GetCommState", "GetTickCount",
        "SetCommState", "GetCommTimeouts", "SetCommTimeouts", "PurgeComm",    "ClearCommError",
        "Sleep"};
    EXPECT_EQ(names(), expected);

    const Call open = plat::testing::calls_named("CreateFileA")[0];
    EXPECT_EQ(open.text, "\\\\.\\COM5");
    // access, share, security (non-null), disposition, attributes, template
    EXPECT_EQ(open.args[0], 0xC0000000u);
    EXPECT_EQ(open.args[1], 3u);
    EXPECT_NE(open.args[2], 0u);
    EXPECT_EQ(open.args[3], 3u);
    EXPECT_EQ(open.args[4], 0x80u);
    EXPECT_EQ(open.args[5], 0u);
    plat::SECURITY_ATTRIBUTES security;
    ASSERT_EQ(open.data.size(), sizeof(security));
    std::memcpy(&security, open.data.data(), sizeof(security));
    EXPECT_EQ(security.nLength, sizeof(plat::SECURITY_ATTRIBUTES));
    EXPECT_EQ(security.lpSecurityDescriptor, nullptr);
    EXPECT_EQ(security.bInheritHandle, 1);

    const std::vector<Call> timeouts = plat::testing::calls_named("SetCommTimeouts");
    ASSERT_EQ(timeouts.size(), 2u);
    EXPECT_EQ(timeouts_of(timeouts[0]), (std::vector<uint32_t>{0xFFFFFFFFu, 8, 1000, 1000, 0}));
    EXPECT_EQ(timeouts_of(timeouts[1]), (std::vector<uint32_t>{0, 8, 1000, 1000, 0}));

    EXPECT_EQ(plat::testing::calls_named("PurgeComm")[0].args[1], 0x000Cu);
    EXPECT_EQ(plat::testing::sleeps(), std::vector<uint32_t>{1000});
}

// The applied DCB: 115200 8N1, the flag word masked with 0xFFFFC481 and then 0x4001 set, every
// other byte as it was read.
TEST_F(SerialPortTest, AppliesTheReadSettingsWithOnlyTheLineFieldsAndFlagsChanged) {
    struct Case {
        uint32_t flags_read;
        uint32_t flags_applied;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, 0xFFFFC481u},
        {0x00000000u, 0x00004001u},
        {0x00023B7Eu, 0x00024001u},  // only the bits the mask clears, and bit 17 above them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags_read);
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
        link.handle = INVALID_HANDLE_VALUE;
        plat::DCB found;
        std::memset(&found, 0x5A, sizeof(found));
        found.DCBlength = sizeof(found);
        found.BaudRate = 9600;
        std::vector<uint8_t> raw = bytes_of(found);
        std::memcpy(raw.data() + kFlagWordOffset, &c.flags_read, 4);
        std::memcpy(&found, raw.data(), sizeof(found));
        plat::testing::set_port_state(found);

        ASSERT_EQ(com_open(&link, &opened), 0);
        const std::vector<uint8_t> applied = plat::testing::calls_named("SetCommState")[0].data;
        ASSERT_EQ(applied.size(), sizeof(plat::DCB));
        EXPECT_EQ(flag_word(applied), c.flags_applied);

        plat::DCB expected = found;
        expected.BaudRate = 115200;
        expected.ByteSize = 8;
        expected.Parity = 0;
        expected.StopBits = 0;
        std::vector<uint8_t> expected_bytes = bytes_of(expected);
        std::memcpy(expected_bytes.data() + kFlagWordOffset, &c.flags_applied, 4);
        EXPECT_EQ(applied, expected_bytes);
        EXPECT_EQ(bytes_of(plat::testing::port_state(kCom)), expected_bytes);
        EXPECT_EQ(bytes_of(link.saved_state), bytes_of(found));
        com_close(&link);
    }
}

// Bytes that arrive between the purge and the status query are read one by one and dropped,
// before the settle pause; none reaches a later read.
TEST_F(SerialPortTest, DrainsStaleInputOneByteAtATimeBeforeThePause) {
    device.feed({0xAA, 0xBB, 0xCC});
    plat::testing::fail_call("PurgeComm", 1);  // the purge leaves the input as it stands

    ASSERT_EQ(com_open(&link, &opened), 0);
    const std::vector<std::string> all = names();
    const std::vector<std::string> tail(all.end() - 5, all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"ClearCommError", "ReadFile", "ReadFile", "ReadFile",
                                              "Sleep"}));
    for (const Call& read : plat::testing::calls_named("ReadFile")) EXPECT_EQ(read.args[2], 1u);
    EXPECT_TRUE(device.incoming.empty());

    device.feed({0x42});
    uint8_t byte = 0;
    EXPECT_EQ(com_read(&link, &byte, 1), 1);
    EXPECT_EQ(byte, 0x42);
}

TEST_F(SerialPortTest, FailedStatusQueryDrainsNothing) {
    device.feed({0xAA});
    plat::testing::fail_call("PurgeComm", 1);
    plat::testing::fail_call("ClearCommError", 1);
    ASSERT_EQ(com_open(&link, &opened), 0);
    EXPECT_TRUE(plat::testing::calls_named("ReadFile").empty());
    EXPECT_EQ(device.incoming.size(), 1u);
}

// Each failing step gives -1 and leaves the handle open for com_close, which restores the
// settings only from the configured state.
TEST_F(SerialPortTest, FailuresAfterTheOpenLeaveTheHandleForClose) {
    struct Case {
        const char* call;
        int nth;
    };
    const Case cases[] = {
        {"SetCommTimeouts", 1}, {"GetCommState", 1}, {"SetCommState", 1}, {"SetCommTimeouts", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
        link.handle = INVALID_HANDLE_VALUE;
        link.configured = 7;
        plat::testing::fail_call(c.call, c.nth);

        EXPECT_EQ(com_open(&link, &opened), -1);
        EXPECT_EQ(link.configured, 0);
        EXPECT_NE(link.handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(plat::testing::open_handles(), 1);
        EXPECT_TRUE(plat::testing::sleeps().empty());

        plat::testing::clear_calls();
        EXPECT_EQ(com_close(&link), 0);
        EXPECT_EQ(names(), std::vector<std::string>{"CloseHandle"});
        EXPECT_EQ(plat::testing::open_handles(), 0);
        EXPECT_EQ(link.handle, INVALID_HANDLE_VALUE);
    }
}

TEST_F(SerialPortTest, PortThatCannotBeOpenedGivesMinusOneAndNoHandle) {
    plat::testing::detach_all_devices();
    EXPECT_EQ(com_open(&link, &opened), -1);
    EXPECT_EQ(link.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened.fault, plat::OpenFault::NotFound);
    EXPECT_EQ(names(), std::vector<std::string>{"CreateFileA"});
}

// The settings read must not take over 30 s; the first tick is read before GetCommState.
TEST_F(SerialPortTest, SettingsReadTakingOver30SecondsIsRefused) {
    struct Case {
        uint32_t second_tick;
        int32_t result;
    };
    for (const Case& c : {Case{30000, 0}, Case{30001, -1}}) {
        SCOPED_TRACE(c.second_tick);
        plat::testing::reset();
        plat::testing::attach_device(kCom, &device);
        link.handle = INVALID_HANDLE_VALUE;
        plat::testing::set_now(c.second_tick);
        plat::testing::fail_call("GetTickCount", 1);  // the first tick reads 0
        EXPECT_EQ(com_open(&link, &opened), c.result);
        EXPECT_NE(link.handle, INVALID_HANDLE_VALUE);
        com_close(&link);
    }
}

TEST_F(SerialPortTest, CloseRestoresTheFoundSettingsButNotTheTimeouts) {
    const plat::DCB before = plat::testing::port_state(kCom);
    ASSERT_EQ(com_open(&link, &opened), 0);
    plat::testing::clear_calls();

    EXPECT_EQ(com_close(&link), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"PurgeComm", "SetCommState", "CloseHandle"}));
    EXPECT_EQ(plat::testing::calls_named("PurgeComm")[0].args[1], 0x000Cu);
    EXPECT_EQ(plat::testing::calls_named("SetCommState")[0].data, bytes_of(before));
    EXPECT_EQ(bytes_of(plat::testing::port_state(kCom)), bytes_of(before));
    const plat::COMMTIMEOUTS t = plat::testing::port_timeouts(kCom);
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(link.configured, 0);
    EXPECT_EQ(link.handle, INVALID_HANDLE_VALUE);

    plat::testing::clear_calls();
    EXPECT_EQ(com_close(&link), -1);
    EXPECT_TRUE(names().empty());
}

TEST_F(SerialPortTest, FailedRestoreStillClosesTheHandle) {
    ASSERT_EQ(com_open(&link, &opened), 0);
    plat::testing::fail_call("SetCommState", 1);
    EXPECT_EQ(com_close(&link), 0);
    EXPECT_EQ(plat::testing::open_handles(), 0);
}

TEST_F(SerialPortTest, ReadThatGetsNothingReturnsZeroAfterItsTimeout) {
    ASSERT_EQ(com_open(&link, &opened), 0);
    const uint32_t start = plat::testing::now();
    uint8_t byte = 0;
    EXPECT_EQ(com_read(&link, &byte, 1), 0);
    EXPECT_EQ(plat::testing::now() - start, 8u + 1000u);

    device.feed({1, 2});
    uint8_t two[4] = {};
    EXPECT_EQ(com_read(&link, two, 4), 2);  // fewer than asked when the time-out ends it
    EXPECT_EQ(two[1], 2);
}

TEST_F(SerialPortTest, FailedCallsGiveZeroAndBadArgumentsMinusOne) {
    uint8_t byte = 0;
    // Closed port and null link: -1, with no system call.
    EXPECT_EQ(com_read(&link, &byte, 1), -1);
    EXPECT_EQ(com_write(&link, &byte, 1), -1);
    EXPECT_EQ(com_purge(&link), -1);
    EXPECT_EQ(com_read(nullptr, &byte, 1), -1);
    EXPECT_EQ(com_write(nullptr, &byte, 1), -1);
    EXPECT_EQ(com_purge(nullptr), -1);
    EXPECT_EQ(com_close(nullptr), -1);
    EXPECT_EQ(com_open(nullptr, &opened), -1);
    EXPECT_TRUE(names().empty());

    ASSERT_EQ(com_open(&link, &opened), 0);
    EXPECT_EQ(com_read(&link, nullptr, 1), -1);
    EXPECT_EQ(com_write(&link, nullptr, 1), -1);
    plat::testing::fail_call("ReadFile", 1);
    plat::testing::fail_call("WriteFile", 1);
    device.feed({9});
    EXPECT_EQ(com_read(&link, &byte, 1), 0);
    EXPECT_EQ(com_write(&link, &byte, 1), 0);
    EXPECT_EQ(com_write(&link, &byte, 1), 1);
    EXPECT_EQ(device.written, std::vector<uint8_t>{0});
}

}  // namespace
