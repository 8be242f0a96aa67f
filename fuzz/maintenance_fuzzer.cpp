// Fuzz target: every maintenance operation on arbitrary replies.
//
// Input: an operation count; a fallback byte (0: none; 1: status 0 and 256 data bytes from a
// 64-byte template that follows, the rest 0xFF; 2: status 0 and four bytes); two failure plans
// for the test double (the n-th ReadFile and the n-th WriteFile fail; 0: none); the operations,
// 8 bytes each (code, small argument, 16-bit argument, 32-bit argument); then the reply script
// (see fuzz_support.h). Once the script is used up the fallback answers every host frame, so
// that long operations (many flash chunks) can run to their end.
//
// Operations: ZQ55xx_FirmwareVersion, ZQ55xx_GetFeatureArray, read_feature_block, the five
// configuration-sector exports, CVIO_StoreApplication, CVIO_FirmwareUpdate and
// CVIO_LoadApplication (the maintenance exports with progress) with small files made from a
// pattern; the store and the update with a flash window of 1 to 32 (the small argument's high
// bits). Buffers are heap blocks of
// exactly the size the library is told.
//
// Checked, on what the probe saw: a configuration rewrite erases only after the whole sector was
// read, at most twice, and a second erase puts back the sector as read; a successful rewrite
// changes only the bytes and flag bits of its setting; a stored application, a firmware image
// and a downloaded application reach the probe byte for byte; a failed feature array request
// still clears the caller's array beyond the words filled; progress stays within its totals;
// nothing stays allocated or open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/records.h"
#include "corvidu_io.h"
#include "fuzz/fuzz_support.h"
#include "link/link_use.h"
#include "maint/maint.h"
#include "platform/platform.h"
#include "transport/feature_query.h"

using fuzz_support::HostFrame;
using fuzz_support::Input;
using fuzz_support::request_code;
using fuzz_support::request_field;
using fuzz_support::ScriptedProbe;

