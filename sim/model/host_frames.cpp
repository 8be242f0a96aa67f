// How the probe cuts the host's byte stream into frames.
//
// Between frames a zero byte is a break byte: counted and skipped; each run of them is one
// piece of the stream, so the trace shows it. A frame starts with 0x01;
// its header carries the sync bytes 0x66 0x99, a sequence number, the length of the whole
// frame (9..576, big-endian) and a status of 0. Anything else is recorded as an invalid frame
// and answered with nothing, so the host's receive times out.
//
// Resynchronising: bytes that start neither a frame nor a break run up to the next 0x00 or
// 0x01 and make one "bad start" frame. A header with an impossible length is dropped by its 8
// bytes ("bad length"). A frame whose length is possible is taken whole before its sync bytes
// and status are judged, so a bad sync or status costs exactly that frame.
#include <algorithm>

#include "sim/model/model_internal.h"

namespace corvid_sim {
namespace detail {

namespace {

Frame invalid_frame(const uint8_t* data, size_t count, const char* problem) {
    Frame f;
    f.from_host = true;
    f.valid = false;
    f.problem = problem;
    f.bytes.assign(data, data + count);
    if (count >= 4) f.seq = data[3];
    if (count >= 6) f.length = get_be16(data + 4);
    return f;
}

Frame valid_frame(const uint8_t* data, size_t count) {
    Frame f;
    f.from_host = true;
    f.bytes.assign(data, data + count);
    f.seq = data[3];
    f.length = get_be16(data + 4);
    f.status = get_be16(data + 6);
    f.payload.assign(data + kHeaderSize, data + count);
    if (f.payload.size() >= 2) f.command = get_be16(f.payload.data());
    return f;
}

}  // namespace

void FrameScanner::feed(const uint8_t* data, size_t count, std::vector<Scanned>& out) {
    buffer_.insert(buffer_.end(), data, data + count);
    const auto frame = [&out](Frame f) {
        Scanned s;
        s.frame = std::move(f);
        out.push_back(std::move(s));
    };
    size_t pos = 0;
    while (pos < buffer_.size()) {
        const uint8_t* p = buffer_.data() + pos;
        const size_t left = buffer_.size() - pos;
        if (p[0] == 0x00) {
            size_t n = 1;
            while (n < left && p[n] == 0x00) ++n;
            Scanned s;
            s.break_run = n;
            out.push_back(std::move(s));
            pos += n;
            continue;
        }
        if (p[0] != 0x01) {
            size_t n = 1;
            while (n < left && p[n] != 0x00 && p[n] != 0x01) ++n;
            frame(invalid_frame(p, n, "bad start"));
            pos += n;
            continue;
        }
        if (left < kHeaderSize) break;
        const size_t length = get_be16(p + 4);
        if (length < kMinFrame || length > kMaxFrame) {
            frame(invalid_frame(p, kHeaderSize, "bad length"));
            pos += kHeaderSize;
            continue;
        }
        if (left < length) break;
        if (p[1] != 0x66 || p[2] != 0x99) {
            frame(invalid_frame(p, length, "bad sync"));
        } else if (get_be16(p + 6) != 0) {
            frame(invalid_frame(p, length, "bad status"));
        } else {
            frame(valid_frame(p, length));
        }
        pos += length;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool FrameScanner::drop(Frame* out) {
    if (buffer_.empty()) return false;
    *out = invalid_frame(buffer_.data(), buffer_.size(), "incomplete");
    buffer_.clear();
    return true;
}

}  // namespace detail
}  // namespace corvid_sim
