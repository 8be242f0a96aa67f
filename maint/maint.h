// Maintenance commands: the two exchange operations on the link's maintenance pair of command
// buffers (ProbeLink::maint_request and maint_reply), the flash and configuration-sector operations
// built on them, and the long operations (download, firmware update, application store) that the
// exports run.
#pragma once

#include <cstdint>
#include <cstring>

#include "command/probe_command.h"
#include "link/probe_link.h"
#include "maint/progress.h"
#include "platform/path_code.h"

// The Probe command exchange on the maintenance buffers. cmd_exchange: 0 when a reply
// arrived, whatever its status; cmd_require_ok: 0 when the reply holds a status and it is 0.
int32_t cmd_exchange(ProbeLink* link, const uint8_t* request, int32_t request_length,
                     uint8_t* reply, int32_t* reply_length);
int32_t cmd_require_ok(ProbeLink* link, const uint8_t* request, int32_t request_length);

// The long operations behind ZQ55xx_LoadApplication (and ZQ55xx_Open with an application),
// ZQ55xx_FirmwareUpdate and ZQ55xx_StoreApplication, reporting to `progress` as they go; the
// path's bytes are read as `code` says (UTF-8 for the CVIO_ calls). -1 for a null link or path.
int32_t download_application(ProbeLink* link, const char* path, uint32_t load_address,
                             Progress progress, plat::PathCode code = plat::PathCode::Ansi);
int32_t firmware_update(ProbeLink* link, const char* path, uint32_t flash_address,
                        Progress progress, plat::PathCode code = plat::PathCode::Ansi);
int32_t store_application(ProbeLink* link, const char* path, uint32_t load_address,
                          Progress progress, plat::PathCode code = plat::PathCode::Ansi);
// ZQ55xx_Open's download: download_application, without progress, on a link that the open made
// and has not handed out yet (no other call can reach it), its lock taken for the download.
int32_t download_before_hand_out(ProbeLink* link, const char* path, uint32_t load_address);
// The same operations on the caller's `length` bytes at `image` (null only when `length` is
// 0) in place of a file: the same tests, the same bytes on the wire. -1 for a null link.
int32_t download_application_image(ProbeLink* link, const uint8_t* image, uint32_t length,
                                   uint32_t load_address, Progress progress);
int32_t firmware_update_image(ProbeLink* link, const uint8_t* image, uint32_t length,
                              uint32_t flash_address, Progress progress);
int32_t store_application_image(ProbeLink* link, const uint8_t* image, uint32_t length,
                                uint32_t load_address, Progress progress);

// The bodies of ZQ55xx_GetFeatureArray and ZQ55xx_FirmwareVersion, also called by the driver
// interface's calls on the link of a connection (whose lock they hold already).
int32_t read_feature_array(ProbeLink* link, uint32_t* array, uint32_t size, uint32_t* filled);
int32_t read_firmware_version(ProbeLink* link, char* text);

// The bodies of the five configuration-sector exports (ZQ55xx_ConfigureUSBSerial,
// ZQ55xx_ProgramNetworkAddress, ZQ55xx_ConfigureIP, ZQ55xx_ConfigureGatewayIP and
// ZQ55xx_ConfigureNetmask): each reads the sector, changes its words and writes the whole sector
// back, putting it back as it was when the write fails after the erase.
int32_t configure_usb_serial(ProbeLink* link, uint32_t mode);
int32_t program_network_address(ProbeLink* link, uint32_t address, uint32_t netmask,
                                uint32_t gateway);
int32_t configure_ip(ProbeLink* link, uint32_t address);
int32_t configure_gateway_ip(ProbeLink* link, uint32_t gateway);
int32_t configure_netmask(ProbeLink* link, uint32_t netmask);

// CMD_QUERY_FLASH: 0 when the flash answers with status 0 and at least 4 bytes of data.
int32_t flash_query(ProbeLink* link);
int32_t flash_erase_sector(ProbeLink* link, uint32_t sector_address);
int32_t flash_program(ProbeLink* link, const uint8_t* data, uint32_t address, uint32_t count);
int32_t flash_verify(ProbeLink* link, uint32_t address, uint32_t length, uint32_t byte_sum);
// Programs are made in chunks of this many bytes.
constexpr uint32_t kProgramChunk = 256;
// Builds the CMD_WRITE_FLASH request of `count` bytes (1 to kProgramChunk) of `data` for
// `address` in the link's maintenance request buffer; its length. Inline: the update and the
// store build one per chunk.
inline int32_t put_program_request(ProbeLink* link, const uint8_t* data, uint32_t address,
                                   uint32_t count) {
    put_request(link->maint_request, CMD_WRITE_FLASH, address, count);
    std::memcpy(link->maint_request + kRequestHeader, data, count);
    return kRequestHeader + static_cast<int32_t>(count);
}
int32_t flash_read(ProbeLink* link, uint32_t address, uint32_t count, int32_t* reply_length);
int32_t read_config_sector(ProbeLink* link, uint8_t* sector);
int32_t write_config_sector(ProbeLink* link, const uint8_t* sector);
// As write_config_sector; when a write fails after the erase, one attempt is made to put
// `previous` (the sector as it was read) back. Still -1 then.
int32_t write_config_sector_over(ProbeLink* link, const uint8_t* sector, const uint8_t* previous);
// The bodies of CVIO_ReadConfigSector and CVIO_WriteConfigSector: the whole sector copied into
// the caller's `size` bytes (at least the sector's), or written from its `size` bytes (exactly
// the sector's) and read back, 0 only when it reads back as written. -1 for a null `sector`.
int32_t copy_config_sector_out(ProbeLink* link, void* sector, uint32_t size);
int32_t copy_config_sector_in(ProbeLink* link, const void* sector, uint32_t size);

// The 32-bit sum of `count` bytes, each taken as 0 to 255 (the sum CMD_VERIFY_FLASH names).
uint32_t byte_sum(const uint8_t* data, uint32_t count);
