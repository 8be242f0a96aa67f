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

// Reads into frame[have..want) with up to `read_retries` + 1 reads; returns the bytes now held.
int32_t read_frame_part(ProbeLink* link, int32_t have, int32_t want) {
    for (int32_t attempt = 0; attempt <= link->read_retries && have < want; ++attempt) {
        const int32_t got = com_read(link, link->frame + have, static_cast<uint32_t>(want - have));
        if (got > 0) have += got <= want - have ? got : want - have;
    }
    return have;
}

void close_and_free(ProbeLink* link) {
    if (link->handle != INVALID_HANDLE_VALUE) com_close(link);
    std::memset(link, 0, sizeof(*link));
    plat::mem_free(link);
}

// The receive of ZQ55xx_PktRecv, after its arguments were checked.
int32_t receive_packet(ProbeLink* link, void* buffer, int32_t* length) {
    const uint8_t* frame = link->frame;

    if (read_frame_part(link, 0, kFrameHeader) < kFrameHeader) return -1;
    if (frame[0] != kStart || frame[1] != kProbeSync1 || frame[2] != kProbeSync2) return -1;
    // Only a repeat of the last accepted number is refused, and it leaves rx_seq as it was.
    if (static_cast<int32_t>(frame[3]) == link->rx_seq) return -1;
    link->rx_seq = frame[3];

    const int32_t frame_length = get_be16(frame + 4);
    if (frame_length <= kFrameHeader || frame_length > kMaxFrame) return -1;
    const int32_t have = read_frame_part(link, kFrameHeader, frame_length);

    if (get_be16(frame + 6) != 0) return -1;
    // A frame cut short of the length its header announced is refused, not delivered short.
    if (have < frame_length) return -1;

    const int32_t payload_length = frame_length - kFrameHeader;
    std::memcpy(buffer, frame + kFrameHeader, static_cast<size_t>(payload_length));
    *length = payload_length;
    return 0;
}

}  // namespace

int32_t link_open(uint32_t port_value, ProbeLink** link_out) {
    if (link_out == nullptr) return -1;
    *link_out = nullptr;
    ProbeLink* link = static_cast<ProbeLink*>(plat::mem_alloc(sizeof(ProbeLink)));
    if (link == nullptr) return -1;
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
        close_and_free(link);
        return -1;
    }
    for (int i = 0; i < kOpenZeroWrites; ++i) {
        if (write_zeros(link, kOpenZeroBytes) != 0) {
            // The port stays open: the caller closes this link.
            *link_out = link;
            return -1;
        }
    }
    *link_out = link;
    return 0;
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

    if (com_write(link, frame, static_cast<uint32_t>(frame_length)) != frame_length) return -1;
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
