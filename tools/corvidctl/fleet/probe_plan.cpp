#include "fleet/probe_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/numbers.h"
#include "fleet/flash_images.h"
#include "probe/flash_read.h"
#include "probe/flash_state.h"
#include "probe/probe_calls.h"
#include "probe/sector_backup.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr uint32_t kPlanAppAddress = CVIO_APP_FLASH_ADDRESS;
constexpr uint32_t kStretch = CVIO_FLASH_SECTOR_SIZE;  // the store verifies each 4096 bytes
constexpr uint32_t kEnd = 256;                         // the header, the trailer: one read each
constexpr uint32_t kPlanMinFlashSize = 0x00020000u;

// Offsets of the configuration sector's words.
constexpr size_t kFlagsAt = 4;
constexpr size_t kIpAt = 52, kNetmaskAt = 56, kGatewayAt = 60;

WatchedCall plan_reading(const std::string& activity) {
    WatchedCall what;
    what.activity = activity;
    what.operation = "plan";
    return what;
}

std::vector<uint8_t> read_range(ZQ_Link link, uint32_t address, uint32_t count, const char* what) {
    std::vector<uint8_t> bytes;
    run_work(plan_reading(fmt::format("reading {} at {}", what, hex32(address))),
             [&] { bytes = read_flash(link, address, count); });
    return bytes;
}

