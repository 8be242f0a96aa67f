// Handles that name nothing any more: a link or a connection is closed and another probe's is
// opened after it (its record may well take the closed one's memory). Every call with the old
// handle is refused as a call with a null handle is, with the same result and trail, and the
// other probe sees nothing of it; a second close is refused and the other link or connection
// keeps working. Also the values themselves: never 0, and a closed one never handed out again
// soon, whichever probe the next open reaches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "platform/double.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_data.h"

namespace {

constexpr unsigned kOtherCom = 6;
constexpr uint32_t kLoad = 0x20001000u;
const std::vector<uint8_t> kVersionRequest = {0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0};

// A probe on COM5 (the fixture's) and another on COM6; the handle of a link or a connection to
// COM5 that was closed before one to COM6 was opened.
class StaleHandles : public test_support::SimFixture {
protected:
    corvid_sim::ProbeModel other;
    test_support::SimDevice other_device{other};
    std::string app;

    void SetUp() override {
        test_support::SimFixture::SetUp();
        other.write_default_config_sector();
        plat::testing::attach_device(kOtherCom, &other_device);
        app = test_support::temp_file("stale_handles_app.bin", test_support::pattern(64));
    }
    void TearDown() override {
        std::remove(app.c_str());
        EXPECT_EQ(plat::testing::open_handles(), 0);
        EXPECT_EQ(plat::testing::live_allocations(), 0);
        test_support::SimFixture::TearDown();
    }

    // What the other probe has seen so far (its frames and its zero bytes), and the port calls
    // made on any port (reads, writes, time-out changes).
    size_t other_seen() const { return other.host_frames().size() + other.break_bytes(); }
    static size_t port_calls() {
        return plat::testing::calls_named("ReadFile").size() +
               plat::testing::calls_named("WriteFile").size() +
               plat::testing::calls_named("SetCommTimeouts").size();
    }
};

struct LinkCall {
    const char* name;
    std::function<int32_t(ZQ_Link)> run;
};

TEST_F(StaleHandles, AClosedLinksHandleReachesNoLaterLink) {
    ZQ_Link closed = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &closed, nullptr, 0), 0);
    ASSERT_EQ(ZQ55xx_Close(closed), 0);
    ZQ_Link live = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kOtherCom), &live, nullptr, 0), 0);
    ASSERT_NE(live, nullptr);
    EXPECT_NE(live, closed);

    uint8_t bytes[600] = {};
    uint8_t sector[4096] = {};
    uint32_t words[16] = {};
    uint32_t filled = 0;
    int32_t count = 0;
    char text[600] = {};
    const char* path = app.c_str();
    const std::vector<LinkCall> calls = {
        {"ZQ55xx_PktSend",
         [&](ZQ_Link l) { return ZQ55xx_PktSend(l, kVersionRequest.data(), 10, &count); }},
        {"ZQ55xx_PktRecv", [&](ZQ_Link l) { return ZQ55xx_PktRecv(l, bytes, &count); }},
        {"ZQ55xx_SendBreak", [&](ZQ_Link l) { return ZQ55xx_SendBreak(l, 8); }},
        {"ZQ55xx_FirmwareVersion", [&](ZQ_Link l) { return ZQ55xx_FirmwareVersion(l, text); }},
        {"ZQ55xx_LoadApplication",
         [&](ZQ_Link l) { return ZQ55xx_LoadApplication(l, path, kLoad); }},
        {"ZQ55xx_GetFeatureArray",
         [&](ZQ_Link l) { return ZQ55xx_GetFeatureArray(l, words, sizeof words, &filled); }},
        {"ZQ55xx_FirmwareUpdate",
         [&](ZQ_Link l) { return ZQ55xx_FirmwareUpdate(l, path, 0x00100000u); }},
        {"ZQ55xx_StoreApplication",
         [&](ZQ_Link l) { return ZQ55xx_StoreApplication(l, path, kLoad); }},
        {"ZQ55xx_ConfigureUSBSerial", [&](ZQ_Link l) { return ZQ55xx_ConfigureUSBSerial(l, 1); }},
        {"ZQ55xx_ProgramNetworkAddress",
         [&](ZQ_Link l) {
             return ZQ55xx_ProgramNetworkAddress(l, 0x0A000002u, 0xFF, 0x0A000001u);
         }},
        {"ZQ55xx_ConfigureIP", [&](ZQ_Link l) { return ZQ55xx_ConfigureIP(l, 0x0A000002u); }},
        {"ZQ55xx_ConfigureGatewayIP",
         [&](ZQ_Link l) { return ZQ55xx_ConfigureGatewayIP(l, 0x0A000001u); }},
        {"ZQ55xx_ConfigureNetmask", [&](ZQ_Link l) { return ZQ55xx_ConfigureNetmask(l, 0xFFu); }},
        {"CVIO_FirmwareUpdate",
         [&](ZQ_Link l) { return CVIO_FirmwareUpdate(l, path, 0x00100000u, nullptr, nullptr); }},
        {"CVIO_StoreApplication",
         [&](ZQ_Link l) { return CVIO_StoreApplication(l, path, kLoad, nullptr, nullptr); }},
        {"CVIO_LoadApplication",
         [&](ZQ_Link l) { return CVIO_LoadApplication(l, path, kLoad, nullptr, nullptr); }},
        {"CVIO_ReadConfigSector",
         [&](ZQ_Link l) { return CVIO_ReadConfigSector(l, sector, sizeof sector); }},
        {"CVIO_WriteConfigSector",
         [&](ZQ_Link l) { return CVIO_WriteConfigSector(l, sector, sizeof sector); }},
        {"CVIO_SetLinkTimeout", [&](ZQ_Link l) { return CVIO_SetLinkTimeout(l, 10); }},
    };
    // The closed handle, and a value that was never handed out (the address of a block that
    // holds no link), are refused as null is.
    const ZQ_Link refused[] = {closed, reinterpret_cast<ZQ_Link>(sector)};
    const size_t seen = other_seen();
    const size_t made = port_calls();
    for (const LinkCall& call : calls) {
        SCOPED_TRACE(call.name);
        const int32_t for_null = call.run(nullptr);
        for (ZQ_Link l : refused) EXPECT_EQ(call.run(l), for_null);
        EXPECT_EQ(port_calls(), made);
    }
    for (ZQ_Link l : refused) EXPECT_EQ(ZQ55xx_Close(l), -1);
    EXPECT_EQ(plat::testing::calls_named("CloseHandle").size(), 1u);  // the first link's only
    EXPECT_EQ(other_seen(), seen);

    // The open link is untouched and goes on as it was.
    EXPECT_EQ(ZQ55xx_FirmwareVersion(live, text), 0);
    ASSERT_EQ(other.host_frames().size(), 1u);
    EXPECT_EQ(other.host_frames().back().payload, kVersionRequest);
    EXPECT_EQ(ZQ55xx_Close(live), 0);
    EXPECT_EQ(ZQ55xx_Close(live), -1);
}

