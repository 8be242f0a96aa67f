// Hand-built host frames and reply parsing for the probe model's tests. Written from the wire
// format itself, independent of the library and of the model's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/probe_model.h"

namespace sim_test {

using Bytes = std::vector<uint8_t>;

inline void be16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline uint16_t rd16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
}
inline uint32_t rd32(const Bytes& b, size_t at) {
    return (uint32_t(b.at(at)) << 24) | (uint32_t(b.at(at + 1)) << 16) |
           (uint32_t(b.at(at + 2)) << 8) | b.at(at + 3);
}

// 01 66 99 seq len(BE) 00 00 payload
inline Bytes host_frame(const Bytes& payload, uint8_t seq = 0) {
    Bytes f = {0x01, 0x66, 0x99, seq};
    be16(f, static_cast<uint16_t>(payload.size() + 8));
    be16(f, 0);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Code and two 32-bit fields, then extra bytes.
inline Bytes command(uint16_t code, uint32_t a = 0, uint32_t b = 0, const Bytes& rest = {}) {
    Bytes p;
    be16(p, code);
    be32(p, a);
    be32(p, b);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// A transfer request: code, offset, length, flags, data.
inline Bytes transfer(uint16_t code, uint32_t offset, uint32_t length, uint16_t flags,
                      const Bytes& data = {}) {
    Bytes p;
    be16(p, code);
    be32(p, offset);
    be32(p, length);
    be16(p, flags);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

struct ReplyFrame {
    Bytes bytes;    // the whole frame
    Bytes payload;  // behind the 8-byte header
    uint16_t status() const { return rd16(payload, 0); }
    uint32_t value() const { return rd32(payload, 2); }
    Bytes data(size_t from) const { return Bytes(payload.begin() + from, payload.end()); }
};

// The model with helpers: send a payload, take the reply frame.
class Wire {
public:
    explicit Wire(corvid_sim::Options options = corvid_sim::Options()) : model(options) {}
    corvid_sim::ProbeModel model;

    void send_raw(const Bytes& bytes) { model.host_bytes(bytes.data(), bytes.size()); }
    Bytes take_all() {
        Bytes out(model.pending_output());
        out.resize(model.take_output(out.data(), out.size()));
        return out;
    }
    // Sends one request and returns its reply; fails the test when there is not exactly one
    // well-formed reply frame.
    ReplyFrame exchange(const Bytes& payload) {
        send_raw(host_frame(payload, seq_++));
        Bytes out = take_all();
        ReplyFrame r;
        r.bytes = out;
        EXPECT_GE(out.size(), 10u) << "no reply";
        if (out.size() < 8) return r;
        EXPECT_EQ(out[0], 0x01);
        EXPECT_EQ(out[1], 0x99);
        EXPECT_EQ(out[2], 0x66);
        EXPECT_EQ(rd16(out, 4), out.size()) << "length field must be the whole frame";
        EXPECT_EQ(rd16(out, 6), 0);
        r.payload.assign(out.begin() + 8, out.end());
        return r;
    }

private:
    uint8_t seq_ = 0;
};

}  // namespace sim_test
