// The InstanceTable: 16 slots for the whole process, all empty when the library is loaded.
// A slot's number is the instance index with which its instance's options records are built.
#include "dtc/instance_table.h"

IoInstance* InstanceTable[kInstanceSlots] = {};
