// Whole messages over transfer requests. Each looks at `cancel` (null: nothing can cancel the
// call) before each request it makes.
#pragma once

#include <cstdint>

#include "base/cancel.h"
#include "base/records.h"

int32_t send_ex(IoClient* client, uint32_t dest_id, int32_t msg_id, const uint8_t* data,
                uint32_t length, const CancelMark* cancel = nullptr);
int32_t receive_ready_ex(IoClient* client, uint32_t timeout, const CancelMark* cancel = nullptr);
int32_t receive_ex(IoClient* client, uint32_t* sender_id, int32_t* msg_id, uint8_t* buffer,
                   uint32_t size, uint32_t* count, uint32_t timeout,
                   const CancelMark* cancel = nullptr);
