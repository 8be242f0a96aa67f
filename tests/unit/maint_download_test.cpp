// Application download and start, through ZQ55xx_LoadApplication and through ZQ55xx_Open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvidu_io.h"
#include "maint/maint.h"
#include "maint/progress.h"
#include "maint_test_util.h"
#include "tests/support/process_reads.h"
#include "tests/support/sim_device.h"

namespace {

using maint_test::code_of;
using maint_test::feed_replies;
using maint_test::field1;
using maint_test::field2;
using maint_test::pattern;
using maint_test::reply;
using maint_test::temp_file;

// Sends files to the device's memory and starts them, checking each frame in turn. A download cuts
// the file into chunks of up to 556 bytes written at rising addresses, asks for the entry point of
// the load address, and starts the address that comes back. A failure at one step must keep the
// later steps from being sent. The same sequence is run on a link that is already open and as part
// of opening one, where a failure must also release the handle and memory and hand out no link.
// The simulated model serves the normal runs and single refusals, while scripted replies supply
// odd entry points.
constexpr uint32_t kLoad = 0x20001000u;

class MaintDownload : public maint_test::OpenLinkFixture {};

// A file length and the chunk sizes it must be split into. A full chunk is 556 bytes, which makes
// a 566-byte payload with the 10-byte header.
struct DownloadCase {
    size_t length;
    std::vector<uint32_t> chunks;
};

class MaintDownloadSizes : public MaintDownload,
                           public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(MaintDownloadSizes, WritesChunksThenAsksForTheEntryAndStarts) {
    const DownloadCase& c = GetParam();
    const std::vector<uint8_t> file = pattern(c.length);
    const std::string path = temp_file("maint_download.bin", file);
    ASSERT_EQ(ZQ55xx_LoadApplication(link, path.c_str(), kLoad), 0);

    const auto payloads = host_payloads();
    // Every chunk is one payload, and the entry query and the start add two more. The assertion
    // guards the indices used below.
    ASSERT_EQ(payloads.size(), c.chunks.size() + 2);
    // The target address and the file offset advance together by the chunk size, so a gap or
    // overlap between chunks shows in one of the two checks. For 600 bytes the second chunk goes
    // to kLoad + 556 and holds the last 44 bytes.
    uint32_t address = kLoad;
    size_t offset = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        const auto& p = payloads[i];
        EXPECT_EQ(code_of(p), CMD_WRITE_MEMORY);
        EXPECT_EQ(field1(p), address);
        EXPECT_EQ(field2(p), c.chunks[i]);
        ASSERT_EQ(p.size(), 10 + c.chunks[i]);
        EXPECT_TRUE(std::equal(p.begin() + 10, p.end(), file.begin() + static_cast<long>(offset)));
        address += c.chunks[i];
        offset += c.chunks[i];
    }
    const auto& entry = payloads[c.chunks.size()];
    // The whole entry query in raw bytes: command 0x0016, then the load address 0x20001000 most
    // significant byte first, then a zero second field.
    EXPECT_EQ(entry, (std::vector<uint8_t>{0x00, 0x16, 0x20, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
    const auto& start = payloads[c.chunks.size() + 1];
    EXPECT_EQ(code_of(start), CMD_START_APPLICATION);
    // The start address is the one from the model's entry reply, which lies entry_offset past the
    // load address. Starting kLoad itself would fail here.
    EXPECT_EQ(field1(start), kLoad + corvid_sim::Options().entry_offset);
    EXPECT_EQ(field2(start), 0u);
    EXPECT_EQ(model.read_memory(kLoad, static_cast<uint32_t>(c.length)), file);
    EXPECT_EQ(model.starts(), 1);
}

// The lengths sit around the chunk limit: one byte, exactly one full chunk with no empty chunk
// after it, one byte over, and a longer remainder.
INSTANTIATE_TEST_SUITE_P(Files, MaintDownloadSizes,
                         ::testing::Values(DownloadCase{600, {556, 44}}, DownloadCase{556, {556}},
                                           DownloadCase{557, {556, 1}}, DownloadCase{1, {1}}));

// An image must end at 0xFFFFFFFF or below: one that would reach past the top (and wrap its
// later chunks round to address 0) is refused before the file is read and before any frame.
// The files are sparse, so the 4 GiB one costs no disk; reading it would take seconds.
struct TopCase {
    const char* name;
    uint32_t load;
    // 64 bits wide, so that the length can be added to a load address without wrapping.
    uint64_t length;
    bool sent;  // the download began (its first chunk, refused here, went out)
};

class MaintDownloadTop : public MaintDownload, public ::testing::WithParamInterface<TopCase> {};

TEST_P(MaintDownloadTop, ImagePastTheTopIsRefusedBeforeAnyFrame) {
    const TopCase& c = GetParam();
    corvid_sim::Fault fault;  // ends an accepted download after its first chunk
    fault.command = CMD_WRITE_MEMORY;
    model.add_fault(fault);
    const std::string path = temp_file("maint_download_top.bin", {});
    ASSERT_EQ(truncate(path.c_str(), off_t(c.length)), 0);
    ASSERT_GE(test_support::bytes_read_by_process(), 0) << "no read count in /proc/self/io";
    const int64_t read_before = test_support::bytes_read_by_process();
    EXPECT_EQ(ZQ55xx_LoadApplication(link, path.c_str(), c.load), -1);
    const int64_t read = test_support::bytes_read_by_process() - read_before;
    ASSERT_EQ(truncate(path.c_str(), 0), 0);

    CVIO_Failure failure;
    ASSERT_EQ(CVIO_GetLastFailure(&failure), 0);
    const auto payloads = host_payloads();
    if (c.sent) {
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(code_of(payloads[0]), CMD_WRITE_MEMORY);
        EXPECT_EQ(field1(payloads[0]), c.load);
        EXPECT_EQ(failure.reason, CVIO_REASON_COMMAND_REFUSED);
        return;
    }
    EXPECT_TRUE(model.host_frames().empty());
    // Not a byte of the image was read (at most what the C library buffers while it seeks).
    EXPECT_LT(read, test_support::kNotRead);
    EXPECT_EQ(failure.reason, CVIO_REASON_OTHER);
    // Where a long has 32 bits, a seek position past 2 GiB cannot be told: such a file is
    // "too large" for any image before its length is compared with anything.
    const char* why =
        c.length > 0x7FFFFFFFu && sizeof(long) < 8 ? "is too large" : "would end past 0xFFFFFFFF";
    EXPECT_NE(std::string(failure.text).find(why), std::string::npos) << failure.text;
}

// 0xFFFFFF00 + 300 is 0x10000002C, so the last bytes would land at 0 to 0x2B. With 256 bytes the
// last one is at 0xFFFFFFFF, which is still allowed although the end address itself no longer fits
// 32 bits. 4294967000 bytes from kLoad end at 0x120000ED8, which a 32-bit sum would turn into the
// harmless-looking 0x20000ED8.
INSTANTIATE_TEST_SUITE_P(
    Ends, MaintDownloadTop,
    ::testing::Values(TopCase{"wraps_at_0xFFFFFF00", 0xFFFFFF00u, 300, false},
                      TopCase{"last_byte_at_0xFFFFFFFF", 0xFFFFFF00u, 256, true},
                      TopCase{"four_gib_past_the_top", kLoad, 4294967000u, false}),
    [](const ::testing::TestParamInfo<TopCase>& info) { return info.param.name; });

TEST_F(MaintDownload, RefusedChunkStopsAtOnce) {
    corvid_sim::Fault fault;
    fault.command = CMD_WRITE_MEMORY;
    fault.status = 0x0002;
    model.add_fault(fault);
    // 1200 bytes would need three chunks (556, 556 and 88). After the first is refused, neither
    // the other two nor the entry query may go out.
    const std::string path = temp_file("maint_download.bin", pattern(1200));
    EXPECT_EQ(ZQ55xx_LoadApplication(link, path.c_str(), kLoad), -1);
    ASSERT_EQ(host_payloads().size(), 1u);
    EXPECT_EQ(model.starts(), 0);
}

TEST_F(MaintDownload, ReportsBytesDownloadedToTheCallersProgress) {
    maint_test::ProgressEvents progress;
    const std::string path = temp_file("maint_download.bin", pattern(600));
    const int32_t result = CVIO_LoadApplication(link, path.c_str(), kLoad,
                                                maint_test::ProgressEvents::record, &progress);
    const std::vector<std::vector<uint32_t>>& events = progress.events;
    ASSERT_EQ(result, 0);
    const uint32_t download = static_cast<uint32_t>(ProgressPhase::Download);
    const uint32_t done = static_cast<uint32_t>(ProgressPhase::Done);
    // Each event is phase, bytes done, total. There is one report after each chunk with the
    // running sum, 556 and then 600, and one Done that repeats the full count. The entry query has
    // no report of its own.
    EXPECT_EQ(events, (std::vector<std::vector<uint32_t>>{
                          {download, 556, 600}, {download, 600, 600}, {done, 600, 600}}));
    EXPECT_EQ(host_payloads().size(), 4u);
}

// Starts without a link, because opening one is what these tests do. A test that gets a link has
// to close it itself.
class MaintOpenWithApplication : public test_support::SimFixture {};

TEST_F(MaintOpenWithApplication, DownloadsAndStartsItOnTheNewLink) {
    const std::vector<uint8_t> file = pattern(700);
    const std::string path = temp_file("maint_open_app.bin", file);
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, path.c_str(), kLoad), 0);
    ASSERT_NE(link, nullptr);
    const auto payloads = host_payloads();
    // 700 bytes make two chunks, 556 and 144, so the entry query is at index 2 and the start at
    // index 3.
    ASSERT_EQ(payloads.size(), 4u);
    EXPECT_EQ(code_of(payloads[0]), CMD_WRITE_MEMORY);
    EXPECT_EQ(code_of(payloads[2]), CMD_GET_ENTRY_POINT);
    EXPECT_EQ(code_of(payloads[3]), CMD_START_APPLICATION);
    EXPECT_EQ(model.read_memory(kLoad, 700), file);
    EXPECT_EQ(model.starts(), 1);
    ZQ55xx_Close(link);
}

TEST_F(MaintOpenWithApplication, MissingFileHandsOutNoLink) {
    const std::string missing = ::testing::TempDir() + "maint_no_such_app.bin";
    // A made-up non-null value, so the null check below proves that the failed open wrote to the
    // caller's variable and did not just leave it alone.
    ZQ_Link link = reinterpret_cast<ZQ_Link>(0x1);
    EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, missing.c_str(), kLoad), -1);
    EXPECT_EQ(link, nullptr);
    // A failed open must leave nothing behind: the caller has no link to close, so it could not
    // release a handle or memory itself.
    EXPECT_EQ(plat::testing::open_handles(), 0);
    EXPECT_EQ(plat::testing::live_allocations(), 0);
    EXPECT_TRUE(model.host_frames().empty());
    EXPECT_EQ(plat::testing::opened_paths(), std::vector<std::string>{missing});
}

