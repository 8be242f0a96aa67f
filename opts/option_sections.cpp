// Finding an instance's section in the gathered options text, collecting its entries and
// splitting an entry into keyword, value and number; the load step that ties them together.
#include "opts/option_sections.h"

#include <cstring>

#include "opts/qvcorvidu_opts.h"
#include "platform/platform.h"

namespace {

constexpr char kHeaderStart[] = "[EmulatorId=";
constexpr char kEntryPrefix[] = "Emu";
constexpr uint32_t kNumberCeiling = 0xFFFFFFFFu;

// The first `needle` that starts in [from, end), or null: strstr's answer, but read only up to
// `end` (and a needle's length past it), not to the text's zero byte. The options text holds no
// zero byte before its end, so the two agree on it; searching a section of a long text with
// strstr would measure the whole rest of the text on every entry.
const char* find_before(const char* from, const char* end, const char* needle) {
    const size_t length = std::strlen(needle);
    if (length == 0) {
        return from < end ? from : nullptr;
    }
    for (const char* at = from; at < end; ++at) {
        at = static_cast<const char*>(std::memchr(at, needle[0], static_cast<size_t>(end - at)));
        if (at == nullptr) {
            return nullptr;
        }
        if (std::strncmp(at, needle, length) == 0) {
            return at;
        }
    }
    return nullptr;
}

// The section of `key` in the file's text: from its header to the next header of any
// instance, or to the end of the text. False when the file has no text or the header is
// missing.
bool find_section(const OptionsFile* file, const char* key, const char** begin, const char** end) {
    if (file == nullptr || file->text == nullptr || file->text_len < 2) {
        return false;
    }
    char header[sizeof(kHeaderStart) + kSectionKeySize + 1];
    std::snprintf(header, sizeof(header), "%s%.*s]", kHeaderStart, kSectionKeySize, key);
    const char* text_end = file->text + file->text_len - 1;  // its zero byte
    const char* found = find_before(file->text, text_end, header);
    if (found == nullptr) {
        return false;
    }
    const char* next = find_before(found + 1, text_end, kHeaderStart);
    *begin = found;
    *end = next != nullptr ? next : file->text + file->text_len;
    return true;
}

// The next entry at or after `from`: it begins at `prefix` before the section's end and runs
// through the next comma. False when there is none.
bool next_entry(const char* from, const char* end, const char* prefix, const char** entry,
                size_t* length) {
    if (from >= end) {
        return false;
    }
    const char* start = find_before(from, end, prefix);
    if (start == nullptr) {
        return false;
    }
    const char* comma = std::strchr(start, ',');
    if (comma == nullptr) {
        return false;
    }
    *entry = start;
    *length = static_cast<size_t>(comma - start) + 1;
    return true;
}

// Sets count and size from a walk's totals; -1 when the section yielded no entry.
int32_t report_entries(SectionQuery* query, int32_t count, size_t total) {
    if (total <= 1) {
        return -1;
    }
    query->count = count;
    query->size = static_cast<int32_t>(total + 1);
    return 0;
}

// Copies at most kOptionTextSize - 1 characters of [begin, begin + length) into `out`.
void copy_cut(char* out, const char* begin, size_t length) {
    if (length > kOptionTextSize - 1) {
        length = kOptionTextSize - 1;
    }
    std::memcpy(out, begin, length);
    out[length] = '\0';
}

uint32_t digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint32_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint32_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint32_t>(c - 'A' + 10);
    }
    return 16;
}

// Digits of `base` from `text` on, up to the first other character, saturating at 0xFFFFFFFF.
uint32_t read_digits(const char* text, uint32_t base) {
    uint64_t number = 0;
    for (; digit_value(*text) < base; ++text) {
        number = number * base + digit_value(*text);
        if (number > kNumberCeiling) {
            return kNumberCeiling;
        }
    }
    return static_cast<uint32_t>(number);
}

// The number of an option value: "YES" 1, "NO" 0, "0x" hexadecimal, decimal, otherwise 0.
uint32_t option_number(const char* value) {
    if (std::strcmp(value, "YES") == 0) {
        return 1;
    }
    if (std::strcmp(value, "NO") == 0) {
        return 0;
    }
    if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        return read_digits(value + 2, 16);
    }
    if (value[0] >= '0' && value[0] <= '9') {
        return read_digits(value, 10);
    }
    return 0;
}

}  // namespace

