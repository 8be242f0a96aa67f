// CVIO_GetLastFailure on the test double: each reason produced by its cause (the probe model's
// faults, a scripted silent port, failed allocations, files), what the probe saw meanwhile, and
// when the record is cleared or kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "command/probe_command.h"
#include "corvidu_io.h"
#include "maint_test_util.h"
#include "platform/double.h"
#include "tests/support/sim_device.h"

namespace {

using corvid_sim::Fault;
using corvid_sim::FaultKind;
using maint_test::code_of;
using maint_test::pattern;
using maint_test::temp_file;

// The 0x5A fill makes a field that the call leaves unwritten stand out, where zeros could pass for
// a real value. EXPECT is used because ASSERT does not compile in a function that returns a value.
// Asking does not clear the record.
CVIO_Failure last_failure() {
    CVIO_Failure f;
    std::memset(&f, 0x5A, sizeof(f));
    EXPECT_EQ(CVIO_GetLastFailure(&f), 0);
    return f;
}

// Occurrences count from 1 for each command: 2 lets the first request of that command succeed and
// spoils the next.
Fault fault_on(uint16_t command, FaultKind kind, int occurrence = 1) {
    Fault f;
    f.command = command;
    f.kind = kind;
    f.occurrence = occurrence;
    return f;
}

// ---- Replies that do not come or are refused, on the probe model --------------------------

class FailureReasons : public maint_test::OpenLinkFixture {
protected:
    char text[CVIO_VERSION_TEXT_SIZE] = {};

    int32_t firmware_version() { return ZQ55xx_FirmwareVersion(link, text); }
    // The 600-byte image needs more than one CMD_WRITE_FLASH, which the case that refuses the
    // second one depends on. The file is written anew for each call.
    int32_t firmware_update() {
        const std::string path = temp_file("failure_firmware.bin", pattern(600));
        return CVIO_FirmwareUpdate(link, path.c_str(), 0, nullptr, nullptr);
    }
};

struct ReplyCase {
    // Also the source of the test's name, so two cases must still differ once blanks and
    // punctuation are dropped.
    const char* name;
    Fault fault;
    bool second_version;  // the fault is on the second firmware-version request
    bool update;          // the operation is a firmware update, not a version read
    int32_t reason;
    // 0 when the command was refused by the probe, because then the reply itself passed the
    // checks.
    uint32_t check;
    uint16_t command;
    const char* text;
};

// Works on a copy and returns it, so it can wrap fault_on inside the table. In the table, the
// wrong-length and short-payload faults are given a length and the cut-short ones a cut; the other
// argument is then 0.
Fault with(Fault f, uint16_t length, size_t cut) {
    f.length = length;
    f.cut = cut;
    return f;
}

class FailureReplies : public FailureReasons, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(FailureReplies, EachReplyFaultGivesItsReasonAndCommand) {
    const ReplyCase& c = GetParam();
    model.add_fault(c.fault);
    // A sequence number can repeat just when an earlier reply has been accepted. The first version
    // read therefore has to succeed, and the fault waits for the second occurrence.
    if (c.second_version) {
        ASSERT_EQ(firmware_version(), 0);
    }
    EXPECT_EQ(c.update ? firmware_update() : firmware_version(), -1);

    // Taken before any other library call, since the next one may clear the record.
    const CVIO_Failure f = last_failure();
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.check, c.check);
    EXPECT_EQ(f.command, c.command);
    EXPECT_EQ(f.com_number, 5u);
    // The status comes from the probe's refusal, which is 1 unless the fault sets another. A reply
    // that failed a check reports 0.
    EXPECT_EQ(f.status, c.reason == CVIO_REASON_COMMAND_REFUSED ? 1u : 0u);
    if (c.text != nullptr) {
        EXPECT_STREQ(f.text, c.text);
    }
    EXPECT_NE(std::strlen(f.text), 0u);

    // The faulty reply answered the command named, and the host sent nothing after it.
    const std::vector<corvid_sim::Frame>& frames = model.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_FALSE(frames.back().from_host);
    EXPECT_EQ(frames.back().reply_to, c.command);
    EXPECT_NE(frames.back().fault, "");
}

