// What a cancelled operation leaves in the probe, in words a person can act on: which flash was
// erased and which was written, whether the configuration sector holds its old or its new
// contents, how much of an application reached memory.
#include "maint/cancelled.h"

#include <cstdio>

#include "base/failure.h"

namespace {

// "0x00100000 to 0x00103FFF", the `count` bytes from `address` (count not 0).
void put_range(char* out, size_t room, uint32_t address, uint32_t count) {
    std::snprintf(out, room, "0x%08X to 0x%08X", static_cast<unsigned>(address),
                  static_cast<unsigned>(address + (count - 1u)));
}

}  // namespace

int32_t flash_cancelled(ProbeLink* link, const FlashState& state) {
    char text[200];
    if (state.erased == 0) {
        std::snprintf(text, sizeof(text), "nothing erased or written: the flash is as it was");
    } else {
        char erased[32];
        put_range(erased, sizeof(erased), state.address, state.erased);
        if (state.written == 0) {
            std::snprintf(text, sizeof(text), "%s erased, nothing written", erased);
        } else {
            char written[32];
            put_range(written, sizeof(written), state.address, state.written);
            if (state.written < state.size) {
                std::snprintf(text, sizeof(text),
                              "%s erased, %s written (%u of %u bytes): the image is not whole",
                              erased, written, static_cast<unsigned>(state.written),
                              static_cast<unsigned>(state.size));
            } else {
                std::snprintf(text, sizeof(text),
                              "%s erased, %s written whole (%u bytes), %u bytes of it verified",
                              erased, written, static_cast<unsigned>(state.size),
                              static_cast<unsigned>(state.verified));
            }
        }
    }
    failure_cancelled(link_com_number(link), text);
    return -1;
}

int32_t sector_cancelled(ProbeLink* link, SectorPoint point) {
    failure_cancelled(link_com_number(link),
                      point == SectorPoint::BeforeErase
                          ? "before the configuration sector was erased: it holds what it held"
                          : "after the configuration sector was written back whole: it holds the "
                            "new sector, not read back");
    return -1;
}

int32_t download_cancelled(ProbeLink* link, uint32_t load_address, uint32_t written,
                           uint32_t length) {
    char text[200];
    if (written == 0) {
        std::snprintf(text, sizeof(text), "nothing written to memory, the application not started");
    } else {
        char range[32];
        put_range(range, sizeof(range), load_address, written);
        std::snprintf(text, sizeof(text),
                      "%s of memory written (%u of %u bytes), the application not started", range,
                      static_cast<unsigned>(written), static_cast<unsigned>(length));
    }
    failure_cancelled(link_com_number(link), text);
    return -1;
}
