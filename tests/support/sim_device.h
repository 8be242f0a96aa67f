// Shared unit-tier fixture: the probe model attached to a COM port of the test double.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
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
