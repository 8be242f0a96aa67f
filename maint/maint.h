// Maintenance commands: the shared buffers, the two exchange operations and the flash and
// configuration-sector operations built on them.
#pragma once

#include <cstdint>
#include <cstdio>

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

// Every request opens with its code and two 32-bit fields (10 bytes, big-endian).
constexpr int32_t kRequestHeader = 10;
void put_request(uint8_t* request, uint16_t code, uint32_t first, uint32_t second);

int32_t cmd_exchange(ProbeLink* link, const uint8_t* request, int32_t request_length,
                     uint8_t* reply, int32_t* reply_length);
int32_t cmd_require_ok(ProbeLink* link, const uint8_t* request, int32_t request_length);

int32_t download_application(ProbeLink* link, const char* path, uint32_t load_address);
// CMD_QUERY_FLASH: 0 when the flash answers with status 0 and at least 4 bytes of data.
int32_t flash_query(ProbeLink* link);
int32_t flash_erase_sector(ProbeLink* link, uint32_t sector_address);
int32_t flash_program(ProbeLink* link, const uint8_t* data, uint32_t address, uint32_t count);
int32_t flash_verify(ProbeLink* link, uint32_t address, uint32_t length, uint32_t byte_sum);
// The sectors covering `size` bytes from `flash_address`, erased one by one, and those bytes
// programmed in 256-byte chunks (`size` a multiple of 256); each stops at the first failure and
// reports its progress.
constexpr uint32_t kProgramChunk = 256;
int32_t flash_erase_range(ProbeLink* link, uint32_t flash_address, uint32_t size);
int32_t flash_program_range(ProbeLink* link, const uint8_t* image, uint32_t flash_address,
                            uint32_t size);
int32_t flash_read(ProbeLink* link, uint32_t address, uint32_t count, int32_t* reply_length);
int32_t read_config_sector(ProbeLink* link, uint8_t* sector);
int32_t write_config_sector(ProbeLink* link, const uint8_t* sector);
// As write_config_sector; when a write fails after the erase, one attempt is made to put
// `previous` (the sector as it was read) back. Still -1 then.
int32_t write_config_sector_over(ProbeLink* link, const uint8_t* sector, const uint8_t* previous);

// The 32-bit sum of `count` bytes, each taken as 0 to 255 (the sum CMD_VERIFY_FLASH names).
uint32_t byte_sum(const uint8_t* data, uint32_t count);

// Files named by the caller (maint/image_file.cpp). image_file_open opens `path` with "rb" and
// takes its length; -1 (file closed) when it cannot be opened or its length is unknown or
// beyond 32 bits. image_file_read reads `count` bytes from the file's start; -1 when fewer came.
int32_t image_file_open(const char* path, FILE** file, uint32_t* length);
int32_t image_file_read(FILE* file, uint8_t* buffer, uint32_t count);