struct ConnectionCall {
    const char* name;
    std::function<int32_t(DTC_Handle)> run;
};

TEST_F(StaleHandles, AClosedConnectionsHandleReachesNoLaterConnection) {
    DTC_Handle closed = nullptr;
    ASSERT_EQ(DTC_IO_Open("COM5", "first", &closed), DTC_OK);
    DTC_IO_Close(closed);
    DTC_Handle live = nullptr;
    ASSERT_EQ(DTC_IO_Open("COM6", "second", &live), DTC_OK);
    ASSERT_NE(live, nullptr);
    EXPECT_NE(live, closed);

    uint8_t bytes[600] = {};
    uint32_t words[16] = {};
    uint32_t u = 0;
    int32_t i = 0;
    char text[600] = {};
    const char* path = app.c_str();
    const std::vector<ConnectionCall> calls = {
        {"DTC_IO_Get_State", [&](DTC_Handle h) { return DTC_IO_Get_State(h, &u); }},
        {"DTC_IO_Send", [&](DTC_Handle h) { return DTC_IO_Send(h, 0, 1, bytes, 10); }},
        {"DTC_IO_Receive_Ready", [&](DTC_Handle h) { return DTC_IO_Receive_Ready(h, 0); }},
        {"DTC_IO_Receive",
         [&](DTC_Handle h) { return DTC_IO_Receive(h, &u, &i, bytes, sizeof bytes, &u, 0); }},
        {"DTC_IO_Local_Id", [&](DTC_Handle h) { return DTC_IO_Local_Id(h, &u); }},
        {"DTC_IO_Get_Feature_Array",
         [&](DTC_Handle h) { return DTC_IO_Get_Feature_Array(h, words, sizeof words, &u); }},
        {"DTC_IO_Get_Feature_Detail",
         [&](DTC_Handle h) { return DTC_IO_Get_Feature_Detail(h, 0, bytes, 8, &u); }},
        {"DTC_IO_Load_Application",
         [&](DTC_Handle h) { return DTC_IO_Load_Application(h, path, kLoad); }},
        {"DTC_IO_Get_Firmware_Version",
         [&](DTC_Handle h) { return DTC_IO_Get_Firmware_Version(h, text); }},
        {"CVIO_SetConnectionTimeout",
         [&](DTC_Handle h) { return CVIO_SetConnectionTimeout(h, 10); }},
        {"DTC_IO_Close",
         [&](DTC_Handle h) {
             DTC_IO_Close(h);
             return 0;
         }},
    };
    uint8_t never[2048] = {};
    const DTC_Handle refused[] = {closed, reinterpret_cast<DTC_Handle>(never)};
    const size_t seen = other_seen();
    const size_t made = port_calls();
    for (const ConnectionCall& call : calls) {
        SCOPED_TRACE(call.name);
        const int32_t for_null = call.run(nullptr);
        const std::string trail_for_null = DTC_Get_Error();
        for (DTC_Handle h : refused) {
            EXPECT_EQ(call.run(h), for_null);
            EXPECT_EQ(DTC_Get_Error(), trail_for_null);
        }
        EXPECT_EQ(port_calls(), made);
    }
    EXPECT_EQ(plat::testing::calls_named("CloseHandle").size(), 1u);  // the first probe's only
    EXPECT_EQ(other_seen(), seen);

    // The open connection is untouched: a message still reaches its probe whole.
    EXPECT_EQ(DTC_IO_Send(live, 0, 7, bytes, 10), DTC_OK);
    ASSERT_EQ(other.received_messages().size(), 1u);
    EXPECT_EQ(other.received_messages()[0], std::vector<uint8_t>(bytes, bytes + 10));
    DTC_IO_Close(live);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Close::second");
    DTC_IO_Close(live);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Close:invalid connection parameter");
}

