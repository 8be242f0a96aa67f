// Fuzz target: the options file qvcorvidopts.cfg on arbitrary contents.
//
// Input: one selector byte, then the file's contents. The selector's low two bits choose where
// the file lies: in the current directory, or in one of the two places that the search derives
// from a current directory holding "drivers" (place 3: none, the file is then not found);
// bits 2 to 4 all set repeat the contents until the file is longer than the text limit; the
// selector 111110xx writes the contents twice, the second time across the 1 MiB where the
// reading ends, with a sparse hole between (both such files are read for two instances only,
// to keep the runs quick); the upper three bits pick one more instance index. The process's current
// directory is a scratch directory
// ".../emulation/drivers", which the test double also reports as the current directory.
//
// For instances 0 and 15 and the selector's one more (each once) an options record is built
// (finding, reading, sections and keywords) and then explained entry by entry as the
// command-line tool does. Checked: every text field is terminated inside its size, every number
// option is its default or inside its range, explaining does not change the record, and nothing
// stays allocated or open. The file is removed again after each input.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "opts/option_sections.h"
#include "opts/options_file.h"
#include "opts/qvcorvidu_opts.h"

using fuzz_support::Input;

namespace {

constexpr size_t kLongFile = 110000;  // beyond the 102400 bytes that the reading keeps

struct Places {
    std::string drivers;     // .../emulation/drivers: the current directory
    std::string qz_bin;      // .../emulation/qz/bin
    std::string common_lum;  // .../common/lumen
};

const Places& places() {
    static const Places p = [] {
        Places made;
        const std::string root = fuzz_support::work_dir();
        made.drivers = root + "emulation/drivers";
        made.qz_bin = root + "emulation/qz/bin";
        made.common_lum = root + "common/lumen";
        std::filesystem::create_directories(made.drivers);
        std::filesystem::create_directories(made.qz_bin);
        std::filesystem::create_directories(made.common_lum);
        if (chdir(made.drivers.c_str()) != 0) {
            std::fprintf(stderr, "fuzz: cannot enter %s\n", made.drivers.c_str());
            std::abort();
        }
        return made;
    }();
    return p;
}

bool terminated(const char* field, size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

bool default_or_within(uint32_t value, uint32_t fallback, uint32_t low, uint32_t high) {
    return value == fallback || (value >= low && value <= high);
}

void check_record(const qvcorvidu_opts& o) {
    FUZZ_CHECK(terminated(o.EmuPortMode, sizeof(o.EmuPortMode)));
    FUZZ_CHECK(terminated(o.EmuProductName, sizeof(o.EmuProductName)));
    FUZZ_CHECK(terminated(o.EmuSerialNumber, sizeof(o.EmuSerialNumber)));
    FUZZ_CHECK(terminated(o.EmuLogFile, sizeof(o.EmuLogFile)));
    FUZZ_CHECK(terminated(o.EmuPCName, sizeof(o.EmuPCName)));
    // A serial number is taken only when it begins with "S", and is kept in small letters.
    FUZZ_CHECK(o.EmuSerialNumber[0] == '\0' || o.EmuSerialNumber[0] == 's');
    FUZZ_CHECK(default_or_within(o.EmuUsbTimeoutSeconds, 180, 100, 600));
    FUZZ_CHECK(default_or_within(o.EmuShutDownTimeoutMinutes, 0xFFFFFFFFu, 15, 60));
    FUZZ_CHECK(default_or_within(o.EmuDriverCloseTimeoutSeconds, 0, 1, 100));
    FUZZ_CHECK(default_or_within(o.EmuIOWriteTimeoutms, 30, 30, 100));
    FUZZ_CHECK(default_or_within(o.EmuIOReadTimeoutms, 30, 30, 100));
    FUZZ_CHECK(default_or_within(o.EmuIOCTLWriteTimeoutms, 300, 300, 1000));
    FUZZ_CHECK(default_or_within(o.EmuIOCTLMaxWriteRetry, 3, 3, 10));
    FUZZ_CHECK(default_or_within(o.EmuIOCTLReadTimeoutms, 1000, 1000, 5000));
    FUZZ_CHECK(default_or_within(o.EmuIOCTLMaxReadRetry, 5, 5, 15));
    FUZZ_CHECK(default_or_within(o.EmuServerInstanceCount, 4, 4, 10));
}

void count_entry(const OptionEntry& entry, EntryOutcome outcome, void* context) {
    FUZZ_CHECK(terminated(entry.key, sizeof(entry.key)));
    FUZZ_CHECK(terminated(entry.value, sizeof(entry.value)));
    FUZZ_CHECK(entry_outcome_text(outcome) != nullptr);
    ++*static_cast<long*>(context);
}

// Builds the record of `index`, checks it, explains it, and destroys it.
void build_and_explain(int32_t index) {
    qvcorvidu_opts* record = new (std::nothrow) qvcorvidu_opts(index);
    FUZZ_CHECK(record != nullptr);
    FUZZ_CHECK(record->instance_index == index);
    check_record(*record);

    std::vector<uint8_t> before(sizeof(qvcorvidu_opts));
    std::memcpy(before.data(), static_cast<const void*>(record), before.size());
    long entries = 0;
    load_options(record, count_entry, &entries);
    FUZZ_CHECK(std::memcmp(before.data(), static_cast<const void*>(record), before.size()) == 0);
    delete record;
}

// The contents at the start of `path`, then a hole of zero bytes (sparse: cheap to write),
// then the contents again, across the point where the reading of an options file ends.
bool write_across_read_limit(const std::string& path, const std::vector<uint8_t>& contents) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const long second = static_cast<long>(kReadLimit) - static_cast<long>(contents.size() / 2);
    const bool written = std::fwrite(contents.data(), 1, contents.size(), f) == contents.size() &&
                         std::fseek(f, second, SEEK_SET) == 0 &&
                         std::fwrite(contents.data(), 1, contents.size(), f) == contents.size();
    return std::fclose(f) == 0 && written;
}

// Builds and explains the records of `indexes`, each index once.
void build_each(std::initializer_list<int32_t> indexes) {
    std::vector<int32_t> done;
    for (int32_t index : indexes) {
        if (std::find(done.begin(), done.end(), index) != done.end()) continue;
        done.push_back(index);
        build_and_explain(index);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    places();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Places& p = places();
    Input in(data, size);
    const uint8_t selector = in.u8();
    std::vector<uint8_t> contents = in.bytes(in.left());
    const bool long_file = (selector & 0x1C) == 0x1C && !contents.empty();
    const bool past_read_limit = (selector & 0xFC) == 0xF8 && !contents.empty();
    if (long_file) {
        // Whole copies of the contents, made in one pass (a short input repeats many times).
        const size_t once = contents.size();
        contents.resize((kLongFile / once + 1) * once);
        for (size_t at = once; at < contents.size(); at += once)
            std::memcpy(contents.data() + at, contents.data(), once);
    }

    plat::testing::reset();
    plat::testing::set_current_directory(p.drivers);
    const std::string* dir = nullptr;
    switch (selector & 3) {
        case 0:
            dir = &p.drivers;
            break;
        case 1:
            dir = &p.qz_bin;
            break;
        case 2:
            dir = &p.common_lum;
            break;
        default:
            break;
    }
    const std::string file = dir != nullptr ? *dir + "/qvcorvidopts.cfg" : std::string();
    if (dir != nullptr && past_read_limit) {
        FUZZ_CHECK(write_across_read_limit(file, contents));
    } else if (dir != nullptr) {
        FUZZ_CHECK(fuzz_support::write_file(file, contents));
    }

    const int32_t extra = static_cast<int32_t>(selector >> 5);
    if (long_file || past_read_limit) {
        build_each({0, extra});
    } else {
        build_each({0, 15, extra});
    }
    if (dir != nullptr) std::remove(file.c_str());

    fuzz_support::check_nothing_left();
    return 0;
}
