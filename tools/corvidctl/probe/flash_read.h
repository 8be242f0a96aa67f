// Reading the probe's flash on a raw link: one CMD_READ_FLASH (or CMD_VERIFY_FLASH) packet
// through ZQ55xx_PktSend and its reply through ZQ55xx_PktRecv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvidu_io.h"

namespace corvidctl {

constexpr uint16_t kCmdReadFlash = 0x000D;
constexpr uint16_t kCmdVerifyFlash = 0x000C;
constexpr uint32_t kReadChunk = 256;

// `count` bytes of flash, read 256 at a time, from `address`. Throws ToolError (kExitFailed)
// when the link fails, the probe refuses or the reply is not the size asked for.
std::vector<uint8_t> read_flash(ZQ_Link link, uint32_t address, uint32_t count);

// Whether the `length` bytes of flash at `address` add up to `sum` (CMD_VERIFY_FLASH): true for
// status 0, false for any other status, which goes to `status`. Throws ToolError (kExitFailed)
// when the link fails.
bool verify_flash(ZQ_Link link, uint32_t address, uint32_t length, uint32_t sum, uint16_t* status);

// Little-endian 32-bit word at `offset`, as the probe's flash holds its structures.
uint32_t flash_word(const std::vector<uint8_t>& bytes, size_t offset);

}  // namespace corvidctl