namespace {

constexpr int kMaxOperations = 4;
constexpr size_t kFallbackLimit = 400;
constexpr uint32_t kFlagsOffset = 4;

struct Operation {
    uint8_t code;
    uint8_t small;
    uint16_t arg;
    uint32_t word;
};

// Replies to each frame can be paired with it: every reply was a correct frame, sent when
// nothing earlier was still unread.
bool replies_pair_with_frames(const ScriptedProbe& probe, size_t first) {
    if (!probe.all_replies_wrapped) return false;
    for (size_t i = first; i < probe.frames.size(); ++i) {
        if (!probe.frames[i].input_was_empty || !probe.frames[i].answered) return false;
    }
    return true;
}

std::vector<HostFrame> frames_since(const ScriptedProbe& probe, size_t first) {
    return std::vector<HostFrame>(probe.frames.begin() + static_cast<long>(first),
                                  probe.frames.end());
}

// One rewrite of the configuration sector as the probe saw it: the sector read before the
// first erase (when the replies pair with the frames), and what was programmed after each erase.
struct SectorRewrite {
    int reads = 0;
    int erases = 0;
    bool read_known = false;
    std::vector<uint8_t> read;                   // 4096 bytes when read_known
    std::vector<std::vector<uint8_t>> programs;  // per erase, the bytes programmed in order
};

SectorRewrite sector_rewrite(const std::vector<HostFrame>& frames, bool paired) {
    SectorRewrite r;
    r.read.assign(kSectorSize, 0);
    int whole_reads = 0;
    for (const HostFrame& f : frames) {
        const uint16_t code = request_code(f);
        const uint32_t address = request_field(f, 0);
        if (code == CMD_READ_FLASH && r.erases == 0 && address >= kConfigSectorAddress &&
            request_field(f, 1) == 256) {
            const uint32_t at = address - kConfigSectorAddress;
            ++r.reads;
            if (paired && at + 256 <= kSectorSize && f.reply.size() == 258) {
                std::memcpy(r.read.data() + at, f.reply.data() + 2, 256);
                ++whole_reads;
            }
        } else if (r.erases == 0 && code != CMD_ERASE_FLASH) {
            // Only the run of reads right before the erase reads the sector for the rewrite.
            r.reads = 0;
            whole_reads = 0;
        } else if (r.erases == 0 && address != kConfigSectorAddress) {
            r.reads = 0;
            whole_reads = 0;
        } else if (code == CMD_ERASE_FLASH && address == kConfigSectorAddress) {
            ++r.erases;
            r.programs.emplace_back();
        } else if (code == CMD_WRITE_FLASH && r.erases > 0 && address >= kConfigSectorAddress) {
            FUZZ_CHECK(address == kConfigSectorAddress + r.programs.back().size());
            r.programs.back().insert(r.programs.back().end(), f.payload.begin() + 10,
                                     f.payload.end());
        }
    }
    r.read_known = paired && whole_reads == 16;
    return r;
}

// Bytes of the sector that a setting may change, and the flag bits it may change.
struct Allowed {
    uint32_t first = 0;
    uint32_t end = 0;  // [first, end) may change
    uint32_t flag_bits = 0;
};

void check_rewrite(const std::vector<HostFrame>& frames, bool paired, int32_t result,
                   const Allowed& allowed) {
    const SectorRewrite r = sector_rewrite(frames, paired);
    // Nothing is erased before the whole sector was read; at most one attempt to put it back.
    if (r.erases > 0) FUZZ_CHECK(r.reads == 16);
    FUZZ_CHECK(r.erases <= 2);
    if (result == 0) {
        FUZZ_CHECK(r.erases == 1 && r.programs[0].size() == kSectorSize);
    }
    if (!r.read_known) return;
    if (r.erases == 2) {
        // The second erase puts back the sector as it was read.
        const std::vector<uint8_t>& back = r.programs[1];
        FUZZ_CHECK(std::equal(back.begin(), back.end(), r.read.begin()));
    }
    if (result == 0) {
        const std::vector<uint8_t>& written = r.programs[0];
        for (uint32_t i = 0; i < kSectorSize; ++i) {
            if (i >= kFlagsOffset && i < kFlagsOffset + 4) continue;
            if (i >= allowed.first && i < allowed.end) continue;
            FUZZ_CHECK(written[i] == r.read[i]);
        }
        const uint32_t before = get_le32(r.read.data() + kFlagsOffset);
        const uint32_t after = get_le32(written.data() + kFlagsOffset);
        FUZZ_CHECK(((before ^ after) & ~allowed.flag_bits) == 0);
    }
}

// The bytes programmed from `base` on, in order, as long as they run on without a gap.
std::vector<uint8_t> programmed_from(const std::vector<HostFrame>& frames, uint32_t base) {
    std::vector<uint8_t> out;
    for (const HostFrame& f : frames) {
        if (request_code(f) != CMD_WRITE_FLASH) continue;
        if (request_field(f, 0) != static_cast<uint32_t>(base + out.size())) continue;
        out.insert(out.end(), f.payload.begin() + 10, f.payload.end());
    }
    return out;
}

uint32_t sum_of(const std::vector<uint8_t>& bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    return sum;
}

void CORVIDU_IO_CALL progress_within_total(void*, int32_t, uint32_t done, uint32_t total) {
    FUZZ_CHECK(total > 0 && done <= total);
}

std::string image_path() {
    return fuzz_support::work_dir() + "image.bin";
}

void run_version(ZQ_Link link) {
    std::vector<char> text(566, 'x');
    const int32_t result = ZQ55xx_FirmwareVersion(link, text.data());
    fuzz_support::trace("FirmwareVersion -> %d", result);
    FUZZ_CHECK(result == 0 || result == -1);
}

void run_feature_array(ZQ_Link link, const Operation& op) {
    const uint32_t size = op.arg % 1200u;
    std::vector<uint8_t> block(size == 0 ? 1 : size, 0xAA);  // never a null array
    uint32_t filled = 0xFFFF;
    const int32_t result =
        ZQ55xx_GetFeatureArray(link, reinterpret_cast<uint32_t*>(block.data()), size, &filled);
    fuzz_support::trace("GetFeatureArray(%u) -> %d, %u bytes", size, result, filled);
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(filled % 4 == 0 && filled <= size);
    if (result != 0) FUZZ_CHECK(filled == 0);
    for (uint32_t i = filled; i < size; ++i) FUZZ_CHECK(block[i] == 0);
}

void run_feature_block(ZQ_Link link, const Operation& op) {
    IoInstance* instance = static_cast<IoInstance*>(plat::mem_alloc(sizeof(IoInstance)));
    IoClient* client = static_cast<IoClient*>(plat::mem_alloc(sizeof(IoClient)));
    FUZZ_CHECK(instance != nullptr && client != nullptr);
    instance->link = link_of_handle(link);
    client->instance = instance;
    client->verbose = op.small & 3u;
    const int32_t result = read_feature_block(client);
    fuzz_support::trace("read_feature_block -> %d", result);
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(std::memchr(client->log_text, '\0', sizeof(client->log_text)) != nullptr);
    plat::mem_free(client);
    plat::mem_free(instance);
}

void run_setting(ZQ_Link link, ScriptedProbe& probe, const Operation& op) {
    const size_t first = probe.frames.size();
    Allowed allowed;
    int32_t result = 0;
    const uint32_t value = op.word;
    switch (op.code % 5) {
        case 0:
            result = ZQ55xx_ConfigureUSBSerial(link, op.small % 3u);
            allowed.flag_bits = FLAG_USB_SERIAL;
            break;
        case 1:
            result = ZQ55xx_ProgramNetworkAddress(link, (op.small & 1) != 0 ? 0 : value,
                                                  value ^ 0xFFFF0000u, value + op.arg);
            allowed = Allowed{52, 64, FLAG_IP_CONFIGURED};
            break;
        case 2:
            result = ZQ55xx_ConfigureIP(link, (op.small & 1) != 0 ? 0 : value);
            allowed = Allowed{52, 56, FLAG_IP_CONFIGURED};
            break;
        case 3:
            result = ZQ55xx_ConfigureGatewayIP(link, value);
            allowed = Allowed{60, 64, 0};
            break;
        default:
            result = ZQ55xx_ConfigureNetmask(link, value);
            allowed = Allowed{56, 60, 0};
            break;
    }
    fuzz_support::trace("setting %d -> %d", op.code % 5, result);
    FUZZ_CHECK(result == 0 || result == -1);
    check_rewrite(frames_since(probe, first), replies_pair_with_frames(probe, first), result,
                  allowed);
}

// The flash window of an update or a store: the small argument's high bits (0: one at a time,
// as the seeds made before the window have it).
void set_window(ZQ_Link link, const Operation& op) {
    FUZZ_CHECK(CVIO_SetFlashWindow(link, 1u + (op.small >> 3)) == CVIO_OK);
}

void run_store(ZQ_Link link, ScriptedProbe& probe, const Operation& op) {
    set_window(link, op);
    const uint32_t length = op.arg % 9000u;
    const std::vector<uint8_t> file = fuzz_support::pattern(length, op.small);
    FUZZ_CHECK(fuzz_support::write_file(image_path(), file));
    const size_t first = probe.frames.size();
    const int32_t result =
        CVIO_StoreApplication(link, image_path().c_str(), op.word, progress_within_total, nullptr);
    fuzz_support::trace("StoreApplication(%u bytes) -> %d", length, result);
    FUZZ_CHECK(result == 0 || result == -1);
    const std::vector<HostFrame> frames = frames_since(probe, first);
    if (length == 0) FUZZ_CHECK(result == -1 && frames.empty());

    // Nothing is erased before the flash answered and the sector start was read.
    bool queried = false;
    bool sizes_read = false;
    for (const HostFrame& f : frames) {
        const uint16_t code = request_code(f);
        if (code == CMD_QUERY_FLASH) queried = true;
        if (code == CMD_READ_FLASH && request_field(f, 0) == kConfigSectorAddress)
            sizes_read = true;
        if (code == CMD_ERASE_FLASH) {
            FUZZ_CHECK(queried && sizes_read);
            break;
        }
    }
    if (result != 0) return;
    const uint32_t size = (length + 255u) & ~255u;
    std::vector<uint8_t> expected = file;
    expected.resize(size, 0xFF);
    const std::vector<uint8_t> stored = programmed_from(frames, kAppFlashAddress);
    FUZZ_CHECK(stored == expected);
    if (size >= kSectorSize) {
        // The record goes into bytes 256 to 511; everything else of the sector is kept.
        check_rewrite(frames, replies_pair_with_frames(probe, first), 0, Allowed{256, 512, 0});
    }
}

void run_firmware(ZQ_Link link, ScriptedProbe& probe, const Operation& op) {
    set_window(link, op);
    const uint32_t length = op.arg % 5000u;
    const std::vector<uint8_t> file = fuzz_support::pattern(length, op.small);
    FUZZ_CHECK(fuzz_support::write_file(image_path(), file));
    const uint32_t address = op.word & ~0xFFFu & 0x00FFFFFFu;
    const size_t first = probe.frames.size();
    const int32_t result =
        CVIO_FirmwareUpdate(link, image_path().c_str(), address, progress_within_total, nullptr);
    fuzz_support::trace("FirmwareUpdate(%u bytes) -> %d", length, result);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) return;
    const std::vector<HostFrame> frames = frames_since(probe, first);
    const std::vector<uint8_t> image = programmed_from(frames, address);
    FUZZ_CHECK(image.size() >= 24 + length && image.size() % 256 == 0);
    FUZZ_CHECK(std::memcmp(image.data(), "VEKO", 4) == 0);
    FUZZ_CHECK(std::equal(file.begin(), file.end(), image.begin() + 16));
    const HostFrame& verify = frames.back();
    FUZZ_CHECK(request_code(verify) == CMD_VERIFY_FLASH);
    FUZZ_CHECK(request_field(verify, 0) == address);
    FUZZ_CHECK(request_field(verify, 1) == image.size());
    FUZZ_CHECK(request_field(verify, 2) == sum_of(image));
}

