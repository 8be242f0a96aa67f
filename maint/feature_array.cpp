// The feature array (ZQ55xx_GetFeatureArray): the probe's feature words, big-endian on the wire,
// handed out in host order.
#include <cstring>

#include "base/byte_order.h"
#include "corvidu_io.h"
#include "maint/maint.h"

// `size` and `*filled` count bytes, not words. Once the pointers pass the null test, a failed call
// leaves the array zeroed and `*filled` at 0.
int32_t read_feature_array(ProbeLink* link, uint32_t* array, uint32_t size, uint32_t* filled) {
    if (link == nullptr || array == nullptr || filled == nullptr) return -1;
    memset(array, 0, size);
    *filled = 0;
    put_request(link->maint_request, CMD_GET_FEATURE_ARRAY, 0, 0);
    int32_t reply_length = 0;
    if (cmd_exchange(link, link->maint_request, kRequestHeader, link->maint_reply, &reply_length) !=
        0) {
        return -1;
    }
    // The length test comes first, so the status word is read only when both its bytes arrived.
    if (reply_length < 2 || get_be16(link->maint_reply) != 0) return -1;
    uint32_t count = static_cast<uint32_t>(reply_length - 2);
    if (count > size) count = size;
    // Whole words only: trailing bytes and words beyond the array are dropped.
    const uint32_t words = count / 4;
    // A 14-byte reply carries 12 data bytes; with `size` 10, two words are stored and `*filled`
    // becomes 8.
    for (uint32_t i = 0; i < words; ++i) array[i] = get_be32(link->maint_reply + 2 + 4 * i);
    *filled = words * 4;
    return 0;
}
