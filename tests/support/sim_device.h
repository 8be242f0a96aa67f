// Shared unit-tier fixture: the probe model attached to a COM port of the test double.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "platform/double.h"
#include "sim/probe_model.h"

namespace test_support {

// The probe model as a device at the far end of a test-double COM port.
class SimDevice : public plat::testing::Device {
public:
    explicit SimDevice(corvid_sim::ProbeModel& model) : model_(model) {}
    void host_wrote(const uint8_t* data, size_t count) override { model_.host_bytes(data, count); }
    size_t waiting() const override { return model_.pending_output(); }
    size_t host_read(uint8_t* out, size_t max) override { return model_.take_output(out, max); }

private:
    corvid_sim::ProbeModel& model_;
};

// The probe model behind a port of the test double, with its delay fault kept in virtual time:
// from a delayed reply on, what the probe sends reaches the port only once the clock has
// passed the delay.
class DelayingSimDevice : public plat::testing::Device {
public:
    explicit DelayingSimDevice(corvid_sim::ProbeModel& model) : model_(model) {}
    void host_wrote(const uint8_t* data, size_t count) override {
        model_.host_bytes(data, count);
        const uint32_t delay = model_.take_delay();
        if (delay != 0) held_until_ = uint64_t{plat::testing::now()} + delay;
    }
    size_t waiting() const override { return arrived() ? model_.pending_output() : 0; }
    size_t host_read(uint8_t* out, size_t max) override {
        return arrived() ? model_.take_output(out, max) : 0;
    }

private:
    bool arrived() const { return plat::testing::now() >= held_until_; }
    corvid_sim::ProbeModel& model_;
    uint64_t held_until_ = 0;
};

// The probe model behind a port of the test double, answering every request `late_ms` late, in
// order: what the probe sends for a write reaches the port only `late_ms` after the write, on
// the virtual clock. A lateness of 0 passes what is still held back on its own time.
// With a list of latenesses, the writes take them in turn (a probe busy now and then), and
// still answer in order.
class LateSimDevice : public plat::testing::Device {
public:
    LateSimDevice(corvid_sim::ProbeModel& model, std::vector<uint32_t> late_ms)
        : model_(model), late_ms_(std::move(late_ms)) {}
    void set_lateness(uint32_t late_ms) { late_ms_ = {late_ms}; }
    void host_wrote(const uint8_t* data, size_t count) override {
        model_.host_bytes(data, count);
        std::vector<uint8_t> out(model_.pending_output());
        out.resize(model_.take_output(out.data(), out.size()));
        if (out.empty()) return;
        const uint32_t late = late_ms_.empty() ? 0 : late_ms_[writes_++ % late_ms_.size()];
        uint64_t due = uint64_t{plat::testing::now()} + late;
        if (!held_.empty() && held_.back().due > due) due = held_.back().due;
        held_.push_back({due, out});
        if (held_.size() > most_in_flight_) most_in_flight_ = held_.size();
    }
    // The most requests whose replies the host had not yet read whole, at any write; and how
    // many there are now.
    size_t most_in_flight() const { return most_in_flight_; }
    size_t in_flight() const { return held_.size(); }
    size_t waiting() const override {
        size_t count = 0;
        for (const Held& h : held_) {
            if (h.due > plat::testing::now()) break;
            count += h.bytes.size();
        }
        return count;
    }
    size_t host_read(uint8_t* out, size_t max) override {
        size_t got = 0;
        while (got < max && !held_.empty() && held_.front().due <= plat::testing::now()) {
            std::vector<uint8_t>& bytes = held_.front().bytes;
            const size_t take = std::min(max - got, bytes.size());
            std::memcpy(out + got, bytes.data(), take);
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            got += take;
            if (bytes.empty()) held_.pop_front();
        }
        return got;
    }

private:
    struct Held {
        uint64_t due;
        std::vector<uint8_t> bytes;
    };
    corvid_sim::ProbeModel& model_;
    std::vector<uint32_t> late_ms_;
    size_t writes_ = 0;
    size_t most_in_flight_ = 0;
    std::deque<Held> held_;
};

// A fresh test double with a simulated probe on COM `com` (default COM5).
class SimFixture : public ::testing::Test {
protected:
    static constexpr unsigned kCom = 5;
    corvid_sim::ProbeModel model;
    SimDevice device{model};

    void SetUp() override {
        plat::testing::reset();
        model.write_default_config_sector();
        plat::testing::attach_device(kCom, &device);
    }
    void TearDown() override { plat::testing::reset(); }

    // Payloads of the host's valid frames, in order.
    std::vector<std::vector<uint8_t>> host_payloads() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& f : model.host_frames()) out.push_back(f.payload);
        return out;
    }
};

}  // namespace test_support
