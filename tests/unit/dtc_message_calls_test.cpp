// The message calls: refusals, the trail, the log lines and what reaches the probe.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/unit/dtc_test_util.h"
#include "transport/transfer.h"

namespace {

using dtc_test::DtcFixture;
using dtc_test::OptionsDir;
using dtc_test::record;

using DtcMessageTest = DtcFixture;

// Every refusal of the four calls: -2, the trail with the reason right behind the name, nothing
// on the wire and nothing logged.
TEST_F(DtcMessageTest, Refusals) {
    OptionsDir options(dtc_test::level_options(3));
    DTC_Handle h = open("abc");
    ASSERT_NE(h, nullptr);
    model.clear_frames();
    plat::testing::clear_calls();
    const size_t lines = plat::testing::debug_output().size();

    uint8_t data[4] = {1, 2, 3, 4};
    uint8_t buffer[16];
    uint32_t sender = 0, count = 0, id = 0;
    int32_t msg_id = 0;
    const struct {
        const char* name;
        std::function<int32_t()> call;
    } cases[] = {
        {"DTC_IO_Send", [&] { return DTC_IO_Send(nullptr, 0, 1, data, 4); }},
        {"DTC_IO_Send", [&] { return DTC_IO_Send(h, 0, 1, nullptr, 4); }},
        {"DTC_IO_Send", [&] { return DTC_IO_Send(h, 0, 1, data, 0); }},
        {"DTC_IO_Receive_Ready", [&] { return DTC_IO_Receive_Ready(nullptr, 0); }},
        {"DTC_IO_Receive",
         [&] { return DTC_IO_Receive(nullptr, &sender, &msg_id, buffer, 16, &count, 0); }},
        {"DTC_IO_Receive",
         [&] { return DTC_IO_Receive(h, nullptr, &msg_id, buffer, 16, &count, 0); }},
        {"DTC_IO_Receive",
         [&] { return DTC_IO_Receive(h, &sender, nullptr, buffer, 16, &count, 0); }},
        {"DTC_IO_Receive",
         [&] { return DTC_IO_Receive(h, &sender, &msg_id, nullptr, 16, &count, 0); }},
        {"DTC_IO_Receive",
         [&] { return DTC_IO_Receive(h, &sender, &msg_id, buffer, 0, &count, 0); }},
        {"DTC_IO_Receive",
         [&] { return DTC_IO_Receive(h, &sender, &msg_id, buffer, 16, nullptr, 0); }},
        {"DTC_IO_Local_Id", [&] { return DTC_IO_Local_Id(nullptr, &id); }},
        {"DTC_IO_Local_Id", [&] { return DTC_IO_Local_Id(h, nullptr); }},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].call(), DTC_ERR_REFUSED);
        EXPECT_EQ(std::string(DTC_Get_Error()),
                  std::string(cases[i].name) + ":invalid connection parameter");
    }
    EXPECT_TRUE(model.frames().empty());
    EXPECT_EQ(plat::testing::debug_output().size(), lines);
    EXPECT_EQ(record(h)->last_msg_id, 0);  // a refused send records nothing
}

TEST_F(DtcMessageTest, SendAtLevelThree) {
    OptionsDir options(dtc_test::level_options(3));
    DTC_Handle h = open("abc");
    // The expected lines start here, which leaves out what the open logged.
    const size_t lines = plat::testing::debug_output().size();
    const std::vector<uint8_t> data = dtc_test::pattern(1200);
    EXPECT_EQ(DTC_IO_Send(h, 0x10, 5, data.data(), 1200), DTC_OK);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Send::abc");
    const auto& out = plat::testing::debug_output();
    // The MSG line comes before the CMD line of send_ex, so the message is logged ahead of the
    // send itself. The receiver is printed in hex, the message id and the byte count in decimal.
    EXPECT_EQ(std::vector<std::string>(out.begin() + static_cast<long>(lines), out.end()),
              (std::vector<std::string>{"CMD: DTC_IO_Send()\n",
                                        "MSG: DTC_IO_Send : to_id 0x10,msg_id 5,bytes 1200\n",
                                        "CMD: send_ex()\n"}));
    // The 1200 bytes must reach the probe as one message, in order.
    ASSERT_EQ(model.received_messages().size(), 1u);
    EXPECT_EQ(model.received_messages()[0], data);
}

TEST_F(DtcMessageTest, FailedSendLogsItsStatus) {
    // Level 1 is enough for the ERR line checked below.
    OptionsDir options(dtc_test::level_options(1));
    DTC_Handle h = open("abc");
    corvid_sim::Fault fault;
    fault.command = CMD_WRITE_MSG;
    fault.kind = corvid_sim::FaultKind::Refuse;
    // The fault hits one write request, which is why the second send at the end of the test can
    // succeed.
    model.add_fault(fault);
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(DTC_IO_Send(h, 0, 8, data, 3), DTC_ERR_FAILED);
    // A failed send leaves the connection's name but no reason in the trail; the status goes to
    // the log.
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Send::abc");
    EXPECT_EQ(plat::testing::debug_output().back(), "ERR: DTC_IO_Send : status -1\n");
    // The connection stays usable.
    EXPECT_EQ(DTC_IO_Send(h, 0, 9, data, 3), DTC_OK);
}

