// Link packets: the framed packets that carry everything said to the probe and back, and the
// link's own open, close and break (the ZQ55xx_* link exports are api/zq_link.cpp).
//
// Replies carry no command code: a reply is taken as the answer to a request only because it
// is the next packet to arrive. A receive that fails (no reply in time, a refused header, a
// frame cut short) leaves the link out of step: the reply it gave up on may still come, or the
// rest of its frame wait in the port, and either would be read as the answer to the next
// request. So before the next request goes out, the link proves itself back in step with a
// resynchronising exchange that no reply sent before it can pass for, however late it comes.
//
// The exchange is made of reads of the configuration sector, which every probe has: the reply
// of a read of n bytes (1 to 566) carries the status 0 and exactly n bytes. Three facts make it
// unambiguous:
//   1. A read length is used once while the link is out of step: each read takes the shortest
//      length not sent since the link went out of step. A reply of a length that was sent is
//      either that read's own or the reply of an ordinary request (sent before the first read)
//      that happens to have that length; never an older read's. Lateness does not matter: a read
//      sent a thousand rounds ago has a length of its own too.
//   2. The probe answers in order. Once the reply of the newest read is in, nothing sent before
//      that read can still come, provided the reply was the read's own.
//   3. The link counts the ordinary replies that may still come (`owed`: one for each request
//      sent, less one for each reply received in step; normally 1, the reply it gave up on). An
//      ordinary reply can pass for a read's only once, since it is then taken. So when the link
//      has taken owed + 1 replies for the read then newest, at least one was a read's own; every
//      one after it is too (all ordinary replies came before it), the last one included. Then the
//      link is in step (and never with fewer than two reads, as the link has always made). A
//      status-0 reply whose length no read had is an ordinary one: it leaves one fewer owed.
//      Refusals and broken frames count for nothing (a frame refused by its header drops what waits
//      in the port with it).
// A round (one per send while out of step) waits as long as one reply may wait in all. The first
// round drops what waits in the port and sends the first read; each reply taken for the newest
// read that does not yet prove the step sends the next. A round that sees nothing keeps waiting,
// in the next round, for the reads already on their way: a probe that answers every request
// late (busy with an erase) still answers them, and their lengths stay apart. Only in case a read
// was lost does a new one go out while others are on their way, at rounds 1, 3, 7, 15, ...: the
// lengths used grow with the logarithm of the rounds, far below the 566 there are. A round that
// does not end in step fails the send with CVIO_REASON_OUT_OF_STEP, and the next send goes on
// with the next round. The usual case (a reply just past the limit, or a garbled one) costs two
// reads, of 1 and 2 bytes. A link in step sends nothing more and only counts.
#include <cstdio>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "base/export_lock.h"
#include "base/failure.h"
#include "link/link_use.h"
#include "link/probe_link.h"

