// The baseline's side of the wire: the pty opened raw with blocking reads, link frames built
// and checked here (no library code), one write per request and blocking reads for the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr size_t kFrameHeader = 8;
constexpr size_t kMaxPayload = 568;

inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint16_t get_be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t get_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class RawWire {
public:
    RawWire() = default;
    ~RawWire();
    RawWire(const RawWire&) = delete;
    RawWire& operator=(const RawWire&) = delete;

    // Opens the tty at `path`, raw, 115200 8N1, blocking reads of at least one byte.
    bool open(const std::string& path);
    void close();
    bool is_open() const { return fd_ >= 0; }

    // With poll reads the port is non-blocking and a read that finds nothing waits in poll()
    // before it reads again, as a reader with time-outs must; without, read() itself blocks.
    bool set_poll_reads(bool on);

    // The simulator numbers its replies across every host on the line; a new turn forgets the
    // number of the last reply taken, since others have been served in between.
    void begin_turn() { rx_seq_ = -1; }
    // Exchanges made since the port was opened.
    unsigned long exchanges() const { return exchanges_; }

    // One request frame out, one reply frame in. The reply payload goes to `reply` (room for
    // kMaxPayload bytes), its length to *reply_length. False on a write or read failure or a
    // reply frame that breaks the link rules.
    bool exchange(const uint8_t* payload, size_t length, uint8_t* reply, size_t* reply_length);

    // exchange() that also requires the reply's command status (first two bytes) to be 0.
    bool command_ok(const uint8_t* payload, size_t length, uint8_t* reply, size_t* reply_length);

private:
    bool write_all(const uint8_t* data, size_t count);
    bool read_all(uint8_t* data, size_t count);

    int fd_ = -1;
    bool poll_reads_ = false;
    uint8_t tx_seq_ = 0xFF;
    int rx_seq_ = -1;
    unsigned long exchanges_ = 0;
    uint8_t frame_[kFrameHeader + kMaxPayload];
};

}  // namespace bench
