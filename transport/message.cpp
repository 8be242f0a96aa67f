// Whole messages over transfer requests: send_ex cuts an outgoing message into chunks,
// receive_ready_ex polls until the probe has message data, receive_ex reads it chunk by chunk.
// Each looks for a cancel before each request, and says what the probe holds when it stops.
#include "transport/message.h"

#include <cstdio>
#include <cstring>

#include "base/failure.h"
#include "base/log.h"
#include "corvidu_io.h"
#include "transport/connection_use.h"
#include "transport/transfer.h"

namespace {

// Waiting mode of receive_ready_ex: pauses grow by this step up to the longest pause, then the
// thread yields once and they start again.
constexpr uint32_t kPauseStep = 5;
constexpr uint32_t kLongestPause = 300;

// A probe that keeps reporting data waiting while its replies carry none would hold the host
// for ever; receive_ex gives up after this many such replies in a row (the link's own count of
// read attempts for one receive).
constexpr uint32_t kMaxEmptyReplies = 61;

uint32_t com_of(const IoClient* client) {
    const IoInstance* instance = client->instance;
    return instance != nullptr && instance->link != nullptr ? link_com_number(instance->link) : 0;
}

// A message call that a cancel stopped, `holds` saying what the probe holds; -1.
int32_t message_cancelled(const IoClient* client, const char* holds) {
    failure_cancelled(com_of(client), holds);
    return -1;
}

int32_t send_cancelled(const IoClient* client, uint32_t sent, uint32_t length) {
    if (sent == 0) return message_cancelled(client, "nothing of the message sent");
    char text[160];
    std::snprintf(text, sizeof(text),
                  "%u of %u bytes of the message sent: the probe holds it unfinished until the "
                  "next message begins",
                  static_cast<unsigned>(sent), static_cast<unsigned>(length));
    return message_cancelled(client, text);
}

int32_t receive_cancelled(const IoClient* client, uint32_t read) {
    if (read == 0) return message_cancelled(client, "nothing of the message read");
    char text[160];
    std::snprintf(text, sizeof(text),
                  "%u bytes of the message read: the message stays with the probe, to be read "
                  "again whole",
                  static_cast<unsigned>(read));
    return message_cancelled(client, text);
}

void log_ready_status(IoClient* client, int32_t status, uint32_t timeout) {
    if (!log_wanted(client, kLogDetail)) return;
    log_client(client, kLogDetail, "MSG: receive_ready_ex Status %d, timeout %d\n",
               static_cast<int>(status), static_cast<int>(static_cast<int32_t>(timeout)));
}

}  // namespace

int32_t send_ex(IoClient* client, uint32_t dest_id, int32_t msg_id, const uint8_t* data,
                uint32_t length) {
    // The destination does not travel: the probe sees only the data, offsets and flags.
    (void)dest_id;
    if (client == nullptr) return -1;
    client->last_msg_id = msg_id;
    log_line(client->verbose, kLogEntry, "CMD: send_ex()\n");

    if (length == 0) {
        return xfer_empty(client, nullptr, 0, 0, nullptr, nullptr) == 0 ? 0 : -1;
    }
    if (data == nullptr) return -1;

    uint16_t flags = XFER_FIRST;
    uint32_t offset = 0;
    while (offset < length) {
        const uint32_t left = length - offset;
        const uint32_t n = left < kChunk ? left : kChunk;
        if (offset + n == length) flags = static_cast<uint16_t>(flags | XFER_LAST);
        if (message_cancel_asked()) return send_cancelled(client, offset, length);
        uint32_t value = 0;
        if (xfer_write(client, data + offset, n, offset, flags, &value) != 0) return -1;
        flags = static_cast<uint16_t>(flags & ~XFER_FIRST);
        offset += n;
    }
    return 0;
}

int32_t receive_ready_ex(IoClient* client, uint32_t timeout) {
    if (client == nullptr) return -1;
    log_line(client->verbose, kLogEntry, "CMD: receive_ready_ex()\n");

    const uint64_t limit = static_cast<uint64_t>(client->EmuUsbTimeoutSeconds) * 1000u;
    uint64_t pause_total = 0;
    uint32_t pause = 0;
    uint64_t polls = 0;
    for (;;) {
        if (message_cancel_asked()) {
            log_ready_status(client, -1, timeout);
            return message_cancelled(client, "the wait for a message ended, nothing read");
        }
        uint32_t value = 0;
        const int32_t polled = xfer_read(client, nullptr, 0, 0, 0, nullptr, &value);
        ++polls;
        if (polled != 0) {
            log_ready_status(client, -1, timeout);
            return -1;
        }
        if (value != 0) {
            log_ready_status(client, 0, timeout);
            return 0;
        }
        if (timeout != DTC_WAIT_FOREVER) {
            // Counting mode: t + 2 polls back to back.
            if (polls > static_cast<uint64_t>(timeout) + 1u) {
                log_ready_status(client, 0, timeout);
                return DTC_ERR_TIMEOUT;
            }
            continue;
        }
        if (pause_total > limit) {
            log_ready_status(client, 0, timeout);
            return DTC_ERR_TIMEOUT;
        }
        // The pauses hold nothing: other calls on this probe run meanwhile, and
        // one of them may close this connection, which ends the wait without touching it.
        uint32_t sleep_ms = 0;
        if (pause >= kLongestPause) {
            pause = 0;
        } else {
            pause += kPauseStep;
            sleep_ms = pause;
            pause_total += pause;
        }
        if (!pause_call(client, sleep_ms)) return -1;
    }
}

int32_t receive_ex(IoClient* client, uint32_t* sender_id, int32_t* msg_id, uint8_t* buffer,
                   uint32_t size, uint32_t* count, uint32_t timeout) {
    // receive_ex reads what the probe holds now and never waits.
    (void)timeout;
    if (client == nullptr) return -1;
    log_line(client->verbose, kLogEntry, "CMD: receive_ex()\n");
    if (buffer == nullptr && size > 0) return -1;

    uint32_t total = 0;
    uint32_t empty_replies = 0;
    while (total < size) {
        uint32_t taken = 0;
        uint32_t pending = 0;
        // Straight into the caller's buffer: what does not fit the space left is dropped, and
        // the read ends with the buffer full.
        const uint32_t space = size - total;
        if (message_cancel_asked()) return receive_cancelled(client, total);
        if (xfer_read_chunk(client, buffer + total, space, total, &taken, &pending) != 0) return -1;
        total += taken;
        if (pending == 0) break;
        if (taken == 0) {
            if (++empty_replies >= kMaxEmptyReplies) return -1;
        } else {
            empty_replies = 0;
        }
    }

    if (sender_id != nullptr) *sender_id = client->local_id;
    if (msg_id != nullptr) *msg_id = client->last_msg_id;
    if (count != nullptr) *count = total;
    return 0;
}