namespace {

constexpr uint32_t kLinkBaud = 115200;
constexpr uint32_t kReadTimeoutSeconds = 1;
constexpr int32_t kReadRetries = 60;
constexpr int kOpenZeroWrites = 7;
constexpr int32_t kOpenZeroBytes = 8;

// The resynchronising exchange: reads of the configuration sector, which every probe has.
constexpr uint32_t kResyncLongestRead = kMaxPayload - 2;  // a whole reply: status and 566 bytes
constexpr int kResyncMostReplies = 64;                    // replies read in one round, at most
// Replies taken for the newest read before the link counts itself in step, at least: two
// reads however few replies are owed, so that the usual round is the same two short reads.
constexpr uint32_t kLeastMatches = 2;

// A limited wait reads in steps of a twentieth of the limit, 10 ms to 1 s, so that it ends
// within a step of the limit.
constexpr uint32_t kLimitedReadSteps = 20;
constexpr uint32_t kLimitedReadLeastMs = 10;
constexpr uint32_t kLimitedReadMostMs = 1000;
constexpr uint32_t kHeaderAsk = 8;  // bytes a silent probe's header reads ask for

// The COM number that a port value names: its low 8 bits when both bits of 0xC000 are set,
// otherwise the attached probe at that index, or the low 8 bits when there is no such probe.
uint32_t select_com_number(uint32_t port_value) {
    uint32_t com_number = port_value & 0xFFu;
    if ((port_value & kPortByNumber) == kPortByNumber) return com_number;
    com_find_port(port_value, &com_number);
    return com_number;
}

// Writes `count` zero bytes with one write: no header, no sequence number.
int32_t write_zeros(ProbeLink* link, int32_t count) {
    std::memset(link->frame, 0, sizeof(link->frame));
    return com_write(link, link->frame, static_cast<uint32_t>(count)) == count ? 0 : -1;
}

// How long a receive has waited, and what bounds it. The clock is read only once a read has
// come back short, so that a reply that arrives costs no clock reading.
struct ReplyWait {
    int32_t most_reads = 0;    // reads of one phase, at most
    uint32_t limit_ms = 0;     // the longest wait from the first short read; 0 only the reads count
    bool frame_phase = false;  // reading the rest of the frame: bounded by time as well
    bool short_read = false;
    plat::DWORD since = 0;             // tick count after the first read that came back short
    plat::DWORD first_timeout_ms = 0;  // that read's time-out: per byte asked and the constant
};

// The time from the first short read to now, and that read's own time-out when the reads waited
// at all (a port whose reads fail at once has waited for nothing).
uint32_t waited_ms(const ReplyWait& wait) {
    if (!wait.short_read) return 0;
    const plat::DWORD since_first = plat::GetTickCount() - wait.since;
    return since_first == 0 ? 0 : since_first + wait.first_timeout_ms;
}

// The bounds of a receive. Without a time limit the header phase makes its read_retries + 1
// reads as ever, and the rest of the frame as many, but no longer than a silent probe's header
// phase lasts, counted from the first wait: a frame cut after its header is waited for no
// longer than a reply that never began. With a limit both phases read until it has passed.
ReplyWait header_wait(const ProbeLink* link, uint32_t limit_ms) {
    ReplyWait wait;
    wait.most_reads = link->read_retries + 1;
    wait.limit_ms = limit_ms;
    if (limit_ms != 0) {
        // Reads that fail at once take no time: the count still ends them.
        const ReadTimeout timeout = link_read_timeout(link, limit_ms);
        wait.most_reads += static_cast<int32_t>(limit_ms / timeout.constant_ms);
    }
    return wait;
}

void start_frame_wait(ReplyWait* wait) {
    wait->frame_phase = true;
}

// The time bound of the phase, worked out only once a read has come back short.
uint32_t phase_limit_ms(const ProbeLink* link, const ReplyWait& wait) {
    if (wait.limit_ms != 0 || !wait.frame_phase) return wait.limit_ms;
    return link_reply_wait_ms(link);
}

// The rest of read_frame_part once its read number `attempt`, which asked for want - have
// bytes, returned `got`.
int32_t read_frame_after(ProbeLink* link, int32_t have, int32_t want, ReplyWait* wait,
                         int32_t attempt, int32_t got) {
    for (;;) {
        const uint32_t asked = static_cast<uint32_t>(want - have);
        if (got > 0) have += got <= want - have ? got : want - have;
        if (have >= want) break;
        if (!wait->short_read) {
            const ReadTimeout timeout = link_read_timeout(link, link->reply_timeout_ms);
            wait->short_read = true;
            wait->since = plat::GetTickCount();
            wait->first_timeout_ms = timeout.per_byte_ms * asked + timeout.constant_ms;
        } else {
            const uint32_t limit = phase_limit_ms(link, *wait);
            if (limit != 0 && waited_ms(*wait) >= limit) break;
        }
        if (++attempt >= wait->most_reads) break;
        got = com_read(link, link->frame + have, static_cast<uint32_t>(want - have));
    }
    return have;
}

// Reads into frame[have..want) within the bounds of `wait`; returns the bytes now held. A part
// that comes whole with its first read goes no further.
inline int32_t read_frame_part(ProbeLink* link, int32_t have, int32_t want, ReplyWait* wait) {
    if (wait->most_reads < 1 || have >= want) return have;
    const int32_t got = com_read(link, link->frame + have, static_cast<uint32_t>(want - have));
    if (got >= want - have) return want;
    return read_frame_after(link, have, want, wait, 0, got);
}

// The name of a port named directly (a URL or a device path), for the failure texts; null for
// a COM port.
const char* named_port(const ProbeLink* link) {
    static const char kComPrefix[] = "\\\\.\\COM";
    return std::strncmp(link->port_name, kComPrefix, sizeof(kComPrefix) - 1) != 0 ? link->port_name
                                                                                  : nullptr;
}

// A failure on a network port names it, and says how its connection ended when it has; a
// failure on a port named directly names it as it was given.
void note_network(const ProbeLink* link) {
    const char* url = plat::port_url(link->handle);
    if (url == nullptr) url = named_port(link);
    if (url != nullptr) failure_on_network(url, plat::port_lost(link->handle));
}

// Records the check that a reply failed; -1.
int32_t refuse_reply(const ProbeLink* link, uint32_t check) {
    failure_reply_refused(link_com_number(link), check);
    note_network(link);
    return -1;
}

// How a receive treats a reply whose sequence number repeats the last one accepted.
enum class Repeats {
    Refused,  // the link's rule
    Taken,    // inside a resynchronising round, where the lengths alone tell the replies apart
};

// The receive of ZQ55xx_PktRecv, after its arguments were checked. `limit_ms` bounds the whole
// wait; 0 leaves it to the link's own time limit.
// Inlined into its callers: the per-exchange receive pays no further call.
__attribute__((always_inline)) inline int32_t receive_packet(ProbeLink* link, void* buffer,
                                                             int32_t* length, uint32_t limit_ms,
                                                             Repeats repeats) {
    const uint8_t* frame = link->frame;

    ReplyWait wait = header_wait(link, limit_ms != 0 ? limit_ms : link->reply_timeout_ms);
    const int32_t header = read_frame_part(link, 0, kFrameHeader, &wait);
    if (header == 0) {
        failure_no_reply(link_com_number(link), waited_ms(wait));
        note_network(link);
        return -1;
    }
    if (header < kFrameHeader) return refuse_reply(link, CVIO_CHECK_CUT_SHORT);
    if (frame[0] != kFrameStart || frame[1] != kProbeSync1 || frame[2] != kProbeSync2) {
        return refuse_reply(link, CVIO_CHECK_SYNC);
    }
    // Only a repeat of the last accepted number is refused, and it leaves rx_seq as it was.
    if (static_cast<int32_t>(frame[3]) == link->rx_seq && repeats == Repeats::Refused) {
        return refuse_reply(link, CVIO_CHECK_SEQUENCE);
    }
    link->rx_seq = frame[3];

    const int32_t frame_length = get_be16(frame + 4);
    if (frame_length <= kFrameHeader || frame_length > kMaxFrame) {
        return refuse_reply(link, CVIO_CHECK_LENGTH);
    }
    start_frame_wait(&wait);
    const int32_t have = read_frame_part(link, kFrameHeader, frame_length, &wait);

    if (get_be16(frame + 6) != 0) return refuse_reply(link, CVIO_CHECK_LINK_STATUS);
    // A frame cut short of the length its header announced is refused, not delivered short.
    if (have < frame_length) return refuse_reply(link, CVIO_CHECK_CUT_SHORT);

    const int32_t payload_length = frame_length - kFrameHeader;
    // A payload received into the frame's own payload part is already in place.
    if (buffer != frame + kFrameHeader) {
        std::memcpy(buffer, frame + kFrameHeader, static_cast<size_t>(payload_length));
    }
    *length = payload_length;
    return 0;
}

// The send of ZQ55xx_PktSend, after its arguments were checked: one frame, one write.
// Inlined into its callers, as the receive is.
__attribute__((always_inline)) inline int32_t send_packet(ProbeLink* link, const void* payload,
                                                          int32_t length) {
    link->tx_seq = (link->tx_seq + 1) & 0xFF;  // used up even when the write fails

    const int32_t frame_length = length + kFrameHeader;
    uint8_t* frame = link->frame;
    frame[0] = kFrameStart;
    frame[1] = kHostSync1;
    frame[2] = kHostSync2;
    frame[3] = static_cast<uint8_t>(link->tx_seq);
    put_be16(frame + 4, static_cast<uint16_t>(frame_length));
    put_be16(frame + 6, 0);
    // A payload built in the frame's own payload part is already in place.
    if (payload != frame + kFrameHeader) {
        std::memcpy(frame + kFrameHeader, payload, static_cast<size_t>(length));
    }

    if (com_write(link, frame, static_cast<uint32_t>(frame_length)) != frame_length) {
        failure_port_write(link_com_number(link));
        note_network(link);
        return -1;
    }
    return 0;
}

bool read_was_sent(const StepState& step, uint32_t count) {
    return (step.sent[count / 32] >> (count % 32) & 1u) != 0;
}

// Sends a read of a length not sent since the link went out of step, the shortest, which
// becomes the newest. False when the write failed (or, past any round that can occur, every
// length was used).
bool send_fresh_read(ProbeLink* link) {
    StepState& step = link->step;
    uint32_t count = 1;
    while (count <= kResyncLongestRead && read_was_sent(step, count)) ++count;
    if (count > kResyncLongestRead) return false;
    // Counted as sent before the write: a read whose write failed may still have reached the probe.
    step.sent[count / 32] |= 1u << (count % 32);
    uint8_t request[kRequestHeader];
    put_be16(request, CMD_READ_FLASH);
    put_be32(request + 2, kConfigSectorAddress);
    put_be32(request + 6, count);
    if (send_packet(link, request, kRequestHeader) != 0) return false;
    step.newest = count;
    return true;
}

// Reads replies until the link has proved itself in step (see the file comment): true then.
// False when the time since `start` ran past `budget_ms`, the probe fell silent or a write
// failed. Every reply is dropped, and with a refused frame what waits in the port.
bool read_until_in_step(ProbeLink* link, plat::DWORD start, uint32_t budget_ms) {
    StepState& step = link->step;
    uint8_t reply[kMaxPayload];
    for (int replies = 0; replies < kResyncMostReplies; ++replies) {
        const plat::DWORD spent = plat::GetTickCount() - start;
        if (spent >= budget_ms) return false;
        int32_t got = 0;
        if (receive_packet(link, reply, &got, budget_ms - spent, Repeats::Taken) != 0) {
            if (failure_reason() == CVIO_REASON_NO_REPLY) return false;
            com_drop_input(link);
            continue;
        }
        if (got < 2 || get_be16(reply) != 0) continue;  // a refusal, of any request
        const uint32_t count = static_cast<uint32_t>(got - 2);
        if (count == 0 || count > kResyncLongestRead || !read_was_sent(step, count)) {
            if (step.owed != 0) --step.owed;  // an ordinary reply: one fewer to come
            continue;
        }
        if (count != step.newest) continue;  // an older read's reply, or an ordinary one
        if (++step.matches >= kLeastMatches && step.matches > step.owed) return true;
        if (!send_fresh_read(link)) return false;
    }
    return false;
}

// Brings an out-of-step link back in step (see the file comment). 0 when it is; -1 with
// CVIO_REASON_OUT_OF_STEP when the round did not end in time. The reasons of the replies it
// dropped are not kept.
int32_t resync(ProbeLink* link) {
    StepState& step = link->step;
    const uint32_t budget_ms = link_reply_wait_ms(link);
    plat::DWORD start = 0;
    bool in_step = false;
    {
        const FailureKept kept;
        ++step.rounds;
        const bool first = step.newest == 0;
        if (first) com_drop_input(link);
        start = plat::GetTickCount();
        bool sent = true;
        if (first || step.rounds >= step.next_send_round) {
            sent = send_fresh_read(link);
            step.next_send_round = 2 * step.rounds + 1;
        }
        in_step = sent && read_until_in_step(link, start, budget_ms);
    }
    if (!in_step) {
        failure_out_of_step(link_com_number(link), plat::GetTickCount() - start, named_port(link));
        return -1;
    }
    std::memset(&step, 0, sizeof(step));
    link->out_of_step = 0;
    return 0;
}

// resync for a send of `payload`: the round sends and receives through the frame, so a payload
// built in the frame's payload part is kept aside meanwhile and put back after.
int32_t resync_keeping(ProbeLink* link, const void* payload, int32_t length) {
    uint8_t* in_frame = link_payload(link);
    if (payload != in_frame) return resync(link);
    uint8_t aside[kMaxPayload];
    std::memcpy(aside, in_frame, static_cast<size_t>(length));
    const int32_t result = resync(link);
    std::memcpy(in_frame, aside, static_cast<size_t>(length));
    return result;
}

void close_and_free(ProbeLink* link) {
    if (link->handle != INVALID_HANDLE_VALUE) com_close(link);
    link->~ProbeLink();
    std::memset(static_cast<void*>(link), 0, sizeof(*link));
    plat::mem_free(link);
}

// A network server may take the connection and close it a moment later, as ser2net does for a
// second user while the first holds the probe: by the end of the open (its settle pause) it
// has. Then the port is in use: the link is closed and freed, and true. Local ports make no
// call here.
bool refused_by_server(ProbeLink* link, uint32_t com_number) {
    const char* url = plat::port_url(link->handle);
    if (url == nullptr) return false;
    plat::DWORD errors = 0;
    plat::COMSTAT status;
    std::memset(&status, 0, sizeof(status));
    plat::ClearCommError(link->handle, &errors, &status);  // takes in what the server sent
    const char* lost = plat::port_lost(link->handle);
    if (lost == nullptr) return false;
    failure_port_open(com_number, CVIO_REASON_PORT_IN_USE, url, lost);
    close_and_free(link);
    return true;
}

static_assert(sizeof(ProbeLink::port_name) == CVIO_DEVICE_PATH_SIZE,
              "a link's port name holds what CVIO_OpenPort takes");

// A new link record with its port closed; null (the failure recorded) without memory.
ProbeLink* new_link() {
    void* block = plat::mem_alloc(sizeof(ProbeLink));
    if (block == nullptr) {
        failure_no_memory("the link record");
        return nullptr;
    }
    ProbeLink* link = new (block) ProbeLink();
    link->handle = INVALID_HANDLE_VALUE;
    link->baud = kLinkBaud;
    link->rx_seq = -1;
    link->tx_seq = -1;
    link->read_retries = kReadRetries;
    link->read_timeout_s = kReadTimeoutSeconds;
    link->flash_window = 1;
    return link;
}

// The rest of the open once the link has its port name: the port's open and setup and the zero
// writes. `com_number` names the port in the failure texts, 0 for a port named directly.
int32_t open_link_port(ProbeLink* link, uint32_t com_number, ProbeLink** link_out,
                       plat::PortOpen* opened) {
    plat::PortOpen own;
    if (opened == nullptr) opened = &own;
    if (com_open(link, opened) != 0) {
        if (link->handle == INVALID_HANDLE_VALUE) {
            // A network port says what the network answered; a local one may say more of an
            // access denied (the device and the group to join).
            const bool network = opened->url[0] != '\0';
            const char* name =
                network || named_port(link) == nullptr ? opened->url : link->port_name;
            failure_port_open(com_number, port_open_reason(opened->fault), name,
                              network ? opened->detail : opened->denial);
        } else if (refused_by_server(link, com_number)) {
            failure_add_note(opened->map_problem);
            return -1;
        } else {
            failure_port_setup(com_number, named_port(link));
        }
        failure_add_note(opened->map_problem);
        close_and_free(link);
        return -1;
    }
    for (int i = 0; i < kOpenZeroWrites; ++i) {
        if (write_zeros(link, kOpenZeroBytes) != 0) {
            if (refused_by_server(link, com_number)) return -1;
            failure_port_write(com_number);
            note_network(link);
            // The port stays open: the caller closes this link.
            link_register(link);
            *link_out = link;
            return -1;
        }
    }
    if (refused_by_server(link, com_number)) return -1;
    link_register(link);
    *link_out = link;
    return 0;
}

}  // namespace

