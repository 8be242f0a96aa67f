// The ZQ55xx_* maintenance exports on the link that a handle names: the firmware version, the
// feature array, the application download, the firmware update, the application store, and the
// five changes of the configuration sector's settings. Each runs its maintenance operation
// (maint/maint.h) in the frame of a call on a link, without progress and with the path in the
// ANSI code page.
#include "corvidu_io.h"
#include "link/link_use.h"
#include "maint/maint.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_FirmwareVersion(ZQ_Link handle, char* text) {
    return on_link(handle, -1, [&](ProbeLink* link) { return read_firmware_version(link, text); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_GetFeatureArray(ZQ_Link handle, uint32_t* array,
                                                              uint32_t size, uint32_t* filled) {
    return on_link(handle, -1,
                   [&](ProbeLink* link) { return read_feature_array(link, array, size, filled); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_LoadApplication(ZQ_Link handle, const char* path,
                                                              uint32_t load_address) {
    return on_cancellable_link(handle, -1, [&](ProbeLink* link) {
        return download_application(link, path, load_address, Progress{});
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_FirmwareUpdate(ZQ_Link handle, const char* path,
                                                             uint32_t flash_address) {
    return on_cancellable_link(handle, -1, [&](ProbeLink* link) {
        return firmware_update(link, path, flash_address, Progress{});
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_StoreApplication(ZQ_Link handle, const char* path,
                                                               uint32_t load_address) {
    return on_cancellable_link(handle, -1, [&](ProbeLink* link) {
        return store_application(link, path, load_address, Progress{});
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureUSBSerial(ZQ_Link handle, uint32_t mode) {
    return on_cancellable_link(handle, -1,
                               [&](ProbeLink* link) { return configure_usb_serial(link, mode); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ProgramNetworkAddress(ZQ_Link handle,
                                                                    uint32_t address,
                                                                    uint32_t netmask,
                                                                    uint32_t gateway) {
    return on_cancellable_link(handle, -1, [&](ProbeLink* link) {
        return program_network_address(link, address, netmask, gateway);
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureIP(ZQ_Link handle, uint32_t address) {
    return on_cancellable_link(handle, -1,
                               [&](ProbeLink* link) { return configure_ip(link, address); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureGatewayIP(ZQ_Link handle, uint32_t gateway) {
    return on_cancellable_link(
        handle, -1, [&](ProbeLink* link) { return configure_gateway_ip(link, gateway); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureNetmask(ZQ_Link handle, uint32_t netmask) {
    return on_cancellable_link(handle, -1,
                               [&](ProbeLink* link) { return configure_netmask(link, netmask); });
}

}  // extern "C"
