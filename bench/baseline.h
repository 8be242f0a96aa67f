// The baseline operations: the same Probe commands as the library's message calls, firmware
// update and application store, made straight on a RawWire. They are the floor that the
// library is measured against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/raw_wire.h"

namespace bench {

// Sends `message` as CMD_WRITE_MSG chunks of up to 556 bytes, polls once with an all-zero
// CMD_READ_MSG until data waits, and reads the echo in CMD_READ_MSG chunks of 556 bytes into
// `echo`. Returns the number of bytes read back, or -1.
long baseline_message_roundtrip(RawWire& wire, const std::vector<uint8_t>& message,
                                std::vector<uint8_t>& echo);

// CMD_QUERY_FLASH, every sector of the wrapped image erased, 256-byte CMD_WRITE_FLASH chunks,
// one CMD_VERIFY_FLASH over the whole image. The image file is read whole first.
bool baseline_firmware_update(RawWire& wire, const std::string& path, uint32_t flash_address);

// CMD_QUERY_FLASH, the first 256 bytes of the configuration sector, the image erased and
// programmed at 0x00040000, one CMD_VERIFY_FLASH per 4096 bytes, then the configuration sector
// read in sixteen pieces, its AppRecord rewritten, erased and programmed back.
bool baseline_store_application(RawWire& wire, const std::string& path);

}  // namespace bench