int32_t link_open(uint32_t port_value, ProbeLink** link_out, plat::PortOpen* opened) {
    failure_clear();  // ZQ55xx_Open starts here
    if (link_out == nullptr) return -1;
    *link_out = nullptr;
    ProbeLink* link = new_link();
    if (link == nullptr) return -1;
    const uint32_t com_number = select_com_number(port_value);
    std::snprintf(link->port_name, sizeof(link->port_name), "%s%d", "\\\\.\\COM",
                  static_cast<int>(com_number));
    return open_link_port(link, com_number, link_out, opened);
}

int32_t link_open_named(const char* port_name, ProbeLink** link_out, plat::PortOpen* opened) {
    failure_clear();  // CVIO_OpenPort starts here
    if (link_out == nullptr) return -1;
    *link_out = nullptr;
    const size_t length =
        port_name != nullptr ? strnlen(port_name, sizeof(ProbeLink::port_name)) : 0;
    if (length == 0 || length >= sizeof(ProbeLink::port_name)) {
        failure_port_open(0, CVIO_REASON_NO_SUCH_PORT, length == 0 ? "\"\"" : port_name);
        return -1;
    }
    ProbeLink* link = new_link();
    if (link == nullptr) return -1;
    std::memcpy(link->port_name, port_name, length + 1);
    return open_link_port(link, 0, link_out, opened);
}

