// Maintenance commands: the shared buffers, the two exchange operations and the flash and
// configuration-sector operations built on them.
#pragma once

#include <cstdint>

#include "link/probe_link.h"

constexpr uint16_t CMD_WRITE_MEMORY = 0x0002;
constexpr uint16_t CMD_ERASE_FLASH = 0x000A;
constexpr uint16_t CMD_WRITE_FLASH = 0x000B;
constexpr uint16_t CMD_VERIFY_FLASH = 0x000C;
constexpr uint16_t CMD_READ_FLASH = 0x000D;
constexpr uint16_t CMD_QUERY_FLASH = 0x000E;
constexpr uint16_t CMD_START_APPLICATION = 0x0014;
constexpr uint16_t CMD_GET_FIRMWARE_VERSION = 0x0015;
constexpr uint16_t CMD_GET_ENTRY_POINT = 0x0016;
constexpr uint16_t CMD_GET_FEATURE_ARRAY = 0x0018;

constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kConfigSector = 0x007FF000u;
constexpr uint32_t kAppFlashAddress = 0x00040000u;
constexpr uint32_t FLAG_USB_SERIAL = 0x00001000u;
constexpr uint32_t FLAG_IP_CONFIGURED = 0x00010000u;

extern uint8_t maint_request[576];
extern uint8_t maint_reply[576];

int32_t cmd_exchange(ProbeLink* link, const uint8_t* request, int32_t request_length,
                     uint8_t* reply, int32_t* reply_length);
int32_t cmd_require_ok(ProbeLink* link, const uint8_t* request, int32_t request_length);

int32_t download_application(ProbeLink* link, const char* path, uint32_t load_address);
int32_t flash_erase_sector(ProbeLink* link, uint32_t sector_address);
int32_t flash_program(ProbeLink* link, const uint8_t* data, uint32_t address, uint32_t count);
int32_t flash_verify(ProbeLink* link, uint32_t address, uint32_t length, uint32_t byte_sum);
int32_t flash_read(ProbeLink* link, uint32_t address, uint32_t count, int32_t* reply_length);
int32_t read_config_sector(ProbeLink* link, uint8_t* sector);
int32_t write_config_sector(ProbeLink* link, const uint8_t* sector);
