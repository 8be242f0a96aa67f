// One request and its reply through the link exports, for the tiers that drive a link by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "corvidu_io.h"

namespace test_support {

// Sends `request` as one packet and receives one; the reply payload, empty when either failed.
inline std::vector<uint8_t> link_exchange(ZQ_Link link, const std::vector<uint8_t>& request) {
    int32_t sent = 0;
    if (ZQ55xx_PktSend(link, request.data(), static_cast<int32_t>(request.size()), &sent) != 0) {
        return {};
    }
    uint8_t reply[CVIO_MAX_PAYLOAD];
    int32_t length = 0;
    if (ZQ55xx_PktRecv(link, reply, &length) != 0) return {};
    return std::vector<uint8_t>(reply, reply + length);
}

}  // namespace test_support
