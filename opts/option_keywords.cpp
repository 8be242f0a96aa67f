// The option keywords: the table that a section entry's keyword is compared with, in its
// order, and how each accepted value reaches its field of the options record.
#include <cstring>

#include "opts/option_sections.h"
#include "opts/qvcorvidu_opts.h"

namespace {

// Writes a list of "key=value," entries into the fields of an options record. parse_options walks
// the list and has split_option_entry cut off one entry per round; apply_entry looks up its key in
// kKeywords, and the row found tells apply_keyword how to check and store the value. Each entry
// handled ends in one EntryOutcome, which goes to the observer if there is one. A refused value
// leaves its field as it was and the walk goes on; only an entry without "=" ends it early.
enum class FieldKind { kNumber, kText, kSerial };

// Either `number` or `text` is set and the other is null. apply_keyword follows the one that
// `kind` selects without testing it, so a row's kind must match its pointer.
struct Keyword {
    const char* name;
    FieldKind kind;
    uint32_t qvcorvidu_opts::*number;  // number fields
    // A function instead of a member pointer, because the type of a pointer to an array member
    // includes the array's length and one table column could not hold them all.
    char* (*text)(qvcorvidu_opts&);    // text fields
    size_t text_size;                  // bytes of the text field, its zero byte included
    uint32_t low;                      // accepted range of a number, both ends included
    uint32_t high;
};

// With low 0 this accepts every number. read_digits saturates at the same value, so a longer
// number is stored as 0xFFFFFFFF and not refused.
constexpr uint32_t kAny = 0xFFFFFFFFu;

constexpr Keyword number_keyword(const char* name, uint32_t qvcorvidu_opts::*field, uint32_t low,
                                 uint32_t high) {
    return Keyword{name, FieldKind::kNumber, field, nullptr, 0, low, high};
}

constexpr Keyword text_keyword(const char* name, FieldKind kind, char* (*field)(qvcorvidu_opts&),
                               size_t size) {
    return Keyword{name, kind, nullptr, field, size, 0, 0};
}

// Ranges refuse, they do not clamp: EmuUsbTimeoutSeconds takes 100 and 600 but not 99. A value
// that is no number reads as 0, which only the rows with low 0 accept.
const Keyword kKeywords[] = {
    number_keyword("EmuPortAddr", &qvcorvidu_opts::EmuPortAddr, 0, kAny),
    text_keyword(
        "EmuPortMode", FieldKind::kText, [](qvcorvidu_opts& o) -> char* { return o.EmuPortMode; },
        sizeof(qvcorvidu_opts::EmuPortMode)),
    text_keyword(
        "EmuProductName", FieldKind::kText,
        [](qvcorvidu_opts& o) -> char* { return o.EmuProductName; },
        sizeof(qvcorvidu_opts::EmuProductName)),
    text_keyword(
        "EmuSerialNumber", FieldKind::kSerial,
        [](qvcorvidu_opts& o) -> char* { return o.EmuSerialNumber; },
        sizeof(qvcorvidu_opts::EmuSerialNumber)),
    text_keyword(
        "EmuLogFile", FieldKind::kText, [](qvcorvidu_opts& o) -> char* { return o.EmuLogFile; },
        sizeof(qvcorvidu_opts::EmuLogFile)),
    number_keyword("EmuLogVerbose", &qvcorvidu_opts::EmuLogVerbose, 0, kAny),
    text_keyword(
        "EmuPCName", FieldKind::kText, [](qvcorvidu_opts& o) -> char* { return o.EmuPCName; },
        sizeof(qvcorvidu_opts::EmuPCName)),
    number_keyword("EmuUsbTimeoutSeconds", &qvcorvidu_opts::EmuUsbTimeoutSeconds, 100, 600),
    number_keyword("EmuShutDownTimeoutMinutes", &qvcorvidu_opts::EmuShutDownTimeoutMinutes, 15, 60),
    number_keyword("EmuDriverCloseTimeoutSeconds", &qvcorvidu_opts::EmuDriverCloseTimeoutSeconds, 1,
                   100),
    number_keyword("EmuIOWriteTimeoutms", &qvcorvidu_opts::EmuIOWriteTimeoutms, 30, 100),
    number_keyword("EmuIOReadTimeoutms", &qvcorvidu_opts::EmuIOReadTimeoutms, 30, 100),
    number_keyword("EmuIOCTLWriteTimeoutms", &qvcorvidu_opts::EmuIOCTLWriteTimeoutms, 300, 1000),
    number_keyword("EmuIOCTLMaxWriteRetry", &qvcorvidu_opts::EmuIOCTLMaxWriteRetry, 3, 10),
    number_keyword("EmuIOCTLReadTimeoutms", &qvcorvidu_opts::EmuIOCTLReadTimeoutms, 1000, 5000),
    number_keyword("EmuIOCTLMaxReadRetry", &qvcorvidu_opts::EmuIOCTLMaxReadRetry, 5, 15),
    number_keyword("EmuServerInstanceCount", &qvcorvidu_opts::EmuServerInstanceCount, 4, 10),
};

// The whole field receives at most size - 1 characters of `value`, then zero bytes.
void store_text(char* field, size_t size, const char* value) {
    size_t length = std::strlen(value);
    // `size` must be at least 1, or size - 1 wraps around. With size 8, a value of 10 characters
    // keeps its first 7.
    if (length > size - 1) {
        length = size - 1;
    }
    // Clearing the whole field supplies the terminating zero and removes the tail of a longer
    // earlier value.
    std::memset(field, 0, size);
    std::memcpy(field, value, length);
}

void to_small_letters(char* text) {
    for (; *text != '\0'; ++text) {
        if (*text >= 'A' && *text <= 'Z') {
            *text = static_cast<char>(*text - 'A' + 'a');
        }
    }
}

// Applies one entry whose key equals `keyword`.
EntryOutcome apply_keyword(qvcorvidu_opts& options, const Keyword& keyword,
                           const OptionEntry& entry) {
    switch (keyword.kind) {
        case FieldKind::kNumber:
            if (entry.number < keyword.low || entry.number > keyword.high) {
                return EntryOutcome::kOutOfRange;
            }
            // Member access binds tighter than `.*`, so this reads as options.*(keyword.number).
            options.*keyword.number = entry.number;
            return EntryOutcome::kApplied;
        case FieldKind::kSerial:
            // Tested before the letters are made small: "S12AB" is stored as "s12ab", while
            // "s12ab" and an empty value are refused.
            if (entry.value[0] != 'S') {
                return EntryOutcome::kSerialNotS;
            }
            store_text(keyword.text(options), keyword.text_size, entry.value);
            to_small_letters(keyword.text(options));
            return EntryOutcome::kApplied;
        case FieldKind::kText:
            store_text(keyword.text(options), keyword.text_size, entry.value);
            return EntryOutcome::kApplied;
    }
    return EntryOutcome::kUnknownKeyword;
}

// Compares the entry's key with the keywords in table order, as whole texts with capitals and
// small letters distinct, and applies it at the first that equals it.
EntryOutcome apply_entry(qvcorvidu_opts& options, const OptionEntry& entry) {
    for (const Keyword& keyword : kKeywords) {
        if (std::strcmp(entry.key, keyword.name) == 0) {
            return apply_keyword(options, keyword, entry);
        }
    }
    // Reached only when no row matched. Blanks around a key are not trimmed, so "EmuPortAddr =5"
    // has the key "EmuPortAddr " and ends here.
    return std::strchr(entry.key, ' ') != nullptr ? EntryOutcome::kBlankInKeyword
                                                  : EntryOutcome::kUnknownKeyword;
}

}  // namespace

