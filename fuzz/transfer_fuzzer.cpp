// Fuzz target: the transfer requests and whole-message send and receive on arbitrary replies.
//
// Input: a settings byte (log level, USB time-out), an operation count, that many operations of
// three bytes (code, 16-bit argument), then the reply script (see fuzz_support.h): the probe
// answers each host frame with the next reply of the script and falls silent after it.
//
// Operations: xfer_write, xfer_read, xfer_empty, send_ex, receive_ready_ex (counting mode or
// waiting mode), receive_ex, read_feature_block. Destinations are heap blocks of exactly the
// size the library is told, so that a write past them is caught. Checked: what the probe saw
// (codes, offsets, lengths, flags, the data of a sent message), results and counts within their
// bounds, nothing stored by a failed receive, and nothing left allocated or open at the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/records.h"
#include "corvidu_io.h"
#include "fuzz/fuzz_support.h"
#include "link/link_use.h"
#include "link/probe_link.h"
#include "platform/platform.h"
#include "transport/feature_query.h"
#include "transport/message.h"
#include "transport/transfer.h"

using fuzz_support::HostFrame;
using fuzz_support::Input;
using fuzz_support::request_code;
using fuzz_support::request_field;
using fuzz_support::ScriptedProbe;

namespace {

// Sizes the two arrays that hold the parsed operations, so the count taken from the input must
// never exceed it.
constexpr int kMaxOperations = 6;

struct Connection {
    ZQ_Link link = nullptr;  // the handle from ZQ55xx_Open; the instance holds its record
    IoClient* client = nullptr;
    IoInstance* instance = nullptr;
};

Connection open_connection(ScriptedProbe* probe, uint8_t settings) {
    Connection c;
    c.link = fuzz_support::open_probe_link(probe);
    FUZZ_CHECK(c.link != nullptr);
    c.instance = static_cast<IoInstance*>(plat::mem_alloc(sizeof(IoInstance)));
    c.client = static_cast<IoClient*>(plat::mem_alloc(sizeof(IoClient)));
    FUZZ_CHECK(c.instance != nullptr && c.client != nullptr);
    c.instance->link = link_of_handle(c.link);
    c.instance->client_count = 1;
    c.client->instance = c.instance;
    c.client->local_id = kLocalId;
    c.client->verbose = settings & 3u;
    c.client->EmuUsbTimeoutSeconds = (settings >> 2) & 3u;
    c.client->last_msg_id = 0x5151;
    return c;
}

void close_connection(Connection& c) {
    FUZZ_CHECK(ZQ55xx_Close(c.link) == 0);
    plat::mem_free(c.client);
    plat::mem_free(c.instance);
}

// Every log line fits the connection's text and ends with a line feed.
void check_log(const IoClient* client) {
    FUZZ_CHECK(std::memchr(client->log_text, '\0', sizeof(client->log_text)) != nullptr);
    for (const std::string& line : plat::testing::debug_output()) {
        // back() is undefined on an empty string, so emptiness is tested first.
        FUZZ_CHECK(!line.empty() && line.back() == '\n');
        // Strictly smaller, because the terminating zero also needs a byte of log_text.
        FUZZ_CHECK(line.size() < sizeof(client->log_text));
    }
}

// The frames sent since `first`.
std::vector<HostFrame> frames_since(const ScriptedProbe& probe, size_t first) {
    // The callers remember a frame count before the call under test and pass it here, so that
    // frames of earlier operations in the same input are left out.
    return std::vector<HostFrame>(probe.frames.begin() + static_cast<long>(first),
                                  probe.frames.end());
}

void check_header(const HostFrame& frame, uint16_t code, uint32_t offset, uint32_t length,
                  uint16_t flags) {
    // The size test comes first because the flags are then read straight from payload bytes 10 and
    // 11, high byte first: 0x01 0x02 is 0x0102.
    FUZZ_CHECK(frame.payload.size() >= kTransferHeader);
    FUZZ_CHECK(request_code(frame) == code);
    FUZZ_CHECK(request_field(frame, 0) == offset);
    FUZZ_CHECK(request_field(frame, 1) == length);
    FUZZ_CHECK((frame.payload[10] << 8 | frame.payload[11]) == flags);
}

// One argument drives everything: its remainder is the length, its low byte seeds the data, the
// whole of it is the offset and its high byte the flags. For 0x1234 (4660) that is 460 bytes at
// offset 4660 with flags 0x12.
void run_xfer_write(IoClient* client, ScriptedProbe& probe, uint16_t arg) {
    const uint32_t length = arg % 600u;  // also beyond the 556 bytes that one chunk may hold
    const std::vector<uint8_t> data = fuzz_support::pattern(length, static_cast<uint8_t>(arg));
    const size_t first = probe.frames.size();
    uint32_t value = 0;
    const int32_t result =
        xfer_write(client, data.data(), length, arg, static_cast<uint16_t>(arg >> 8), &value);
    fuzz_support::trace("xfer_write(%u) -> %d", length, result);
    FUZZ_CHECK(result == 0 || result == -1);
    const std::vector<HostFrame> sent = frames_since(probe, first);
    // A length above one chunk has to be refused before anything reaches the probe.
    if (length > kChunk) {
        FUZZ_CHECK(result == -1 && sent.empty());
        return;
    }
    // From here on exactly one frame is expected whether the call succeeded or not, and also for
    // length 0.
    FUZZ_CHECK(sent.size() == 1);
    check_header(sent[0], CMD_WRITE_MSG, arg, length, static_cast<uint16_t>(arg >> 8));
    FUZZ_CHECK(sent[0].payload.size() == kTransferHeader + length);
    FUZZ_CHECK(std::equal(data.begin(), data.end(), sent[0].payload.begin() + kTransferHeader));
}

void run_xfer_read(IoClient* client, ScriptedProbe& probe, uint16_t arg, bool empty_msg) {
    const uint32_t want = arg % 700u;
    std::vector<uint8_t> dest(want);
    const size_t first = probe.frames.size();
    // Larger than any possible want (at most 699), so the bound below fails if the call leaves the
    // count unset, even when it returns -1.
    uint32_t count = 0xDEAD;
    uint32_t value = 0;
    const int32_t result = empty_msg ? xfer_empty(client, dest.data(), want, 0, &count, &value)
                                     : xfer_read(client, dest.data(), want, 0, 0, &count, &value);
    fuzz_support::trace("%s(%u) -> %d, %u bytes", empty_msg ? "xfer_empty" : "xfer_read", want,
                        result, count);
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(count <= want);
    FUZZ_CHECK(count <= kMaxPayload - 6u);
    const std::vector<HostFrame> sent = frames_since(probe, first);
    FUZZ_CHECK(sent.size() == 1);
    if (empty_msg) {
        // The empty request carries length 0 whatever want is, while a read puts want into its
        // length field.
        check_header(sent[0], CMD_EMPTY_MSG, 0, 0, 0);
    } else {
        check_header(sent[0], CMD_READ_MSG, 0, want, 0);
    }
}

// Lengths run from 0 to 1999, so a message takes up to four chunks of 556 bytes.
void run_send(IoClient* client, ScriptedProbe& probe, uint16_t arg) {
    const uint32_t length = arg % 2000u;
    const std::vector<uint8_t> message = fuzz_support::pattern(length, static_cast<uint8_t>(arg));
    const size_t first = probe.frames.size();
    const int32_t result = send_ex(client, 9, static_cast<int32_t>(arg), message.data(), length);
    fuzz_support::trace("send_ex(%u) -> %d", length, result);
    FUZZ_CHECK(result == 0 || result == -1);
    // Checked before the result is looked at: the id must be recorded even when the send fails.
    FUZZ_CHECK(client->last_msg_id == static_cast<int32_t>(arg));
    const std::vector<HostFrame> sent = frames_since(probe, first);
    if (length == 0) {
        FUZZ_CHECK(sent.size() == 1);
        check_header(sent[0], CMD_EMPTY_MSG, 0, 0, 0);
        return;
    }
    // Rounds up: 1200 bytes give (1200 + 555) / 556 = 3 chunks, of 556, 556 and 88 bytes.
    const size_t chunks = (length + kChunk - 1) / kChunk;
    FUZZ_CHECK(sent.size() <= chunks);
    if (result == 0) FUZZ_CHECK(sent.size() == chunks);
    // Each chunk that went out carries its part of the message, in order, with its flags.
    for (size_t k = 0; k < sent.size(); ++k) {
        const uint32_t offset = static_cast<uint32_t>(k * kChunk);
        // The offset stays below the length because no more than the computed number of chunks was
        // sent, so the unsigned subtraction cannot wrap.
        const uint32_t n = length - offset < kChunk ? length - offset : kChunk;
        uint16_t flags = 0;
        if (k == 0) flags |= XFER_FIRST;
        // Compared with the planned number of chunks, not the frames seen, so a send that broke
        // off early is not expected to show the last flag. A message of one chunk carries both
        // flags.
        if (k + 1 == chunks) flags |= XFER_LAST;
        check_header(sent[k], CMD_WRITE_MSG, offset, n, flags);
        FUZZ_CHECK(sent[k].payload.size() == kTransferHeader + n);
        FUZZ_CHECK(std::equal(message.begin() + offset, message.begin() + offset + n,
                              sent[k].payload.begin() + kTransferHeader));
    }
}

void run_ready(IoClient* client, ScriptedProbe& probe, uint16_t arg) {
    // Bit 15 of the argument selects waiting without a count; otherwise the value is 0 to 63 and
    // limits the number of polls.
    const uint32_t timeout = (arg & 0x8000u) != 0 ? DTC_WAIT_FOREVER : arg % 64u;
    const size_t first = probe.frames.size();
    const uint64_t slept_before = plat::testing::slept_ms();
    const int32_t result = receive_ready_ex(client, timeout);
    fuzz_support::trace("receive_ready_ex(%d) -> %d", static_cast<int>(timeout), result);
    FUZZ_CHECK(result == 0 || result == -1 || result == DTC_ERR_TIMEOUT);
    const std::vector<HostFrame> polls = frames_since(probe, first);
    for (const HostFrame& poll : polls) check_header(poll, CMD_READ_MSG, 0, 0, 0);
    FUZZ_CHECK(!polls.empty());
    const uint64_t slept = plat::testing::slept_ms() - slept_before;
    if (timeout != DTC_WAIT_FOREVER) {
        // With a timeout of 5, at most seven polls may go out, and exactly seven when the call
        // reports a time-out. This mode must not pause at all.
        FUZZ_CHECK(polls.size() <= timeout + 2u);
        if (result == DTC_ERR_TIMEOUT) FUZZ_CHECK(polls.size() == timeout + 2u);
        FUZZ_CHECK(slept == 0);
    } else {
        // The pause total passes the limit by at most one pause before the last poll.
        FUZZ_CHECK(slept <= uint64_t{client->EmuUsbTimeoutSeconds} * 1000u + 300u);
    }
}

// The three outputs start with marker values, so that a failed receive can be shown to have left
// them alone.
void run_receive(IoClient* client, ScriptedProbe& probe, uint16_t arg) {
    const uint32_t size = arg % 2000u;
    std::vector<uint8_t> buffer(size);
    const size_t first = probe.frames.size();
    uint32_t sender = 0xAAAA;
    int32_t msg_id = 0xBBBB;
    uint32_t count = 0xCCCC;
    const int32_t result = receive_ex(client, &sender, &msg_id, buffer.data(), size, &count, 0);
    fuzz_support::trace("receive_ex(%u) -> %d, %u bytes", size, result, count);
    FUZZ_CHECK(result == 0 || result == -1);
    const std::vector<HostFrame> sent = frames_since(probe, first);
    if (size == 0) FUZZ_CHECK(sent.empty());
    for (const HostFrame& read : sent) {
        FUZZ_CHECK(request_code(read) == CMD_READ_MSG);
        // Each read asks for a full chunk even when less room remains in the buffer; the exactly
        // sized heap block is what exposes a copy that ignores the remaining room.
        FUZZ_CHECK(request_field(read, 1) == kChunk);
        FUZZ_CHECK(request_field(read, 0) <= size);
    }
    if (result == 0) {
        FUZZ_CHECK(count <= size);
        // The expected sender and id come from the connection itself, so an earlier run_send in
        // the same input changes the id expected here.
        FUZZ_CHECK(sender == kLocalId);
        FUZZ_CHECK(msg_id == client->last_msg_id);
    } else {
        FUZZ_CHECK(sender == 0xAAAA && msg_id == 0xBBBB && count == 0xCCCC);
    }
}

// One request must go out whatever the reply, asking for exactly the size of the block at the
// configuration sector's address.
void run_feature_query(IoClient* client, ScriptedProbe& probe) {
    const size_t first = probe.frames.size();
    const int32_t result = read_feature_block(client);
    fuzz_support::trace("read_feature_block -> %d", result);
    FUZZ_CHECK(result == 0 || result == -1);
    const std::vector<HostFrame> sent = frames_since(probe, first);
    FUZZ_CHECK(sent.size() == 1);
    FUZZ_CHECK(request_code(sent[0]) == 0x000D);
    FUZZ_CHECK(request_field(sent[0], 0) == kConfigSectorAddress);
    FUZZ_CHECK(request_field(sent[0], 1) == sizeof(FeatureBlock));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t settings = in.u8();
    // Gives 1 to 6 operations: a byte of 5 means six, a byte of 6 means one again.
    const int operations = 1 + in.u8() % kMaxOperations;
    uint8_t codes[kMaxOperations];
    uint16_t args[kMaxOperations];
    // All operations are parsed before the replies, because the script is read from what follows
    // them. Only the first entries of the arrays, up to the count, are set.
    for (int i = 0; i < operations; ++i) {
        codes[i] = in.u8();
        args[i] = in.u16();
    }
    // Declared outside the connection because the link is opened on its address; it has to outlive
    // close_connection.
    ScriptedProbe probe;
    probe.script = fuzz_support::read_replies(in);

    Connection c = open_connection(&probe, settings);
    // The operations share one client and one reply script, so replies used up by one are gone for
    // the next, and state such as the last message id carries over.
    for (int i = 0; i < operations; ++i) {
        switch (codes[i] % 7) {
            case 0:
                run_xfer_write(c.client, probe, args[i]);
                break;
            case 1:
                run_xfer_read(c.client, probe, args[i], false);
                break;
            case 2:
                run_xfer_read(c.client, probe, args[i], true);
                break;
            case 3:
                run_send(c.client, probe, args[i]);
                break;
            case 4:
                run_ready(c.client, probe, args[i]);
                break;
            case 5:
                run_receive(c.client, probe, args[i]);
                break;
            default:
                run_feature_query(c.client, probe);
                break;
        }
    }
    FUZZ_CHECK(probe.frames_well_formed);
    check_log(c.client);
    close_connection(c);
    // Has to follow the closing, since the client and instance blocks are still allocated until
    // then.
    fuzz_support::check_nothing_left();
    return 0;
}
