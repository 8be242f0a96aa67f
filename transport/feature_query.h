// The probe feature query made at a probe's first open.
#pragma once

#include <cstdint>

#include "dtc/records.h"

constexpr uint32_t kConfigSectorAddress = 0x007FF000u;

// Reads the 52-byte FeatureBlock from the configuration sector into the client's instance.
int32_t read_feature_block(IoClient* client);
