// Link packets: the framed packets that carry everything said to the probe and back, the
// link's own open, and the ZQ55xx_* link exports (close, send, receive, break).
//
// A receive that fails (a refused header, a frame cut short, reads that ran out) may leave
// the rest of its frame in the port, or a reply that comes after the reads gave up; read as
// the header of the next reply it would put the link out of step for good. So the next send
// first drops whatever waits in the port's input: one purge, only after a failed receive.
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "base/export_lock.h"
#include "base/failure.h"
#include "link/probe_link.h"

namespace {

constexpr uint32_t kLinkBaud = 115200;
constexpr uint32_t kReadTimeoutSeconds = 1;
constexpr int32_t kReadRetries = 60;
constexpr int kOpenZeroWrites = 7;
constexpr int32_t kOpenZeroBytes = 8;

constexpr uint8_t kStart = 0x01;
constexpr uint8_t kHostSync1 = 0x66;
constexpr uint8_t kHostSync2 = 0x99;
constexpr uint8_t kProbeSync1 = 0x99;
constexpr uint8_t kProbeSync2 = 0x66;
constexpr uint32_t kPortByNumber = 0xC000u;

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

// How long a receive waited for a reply that never began. Taken only once a read has come back
// short, so that a reply that arrives costs no clock reading.
struct ReplyWait {
    bool short_read = false;
    plat::DWORD since = 0;             // tick count after the first read that came back short
    plat::DWORD first_timeout_ms = 0;  // that read's time-out: 8 ms per byte asked and the constant
};

// The time from the first short read to now, and that read's own time-out when the reads waited
// at all (a port whose reads fail at once has waited for nothing).
uint32_t waited_ms(const ReplyWait& wait) {
    if (!wait.short_read) return 0;
    const plat::DWORD since_first = plat::GetTickCount() - wait.since;
    return since_first == 0 ? 0 : since_first + wait.first_timeout_ms;
}

// Reads into frame[have..want) with up to `read_retries` + 1 reads; returns the bytes now held.
// With `wait`, notes when the first read came back short.
int32_t read_frame_part(ProbeLink* link, int32_t have, int32_t want, ReplyWait* wait) {
    for (int32_t attempt = 0; attempt <= link->read_retries && have < want; ++attempt) {
        const uint32_t asked = static_cast<uint32_t>(want - have);
        const int32_t got = com_read(link, link->frame + have, asked);
        if (got > 0) have += got <= want - have ? got : want - have;
        if (wait != nullptr && have < want && !wait->short_read) {
            wait->short_read = true;
            wait->since = plat::GetTickCount();
            wait->first_timeout_ms = 1000000u / link->baud * asked + link->read_timeout_s * 1000u;
        }
    }
    return have;
}

// Records the check that a reply failed; -1.
int32_t refuse_reply(const ProbeLink* link, uint32_t check) {
    failure_reply_refused(link_com_number(link), check);
    return -1;
}

// The receive of ZQ55xx_PktRecv, after its arguments were checked.
int32_t receive_packet(ProbeLink* link, void* buffer, int32_t* length) {
    const uint8_t* frame = link->frame;

    ReplyWait wait;
    const int32_t header = read_frame_part(link, 0, kFrameHeader, &wait);
    if (header == 0) {
        failure_no_reply(link_com_number(link), waited_ms(wait));
        return -1;
    }
    if (header < kFrameHeader) return refuse_reply(link, CVIO_CHECK_CUT_SHORT);
    if (frame[0] != kStart || frame[1] != kProbeSync1 || frame[2] != kProbeSync2) {
        return refuse_reply(link, CVIO_CHECK_SYNC);
    }
    // Only a repeat of the last accepted number is refused, and it leaves rx_seq as it was.
    if (static_cast<int32_t>(frame[3]) == link->rx_seq) {
        return refuse_reply(link, CVIO_CHECK_SEQUENCE);
    }
    link->rx_seq = frame[3];

    const int32_t frame_length = get_be16(frame + 4);
    if (frame_length <= kFrameHeader || frame_length > kMaxFrame) {
        return refuse_reply(link, CVIO_CHECK_LENGTH);
    }
    const int32_t have = read_frame_part(link, kFrameHeader, frame_length, nullptr);

    if (get_be16(frame + 6) != 0) return refuse_reply(link, CVIO_CHECK_LINK_STATUS);
    // A frame cut short of the length its header announced is refused, not delivered short.
    if (have < frame_length) return refuse_reply(link, CVIO_CHECK_CUT_SHORT);

    const int32_t payload_length = frame_length - kFrameHeader;
    std::memcpy(buffer, frame + kFrameHeader, static_cast<size_t>(payload_length));
    *length = payload_length;
    return 0;
}

void close_and_free(ProbeLink* link) {
    if (link->handle != INVALID_HANDLE_VALUE) com_close(link);
    std::memset(link, 0, sizeof(*link));
    plat::mem_free(link);
}

}  // namespace