TEST_F(DtcMessageTest, ReceiveReadyAndReceiveAfterAnEcho) {
    OptionsDir options(dtc_test::level_options(3));
    DTC_Handle h = open("abc");
    // With nothing waiting and no time to wait, the answer is a timeout and not a failure.
    EXPECT_EQ(DTC_IO_Receive_Ready(h, 0), DTC_ERR_TIMEOUT);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Receive_Ready::abc");

    const std::vector<uint8_t> data = dtc_test::pattern(700);
    ASSERT_EQ(DTC_IO_Send(h, 0x10, 5, data.data(), 700), DTC_OK);
    // Asking for readiness leaves the message in place: the receive below still gets all 700
    // bytes.
    EXPECT_EQ(DTC_IO_Receive_Ready(h, 0), DTC_OK);
    std::vector<uint8_t> buffer(1024, 0);
    uint32_t sender = 0, count = 0;
    int32_t msg_id = 0;
    // Taken after the send and the poll, so that the lines compared below come from the receive
    // alone.
    const size_t lines = plat::testing::debug_output().size();
    EXPECT_EQ(DTC_IO_Receive(h, &sender, &msg_id, buffer.data(), 1024, &count, 0), DTC_OK);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Receive::abc");
    // The echo carries this connection's own local id as its sender, the value the LocalId test
    // reads, and not the 0x10 it was sent to.
    EXPECT_EQ(sender, 0x02001802u);
    EXPECT_EQ(msg_id, 5);
    ASSERT_EQ(count, 700u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 700), data);
    const auto& out = plat::testing::debug_output();
    // The MSG line follows the receive, since it prints what arrived. The sender has no leading
    // zero here, unlike the eight digits that DTC_IO_Local_Id logs.
    EXPECT_EQ(
        std::vector<std::string>(out.begin() + static_cast<long>(lines), out.end()),
        (std::vector<std::string>{"CMD: receive_ex()\n",
                                  "MSG: DTC_IO_Receive : from_id 0x2001802,msg_id 5,bytes 700\n"}));

    // Nothing waiting: 0 bytes at once, whatever the timeout.
    model.clear_frames();
    EXPECT_EQ(DTC_IO_Receive(h, &sender, &msg_id, buffer.data(), 1024, &count, 0xFFFFFFFFu),
              DTC_OK);
    // The 700 of the last receive is overwritten with 0. DTC_OK alone does not mean that a message
    // came, so a caller has to look at the count.
    EXPECT_EQ(count, 0u);
    // One read request shows that the call did not poll, even with the largest timeout.
    EXPECT_EQ(host_frames_of(CMD_READ_MSG).size(), 1u);
}

TEST_F(DtcMessageTest, FailedReceiveLogsWhatThePlacesHeld) {
    OptionsDir options(dtc_test::level_options(3));
    DTC_Handle h = open("abc");
    corvid_sim::Fault fault;
    fault.command = CMD_READ_MSG;
    fault.kind = corvid_sim::FaultKind::Refuse;
    model.add_fault(fault);
    uint8_t buffer[8];
    // Values that are easy to recognise in the log: the refused read leaves them as they are, and
    // the call prints them anyway.
    uint32_t sender = 0xAB, count = 3;
    int32_t msg_id = -4;
    EXPECT_EQ(DTC_IO_Receive(h, &sender, &msg_id, buffer, 8, &count, 0), DTC_ERR_FAILED);
    // The last line is a MSG line even though the call failed, so such a line does not prove that
    // a message arrived. 0xAB is printed as 0xab, and the message id as a signed number.
    EXPECT_EQ(plat::testing::debug_output().back(),
              "MSG: DTC_IO_Receive : from_id 0xab,msg_id -4,bytes 3\n");
}

TEST_F(DtcMessageTest, LocalId) {
    OptionsDir options(dtc_test::level_options(3));
    DTC_Handle h = open("abc");
    const size_t lines = plat::testing::debug_output().size();
    uint32_t id = 0;
    EXPECT_EQ(DTC_IO_Local_Id(h, &id), DTC_OK);
    EXPECT_EQ(id, 0x02001802u);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Local_Id::abc");
    const auto& out = plat::testing::debug_output();
    // The id is padded to eight hex digits, so 0x02001802 keeps its leading zero.
    EXPECT_EQ(std::vector<std::string>(out.begin() + static_cast<long>(lines), out.end()),
              (std::vector<std::string>{"CMD: DTC_IO_Local_Id()\n", "MSG: local_id 0x02001802\n"}));
}

}  // namespace
