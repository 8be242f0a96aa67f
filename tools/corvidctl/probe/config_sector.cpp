#include "probe/config_sector.h"

#include <fmt/format.h>

#include "probe/flash_read.h"
#include "probe/probe_calls.h"

namespace corvidctl {

namespace {

constexpr uint32_t kConfigHead = 512;  // feature block, network words, AppRecord

WatchedCall reading(const char* activity) {
    WatchedCall what;
    what.activity = activity;
    what.operation = "info";
    return what;
}

}  // namespace

// The configuration sector's first kConfigHead bytes.
std::vector<uint8_t> read_config_head(ZQ_Link link) {
    std::vector<uint8_t> head;
    run_work(reading("reading the configuration sector"),
             [link, &head] { head = read_flash(link, CVIO_CONFIG_SECTOR_ADDRESS, kConfigHead); });
    return head;
}

// The MAC address: MacHigh holds its first two bytes in its low half, MacLow the last four,
// each word most significant byte first in the written address.
std::string ConfigSummary::mac() const {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (mac_high >> 8) & 0xFF,
                       mac_high & 0xFF, mac_low >> 24, (mac_low >> 16) & 0xFF,
                       (mac_low >> 8) & 0xFF, mac_low & 0xFF);
}

ConfigSummary decode_config(const std::vector<uint8_t>& s) {
    ConfigSummary c{};
    c.id = flash_word(s, 0);
    c.flags = flash_word(s, 4);
    c.vid_pid = flash_word(s, 8);
    c.mac_low = flash_word(s, 12);
    c.mac_high = flash_word(s, 16);
    c.version = flash_word(s, 20);
    c.flash_size = flash_word(s, 24);
    for (int i = 0; i < 3; ++i) {
        c.windows[i].address = flash_word(s, 28 + 8 * i);
        c.windows[i].length = flash_word(s, 32 + 8 * i);
    }
    c.ip = flash_word(s, 52);
    c.netmask = flash_word(s, 56);
    c.gateway = flash_word(s, 60);
    c.app_record_valid = flash_word(s, 256) == kAppRecordMagic &&
                         flash_word(s, 272) == static_cast<uint32_t>(~kAppRecordMagic);
    c.app_flash_addr = flash_word(s, 260);
    c.app_load_addr = flash_word(s, 264);
    c.app_image_size = flash_word(s, 268);
    return c;
}

ConfigSummary read_config(ZQ_Link link) {
    return decode_config(read_config_head(link));
}

bool feature_block_erased(const std::vector<uint8_t>& sector) {
    if (sector.size() < kFeatureBlockSize) return false;
    for (size_t i = 0; i < kFeatureBlockSize; ++i) {
        if (sector[i] != 0xFF) return false;
    }
    return true;
}

}  // namespace corvidctl
