/* The public structures' layout, checked at compile time. This file is built with 1-byte
 * structure packing (-fpack-struct=1, as a /Zp1 project sets it): the header's own packing must
 * still give the layout that the library was built with. */
#include <stddef.h>

#include "corvidu_io.h"

#define LAYOUT_CHECK(what, cond) typedef char layout_check_##what[(cond) ? 1 : -1]

LAYOUT_CHECK(probe_info_size, sizeof(CVIO_ProbeInfo) == 616);
LAYOUT_CHECK(probe_info_com_number, offsetof(CVIO_ProbeInfo, com_number) == 4);
LAYOUT_CHECK(probe_info_present, offsetof(CVIO_ProbeInfo, present) == 8);
LAYOUT_CHECK(probe_info_name, offsetof(CVIO_ProbeInfo, friendly_name) == 12);

LAYOUT_CHECK(failure_size, sizeof(CVIO_Failure) == 280);
LAYOUT_CHECK(failure_waited_ms, offsetof(CVIO_Failure, waited_ms) == 20);
LAYOUT_CHECK(failure_text, offsetof(CVIO_Failure, text) == 24);

/* Two pointers, then two 32-bit numbers: 16 bytes on 32-bit targets, 24 on 64-bit ones. */
LAYOUT_CHECK(option_entry_size, sizeof(CVIO_OptionEntry) == 2 * sizeof(void*) + 8);
LAYOUT_CHECK(option_entry_value, offsetof(CVIO_OptionEntry, value) == sizeof(void*));
LAYOUT_CHECK(option_entry_number, offsetof(CVIO_OptionEntry, number) == 2 * sizeof(void*));
LAYOUT_CHECK(option_entry_fate, offsetof(CVIO_OptionEntry, fate) == 2 * sizeof(void*) + 4);

/* A translation unit must declare something. */
int corvidu_io_header_layout_checked(void) {
    return 1;
}