int32_t count_section_entries(const OptionsFile* file, SectionQuery* query) {
    if (query == nullptr || file == nullptr || file->text == nullptr || file->text_len < 2) {
        return -1;
    }
    for (int i = 0; i < kSectionKeySize && query->key[i] != '\0'; ++i) {
        if (query->key[i] >= 'a' && query->key[i] <= 'z') {
            query->key[i] = static_cast<char>(query->key[i] - 'a' + 'A');
        }
    }
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!find_section(file, query->key, &begin, &end)) {
        return -1;
    }
    int32_t count = 0;
    size_t total = 0;
    const char* entry = nullptr;
    size_t length = 0;
    for (const char* at = begin; next_entry(at, end, query->prefix, &entry, &length);
         at = entry + length) {
        total += length;
        ++count;
    }
    return report_entries(query, count, total);
}

int32_t copy_section_entries(const OptionsFile* file, SectionQuery* query, char* list,
                             int32_t capacity) {
    if (query == nullptr || list == nullptr || capacity < 2) {
        return -1;
    }
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!find_section(file, query->key, &begin, &end)) {
        return -1;
    }
    std::memset(list, 0, static_cast<size_t>(capacity));
    int32_t count = 0;
    size_t total = 0;
    const char* entry = nullptr;
    size_t length = 0;
    for (const char* at = begin; next_entry(at, end, query->prefix, &entry, &length);
         at = entry + length) {
        if (total + length > static_cast<size_t>(capacity) - 1) {
            break;
        }
        std::memcpy(list + total, entry, length);
        total += length;
        ++count;
    }
    return report_entries(query, count, total);
}

int32_t split_option_entry(const char* entry, OptionEntry* out, const char** next) {
    if (next != nullptr) {
        *next = nullptr;
    }
    if (out == nullptr) {
        return -1;
    }
    std::memset(out, 0, sizeof(*out));
    if (entry == nullptr) {
        return -1;
    }
    const char* equals = std::strchr(entry, '=');
    const char* comma = std::strchr(entry, ',');
    const char* stop = comma != nullptr ? comma : entry + std::strlen(entry);
    if (equals == nullptr || stop < equals) {
        return -1;
    }
    if (comma != nullptr && next != nullptr) {
        *next = comma + 1;
    }
    copy_cut(out->key, entry, static_cast<size_t>(equals - entry));
    copy_cut(out->value, equals + 1, static_cast<size_t>(stop - equals - 1));
    out->number = option_number(out->value);
    return 0;
}

namespace {

// Applies the section of the record's instance in `file`, then closes the file.
void apply_section(qvcorvidu_opts* options, OptionsFile* file, EntryObserver observer,
                   void* context) {
    apply_options_file(options, file, observer, context);
    close_options_file(file);
}

}  // namespace

void apply_options_file(qvcorvidu_opts* options, const OptionsFile* file, EntryObserver observer,
                        void* context) {
    if (options == nullptr || file == nullptr) {
        return;
    }
    SectionQuery query;
    std::memset(&query, 0, sizeof(query));
    std::snprintf(query.key, sizeof(query.key), "%03x",
                  static_cast<unsigned>(options->instance_index));
    std::snprintf(query.prefix, sizeof(query.prefix), "%s", kEntryPrefix);

    char* list = nullptr;
    if (count_section_entries(file, &query) == 0) {
        list = static_cast<char*>(plat::mem_alloc(static_cast<size_t>(query.size)));
        if (list != nullptr && copy_section_entries(file, &query, list, query.size) == 0) {
            parse_options(options, list, query.count, observer, context);
        }
    }
    options->options_file_cut_at = file->cut_at;
    if (list != nullptr) {
        plat::mem_free(list);
    }
}

void load_options(qvcorvidu_opts* options, EntryObserver observer, void* context) {
    if (options == nullptr) {
        return;
    }
    OptionsFile* file = nullptr;
    if (open_options_file(kOptionsFileName, &file) != 0) {
        return;
    }
    apply_section(options, file, observer, context);
}

int32_t load_options_from(qvcorvidu_opts* options, const char* path, EntryObserver observer,
                          void* context) {
    if (options == nullptr) {
        return -1;
    }
    OptionsFile* file = nullptr;
    if (open_options_path(path, &file) != 0) {
        return -1;
    }
    apply_section(options, file, observer, context);
    return 0;
}
