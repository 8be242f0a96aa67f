#include "probe/flash_state.h"

#include <fmt/format.h>

#include "cli/numbers.h"
#include "ui/failure_reason.h"

namespace corvidctl {

namespace {

constexpr uint64_t kEraseUnit = CVIO_FLASH_SECTOR_SIZE;  // the span a flash erase covers

uint64_t sector_span(uint64_t size) {
    return (size + kEraseUnit - 1) / kEraseUnit * kEraseUnit;
}

// A failure the library found before it sent the first erase: nothing in flash changed.
bool before_first_erase(const ProgressState& p, const CVIO_Failure& f) {
    if (p.any) return false;
    switch (f.reason) {
        case CVIO_REASON_NO_REPLY:
        case CVIO_REASON_REPLY_REFUSED:
            return false;  // the first erase may have been carried out unanswered
        case CVIO_REASON_COMMAND_REFUSED:
            return true;  // a refused erase erases nothing, and nothing came before it
        default:
            return true;
    }
}

}  // namespace

std::string flash_range(uint32_t start, uint64_t size) {
    return fmt::format("0x{:08x}-0x{:08x}", start, start + size);
}

std::string cut_short_state(uint32_t start, uint64_t size, const ProgressState& p) {
    std::string range = flash_range(start, sector_span(size));
    if (!p.any) return fmt::format("the sector at {} may be erased; run it again", hex32(start));
    switch (p.phase) {
        case CVIO_PHASE_ERASE:
            return fmt::format("{} partly erased; run it again", range);
        case CVIO_PHASE_PROGRAM:
            return fmt::format("{} partly programmed; run it again", range);
        case CVIO_PHASE_VERIFY:
            return fmt::format("{} programmed, not verified; run it again", range);
        default:
            return fmt::format("{} written", range);
    }
}

std::string failed_state(uint32_t start, uint64_t size, const ProgressState& p,
                         const CVIO_Failure& f) {
    if (before_first_erase(p, f))
        return "refused before anything was erased: the flash is unchanged";
    if (p.any && p.phase == CVIO_PHASE_VERIFY && p.done < p.total) {
        return fmt::format("{} programmed, but the probe did not confirm it; run it again",
                           flash_range(start, sector_span(size)));
    }
    if (!p.any) {
        return fmt::format("the sector at {} may be left erased; run it again", hex32(start));
    }
    return fmt::format("{} may be left erased or partly programmed; run it again",
                       flash_range(start, sector_span(size)));
}

}  // namespace corvidctl
