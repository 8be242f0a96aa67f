// The settings kept in the configuration sector: the USB-serial flag and the network words.
// Each change reads the sector, changes its words and writes the whole sector back.
#include <cstring>

#include "base/byte_order.h"
#include "base/failure.h"
#include "corvidu_io.h"
#include "maint/maint.h"

namespace {

constexpr uint32_t kFlagsOffset = 4;
constexpr uint32_t kIpAddressOffset = 52;
constexpr uint32_t kNetmaskOffset = 56;
constexpr uint32_t kGatewayOffset = 60;

// The sector as read and the sector being changed. The copy as read is kept until the
// rewrite is over so that a failed rewrite can put it back.
struct SectorEdit {
    uint8_t previous[kSectorSize];
    uint8_t sector[kSectorSize];
};

int32_t begin_edit(ProbeLink* link, SectorEdit* edit) {
    failure_clear();
    memset(edit->previous, 0, kSectorSize);
    if (read_config_sector(link, edit->previous) != 0) return -1;
    memcpy(edit->sector, edit->previous, kSectorSize);
    return 0;
}

int32_t finish_edit(ProbeLink* link, const SectorEdit* edit) {
    return write_config_sector_over(link, edit->sector, edit->previous);
}

void change_flag(uint8_t* sector, uint32_t flag, bool on) {
    uint32_t flags = get_le32(sector + kFlagsOffset);
    flags = on ? (flags | flag) : (flags & ~flag);
    put_le32(sector + kFlagsOffset, flags);
}

}  // namespace

int32_t configure_usb_serial(ProbeLink* link, uint32_t mode) {
    SectorEdit edit;
    if (begin_edit(link, &edit) != 0) return -1;
    // Any other mode rewrites the sector as it was.
    if (mode == 1) change_flag(edit.sector, FLAG_USB_SERIAL, true);
    if (mode == 0) change_flag(edit.sector, FLAG_USB_SERIAL, false);
    return finish_edit(link, &edit);
}

int32_t program_network_address(ProbeLink* link, uint32_t address, uint32_t netmask,
                                uint32_t gateway) {
    SectorEdit edit;
    if (begin_edit(link, &edit) != 0) return -1;
    if (address != 0) {
        change_flag(edit.sector, FLAG_IP_CONFIGURED, true);
        put_le32(edit.sector + kIpAddressOffset, address);
        put_le32(edit.sector + kNetmaskOffset, netmask);
        put_le32(edit.sector + kGatewayOffset, gateway);
    } else {
        // Address 0 only takes the configuration away; the stored words stay.
        change_flag(edit.sector, FLAG_IP_CONFIGURED, false);
    }
    return finish_edit(link, &edit);
}

int32_t configure_ip(ProbeLink* link, uint32_t address) {
    SectorEdit edit;
    if (begin_edit(link, &edit) != 0) return -1;
    change_flag(edit.sector, FLAG_IP_CONFIGURED, address != 0);
    if (address != 0) put_le32(edit.sector + kIpAddressOffset, address);
    return finish_edit(link, &edit);
}

int32_t configure_gateway_ip(ProbeLink* link, uint32_t gateway) {
    SectorEdit edit;
    if (begin_edit(link, &edit) != 0) return -1;
    put_le32(edit.sector + kGatewayOffset, gateway);
    return finish_edit(link, &edit);
}

int32_t configure_netmask(ProbeLink* link, uint32_t netmask) {
    SectorEdit edit;
    if (begin_edit(link, &edit) != 0) return -1;
    put_le32(edit.sector + kNetmaskOffset, netmask);
    return finish_edit(link, &edit);
}