bool all_erased(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

bool same(const std::vector<uint8_t>& got, const std::vector<uint8_t>& image, size_t at) {
    return at + got.size() <= image.size() &&
           std::equal(got.begin(), got.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

// What stands in the range now, for a difference: erased, or something else.
const char* held(const std::vector<uint8_t>& head) {
    return all_erased(head) ? "erased" : "another image";
}

struct ImageCheck {
    bool in_place = false;
    std::string from;      // for a difference
    std::string evidence;  // what the probe showed
};

// Whether flash from `at` holds `image`, by reading it whole.
ImageCheck read_whole(ZQ_Link link, uint32_t at, const std::vector<uint8_t>& image,
                      const char* what) {
    ImageCheck c;
    const std::vector<uint8_t> got =
        read_range(link, at, static_cast<uint32_t>(image.size()), what);
    const std::string range = flash_range(at, image.size());
    auto mismatch = std::mismatch(got.begin(), got.end(), image.begin());
    if (mismatch.first == got.end()) {
        c.in_place = true;
        c.evidence = fmt::format("{} read back whole: equal byte for byte", range);
        return c;
    }
    c.from = all_erased(got) ? "erased" : "another image";
    c.evidence = fmt::format("{} read back whole: differs first at {}", range,
                             hex32(at + static_cast<uint32_t>(mismatch.first - got.begin())));
    return c;
}

// One CMD_VERIFY_FLASH of `length` image bytes from `offset`; false with `c` filled when the
// probe says the range holds other bytes.
bool verified(ZQ_Link link, uint32_t at, const std::vector<uint8_t>& image, size_t offset,
              size_t length, const char* what, ImageCheck* c) {
    const uint32_t address = at + static_cast<uint32_t>(offset);
    const uint32_t sum = byte_sum(image.data() + offset, length);
    uint16_t status = 0;
    bool ok = false;
    run_work(plan_reading(fmt::format("verifying {} at {}", what, hex32(address))), [&] {
        ok = verify_flash(link, address, static_cast<uint32_t>(length), sum, &status);
    });
    if (ok) return true;
    c->from = "another image";
    c->evidence = fmt::format(
        "CMD_VERIFY_FLASH over {} failed (status 0x{:04x}): its byte sum "
        "is not the image's",
        flash_range(address, length), status);
    return false;
}

// The header's read, the verifies of `stretch` bytes each, then the read of the last bytes
// from `tail_from` on: the flash holds the image when all agree.
ImageCheck check_image(ZQ_Link link, uint32_t at, const std::vector<uint8_t>& image, size_t stretch,
                       size_t tail_from, const char* what) {
    ImageCheck c;
    const size_t head_size = std::min<size_t>(kEnd, image.size());
    const std::vector<uint8_t> head = read_range(link, at, static_cast<uint32_t>(head_size), what);
    if (!same(head, image, 0)) {
        c.from = held(head);
        c.evidence = fmt::format("the first {} bytes at {} read {}", head_size, hex32(at),
                                 all_erased(head) ? "erased" : "otherwise");
        return c;
    }
    for (size_t offset = 0; offset < image.size(); offset += stretch) {
        if (!verified(link, at, image, offset, std::min(stretch, image.size() - offset), what,
                      &c)) {
            return c;
        }
    }
    if (tail_from >= head_size) {
        const std::vector<uint8_t> tail =
            read_range(link, at + static_cast<uint32_t>(tail_from),
                       static_cast<uint32_t>(image.size() - tail_from), what);
        if (!same(tail, image, tail_from)) {
            c.from = "another image";
            c.evidence = fmt::format("the last {} bytes at {} read otherwise", tail.size(),
                                     hex32(at + static_cast<uint32_t>(tail_from)));
            return c;
        }
    }
    const size_t ends = head_size + (tail_from >= head_size ? image.size() - tail_from : 0);
    c.in_place = true;
    c.evidence = fmt::format(
        "CMD_VERIFY_FLASH over {} passed{}; the first and last bytes ({} in all) read back "
        "equal; a byte sum does not tell the same bytes in another order apart (--exact reads "
        "the whole range)",
        flash_range(at, image.size()),
        stretch < image.size() ? fmt::format(" in {}-byte stretches", stretch) : std::string(),
        ends);
    return c;
}

void firmware_item(ZQ_Link link, const ImageWant& fw, bool exact, ProbePlan* plan) {
    const std::vector<uint8_t> image = wrapped_firmware(*fw.bytes);
    // The trailer may begin up to 7 bytes before the last 256: the read starts at its chunk.
    const size_t trailer = firmware_trailer_offset(fw.bytes->size());
    const size_t tail_from = std::min(image.size() - kEnd, trailer / kEnd * kEnd);
    ImageCheck c =
        exact ? read_whole(link, fw.address, image, "the firmware")
              : check_image(link, fw.address, image, image.size(), tail_from, "the firmware");
    PlanItem item{"firmware", "image", nullptr, fw.path,
                  fmt::format("at {}: {}", hex32(fw.address), c.evidence)};
    if (c.in_place) {
        plan->unchanged.push_back(item);
    } else {
        item.from = c.from;
        plan->changes.push_back(item);
    }
}

// The probe refuses an application that does not fit; said before anything is erased.
void check_application_fits(const ConfigSummary& c, const ImageWant& app, uint64_t size) {
    if (c.flash_size <= kPlanMinFlashSize || c.flash_size <= size) {
        throw ToolError(kExitFailed, fmt::format("the application {} ({} bytes) does not fit "
                                                 "the probe's flash of {} bytes",
                                                 app.path, size, c.flash_size));
    }
    const MemoryWindow& w = c.windows[0];
    if (app.address < w.address ||
        app.address + size >= static_cast<uint64_t>(w.address) + w.length) {
        throw ToolError(
            kExitFailed,
            fmt::format("the application {}: {} bytes from {} do not lie inside "
                        "memory window 0 ({} length {}, the image must end before "
                        "its last byte)",
                        app.path, size, hex32(app.address), hex32(w.address), hex32(w.length)));
    }
}

void application_item(ZQ_Link link, const ImageWant& app, bool exact, ProbePlan* plan) {
    const std::vector<uint8_t> image = stored_application(*app.bytes);
    const ConfigSummary& c = plan->config;
    check_application_fits(c, app, image.size());
    PlanItem item{"application", "image", nullptr, app.path, std::string()};
    // An image of 4096 bytes or more is recorded: the record names its place and size, and the
    // start of memory window 0 as where it loads.
    const bool recorded = image.size() >= CVIO_FLASH_SECTOR_SIZE;
    std::string record;
    if (recorded) {
        const bool names_it = c.app_record_valid && c.app_flash_addr == kPlanAppAddress &&
                              c.app_image_size == image.size() &&
                              c.app_load_addr == c.windows[0].address;
        if (!names_it) {
            item.from = c.app_record_valid ? fmt::format("a record of {} bytes at {}",
                                                         c.app_image_size, hex32(c.app_flash_addr))
                                           : std::string("no application record");
            item.evidence = c.app_record_valid
                                ? fmt::format(
                                      "the application record names {} bytes at {}, "
                                      "not {} bytes at {}",
                                      c.app_image_size, hex32(c.app_flash_addr), image.size(),
                                      hex32(kPlanAppAddress))
                                : "the configuration sector holds no application record";
            plan->changes.push_back(item);
            return;
        }
        record = fmt::format("the application record names {} bytes at {}; ", image.size(),
                             hex32(kPlanAppAddress));
    } else {
        record = "no application record (an image under 4096 bytes gets none); ";
    }
    ImageCheck check = exact ? read_whole(link, kPlanAppAddress, image, "the application")
                             : check_image(link, kPlanAppAddress, image, kStretch,
                                           image.size() > kEnd ? image.size() - kEnd : image.size(),
                                           "the application");
    item.evidence = record + check.evidence;
    if (check.in_place) {
        plan->unchanged.push_back(item);
    } else {
        item.from = check.from;
        plan->changes.push_back(item);
    }
}

void word_item(const char* field, const SettingWant<uint32_t>& want, uint32_t now, size_t at,
               ProbePlan* plan) {
    PlanItem item{"network", field, format_ipv4(now), format_ipv4(want.value),
                  fmt::format("bytes {}-{} of the configuration sector", at, at + 3)};
    if (now == want.value) {
        plan->unchanged.push_back(item);
    } else {
        plan->changes.push_back(item);
    }
}

void flag_item(const char* what, const char* field, bool want, bool now, uint32_t bit,
               ProbePlan* plan) {
    PlanItem item{
        what, field, now, want,
        fmt::format("flag 0x{:08x} of the configuration sector is {}", bit, now ? "set" : "clear")};
    if (now == want) {
        plan->unchanged.push_back(item);
    } else {
        plan->changes.push_back(item);
    }
}

void settings_items(const DesiredState& want, ProbePlan* plan) {
    const ConfigSummary& c = plan->config;
    if (want.ip.given) {
        // An address turns IP configuration on; 0.0.0.0 turns it off and keeps the address.
        if (want.ip.value != 0) word_item("ip", want.ip, c.ip, kIpAt, plan);
        flag_item("network", "ip_configured", want.ip.value != 0, c.ip_configured(),
                  kFlagIpConfigured, plan);
    }
    if (want.netmask.given) word_item("netmask", want.netmask, c.netmask, kNetmaskAt, plan);
    if (want.gateway.given) word_item("gateway", want.gateway, c.gateway, kGatewayAt, plan);
    if (want.usb_serial.given) {
        flag_item("usb_serial", "flag", want.usb_serial.value, c.usb_serial(), kFlagUsbSerial,
                  plan);
    }
}

void put_word(std::vector<uint8_t>* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool ProbePlan::changes_any(const char* what) const {
    return std::any_of(changes.begin(), changes.end(),
                       [what](const PlanItem& i) { return i.what == what; });
}

bool ProbePlan::changes_settings() const {
    return changes_any("network") || changes_any("usb_serial");
}

ProbePlan plan_probe(ZQ_Link link, const DesiredState& want, bool exact) {
    ProbePlan plan;
    const std::vector<uint8_t> head = read_config_head(link);
    if (feature_block_erased(head)) {
        throw ToolError(kExitFailed,
                        fmt::format("the configuration sector reads erased (all 0xFF: identity, "
                                    "MAC, flash size and memory windows are gone); {} first; "
                                    "nothing was changed",
                                    backup_hint("")));
    }
    plan.config = decode_config(head);
    if (want.firmware_given) firmware_item(link, want.firmware, exact, &plan);
    if (want.application_given) application_item(link, want.application, exact, &plan);
    settings_items(want, &plan);
    return plan;
}

void apply_settings(const DesiredState& want, std::vector<uint8_t>* sector) {
    uint32_t flags = flash_word(*sector, kFlagsAt);
    if (want.ip.given) {
        if (want.ip.value != 0) {
            put_word(sector, kIpAt, want.ip.value);
            flags |= kFlagIpConfigured;
        } else {
            flags &= ~kFlagIpConfigured;
        }
    }
    if (want.netmask.given) put_word(sector, kNetmaskAt, want.netmask.value);
    if (want.gateway.given) put_word(sector, kGatewayAt, want.gateway.value);
    if (want.usb_serial.given) {
        flags = want.usb_serial.value ? flags | kFlagUsbSerial : flags & ~kFlagUsbSerial;
    }
    put_word(sector, kFlagsAt, flags);
}

nlohmann::json item_json(const PlanItem& item) {
    return {{"what", item.what},
            {"field", item.field},
            {"from", item.from},
            {"to", item.to},
            {"evidence", item.evidence}};
}

}  // namespace corvidctl