void run_load(ZQ_Link link, ScriptedProbe& probe, const Operation& op) {
    const uint32_t length = op.arg % 3000u;
    const std::vector<uint8_t> file = fuzz_support::pattern(length, op.small);
    FUZZ_CHECK(fuzz_support::write_file(image_path(), file));
    const size_t first = probe.frames.size();
    const int32_t result =
        CVIO_LoadApplication(link, image_path().c_str(), op.word, progress_within_total, nullptr);
    fuzz_support::trace("LoadApplication(%u bytes) -> %d", length, result);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) return;
    std::vector<uint8_t> loaded;
    for (const HostFrame& f : frames_since(probe, first)) {
        if (request_code(f) != CMD_WRITE_MEMORY) continue;
        FUZZ_CHECK(request_field(f, 0) == static_cast<uint32_t>(op.word + loaded.size()));
        FUZZ_CHECK(request_field(f, 1) == f.payload.size() - 10);
        loaded.insert(loaded.end(), f.payload.begin() + 10, f.payload.end());
    }
    FUZZ_CHECK(loaded == file);
    FUZZ_CHECK(request_code(probe.frames.back()) == CMD_START_APPLICATION);
}

void run(ZQ_Link link, ScriptedProbe& probe, const Operation& op) {
    switch (op.code % 8) {
        case 0:
            run_version(link);
            break;
        case 1:
            run_feature_array(link, op);
            break;
        case 2:
            run_feature_block(link, op);
            break;
        case 3:
        case 4:
            run_setting(link, probe, op);
            break;
        case 5:
            run_store(link, probe, op);
            break;
        case 6:
            run_firmware(link, probe, op);
            break;
        default:
            run_load(link, probe, op);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const int operations = 1 + in.u8() % kMaxOperations;
    ScriptedProbe probe;
    const uint8_t fallback = in.u8() % 3;
    if (fallback != 0) {
        probe.has_fallback = true;
        probe.fallback_limit = kFallbackLimit;
        probe.fallback.bytes = {0, 0};
        if (fallback == 1) {
            std::vector<uint8_t> data_part = in.bytes(64);
            data_part.resize(256, 0xFF);
            probe.fallback.bytes.insert(probe.fallback.bytes.end(), data_part.begin(),
                                        data_part.end());
        } else {
            probe.fallback.bytes.insert(probe.fallback.bytes.end(), {0, 0, 0, 1});
        }
    }
    const uint8_t fail_read = in.u8();
    const uint8_t fail_write = in.u8();
    Operation ops[kMaxOperations];
    for (int i = 0; i < operations; ++i) {
        ops[i].code = in.u8();
        ops[i].small = in.u8();
        ops[i].arg = in.u16();
        ops[i].word = in.u32();
    }
    probe.script = fuzz_support::read_replies(in);

    ZQ_Link link = fuzz_support::open_probe_link(&probe);
    FUZZ_CHECK(link != nullptr);
    if (fail_read != 0) plat::testing::fail_call("ReadFile", fail_read);
    if (fail_write != 0) plat::testing::fail_call("WriteFile", fail_write);
    for (int i = 0; i < operations; ++i) run(link, probe, ops[i]);

    FUZZ_CHECK(probe.frames_well_formed);
    FUZZ_CHECK(ZQ55xx_Close(link) == 0);
    fuzz_support::check_nothing_left();
    return 0;
}
