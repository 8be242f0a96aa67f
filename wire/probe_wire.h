// What the library and the probe agree on, in one place for every layer that needs it: the link
// packet's framing, the Probe command codes, the flash layout those commands address, the port
// values that name a COM number, and the names by which a probe's serial port shows itself.
// Constants only: the framing is built and checked in link/, the commands in command/.
#pragma once

#include <cstdint>

#include "corvidu_io.h"

// Link packets: 0x01, two sync bytes, a sequence number, the big-endian length of the whole
// frame and a big-endian link status, then 1 to 568 payload bytes. The host sends 66 99, the
// probe answers 99 66.
constexpr uint8_t kFrameStart = 0x01;
constexpr uint8_t kHostSync1 = 0x66;
constexpr uint8_t kHostSync2 = 0x99;
constexpr uint8_t kProbeSync1 = 0x99;
constexpr uint8_t kProbeSync2 = 0x66;
constexpr int kFrameHeader = 8;                // start, two sync bytes, sequence, length, status
constexpr int kMaxPayload = CVIO_MAX_PAYLOAD;  // largest payload of one link packet (568)
constexpr int kMinFrame = kFrameHeader + 1;    // a header and one payload byte
constexpr int kMaxFrame = kFrameHeader + kMaxPayload;  // 576: header + largest payload

// Maintenance commands.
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
// Transfer requests.
constexpr uint16_t CMD_WRITE_MSG = 0x00C8;
constexpr uint16_t CMD_READ_MSG = 0x00C9;
constexpr uint16_t CMD_EMPTY_MSG = 0x00CA;

// Every request opens with its code and two 32-bit fields (10 bytes, big-endian); the fields
// that a command does not use are sent as 0.
constexpr int32_t kRequestHeader = 10;

// The probe's flash: 4096-byte sectors; the configuration sector, which opens with the
// FeatureBlock; the place of a stored application.
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kConfigSectorAddress = 0x007FF000u;
constexpr uint32_t kAppFlashAddress = 0x00040000u;
// Bits of the FeatureBlock's Flags word.
constexpr uint32_t FLAG_USB_SERIAL = 0x00001000u;
constexpr uint32_t FLAG_IP_CONFIGURED = 0x00010000u;

// Port values with both of these bits set name a COM number in their low 8 bits (ZQ_PORT_COM).
constexpr uint32_t kPortByNumber = 0xC000u;

// The texts that a probe's serial port carries in its friendly name (Windows) or USB product
// string (Linux).
constexpr const char* kProbeNames[] = {
    "Corvid Emulator CDC Serial Port",
    "Corvid Debug Probe",
};
