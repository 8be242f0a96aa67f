// The probe feature query made at a probe's first open.
#pragma once

#include <cstdint>

#include "base/records.h"

// Reads the 52-byte FeatureBlock from the configuration sector into the client's instance.
int32_t read_feature_block(IoClient* client);