// Open and close again and again, on one probe and then the other: every handle is new and
// none is 0, for links and for connections alike.
TEST_F(StaleHandles, HandlesAreNotHandedOutTwice) {
    std::set<ZQ_Link> links;
    std::set<DTC_Handle> connections;
    for (int round = 0; round < 300; ++round) {
        const unsigned com = round % 2 == 0 ? kCom : kOtherCom;
        ZQ_Link l = nullptr;
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(com), &l, nullptr, 0), 0);
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(links.insert(l).second) << "round " << round;
        ASSERT_EQ(ZQ55xx_Close(l), 0);
        DTC_Handle h = nullptr;
        ASSERT_EQ(DTC_IO_Open(com == kCom ? "COM5" : "COM6", "again", &h), DTC_OK);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(connections.insert(h).second) << "round " << round;
        DTC_IO_Close(h);
    }
}

// With every handle in use a further open fails as an allocation would, undoing all it did: no
// handle out, nothing held, the probe's link as it was; one close makes room again.
TEST_F(StaleHandles, AFullTableOfHandlesRefusesTheNextOpen) {
    constexpr int kMost = 1024;  // handles of each kind at once
    std::vector<ZQ_Link> links;
    ZQ_Link l = nullptr;
    while (links.size() <= kMost && ZQ55xx_Open(ZQ_PORT_COM(kOtherCom), &l, nullptr, 0) == 0) {
        links.push_back(l);
    }
    // A link that some test left open holds a handle too.
    ASSERT_LE(links.size(), size_t{kMost});
    ASSERT_GT(links.size(), size_t{kMost - 8});
    EXPECT_EQ(l, nullptr);
    CVIO_Failure failure{};
    ASSERT_EQ(CVIO_GetLastFailure(&failure), 0);
    EXPECT_EQ(failure.reason, CVIO_REASON_NO_MEMORY);
    EXPECT_STREQ(failure.text, "out of memory for a link handle");
    EXPECT_EQ(plat::testing::open_handles(), static_cast<int>(links.size()));
    ASSERT_EQ(ZQ55xx_Close(links.back()), 0);
    links.pop_back();
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kOtherCom), &l, nullptr, 0), 0);
    links.push_back(l);
    for (ZQ_Link each : links) EXPECT_EQ(ZQ55xx_Close(each), 0);

    std::vector<DTC_Handle> connections;
    DTC_Handle h = nullptr;
    while (connections.size() <= kMost && DTC_IO_Open("COM5", "many", &h) == DTC_OK) {
        connections.push_back(h);
    }
    ASSERT_LE(connections.size(), size_t{kMost});
    ASSERT_GT(connections.size(), size_t{kMost - 8});
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(CVIO_GetLastFailure(&failure), 0);
    EXPECT_STREQ(failure.text, "out of memory for a connection handle");
    const size_t frames = model.host_frames().size();
    DTC_IO_Close(connections.back());
    connections.pop_back();
    ASSERT_EQ(DTC_IO_Open("COM5", "room again", &h), DTC_OK);
    connections.push_back(h);
    // The probe's one link served them all: no open, feature query or close of its own.
    EXPECT_EQ(model.host_frames().size(), frames);
    EXPECT_EQ(DTC_IO_Send(h, 0, 1, kVersionRequest.data(), 10), DTC_OK);
    for (DTC_Handle each : connections) DTC_IO_Close(each);
}

}  // namespace
