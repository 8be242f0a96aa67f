// Helpers of the driver-interface and transport tests: an options file in a temporary current
// directory (tests/support), hand-made reply frames for a scripted port, connections on the probe
// model.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/records.h"
#include "corvidu_io.h"
#include "dtc/instance_table.h"
#include "link/link_use.h"
#include "platform/double.h"
#include "tests/support/options_dir.h"
#include "tests/support/scripted_frames.h"
#include "tests/support/scripted_link.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_data.h"
#include "transport/connection_use.h"

namespace dtc_test {

// The record of a live connection, to look at its fields; null for a handle that names none.
inline IoClient* record(DTC_Handle handle) {
    return connection_of_handle(handle);
}

using test_support::OptionsDir;

// The options text of instance 0 at a log level.
inline std::string level_options(int level) {
    return "[EmulatorId=000]\nEmuLogVerbose=" + std::to_string(level) + "\n";
}

using test_support::reply_frame;

// A transfer reply payload: status, value, data.
inline std::vector<uint8_t> transfer_reply_of(uint16_t status, uint32_t value,
                                              const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> out(6, 0);
    put_be16(out.data(), status);
    put_be32(out.data() + 2, value);
    for (const uint8_t byte : data) out.push_back(byte);  // byte by byte: see reply_frame
    return out;
}

using test_support::written_payloads;

using test_support::pattern;

// A client and instance made by hand over a link on a scripted port, for the transport layer
// on its own. Replies are fed frame by frame with `feed`.
class ScriptedClientFixture : public test_support::ScriptedLinkFixture {
protected:
    IoInstance instance{};
    IoClient client{};  // the instance holds the record that the link names

    void SetUp() override {
        test_support::ScriptedLinkFixture::SetUp();
        instance.link = link_of_handle(link);
        instance.client_count = 1;
        client.instance = &instance;
        client.local_id = kLocalId;
    }
};

// The probe model on COM5 and connections opened through DTC_IO_Open; every connection still
// open at the end of a test is closed, so the InstanceTable starts empty in every test.
class DtcFixture : public test_support::SimFixture {
protected:
    static constexpr const char* kPort = "COM:49157";  // 0xC005: COM5
    std::vector<DTC_Handle> open_handles;

    void TearDown() override {
        for (DTC_Handle h : open_handles) DTC_IO_Close(h);
        open_handles.clear();
        test_support::SimFixture::TearDown();
    }
    // Opens a connection that the fixture closes at the end unless the test closes it first.
    DTC_Handle open(const char* conn = "abc", const char* port = kPort) {
        DTC_Handle h = nullptr;
        EXPECT_EQ(DTC_IO_Open(port, conn, &h), DTC_OK) << DTC_Get_Error();
        if (h != nullptr) open_handles.push_back(h);
        return h;
    }
    void close(DTC_Handle h) {
        for (auto it = open_handles.begin(); it != open_handles.end(); ++it) {
            if (*it == h) {
                open_handles.erase(it);
                break;
            }
        }
        DTC_IO_Close(h);
    }
    std::vector<corvid_sim::Frame> host_frames_of(uint16_t command) const {
        std::vector<corvid_sim::Frame> out;
        for (const auto& f : model.host_frames()) {
            if (f.command == command) out.push_back(f);
        }
        return out;
    }
};

}  // namespace dtc_test
