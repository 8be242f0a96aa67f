// The feature and firmware calls' steps on a connection that their frames hold
// (dtc/export_frame.h): those of DTC_IO_Get_Feature_Array, DTC_IO_Load_Application and
// DTC_IO_Get_Firmware_Version run a maintenance operation on the connection's probe link;
// DTC_IO_Get_Feature_Detail's answers from the feature block read at the probe's first open.
// None of them writes a log line.
#include "dtc/feature_calls.h"

#include <cstring>

#include "corvidu_io.h"
#include "dtc/error_trail.h"
#include "maint/maint.h"

namespace {

constexpr uint32_t kLastFeatureIndex = 7;
constexpr uint32_t kFeatureTextIndex = 7;

// Writes the item of `index` (0 to 6) when the buffer holds it; the bytes written, or 0.
uint32_t put_feature_words(const FeatureBlock& f, uint32_t index, void* buffer, uint32_t size) {
    uint32_t words[2] = {0, 0};
    uint32_t n = 1;
    switch (index) {
        case 0:
            words[0] = f.Id;
            break;
        case 1:
            words[0] = f.Version;
            break;
        case 2:
            words[0] = f.Flags;
            break;
        case 3:
            words[0] = f.FlashSize;
            break;
        case 4:
            words[0] = f.Mem0Addr;
            words[1] = f.Mem0Len;
            n = 2;
            break;
        case 5:
            words[0] = f.Mem1Addr;
            words[1] = f.Mem1Len;
            n = 2;
            break;
        case 6:
            words[0] = f.Mem2Addr;
            words[1] = f.Mem2Len;
            n = 2;
            break;
        default:
            return 0;
    }
    const uint32_t bytes = n * static_cast<uint32_t>(sizeof(uint32_t));
    if (size < bytes) return 0;
    std::memcpy(buffer, words, bytes);
    return bytes;
}

// Copies the feature text without a terminator, cut to the buffer size (compared as a signed
// 32-bit number); the characters copied.
uint32_t put_feature_text(const IoInstance& instance, void* buffer, uint32_t size) {
    const void* end = std::memchr(instance.feature_text, '\0', sizeof(instance.feature_text));
    int32_t n = end != nullptr
                    ? static_cast<int32_t>(static_cast<const char*>(end) - instance.feature_text)
                    : static_cast<int32_t>(sizeof(instance.feature_text));
    const int32_t room = static_cast<int32_t>(size);
    if (room < n) n = room;
    if (n <= 0) return 0;
    std::memcpy(buffer, instance.feature_text, static_cast<size_t>(n));
    return static_cast<uint32_t>(n);
}

}  // namespace

int32_t connection_feature_array(IoClient* client, uint32_t* array, uint32_t size,
                                 uint32_t* filled) {
    return read_feature_array(client->instance->link, array, size, filled) == 0 ? DTC_OK
                                                                                : DTC_ERR_FAILED;
}

int32_t connection_feature_detail(IoClient* client, uint32_t index, void* buffer, uint32_t size,
                                  uint32_t* written) {
    *written = 0;
    if (index > kLastFeatureIndex) {
        trail_bad_selector();
        return DTC_ERR_REFUSED;
    }
    const IoInstance& instance = *client->instance;
    *written = index == kFeatureTextIndex
                   ? put_feature_text(instance, buffer, size)
                   : put_feature_words(instance.features, index, buffer, size);
    // Every accepted index answers -1; the count tells whether the
    // buffer was filled.
    return DTC_ERR_FAILED;
}

int32_t connection_load_application(IoClient* client, const char* path, uint32_t load_address) {
    return download_application(client->instance->link, path, load_address, Progress{}) == 0
               ? DTC_OK
               : DTC_ERR_FAILED;
}

int32_t connection_firmware_version(IoClient* client, char* text) {
    return read_firmware_version(client->instance->link, text) == 0 ? DTC_OK : DTC_ERR_FAILED;
}
