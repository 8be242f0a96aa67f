// The probe feature query: one CMD_READ_FLASH of the 52-byte FeatureBlock at the start of the
// configuration sector, made when a probe's link is opened for its first connection.
#include "transport/feature_query.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/log.h"
#include "command/probe_command.h"
#include "transport/transfer.h"

namespace {

constexpr uint32_t kFeatureBytes = sizeof(FeatureBlock);
constexpr int32_t kStatusBytes = 2;
constexpr int kFeatureWords = 13;

// The log line of each word, in the order of the words in the block.
constexpr const char* kFeatureLines[kFeatureWords] = {
    "IO : Feature-Id        = 0x%08x\n", "IO : Feature-Flags     = 0x%08x\n",
    "IO : Feature-VidPid    = 0x%08x\n", "IO : Feature-MacLow    = 0x%08x\n",
    "IO : Feature-MacHigh   = 0x%08x\n", "IO : Feature-Version   = 0x%08x\n",
    "IO : Feature-FlashSize = 0x%08x\n", "IO : Feature-Mem0Addr  = 0x%08x\n",
    "IO : Feature-Mem0Len   = 0x%08x\n", "IO : Feature-Mem1Addr  = 0x%08x\n",
    "IO : Feature-Mem1Len   = 0x%08x\n", "IO : Feature-Mem2Addr  = 0x%08x\n",
    "IO : Feature-Mem2Len   = 0x%08x\n"};

// Fills the block from up to 52 little-endian bytes; words that the bytes do not reach are 0.
void take_feature_bytes(FeatureBlock* block, const uint8_t* bytes, int32_t length) {
    uint8_t raw[kFeatureBytes] = {};
    if (length > 0) {
        const uint32_t n = static_cast<uint32_t>(length) < kFeatureBytes
                               ? static_cast<uint32_t>(length)
                               : kFeatureBytes;
        std::memcpy(raw, bytes, n);
    }
    uint32_t words[kFeatureWords];
    for (int i = 0; i < kFeatureWords; ++i) words[i] = get_le32(raw + 4 * i);
    std::memcpy(block, words, sizeof(words));
}

void log_feature_block(IoClient* client, const FeatureBlock& block) {
    uint32_t words[kFeatureWords];
    std::memcpy(words, &block, sizeof(words));
    for (int i = 0; i < kFeatureWords; ++i) {
        log_client(client, kLogDetail, kFeatureLines[i], static_cast<unsigned>(words[i]));
    }
}

}  // namespace

int32_t read_feature_block(IoClient* client) {
    if (client == nullptr || client->instance == nullptr) return -1;
    IoInstance* instance = client->instance;
    if (instance->link == nullptr) return -1;

    ProbeLink* link = instance->link;
    uint8_t* payload = link_payload(link);  // the request and then its reply, in place
    put_request(payload, CMD_READ_FLASH, kConfigSectorAddress, kFeatureBytes);
    int32_t received = 0;
    if (command_exchange(link, payload, kRequestHeader, payload, &received, ReplyCheck::Arrived) !=
        0) {
        return -1;
    }
    // A reply without a whole status word has nothing to go by.
    if (received < kStatusBytes) return -1;

    const uint16_t status = reply_status(payload, received);
    const int32_t data_length = received - kStatusBytes;
    // A refusal is taken in when it still carries data; only a bare refusal fails.
    if (status != 0 && data_length <= 0) return -1;

    take_feature_bytes(&instance->features, payload + kStatusBytes, data_length);
    if (client->verbose >= kLogDetail) log_feature_block(client, instance->features);
    return 0;
}