// Both cuts, at 12 bytes in the payload and at 5 in the header, give the same check. The query
// case runs an update because a version read sends no CMD_QUERY_FLASH; its reply of 2 bytes has
// room for the status and nothing else.
const ReplyCase kReplyCases[] = {
    {"garbled sync", fault_on(CMD_GET_FIRMWARE_VERSION, FaultKind::GarbleSync), false, false,
     CVIO_REASON_REPLY_REFUSED, CVIO_CHECK_SYNC, CMD_GET_FIRMWARE_VERSION,
     "the reply from the probe on COM5 to CMD_GET_FIRMWARE_VERSION was refused: its start or "
     "sync bytes were wrong"},
    {"repeated sequence", fault_on(CMD_GET_FIRMWARE_VERSION, FaultKind::RepeatSeq, 2), true, false,
     CVIO_REASON_REPLY_REFUSED, CVIO_CHECK_SEQUENCE, CMD_GET_FIRMWARE_VERSION,
     "the reply from the probe on COM5 to CMD_GET_FIRMWARE_VERSION was refused: its sequence "
     "number repeated the last one"},
    {"length 577", with(fault_on(CMD_GET_FIRMWARE_VERSION, FaultKind::WrongLength), 577, 0), false,
     false, CVIO_REASON_REPLY_REFUSED, CVIO_CHECK_LENGTH, CMD_GET_FIRMWARE_VERSION, nullptr},
    {"link status", fault_on(CMD_GET_FIRMWARE_VERSION, FaultKind::LinkStatus), false, false,
     CVIO_REASON_REPLY_REFUSED, CVIO_CHECK_LINK_STATUS, CMD_GET_FIRMWARE_VERSION, nullptr},
    {"payload cut short", with(fault_on(CMD_GET_FIRMWARE_VERSION, FaultKind::CutShort), 0, 12),
     false, false, CVIO_REASON_REPLY_REFUSED, CVIO_CHECK_CUT_SHORT, CMD_GET_FIRMWARE_VERSION,
     nullptr},
    {"header cut short", with(fault_on(CMD_GET_FIRMWARE_VERSION, FaultKind::CutShort), 0, 5), false,
     false, CVIO_REASON_REPLY_REFUSED, CVIO_CHECK_CUT_SHORT, CMD_GET_FIRMWARE_VERSION, nullptr},
    {"query answered by its status alone",
     with(fault_on(CMD_QUERY_FLASH, FaultKind::ShortPayload), 2, 0), false, true,
     CVIO_REASON_REPLY_REFUSED, CVIO_CHECK_TOO_SHORT, CMD_QUERY_FLASH,
     "the reply from the probe on COM5 to CMD_QUERY_FLASH was refused: it was too short for "
     "the command"},
    {"program refused", fault_on(CMD_WRITE_FLASH, FaultKind::Refuse, 2), false, true,
     CVIO_REASON_COMMAND_REFUSED, 0, CMD_WRITE_FLASH,
     "the probe refused CMD_WRITE_FLASH with status 0x0001"},
};