ReadTimeout link_read_timeout(const ProbeLink* link, uint32_t reply_timeout_ms) {
    if (reply_timeout_ms == 0) {
        return ReadTimeout{link->baud != 0 ? 1000000u / link->baud : 0,
                           link->read_timeout_s * 1000u};
    }
    uint32_t step = reply_timeout_ms / kLimitedReadSteps;
    if (step < kLimitedReadLeastMs) step = kLimitedReadLeastMs;
    if (step > kLimitedReadMostMs) step = kLimitedReadMostMs;
    // Each read ends after its step, however many bytes it asked for: the limit bounds the wait.
    return ReadTimeout{0, step};
}

uint32_t link_reply_wait_ms(const ProbeLink* link) {
    if (link->reply_timeout_ms != 0) return link->reply_timeout_ms;
    const ReadTimeout timeout = link_read_timeout(link, 0);
    const uint32_t reads = static_cast<uint32_t>(link->read_retries + 1);
    return reads * (timeout.per_byte_ms * kHeaderAsk + timeout.constant_ms);
}

int32_t link_set_reply_timeout(ProbeLink* link, uint32_t timeout_ms) {
    const ReadTimeout timeout = link_read_timeout(link, timeout_ms);
    if (com_set_read_timeout(link, timeout.per_byte_ms, timeout.constant_ms) != 0) return -1;
    link->reply_timeout_ms = timeout_ms;
    return 0;
}

