// The firmware version (ZQ55xx_FirmwareVersion): the probe's firmware version text, as the probe
// sends it.
#include <cstring>

#include "base/byte_order.h"
#include "corvidu_io.h"
#include "maint/maint.h"

namespace {

constexpr int32_t kMaxVersionText =
    CVIO_VERSION_TEXT_SIZE;  // a whole reply payload less its status

}  // namespace

int32_t read_firmware_version(ProbeLink* link, char* text) {
    if (link == nullptr || text == nullptr) return -1;
    text[0] = 0;
    put_request(link->maint_request, CMD_GET_FIRMWARE_VERSION, 0, 0);
    int32_t reply_length = 0;
    if (cmd_exchange(link, link->maint_request, kRequestHeader, link->maint_reply, &reply_length) !=
        0) {
        return -1;
    }
    // A refusal or a reply without text leaves the empty text: only the link can fail here.
    if (reply_length <= 2 || get_be16(link->maint_reply) != 0) return 0;
    int32_t count = reply_length - 2;
    if (count > kMaxVersionText) count = kMaxVersionText;
    // Copied as it stands: the text is terminated only by a zero byte the probe sent.
    memcpy(text, link->maint_reply + 2, static_cast<size_t>(count));
    return 0;
}