int32_t link_open(uint32_t port_value, ProbeLink** link_out) {
    failure_clear();  // ZQ55xx_Open starts here
    if (link_out == nullptr) return -1;
    *link_out = nullptr;
    ProbeLink* link = static_cast<ProbeLink*>(plat::mem_alloc(sizeof(ProbeLink)));
    if (link == nullptr) {
        failure_no_memory("the link record");
        return -1;
    }
    link->handle = INVALID_HANDLE_VALUE;
    link->baud = kLinkBaud;
    link->rx_seq = -1;
    link->tx_seq = -1;
    link->read_retries = kReadRetries;
    link->read_timeout_s = kReadTimeoutSeconds;

    const uint32_t com_number = select_com_number(port_value);
    std::snprintf(link->port_name, sizeof(link->port_name), "%s%d", "\\\\.\\COM",
                  static_cast<int>(com_number));

    if (com_open(link) != 0) {
        // Asked before any other platform call: why the port itself did not open.
        if (link->handle == INVALID_HANDLE_VALUE) {
            const int32_t reason = port_open_reason();
            failure_port_open(com_number, reason, plat::port_open_denial());
        } else {
            failure_port_setup(com_number);
        }
        close_and_free(link);
        return -1;
    }
    for (int i = 0; i < kOpenZeroWrites; ++i) {
        if (write_zeros(link, kOpenZeroBytes) != 0) {
            failure_port_write(com_number);
            // The port stays open: the caller closes this link.
            *link_out = link;
            return -1;
        }
    }
    *link_out = link;
    return 0;
}

uint32_t link_com_number(const ProbeLink* link) {
    if (link == nullptr) return 0;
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

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_Close(ZQ_Link link) {
    const ExportGuard guard;
    if (link == nullptr) return -1;
    close_and_free(link);
    return 0;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_PktSend(ZQ_Link link, const void* payload,
                                                      int32_t length, int32_t* sent) {
    const ExportGuard guard;
    if (link == nullptr || payload == nullptr || sent == nullptr) return -1;
    if (length < 1 || length > kMaxPayload) return -1;
    *sent = 0;
    if (link->rx_failed) {
        com_drop_input(link);
        link->rx_failed = 0;
    }
    link->tx_seq = (link->tx_seq + 1) & 0xFF;  // used up even when the write fails

    const int32_t frame_length = length + kFrameHeader;
    uint8_t* frame = link->frame;
    frame[0] = kStart;
    frame[1] = kHostSync1;
    frame[2] = kHostSync2;
    frame[3] = static_cast<uint8_t>(link->tx_seq);
    put_be16(frame + 4, static_cast<uint16_t>(frame_length));
    put_be16(frame + 6, 0);
    std::memcpy(frame + kFrameHeader, payload, static_cast<size_t>(length));

    if (com_write(link, frame, static_cast<uint32_t>(frame_length)) != frame_length) {
        failure_port_write(link_com_number(link));
        return -1;
    }
    *sent = length;
    return 0;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_PktRecv(ZQ_Link link, void* buffer, int32_t* length) {
    const ExportGuard guard;
    if (link == nullptr || buffer == nullptr || length == nullptr) return -1;
    *length = 0;
    const int32_t result = receive_packet(link, buffer, length);
    if (result != 0) link->rx_failed = 1;
    return result;
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_SendBreak(ZQ_Link link, int32_t count) {
    const ExportGuard guard;
    if (link == nullptr || count < 1 || count > kMaxPayload) return -1;
    return write_zeros(link, count);
}

}  // extern "C"