// Replies the model would not send.
class MaintDownloadScripted : public maint_test::ScriptedLinkFixture {};

// An entry address of 0, a reply with two address bytes in place of four, and a refusal whose data
// looks like a valid address must each end the download before a start is sent.
TEST_F(MaintDownloadScripted, EntryAddressZeroOrShortEntryReplyStartsNothing) {
    const std::string path = temp_file("maint_download.bin", pattern(10));
    struct Case {
        const char* name;
        std::vector<uint8_t> entry_reply;
    };
    const std::vector<Case> cases = {{"entry 0", reply(0, {0, 0, 0, 0})},
                                     {"4-byte reply", reply(0, {0x20, 0x00})},
                                     {"refused", reply(0x0003, {0x20, 0, 0x10, 0})}};
    uint8_t seq = 0;  // runs on: the link refuses a repeat of the last number taken
    for (const Case& c : cases) {
        // Drops the previous round's requests, so the count of two below belongs to this case
        // alone.
        port.written.clear();
        port.feed(maint_test::reply_frame(seq++, reply(0)));
        port.feed(maint_test::reply_frame(seq++, c.entry_reply));
        EXPECT_EQ(ZQ55xx_LoadApplication(link, path.c_str(), kLoad), -1) << c.name;
        const auto sent = requests();
        ASSERT_EQ(sent.size(), 2u) << c.name;
        EXPECT_EQ(code_of(sent[0]), CMD_WRITE_MEMORY);
        EXPECT_EQ(code_of(sent[1]), CMD_GET_ENTRY_POINT);
    }
}

