// The driver interface's process-wide table of probe instances: one slot per probe in use, found
// by its port value (find_slot, dtc/connection.h). The table, each instance's connection count
// and its busy mark are under the connections lock (transport/connection_use.h).
#pragma once

#include "base/records.h"

constexpr int kInstanceSlots = 16;

// Slots 0 to 15; null is an empty slot.
extern IoInstance* InstanceTable[kInstanceSlots];
