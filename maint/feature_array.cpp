// ZQ55xx_GetFeatureArray: the probe's feature words, big-endian on the wire, handed out in
// host order.
#include <cstring>

#include "base/byte_order.h"
#include "base/export_lock.h"
#include "corvidu_io.h"
#include "maint/maint.h"

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_GetFeatureArray(ZQ_Link link, uint32_t* array,
                                                              uint32_t size, uint32_t* filled) {
    const ExportGuard guard;
    if (link == nullptr || array == nullptr || filled == nullptr) return -1;
    memset(array, 0, size);
    *filled = 0;
    put_request(maint_request, CMD_GET_FEATURE_ARRAY, 0, 0);
    int32_t reply_length = 0;
    if (cmd_exchange(link, maint_request, kRequestHeader, maint_reply, &reply_length) != 0) {
        return -1;
    }
    if (reply_length < 2 || get_be16(maint_reply) != 0) return -1;
    uint32_t count = static_cast<uint32_t>(reply_length - 2);
    if (count > size) count = size;
    // Whole words only: trailing bytes and words beyond the array are dropped.
    const uint32_t words = count / 4;
    for (uint32_t i = 0; i < words; ++i) array[i] = get_be32(maint_reply + 2 + 4 * i);
    *filled = words * 4;
    return 0;
}