INSTANTIATE_TEST_SUITE_P(Faults, FailureReplies, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             // googletest allows no blanks in a parameter's name, so "garbled
                             // sync" becomes "garbledsync". The cast matters because isalnum is
                             // undefined for a negative char.
                             std::string name;
                             for (const char* p = info.param.name; *p != 0; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

TEST_F(FailureReasons, RefusedMessageChunkNamesTheTransferRequest) {
    // The first chunk is accepted and the second refused, so the failure arises with the transfer
    // already under way.
    model.add_fault(fault_on(CMD_WRITE_MSG, FaultKind::Refuse, 2));
    DTC_Handle handle = nullptr;
    ASSERT_EQ(DTC_IO_Open("USB:49157", "conn", &handle), DTC_OK);
    const std::vector<uint8_t> message = pattern(1000);  // two chunks
    EXPECT_EQ(DTC_IO_Send(handle, 0, 1, message.data(), 1000), DTC_ERR_FAILED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Send::conn");  // the trail is as it was

    // DTC_Get_Error, called just above, has left the record standing, while DTC_Get_Status further
    // down clears it.
    const CVIO_Failure f = last_failure();
    EXPECT_EQ(f.reason, CVIO_REASON_COMMAND_REFUSED);
    EXPECT_EQ(f.command, CMD_WRITE_MSG);
    EXPECT_EQ(f.status, 1u);
    EXPECT_STREQ(f.text, "the probe refused CMD_WRITE_MSG with status 0x0001");
    EXPECT_EQ(maint_test::codes(host_payloads()).back(), CMD_WRITE_MSG);

    // The next call clears it, also when it succeeds.
    EXPECT_EQ(DTC_Get_Status(), DTC_OK);
    EXPECT_EQ(last_failure().reason, CVIO_REASON_NONE);
    DTC_IO_Close(handle);
}

TEST_F(FailureReasons, CleanUpAfterAFailedRewriteKeepsTheReasonOfTheWrite) {
    // The first sector write is refused; the erase of the attempt to put the sector back too.
    Fault write = fault_on(CMD_WRITE_FLASH, FaultKind::Refuse);
    write.status = 0x0007;
    Fault erase = fault_on(CMD_ERASE_FLASH, FaultKind::Refuse, 2);
    erase.status = 0x0009;
    model.add_fault(write);
    model.add_fault(erase);
    EXPECT_EQ(ZQ55xx_ConfigureUSBSerial(link, 1), -1);
    EXPECT_EQ(maint_test::codes(host_payloads()).back(), CMD_ERASE_FLASH);  // the clean-up ran
    const CVIO_Failure f = last_failure();
    EXPECT_EQ(f.command, CMD_WRITE_FLASH);
    EXPECT_EQ(f.status, 7u);
}

TEST_F(FailureReasons, RefusalThatTheCallTakesInStaysAsItsReason) {
    model.add_fault(fault_on(CMD_GET_FIRMWARE_VERSION, FaultKind::Refuse));
    // The refusal is turned into a success with an empty text, so the return value alone does not
    // show it. The record still does.
    EXPECT_EQ(firmware_version(), 0);  // the empty text
    EXPECT_EQ(last_failure().reason, CVIO_REASON_COMMAND_REFUSED);
}

// ---- A silent port, and what a reply that comes costs ----------------------------------------

class SilentPort : public maint_test::ScriptedLinkFixture {};

TEST_F(SilentPort, NoReplyTellsTheCommandAndHowLongTheLinkWaited) {
    char text[CVIO_VERSION_TEXT_SIZE];
    const uint32_t before = plat::testing::now();
    EXPECT_EQ(ZQ55xx_FirmwareVersion(link, text), -1);
    const uint32_t waited = plat::testing::now() - before;
    // Each read waits 8 * 8 + 1000 = 1064 ms, which over 61 reads makes 64904 ms. The time is
    // taken from the double's clock, and the record must report the same figure.
    EXPECT_EQ(waited, 61u * (8u * 8u + 1000u));  // 61 reads of 8 bytes, each its whole time-out
    EXPECT_EQ(maint_test::codes(requests()), std::vector<uint16_t>{CMD_GET_FIRMWARE_VERSION});

    const CVIO_Failure f = last_failure();
    EXPECT_EQ(f.reason, CVIO_REASON_NO_REPLY);
    EXPECT_EQ(f.command, CMD_GET_FIRMWARE_VERSION);
    EXPECT_EQ(f.com_number, kScriptedCom);
    EXPECT_EQ(f.waited_ms, waited);
    EXPECT_EQ(std::string(f.text),
              "no reply from the probe on COM7 to CMD_GET_FIRMWARE_VERSION after " +
                  std::to_string(waited) + " ms");

    // A raw receive knows no command.
    uint8_t buffer[CVIO_MAX_PAYLOAD];
    int32_t length = 0;
    // No request is tied to this receive, so the command is 0 and the text leaves out the part
    // that begins with " to ".
    EXPECT_EQ(ZQ55xx_PktRecv(link, buffer, &length), -1);
    EXPECT_EQ(last_failure().command, 0u);
    EXPECT_EQ(std::string(last_failure().text).find(" to "), std::string::npos);
}

TEST_F(SilentPort, PortWhoseReadsFailAtOnceWaitedForNothing) {
    // All 61 reads have to be made to fail. One left alone would wait out its time-out and the
    // record would no longer show 0 ms.
    for (int nth = 1; nth <= 61; ++nth) plat::testing::fail_call("ReadFile", nth);
    uint8_t buffer[CVIO_MAX_PAYLOAD];
    int32_t length = 0;
    EXPECT_EQ(ZQ55xx_PktRecv(link, buffer, &length), -1);
    const CVIO_Failure f = last_failure();
    EXPECT_EQ(f.reason, CVIO_REASON_NO_REPLY);
    EXPECT_EQ(f.waited_ms, 0u);
}

TEST_F(SilentPort, ReplyThatComesReadsNoClockAndFormatsNothing) {
    // The reply is queued before the request is sent, so the first read already finds it and no
    // time-out begins.
    port.feed(maint_test::reply_frame(0, maint_test::reply(0, {'v', '1', 0})));
    // Drops the calls made while the link was opened, so the list compared below is the exchange
    // alone: one write and two reads.
    plat::testing::clear_calls();
    char text[CVIO_VERSION_TEXT_SIZE];
    EXPECT_EQ(ZQ55xx_FirmwareVersion(link, text), 0);
    EXPECT_STREQ(text, "v1");
    EXPECT_TRUE(plat::testing::calls_named("GetTickCount").empty());
    EXPECT_EQ(plat::testing::call_names(),
              (std::vector<std::string>{"WriteFile", "ReadFile", "ReadFile"}));
}

// ---- Memory and files ----------------------------------------------------------------------

class FailureNoProbe : public ::testing::Test {
protected:
    // The double keeps its state between tests. Resetting before and after stops planted failures
    // and attached devices from reaching the next test.
    void SetUp() override { plat::testing::reset(); }
    void TearDown() override { plat::testing::reset(); }
};

struct PortCase {
    const char* name;
    const char* fail;   // platform call that fails on its first use, or null
    plat::DWORD error;  // the last error it leaves
    int32_t reason;
    const char* text;
};

TEST_F(FailureNoProbe, PortThatDoesNotOpenSaysWhy) {
    const PortCase cases[] = {
        {"no such entry", nullptr, 0, CVIO_REASON_NO_SUCH_PORT, "there is no port COM4"},
        {"held by another", "CreateFileA", ERROR_SHARING_VIOLATION, CVIO_REASON_PORT_IN_USE,
         "COM4 is in use by another program"},
        {"refused its settings", "SetCommState", 0, CVIO_REASON_OTHER,
         "COM4 opened but did not take its line settings"},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh start: the planted failure counts from the first use, and at(0)
        // below has to be the CreateFileA of this case.
        plat::testing::reset();
        plat::testing::ScriptedDevice port;
        // The row without a failing call attaches no device, and that absence is its cause. The
        // other two need a port that exists, so that the planted call is what fails.
        if (c.fail != nullptr) {
            plat::testing::attach_device(4, &port);
            plat::testing::fail_call(c.fail, 1, c.error);
        }
        ZQ_Link link = nullptr;
        EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(4), &link, nullptr, 0), -1);
        const CVIO_Failure f = last_failure();
        EXPECT_EQ(f.reason, c.reason);
        EXPECT_EQ(f.com_number, 4u);
        EXPECT_STREQ(f.text, c.text);
        // The open is attempted in all three cases, the missing port included: at(0) throws when
        // there was no such call.
        EXPECT_EQ(plat::testing::calls_named("CreateFileA").at(0).text, "\\\\.\\COM4");
        EXPECT_TRUE(port.written.empty());
        // This matters most for the refused settings, where the port had already been opened: the
        // failed call has to close it again.
        EXPECT_EQ(plat::testing::open_handles(), 0);
    }
}

TEST_F(FailureNoProbe, OpenOfAMissingProbeKeepsItsTrailAndTellsThePort) {
    DTC_Handle handle = nullptr;
    // 49161 is 0xC009, and the record names COM9.
    EXPECT_EQ(DTC_IO_Open("USB:49161", "conn", &handle), DTC_ERR_FAILED);
    EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Open::conn");
    const CVIO_Failure f = last_failure();
    EXPECT_EQ(f.reason, CVIO_REASON_NO_SUCH_PORT);
    EXPECT_EQ(f.com_number, 9u);
}

TEST_F(FailureNoProbe, PortTextWithoutAPortNumberIsNamedInTheFailure) {
    const struct {
        const char* port;
        bool named;
    } cases[] = {
        {"COM12:", true}, {"//./COM12", true}, {"COM256", true},  {"USB:COM12", true},
        {"COM4", false},  {"USB:4", false},    {"COM: 4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        plat::testing::reset();
        DTC_Handle handle = nullptr;
        EXPECT_EQ(DTC_IO_Open(c.port, "conn", &handle), DTC_ERR_FAILED);
        EXPECT_STREQ(DTC_Get_Error(), "DTC_IO_Open::conn");
        const CVIO_Failure f = last_failure();
        EXPECT_EQ(f.reason, CVIO_REASON_NO_SUCH_PORT);
        const std::string note =
            std::string("the port text \"") + c.port + "\" holds no port number";
        EXPECT_EQ(std::string(f.text).find(note) != std::string::npos, c.named) << f.text;
        EXPECT_EQ(std::string(f.text).rfind(
                      c.named ? "there is no port COM0; " : "there is no port COM4", 0),
                  0u)
            << f.text;
    }
}

TEST_F(FailureNoProbe, FailedAllocationsSayWhatWasWanted) {
    ZQ_Link link = nullptr;
    // Makes the next allocation fail. For this call that is the link record, which is allocated
    // before the port is touched, so no CreateFileA follows.
    plat::testing::fail_allocation(1);
    EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(5), &link, nullptr, 0), -1);
    CVIO_Failure f = last_failure();
    EXPECT_EQ(f.reason, CVIO_REASON_NO_MEMORY);
    EXPECT_STREQ(f.text, "out of memory for the link record");
    EXPECT_TRUE(plat::testing::calls_named("CreateFileA").empty());

    DTC_Handle handle = nullptr;
    // The first planted failure is used up, so it is set again. DTC_IO_Open has its own code for
    // lack of memory, where ZQ55xx_Open returned a plain -1.
    plat::testing::fail_allocation(1);
    EXPECT_EQ(DTC_IO_Open("USB:49157", "conn", &handle), DTC_ERR_NO_MEMORY);
    f = last_failure();
    EXPECT_EQ(f.reason, CVIO_REASON_NO_MEMORY);
    EXPECT_STREQ(f.text, "out of memory for the options record");  // the early one
}

