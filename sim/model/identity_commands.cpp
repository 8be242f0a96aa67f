// What the probe tells about itself: CMD_GET_FIRMWARE_VERSION (the version text and a zero
// byte) and CMD_GET_FEATURE_ARRAY (the feature words, big-endian).
#include <algorithm>

#include "sim/model/model_internal.h"

namespace corvid_sim {
namespace detail {

namespace {

constexpr uint16_t kGetFirmwareVersion = 0x0015;
constexpr uint16_t kGetFeatureArray = 0x0018;
constexpr size_t kMaxData = kMaxPayload - 2;  // 566 bytes behind the status

}  // namespace

bool is_identity_command(uint16_t code) {
    return code == kGetFirmwareVersion || code == kGetFeatureArray;
}

Reply handle_identity_command(const Options& options, const std::vector<uint8_t>& request) {
    Reply r;
    if (request.size() < 10) {
        r.status = kStatusBadRequest;
        return r;
    }
    if (get_be16(request.data()) == kGetFirmwareVersion) {
        const size_t n = std::min(options.firmware_version.size(), kMaxData - 1);
        r.data.assign(options.firmware_version.begin(), options.firmware_version.begin() + n);
        r.data.push_back(0);
        return r;
    }
    const size_t words = std::min(options.feature_array.size(), kMaxData / 4);
    for (size_t i = 0; i < words; ++i) put_be32(r.data, options.feature_array[i]);
    return r;
}

}  // namespace detail
}  // namespace corvid_sim
