// The DTC_* feature and firmware exports: DTC_IO_Get_Feature_Array, DTC_IO_Get_Feature_Detail,
// DTC_IO_Load_Application and DTC_IO_Get_Firmware_Version, each the driver interface's steps
// (dtc/feature_calls.h) in the frame of a call on a connection with a probe link.
#include "corvidu_io.h"
#include "dtc/export_frame.h"
#include "dtc/feature_calls.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_Feature_Array(DTC_Handle handle, uint32_t* array,
                                                                uint32_t size, uint32_t* filled) {
    return on_connection(
        "DTC_IO_Get_Feature_Array::", handle, DTC_ERR_REFUSED, needs_link,
        [&](IoClient* client) { return connection_feature_array(client, array, size, filled); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_Feature_Detail(DTC_Handle handle, uint32_t index,
                                                                 void* buffer, uint32_t size,
                                                                 uint32_t* written) {
    const auto check = [&](const IoClient* client) {
        if (!connection_has_link(client)) return Refusal::kConnection;
        return buffer == nullptr || written == nullptr ? Refusal::kArguments : Refusal::kNone;
    };
    return on_connection("DTC_IO_Get_Feature_Detail::", handle, DTC_ERR_REFUSED, check,
                         [&](IoClient* client) {
                             return connection_feature_detail(client, index, buffer, size, written);
                         });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Load_Application(DTC_Handle handle, const char* path,
                                                               uint32_t load_address) {
    return on_connection(
        "DTC_IO_Load_Application::", handle, DTC_ERR_REFUSED, needs_link,
        [&](IoClient* client) { return connection_load_application(client, path, load_address); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_Firmware_Version(DTC_Handle handle, char* text) {
    return on_connection(
        "DTC_IO_Get_Firmware_Version::", handle, DTC_ERR_REFUSED, needs_link,
        [&](IoClient* client) { return connection_firmware_version(client, text); });
}

}  // extern "C"