TEST_F(FailureReasons, ImageFilesThatAreMissingOrEmptySayWhich) {
    const std::string missing = "/nonexistent/dir/app.bin";
    EXPECT_EQ(ZQ55xx_LoadApplication(link, missing.c_str(), 0x20000000u), -1);
    CVIO_Failure f = last_failure();
    EXPECT_EQ(f.reason, CVIO_REASON_FILE_NOT_FOUND);
    EXPECT_EQ(std::string(f.text), "the file \"" + missing + "\" does not exist");

    // An empty file exists and opens, so it is told apart from a missing one by its reason as well
    // as by its text.
    const std::string empty = temp_file("failure_empty.bin", {});
    EXPECT_EQ(ZQ55xx_LoadApplication(link, empty.c_str(), 0x20000000u), -1);
    f = last_failure();
    EXPECT_EQ(f.reason, CVIO_REASON_OTHER);
    EXPECT_EQ(std::string(f.text), "the file \"" + empty + "\" is empty");
    EXPECT_TRUE(model.host_frames().empty());

    // A FIFO is refused without waiting for a writer, by the loader and by the explainer.
    const std::string fifo = temp_file("failure_fifo", {});
    // temp_file leaves a regular file under the name, and mkfifo fails when the name is taken, so
    // the file goes first.
    ASSERT_EQ(std::remove(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(CVIO_FirmwareUpdate(link, fifo.c_str(), 0, nullptr, nullptr), -1);
    f = last_failure();
    EXPECT_EQ(f.reason, CVIO_REASON_NOT_REGULAR_FILE);
    EXPECT_EQ(std::string(f.text), "\"" + fifo + "\" is not a regular file");
    char values[64];
    EXPECT_EQ(CVIO_ExplainOptions(fifo.c_str(), 0, nullptr, nullptr, values, sizeof values), -1);
    EXPECT_EQ(last_failure().reason, CVIO_REASON_NOT_REGULAR_FILE);
    std::remove(fifo.c_str());
    EXPECT_TRUE(model.host_frames().empty());

    // A path too long for the text is cut, and the text stays terminated.
    const std::string deep = "/nonexistent/" + std::string(400, 'd') + "/app.bin";
    EXPECT_EQ(ZQ55xx_LoadApplication(link, deep.c_str(), 0x20000000u), -1);
    f = last_failure();
    EXPECT_EQ(std::strlen(f.text), sizeof(f.text) - 1);
}

TEST(FailureRecord, NullPlaceIsRefusedAndAskingTwiceGivesTheSame) {
    EXPECT_EQ(CVIO_GetLastFailure(nullptr), -1);
    plat::testing::reset();
    ZQ_Link link = nullptr;
    plat::testing::fail_allocation(1);
    EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(5), &link, nullptr, 0), -1);
    const CVIO_Failure first = last_failure();
    const CVIO_Failure second = last_failure();
    // Comparing every byte shows that asking does not alter the record. Both copies began with the
    // same 0x5A fill, so bytes that the call leaves alone match too.
    EXPECT_EQ(std::memcmp(&first, &second, sizeof(first)), 0);
    // This test has no fixture to tidy up after it, so it resets the double itself.
    plat::testing::reset();
}

}  // namespace
