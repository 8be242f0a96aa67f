// The baseline's pty: nothing between the benchmark and the kernel but read() and write().
#include "bench/raw_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {

// Carries one request and one reply at a time over a raw tty. open() must succeed before an
// exchange; exchange() then builds the request in frame_, writes it whole, and reads the reply
// into that same buffer, header first and then the payload length it announces. command_ok() adds
// a status check on top.
RawWire::~RawWire() {
    close();
}

bool RawWire::open(const std::string& path) {
    close();
    // The new descriptor is opened without O_NONBLOCK, so the flag has to match before
    // set_poll_reads() compares against it.
    poll_reads_ = false;
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct termios t {};
    if (::tcgetattr(fd_, &t) != 0) {
        close();
        return false;
    }
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
        close();
        return false;
    }
    // The first exchange increments this to 0; -1 equals no byte value, so any first reply number
    // is accepted.
    tx_seq_ = 0xFF;
    rx_seq_ = -1;
    return true;
}

bool RawWire::set_poll_reads(bool on) {
    if (fd_ < 0) return false;
    if (on == poll_reads_) return true;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
        return false;
    }
    poll_reads_ = on;
    return true;
}

void RawWire::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawWire::write_all(const uint8_t* data, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd_, data, count);
        // A signal before any byte moved is no failure; short writes advance the pointer and loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool RawWire::read_all(uint8_t* data, size_t count) {
    while (count > 0) {
        const ssize_t n = ::read(fd_, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && poll_reads_ && errno == EAGAIN) {
            struct pollfd p {};
            p.fd = fd_;
            p.events = POLLIN;
            // The 5000 ms limit applies to each wait, not to the whole read; a timeout fails the
            // read.
            if (::poll(&p, 1, 5000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool RawWire::exchange(const uint8_t* payload, size_t length, uint8_t* reply,
                       size_t* reply_length) {
    *reply_length = 0;
    if (fd_ < 0 || length < 1 || length > kMaxPayload) return false;
    tx_seq_ = static_cast<uint8_t>(tx_seq_ + 1);
    frame_[0] = 0x01;
    frame_[1] = 0x66;
    frame_[2] = 0x99;
    frame_[3] = tx_seq_;
    // The length field counts the header too: a 12-byte payload gives 20, sent as 00 14.
    put_be16(frame_ + 4, static_cast<uint16_t>(length + kFrameHeader));
    put_be16(frame_ + 6, 0);
    std::memcpy(frame_ + kFrameHeader, payload, length);
    ++exchanges_;
    if (!write_all(frame_, length + kFrameHeader)) return false;

    if (!read_all(frame_, kFrameHeader)) return false;
    if (frame_[0] != 0x01 || frame_[1] != 0x99 || frame_[2] != 0x66) return false;
    // Only a repeat of the last accepted number is refused; gaps pass.
    if (frame_[3] == rx_seq_) return false;
    rx_seq_ = frame_[3];
    const size_t frame_length = get_be16(frame_ + 4);
    // Accepts 9 to 576, so the subtraction below stays positive and the payload fits frame_.
    if (frame_length <= kFrameHeader || frame_length > kFrameHeader + kMaxPayload) return false;
    if (!read_all(frame_ + kFrameHeader, frame_length - kFrameHeader)) return false;
    if (get_be16(frame_ + 6) != 0) return false;
    *reply_length = frame_length - kFrameHeader;
    std::memcpy(reply, frame_ + kFrameHeader, *reply_length);
    return true;
}

bool RawWire::command_ok(const uint8_t* payload, size_t length, uint8_t* reply,
                         size_t* reply_length) {
    // The length test comes first so the status is never read from a one-byte reply.
    return exchange(payload, length, reply, reply_length) && *reply_length >= 2 &&
           get_be16(reply) == 0;
}

}  // namespace bench
