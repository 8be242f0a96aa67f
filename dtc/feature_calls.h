// The steps of DTC_IO_Get_Feature_Array, DTC_IO_Get_Feature_Detail, DTC_IO_Load_Application and
// DTC_IO_Get_Firmware_Version on a connection with a probe link that the export's frame holds,
// its arguments checked already.
#pragma once

#include <cstdint>

#include "base/records.h"

// The probe's feature words; DTC_OK, or DTC_ERR_FAILED when the probe did not give them.
int32_t connection_feature_array(IoClient* client, uint32_t* array, uint32_t size,
                                 uint32_t* filled);
// The item of `index` from the feature block read at the probe's first open (7: the feature
// text), its bytes counted in `written` (non-null, as `buffer`): DTC_ERR_FAILED for every
// accepted index, DTC_ERR_REFUSED (the trail says why) past the last.
int32_t connection_feature_detail(IoClient* client, uint32_t index, void* buffer, uint32_t size,
                                  uint32_t* written);
// The application download on the probe's link, without progress; DTC_OK or DTC_ERR_FAILED.
int32_t connection_load_application(IoClient* client, const char* path, uint32_t load_address);
// The probe's firmware version text; DTC_OK or DTC_ERR_FAILED.
int32_t connection_firmware_version(IoClient* client, char* text);