TEST_F(MaintDownloadScripted, StartRefusedFailsTheDownload) {
    const std::string path = temp_file("maint_download.bin", pattern(10));
    // The replies are queued ahead in the order the requests will come: the single chunk, the
    // entry query, the start. The entry bytes are read most significant first and give 0x20001040.
    feed_replies(port, {reply(0), reply(0, {0x20, 0x00, 0x10, 0x40}), reply(0x0001)});
    EXPECT_EQ(ZQ55xx_LoadApplication(link, path.c_str(), kLoad), -1);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(code_of(sent[2]), CMD_START_APPLICATION);
    EXPECT_EQ(field1(sent[2]), 0x20001040u);
}

TEST_F(MaintOpenWithApplication, DownloadFollowsThe56ZeroBytes) {
    const std::string path = temp_file("maint_open_app.bin", pattern(10));
    ZQ_Link link = nullptr;
    ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, path.c_str(), kLoad), 0);
    ASSERT_NE(link, nullptr);
    // Every byte the host wrote to the port, in order, from the double's call record.
    std::vector<uint8_t> written;
    // Joins the data of all WriteFile calls, so the check does not depend on how the bytes were
    // split between calls.
    for (const plat::testing::Call& c : plat::testing::calls_named("WriteFile")) {
        written.insert(written.end(), c.data.begin(), c.data.end());
    }
    ASSERT_GT(written.size(), 56u);
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 56),
              std::vector<uint8_t>(56, 0));
    // The first frame comes right after them and carries the first chunk.
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 56, written.begin() + 59),
              (std::vector<uint8_t>{0x01, 0x66, 0x99}));
    // The 56 zero bytes belong to no frame, so they do not show up among the payloads.
    EXPECT_EQ(
        maint_test::codes(host_payloads()),
        (std::vector<uint16_t>{CMD_WRITE_MEMORY, CMD_GET_ENTRY_POINT, CMD_START_APPLICATION}));
    ZQ55xx_Close(link);
}

TEST_F(MaintOpenWithApplication, RefusedDownloadHandsOutNoLinkAndLeavesNothing) {
    corvid_sim::Fault refuse;
    // The ten-byte file is a single chunk. Its refusal must undo the whole open: no entry query,
    // no start, a null link, and no handle or allocation left.
    refuse.command = CMD_WRITE_MEMORY;
    model.add_fault(refuse);
    const std::string path = temp_file("maint_open_app.bin", pattern(10));
    ZQ_Link link = reinterpret_cast<ZQ_Link>(0x1);
    EXPECT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, path.c_str(), kLoad), -1);
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(plat::testing::open_handles(), 0);
    EXPECT_EQ(plat::testing::live_allocations(), 0);
    EXPECT_EQ(maint_test::codes(host_payloads()), std::vector<uint16_t>{CMD_WRITE_MEMORY});
    EXPECT_EQ(model.starts(), 0);
}

}  // namespace
