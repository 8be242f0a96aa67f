// A link on a scripted port of the test double: every reply is a hand-made frame fed after the
// open, and what the host wrote is read back as request payloads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "corvidu_io.h"
#include "platform/double.h"
#include "tests/support/scripted_frames.h"

namespace test_support {

class ScriptedLinkFixture : public ::testing::Test {
protected:
    static constexpr unsigned kScriptedCom = 7;
    plat::testing::ScriptedDevice port;
    ZQ_Link link = nullptr;
    uint8_t next_seq = 0;  // of the next reply that feed() makes

    void SetUp() override {
        plat::testing::reset();
        plat::testing::attach_device(kScriptedCom, &port);
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kScriptedCom), &link, nullptr, 0), 0);
        ASSERT_NE(link, nullptr);
        port.written.clear();
    }
    void TearDown() override {
        if (link != nullptr) ZQ55xx_Close(link);
        plat::testing::reset();
    }
    // One reply frame carrying `payload`, numbered after the last one fed.
    void feed(const std::vector<uint8_t>& payload) { port.feed(reply_frame(next_seq++, payload)); }
    // The request payloads that the host wrote since the open, break bytes skipped.
    std::vector<std::vector<uint8_t>> requests() const { return written_payloads(port); }
};

}  // namespace test_support
