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

// One open options file.
struct OptionsFile {
    char dir[kOptionsPathSize];   // where the file was found; empty: the bare name was used
    char name[kOptionsPathSize];  // the file name
    FILE* stream;                 // open for reading (text mode) until close_options_file
    char* text;                   // gathered lines, each followed by a comma, then a zero byte
    int32_t text_len;             // bytes in text with its zero byte; 0 when nothing was kept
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

// Reads the whole stream into text/text_len. Always succeeds: running out of memory, a read
// error or reaching the size limit keeps what was gathered so far.
void read_option_lines(OptionsFile* file);

// Closes the stream, frees the text and the record. Accepts null.
void close_options_file(OptionsFile* file);