int32_t link_close(ProbeLink* link) {
    if (!link_retire(link)) return -1;
    close_and_free(link);
    return 0;
}

int32_t link_send(ProbeLink* link, const void* payload, int32_t length, int32_t* sent) {
    if (payload == nullptr || sent == nullptr) return -1;
    if (length < 1 || length > kMaxPayload) return -1;
    *sent = 0;
    if (link->out_of_step && resync_keeping(link, payload, length) != 0) return -1;
    if (send_packet(link, payload, length) != 0) return -1;
    if (link->step.owed < kMostOwedReplies) ++link->step.owed;
    *sent = length;
    return 0;
}

int32_t link_receive(ProbeLink* link, void* buffer, int32_t* length) {
    if (buffer == nullptr || length == nullptr) return -1;
    *length = 0;
    const int32_t result = receive_packet(link, buffer, length, 0, Repeats::Refused);
    if (result != 0) {
        link->out_of_step = 1;
    } else if (!link->out_of_step && link->step.owed != 0) {
        // Out of step a packet may be a resynchronising read's reply: it settles nothing owed.
        --link->step.owed;
    }
    return result;
}

uint32_t link_com_number(const ProbeLink* link) {
    if (link == nullptr || named_port(link) != nullptr) return 0;
    const char* name = link->port_name;
    const void* end = std::memchr(name, '\0', sizeof(link->port_name));
    const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - name)
                                         : sizeof(link->port_name);
    uint32_t number = 0;
    size_t i = length;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    for (; i < length && number < 1000000u; ++i) number = number * 10u + uint32_t(name[i] - '0');
    return number;
}

int32_t link_send_break(ProbeLink* link, int32_t count) {
    return write_zeros(link, count);
}
