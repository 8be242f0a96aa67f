// The options file qvcorvidopts.cfg: where it is looked for and how it is read into memory.
//
// The file is looked for in three places, in this order, stopping at the first place where it
// opens for reading:
//   1. the current directory (the bare file name);
//   2. "<start>qz\bin", where <start> is the current directory up to its first "drivers"
//      (matched in any case, anywhere in the path, also inside a longer name);
//   3. "<start>common\lumen", where <start> is the current directory up to the first
//      "emulation" standing before that "drivers"; without such an "emulation", the current
//      directory in small letters up to "drivers".
// Once found, the file is read whole into one text: comment lines (first character "#") are
// skipped, every line is cut at its first tab, carriage return or line feed, lines of fewer
// than two characters are dropped, and every kept line is followed by a comma. Lines longer
// than 255 characters come as several chunks. The text holds at most 102400 bytes with its
// zero byte: reading ends at the first chunk that does not fit, and the rest of the file is
// ignored. Nothing here logs or reports: a missing file is an ordinary outcome.
//
// The bytes read are bounded as well as the bytes kept: at most the first 1 MiB of the file is
// read, however much of it is comments, short lines or zero bytes, so that a huge file costs no
// more than that. The line that runs over that point is not taken (no half value is applied),
// and a section whose header lies past it is not found: its instance keeps its defaults. The
// record says where the reading stopped (cut_at), so that the driver interface can log that the
// file was cut.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr char kOptionsFileName[] = "qvcorvidopts.cfg";

constexpr int kOptionsPathSize = 260;      // every directory, name and path text
constexpr int kSearchDirSize = 228;        // current directory as places 2 and 3 read it
constexpr int kSearchNameChars = 31;       // most characters of the file name in places 2 and 3
constexpr int kLineChunkSize = 256;        // one chunk: 255 characters and a zero byte
constexpr int32_t kTextFirstBlock = 1024;  // the text's first buffer,
constexpr int32_t kTextGrowthFactor = 4;   // times this at each growth,
constexpr int32_t kTextLimit = 102400;     // and never past this
constexpr int32_t kReadLimit = 1048576;    // bytes of the file read at most

// One open options file.
struct OptionsFile {
    char dir[kOptionsPathSize];   // where the file was found; empty: the bare name was used
    char name[kOptionsPathSize];  // the file name
    FILE* stream;                 // open for reading (text mode) until close_options_file
    char* text;                   // gathered lines, each followed by a comma, then a zero byte
    int32_t text_len;             // bytes in text with its zero byte; 0 when nothing was kept
    uint32_t cut_at;              // 0: read to its end; kReadLimit: the file is longer than
                                  // that; otherwise the offset of the first chunk not taken
                                  // (the text limit reached, or memory ran out)
};

// True when `file_name` opens in one of the three places; `dir` (kOptionsPathSize bytes) then
// holds that place's directory. False otherwise, with `dir` empty.
bool find_options_file(const char* file_name, char* dir);

// 0 and *file set to a record with its stream open and its lines read; -1 and *file null when
// the file is not found, does not open, or memory runs out.
int32_t open_options_file(const char* file_name, OptionsFile** file);

// As open_options_file for the file at `path` itself, a UTF-8 path (CVIO_ExplainOptions takes
// it so), without the search (dir stays empty).
int32_t open_options_path(const char* path, OptionsFile** file);

// Reads the stream, up to kReadLimit bytes, into text/text_len. Always succeeds: running out of
// memory, a read error or reaching a limit keeps what was gathered so far; cut_at then tells
// where the reading stopped, unless a read error ended it.
void read_option_lines(OptionsFile* file);

// Closes the stream, frees the text and the record. Accepts null.
void close_options_file(OptionsFile* file);