const char* entry_outcome_text(EntryOutcome outcome) {
    switch (outcome) {
        case EntryOutcome::kApplied:
            return "applied";
        case EntryOutcome::kUnknownKeyword:
            return "unknown keyword";
        case EntryOutcome::kBlankInKeyword:
            return "blank in keyword";
        case EntryOutcome::kOutOfRange:
            return "out of range";
        case EntryOutcome::kSerialNotS:
            return "serial number does not begin with S";
        case EntryOutcome::kNoEquals:
            return "no \"=\": ends the section";
    }
    return "unknown outcome";
}

// Entries apply in list order, so a later accepted duplicate overwrites an earlier one.
void parse_options(qvcorvidu_opts* options, const char* list, int32_t count, EntryObserver observer,
                   void* context) {
    if (options == nullptr || list == nullptr || count < 1) {
        return;
    }
    const char* entry = list;
    // The count is needed as well as the null test: after a last comma `next` points at the list's
    // zero byte, not null, and a further round would report a false kNoEquals.
    for (int32_t handled = 0; handled < count && entry != nullptr; ++handled) {
        OptionEntry split;
        const char* next = nullptr;
        // After a failed split `next` is null: this entry is the last one handled.
        EntryOutcome outcome = split_option_entry(entry, &split, &next) == 0
                                   ? apply_entry(*options, split)
                                   : EntryOutcome::kNoEquals;
        // Runs after the field is written. `split` lasts for this round only, and for kNoEquals
        // its key and value are empty.
        if (observer != nullptr) {
            observer(split, outcome, context);
        }
        entry = next;
    }
}
