// The instance sections of the options file and the option keywords.
//
// One options file serves every probe instance. An instance's section starts at its header
// "[EmulatorId=XXX]" (the instance index in hexadecimal, at least three digits, capital
// letters) and runs to the next "[EmulatorId=" or the end of the text. Inside a section every
// "Emu" begins an entry that runs through the next comma; an entry is keyword "=" value, with
// blanks belonging to both. The header's own text is the first entry of every section and
// matches no keyword. Entries whose keyword is known are applied to the record when their
// value is accepted; everything else is ignored without a word. An entry without "=" ends the
// processing of the section.
#pragma once

#include <cstdint>

#include "opts/options_file.h"

class qvcorvidu_opts;

constexpr int kSectionKeySize = 32;
constexpr int kOptionTextSize = 256;

// What the load step asks for and what the section operations report.
struct SectionQuery {
    char key[kSectionKeySize];     // instance index as "%03x"; turned into capitals
    char prefix[kSectionKeySize];  // the text that begins an entry: "Emu"
    int32_t count;                 // entries found
    int32_t size;                  // bytes the list of all entries needs, its zero byte included
};

// One entry split up.
struct OptionEntry {
    char key[kOptionTextSize];    // text before the first "="
    char value[kOptionTextSize];  // text between the "=" and the comma
    uint32_t number;              // the value as a number (see split_option_entry)
};

// What became of one entry in parse_options.
enum class EntryOutcome {
    kApplied,         // the keyword's field received the value
    kUnknownKeyword,  // the key equals no keyword (the section header's own entry, too)
    kBlankInKeyword,  // the key equals no keyword and holds a blank ("EmuLogVerbose =2")
    kOutOfRange,      // a number outside the keyword's accepted range; the field is unchanged
    kSerialNotS,      // a serial number not beginning with a capital "S"; the field is unchanged
    kNoEquals,        // no "=" before the entry's comma: this and all later entries are ignored
};

// Told about every entry that parse_options handles, in section order, after the entry was
// applied or refused. The record's fields are not changed by the observer. Used by the
// command-line tool to explain an options file; the library itself passes none. To explain
// instance i: build `qvcorvidu_opts record(i)` (it loads exactly as the library does), then run
// load_options(&record, observer, context) on it; open_options_file tells where the file was
// found (its dir; empty: the bare name in the current directory).
typedef void (*EntryObserver)(const OptionEntry& entry, EntryOutcome outcome, void* context);

// A short text for an outcome, for explaining an entry: "applied", "unknown keyword",
// "blank in keyword", "out of range", "serial number does not begin with S",
// "no \"=\": ends the section".
const char* entry_outcome_text(EntryOutcome outcome);

// The load step of a record under construction: finds and reads the file, finds the section
// of the record's instance_index and applies its entries. Without a file or a section nothing
// changes. With an observer, reports each entry's fate (running it again on a record that was
// already loaded leaves the record as it was).
void load_options(qvcorvidu_opts* options, EntryObserver observer = nullptr,
                  void* context = nullptr);

// The same load step from the options file at `path` itself, without the search. -1 when it
// does not open (nothing changes), 0 otherwise.
int32_t load_options_from(qvcorvidu_opts* options, const char* path, EntryObserver observer,
                          void* context);

// The load step from a file that is already open and read: applies the section of the record's
// instance_index in `file` and leaves the file open, so that one reading serves several
// records. Does nothing for a null record or file.
void apply_options_file(qvcorvidu_opts* options, const OptionsFile* file,
                        EntryObserver observer = nullptr, void* context = nullptr);

// 0 with query->count and query->size set; -1 when the file has no text, the header is not
// found, or the section yields no entry. Turns the small letters of query->key into capitals.
int32_t count_section_entries(const OptionsFile* file, SectionQuery* query);

// Copies the section's entries, one after another and commas included, into `list` (filled
// with zero bytes first), as far as they fit in `capacity` - 1 bytes. 0 with count and size set
// from what was copied; -1 as count_section_entries, and for a missing list or a capacity
// below 2. Uses query->key as it stands.
int32_t copy_section_entries(const OptionsFile* file, SectionQuery* query, char* list,
                             int32_t capacity);

// Splits the entry at `entry` (inside a zero-terminated list). 0, or -1 when no "=" comes
// before the entry's comma. *next is set to the text after the comma when the entry ends with
// one, and to null otherwise (always null after -1).
// number: "YES" 1, "NO" 0; "0x"/"0X" and hexadecimal digits; decimal digits (a leading 0 does
// not make the number octal); anything else 0. Numbers too large for 32 bits give 0xFFFFFFFF.
int32_t split_option_entry(const char* entry, OptionEntry* out, const char** next);

// Applies up to `count` entries of `list` to the record in order; the last accepted value of a
// keyword stays. Stops after an entry without "=". Does nothing for a null list or a count
// below 1.
void parse_options(qvcorvidu_opts* options, const char* list, int32_t count,
                   EntryObserver observer = nullptr, void* context = nullptr);
