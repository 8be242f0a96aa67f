// Transfer requests: CMD_WRITE_MSG, CMD_READ_MSG and CMD_EMPTY_MSG, each one link packet
// answered by one link packet, built and read in place in the payload part of the link's frame
// (link_payload, also used by read_feature_block).
#pragma once

#include <cstdint>

#include "base/records.h"
#include "command/probe_command.h"
#include "link/probe_link.h"

constexpr uint16_t XFER_FIRST = 0x0001;
constexpr uint16_t XFER_LAST = 0x0008;
constexpr uint32_t kTransferHeader = 12;
constexpr uint32_t kChunk =
    CVIO_MESSAGE_CHUNK;  // largest data part of one CMD_WRITE_MSG / CMD_READ_MSG (556)

int32_t xfer_write(IoClient* client, const uint8_t* data, uint32_t length, uint32_t offset,
                   uint16_t flags, uint32_t* value);
int32_t xfer_read(IoClient* client, uint8_t* dest, uint32_t want, uint32_t offset, uint16_t flags,
                  uint32_t* count, uint32_t* value);
// As xfer_read asking for a whole chunk (kChunk), with at most `room` of the data taken back.
int32_t xfer_read_chunk(IoClient* client, uint8_t* dest, uint32_t room, uint32_t offset,
                        uint32_t* count, uint32_t* value);
int32_t xfer_empty(IoClient* client, uint8_t* dest, uint32_t want, uint16_t flags, uint32_t* count,
                   uint32_t* value);
