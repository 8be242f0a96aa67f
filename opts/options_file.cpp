// Finding, opening and reading the options file.
#include "opts/options_file.h"

#include <cstring>

#include "platform/platform.h"

namespace {

constexpr char kDriversName[] = "drivers";
constexpr char kEmulationName[] = "emulation";
constexpr char kQzBinDir[] = "qz\\bin";
constexpr char kCommonLumenDir[] = "common\\lumen";

// The working texts of one search, taken from the heap as one block.
struct SearchTexts {
    char current[kOptionsPathSize];  // current directory, in its own case
    char lower[kOptionsPathSize];    // the same in small letters
    char dir[kOptionsPathSize];      // the directory of the place being tried
    char path[kOptionsPathSize];     // directory, backslash, file name
};

// True when `path` opens for reading; the test opening is closed at once.
bool can_open(const char* path) {
    FILE* probe = plat::file_open(path, "r");
    if (probe == nullptr) {
        return false;
    }
    std::fclose(probe);
    return true;
}

// The current directory into `buffer` of `size` bytes; false when the call fails or the
// directory does not fit.
bool read_current_directory(char* buffer, plat::DWORD size) {
    std::memset(buffer, 0, size);
    plat::DWORD length = plat::GetCurrentDirectoryA(size, buffer);
    if (length == 0 || length >= size) {
        std::memset(buffer, 0, size);
        return false;
    }
    return true;
}

// `text` with its ASCII capitals turned into small letters, into `lower`.
void to_small_letters(const char* text, char* lower, size_t size) {
    size_t i = 0;
    for (; i + 1 < size && text[i] != '\0'; ++i) {
        char c = text[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lower[i] = '\0';
}

// Place 1: the bare file name, resolved against the current directory.
bool try_current_directory(const char* file_name, char* dir) {
    if (!can_open(file_name)) {
        return false;
    }
    // When the directory cannot be read, dir stays empty and the open uses the bare name.
    read_current_directory(dir, kOptionsPathSize);
    return true;
}

// Tries `work->dir` with the file name behind a backslash; the directory must hold 1 to 227
// characters. On success copies the directory into `dir`.
bool try_place(SearchTexts* work, const char* file_name, char* dir) {
    size_t length = std::strlen(work->dir);
    if (length < 1 || length > kSearchDirSize - 1) {
        return false;
    }
    int written = std::snprintf(work->path, sizeof(work->path), "%s\\%.*s", work->dir,
                                kSearchNameChars, file_name);
    if (written < 0 || written >= static_cast<int>(sizeof(work->path)) || !can_open(work->path)) {
        return false;
    }
    std::snprintf(dir, kOptionsPathSize, "%s", work->dir);
    return true;
}

// Reads the current directory for places 2 and 3 and finds the first "drivers" in it, in any
// case. Returns its position, or -1 when the directory cannot be read or holds no "drivers".
long find_drivers(SearchTexts* work, bool* directory_read) {
    *directory_read = read_current_directory(work->current, kSearchDirSize);
    if (!*directory_read) {
        return -1;
    }
    to_small_letters(work->current, work->lower, sizeof(work->lower));
    const char* found = std::strstr(work->lower, kDriversName);
    return found != nullptr ? static_cast<long>(found - work->lower) : -1;
}

// Place 2: the current directory up to "drivers", then "qz\bin". False with *stop set when
// the current directory cannot be read (places 2 and 3 are then skipped).
bool try_qz_bin(SearchTexts* work, const char* file_name, char* dir, bool* stop) {
    bool directory_read = false;
    long drivers = find_drivers(work, &directory_read);
    *stop = !directory_read;
    if (drivers <= 0) {
        return false;
    }
    std::snprintf(work->dir, sizeof(work->dir), "%.*s%s", static_cast<int>(drivers), work->current,
                  kQzBinDir);
    return try_place(work, file_name, dir);
}

// Place 3: the current directory up to the "emulation" before "drivers", then
// "common\lumen"; without such an "emulation", the small-letter directory up to "drivers".
bool try_common_lumen(SearchTexts* work, const char* file_name, char* dir) {
    bool directory_read = false;
    long drivers = find_drivers(work, &directory_read);
    if (drivers < 0) {
        return false;
    }
    work->lower[drivers] = '\0';
    const char* found = std::strstr(work->lower, kEmulationName);
    if (found == nullptr) {
        std::snprintf(work->dir, sizeof(work->dir), "%s", work->lower);
    } else if (found > work->lower) {
        std::snprintf(work->dir, sizeof(work->dir), "%.*s%s", static_cast<int>(found - work->lower),
                      work->current, kCommonLumenDir);
    } else {
        return false;
    }
    return try_place(work, file_name, dir);
}

// Frees a block from the platform heap; accepts null.
void release(void* block) {
    if (block != nullptr) {
        plat::mem_free(block);
    }
}

// One chunk of the options file, as fgets with a kLineChunkSize buffer returns it: a line with
// its line feed, or the next kLineChunkSize - 1 characters of a longer line, or the rest of the
// file when it ends without a line feed.
struct Chunk {
    const char* start;  // its first character; valid until the next chunk is read
    size_t size;        // its characters, the line feed included
    size_t length;      // the characters before its first tab, carriage return, line feed or
                        // zero byte (what the text keeps of it)
};

// The stream's bytes cut into chunks. The stream is read in blocks, so that a chunk costs one
// search and no call into the C library's stream functions. At most `limit` bytes are read: a
// longer file ends, for the chunks, after the last line feed before that point.
class ChunkReader {
public:
    ChunkReader(FILE* stream, size_t limit) : stream_(stream), limit_(limit) {}
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // The next chunk. False at the end of the file, and on a read error (as fgets, which then
    // drops the chunk that it was reading).
    bool next(Chunk* chunk) {
        constexpr size_t kMost = kLineChunkSize - 1;
        if (end_ - begin_ < kMost && !ended_) {
            refill();
        }
        const size_t waiting = end_ - begin_;
        if (waiting == 0) {
            return false;
        }
        char* start = block_ + begin_;
        const size_t most = waiting < kMost ? waiting : kMost;
        // A zero byte behind the chunk's longest extent bounds the search (block_ has room for
        // it past its last byte).
        const char behind = start[most];
        start[most] = '\0';
        const size_t length = std::strcspn(start, "\t\r\n");
        start[most] = behind;
        size_t size = most;
        bool line_feed = false;
        if (length < most) {
            const void* found = start[length] == '\n'
                                    ? start + length
                                    : std::memchr(start + length, '\n', most - length);
            if (found != nullptr) {
                size = static_cast<size_t>(static_cast<const char*>(found) - start) + 1;
                line_feed = true;
            }
        }
        if (!line_feed && most < kMost && failed_) {
            return false;
        }
        chunk->start = start;
        chunk->size = size;
        chunk->length = length;
        begin_ += size;
        return true;
    }

    // The file offset of the next chunk.
    size_t offset() const { return taken_ - (end_ - begin_); }
    // The file went on past the read limit.
    bool cut() const { return cut_; }

private:
    static constexpr size_t kBlockSize = 4096;

    // Moves what is left to the front of the block and fills the rest from the stream.
    void refill() {
        const size_t left = end_ - begin_;
        if (left > 0 && begin_ > 0) {
            std::memmove(block_, block_ + begin_, left);
        }
        begin_ = 0;
        end_ = left;
        const size_t room = kBlockSize - end_;
        const size_t wanted = room < limit_ - taken_ ? room : limit_ - taken_;
        const size_t got = wanted > 0 ? std::fread(block_ + end_, 1, wanted, stream_) : 0;
        end_ += got;
        taken_ += got;
        if (got < wanted) {
            ended_ = true;
            failed_ = std::ferror(stream_) != 0;
        } else if (taken_ == limit_) {
            ended_ = true;
            cut_ = std::fgetc(stream_) != EOF;
            if (cut_) drop_unended_line();
        }
    }

    // At the read limit: the bytes after the last line feed are a line whose end lies beyond
    // the limit; they are given back, so that no chunk holds part of it.
    void drop_unended_line() {
        size_t keep = end_;
        while (keep > begin_ && block_[keep - 1] != '\n') --keep;
        taken_ -= end_ - keep;
        end_ = keep;
    }

    FILE* stream_;
    size_t limit_;                // bytes of the file that may be read
    char block_[kBlockSize + 1];  // the bytes read, and room for the search's bound
    size_t begin_ = 0;            // the next chunk starts here
    size_t end_ = 0;              // bytes read into block_
    size_t taken_ = 0;            // bytes of the file in block_ or given out as chunks
    bool ended_ = false;          // the stream has no more to give
    bool failed_ = false;         // ... because reading failed
    bool cut_ = false;            // ... because the limit was reached before the file's end
};

// The text being gathered: a heap buffer that grows by kTextGrowthFactor when it is full, up to
// kTextLimit.
struct GatheredText {
    char* data = nullptr;
    int32_t capacity = 0;
    int32_t used = 0;
};

// The capacity after `capacity`: kTextFirstBlock at first, then kTextGrowthFactor times as
// much, never past kTextLimit.
int32_t next_capacity(int32_t capacity) {
    if (capacity < kTextFirstBlock) {
        return kTextFirstBlock;
    }
    return capacity > kTextLimit / kTextGrowthFactor ? kTextLimit : capacity * kTextGrowthFactor;
}

// Makes room for `needed` more bytes: a new zero-filled buffer of the next capacity, the text
// copied into it, the old one freed. False when the text is at its limit or memory runs out.
bool make_room(GatheredText* text, int32_t needed) {
    while (text->used + needed > text->capacity) {
        if (text->capacity >= kTextLimit) {
            return false;
        }
        const int32_t capacity = next_capacity(text->capacity);
        char* grown = static_cast<char*>(plat::mem_alloc(static_cast<size_t>(capacity)));
        if (grown == nullptr) {
            return false;
        }
        if (text->used > 0) {
            std::memcpy(grown, text->data, static_cast<size_t>(text->used));
        }
        release(text->data);
        text->data = grown;
        text->capacity = capacity;
    }
    return true;
}

}  // namespace

bool find_options_file(const char* file_name, char* dir) {
    if (dir == nullptr) {
        return false;
    }
    dir[0] = '\0';
    if (file_name == nullptr || file_name[0] == '\0') {
        return false;
    }
    SearchTexts* work = static_cast<SearchTexts*>(plat::mem_alloc(sizeof(SearchTexts)));
    if (work == nullptr) {
        return false;
    }
    bool found = try_current_directory(file_name, dir);
    if (!found) {
        bool stop = false;
        found = try_qz_bin(work, file_name, dir, &stop);
        if (!found && !stop) {
            found = try_common_lumen(work, file_name, dir);
        }
    }
    plat::mem_free(work);
    if (!found) {
        dir[0] = '\0';
    }
    return found;
}

int32_t open_options_file(const char* file_name, OptionsFile** file) {
    if (file == nullptr) {
        return -1;
    }
    *file = nullptr;
    OptionsFile* record = static_cast<OptionsFile*>(plat::mem_alloc(sizeof(OptionsFile)));
    if (record == nullptr) {
        return -1;
    }
    if (!find_options_file(file_name, record->dir)) {
        plat::mem_free(record);
        return -1;
    }
    std::snprintf(record->name, sizeof(record->name), "%s", file_name);

    size_t dir_length = std::strlen(record->dir);
    size_t name_length = std::strlen(record->name);
    char* path = nullptr;
    if (dir_length + name_length + 2 <= kOptionsPathSize) {
        path = static_cast<char*>(plat::mem_alloc(kOptionsPathSize));
    }
    if (path == nullptr) {
        plat::mem_free(record);
        return -1;
    }
    // The length check above keeps the composed path inside its buffer.
    int written = dir_length > 0
                      ? std::snprintf(path, kOptionsPathSize, "%s\\%s", record->dir, record->name)
                      : std::snprintf(path, kOptionsPathSize, "%s", record->name);
    if (written > 0 && written < kOptionsPathSize) {
        record->stream = plat::file_open(path, "r");
    }
    plat::mem_free(path);
    if (record->stream == nullptr) {
        plat::mem_free(record);
        return -1;
    }
    read_option_lines(record);
    *file = record;
    return 0;
}

int32_t open_options_path(const char* path, OptionsFile** file) {
    if (file == nullptr) {
        return -1;
    }
    *file = nullptr;
    if (path == nullptr || path[0] == '\0') {
        return -1;
    }
    OptionsFile* record = static_cast<OptionsFile*>(plat::mem_alloc(sizeof(OptionsFile)));
    if (record == nullptr) {
        return -1;
    }
    std::memset(record, 0, sizeof(*record));
    std::snprintf(record->name, sizeof(record->name), "%s", path);
    record->stream = plat::file_open(path, "r", plat::PathCode::Utf8);
    if (record->stream == nullptr) {
        plat::mem_free(record);
        return -1;
    }
    read_option_lines(record);
    *file = record;
    return 0;
}

void read_option_lines(OptionsFile* file) {
    if (file == nullptr || file->stream == nullptr) {
        return;
    }
    ChunkReader reader(file->stream, kReadLimit);
    Chunk chunk;
    GatheredText text;
    bool stopped = false;  // by the text limit or memory, before the chunk at reader.offset()
    while (reader.next(&chunk)) {
        if (chunk.start[0] == '#') {
            continue;
        }
        const int32_t length = static_cast<int32_t>(chunk.length);
        if (!make_room(&text, length + 2)) {
            stopped = true;
            break;
        }
        // Checked after making room, so that a dropped chunk can still end the reading at the
        // size limit.
        if (length <= 1) {
            continue;
        }
        std::memcpy(text.data + text.used, chunk.start, chunk.length);
        text.used += length;
        text.data[text.used++] = ',';
    }
    if (text.used > 0) {
        text.data[text.used++] = '\0';
    }
    file->text = text.data;
    file->text_len = text.used;
    if (stopped) {
        file->cut_at = static_cast<uint32_t>(reader.offset() - chunk.size);
    } else {
        file->cut_at = reader.cut() ? static_cast<uint32_t>(kReadLimit) : 0;
    }
}

void close_options_file(OptionsFile* file) {
    if (file == nullptr) {
        return;
    }
    if (file->stream != nullptr) {
        std::fclose(file->stream);
    }
    release(file->text);
    plat::mem_free(file);
}
