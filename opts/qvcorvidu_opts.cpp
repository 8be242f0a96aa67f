// The options record: every field set to its default, then the instance's section of the
// options file applied. Construction always completes and never reports anything.
#include "opts/qvcorvidu_opts.h"

#include <cstdio>
#include <cstring>

#include "opts/option_sections.h"
#include "platform/platform.h"

namespace {

// Clears the whole field, then writes the default text into it.
void set_text(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::snprintf(field, size, "%s", text);
}

}  // namespace

qvcorvidu_opts::qvcorvidu_opts(int32_t index, OptionDefaultsOnly)
    : instance_index(index), options_file_cut_at(0) {
    set_text(EmuPortMode, sizeof(EmuPortMode), "USB");
    set_text(EmuProductName, sizeof(EmuProductName), "QVCORVIDUSB");
    set_text(EmuSerialNumber, sizeof(EmuSerialNumber), "");
    set_text(EmuLogFile, sizeof(EmuLogFile), "QVCORVIDUSB_Log_0.txt");
    set_text(EmuPCName, sizeof(EmuPCName), ".");

    EmuPortAddr = static_cast<uint32_t>(index);
    EmuLogVerbose = 0;
    EmuUsbTimeoutSeconds = 180;
    EmuShutDownTimeoutMinutes = 0xFFFFFFFFu;
    EmuDriverCloseTimeoutSeconds = 0;
    EmuIOWriteTimeoutms = 30;
    EmuIOReadTimeoutms = 30;
    EmuIOCTLWriteTimeoutms = 300;
    EmuIOCTLMaxWriteRetry = 3;
    EmuIOCTLReadTimeoutms = 1000;
    EmuIOCTLMaxReadRetry = 5;
    EmuServerInstanceCount = 4;
}

qvcorvidu_opts::qvcorvidu_opts(int32_t index) : qvcorvidu_opts(index, OptionDefaultsOnly{}) {
    // The load step works on plain memory and C streams; should anything below it throw
    // nonetheless, the record keeps what it had and construction still completes.
    try {
        load_options(this);
    } catch (...) {
    }
}

qvcorvidu_opts::~qvcorvidu_opts() = default;

namespace {

// Appends one line to text[0..size), keeping the terminator; *used counts what stands there.
// At most `length` characters of the value are read.
void put_value(char* text, size_t size, size_t* used, const char* field, const char* value,
               size_t length) {
    if (*used + 1 >= size) return;
    const int n = std::snprintf(text + *used, size - *used, "%s=%.*s\n", field,
                                static_cast<int>(length), value);
    if (n < 0) return;
    const size_t written = static_cast<size_t>(n);
    *used = written < size - *used ? *used + written : size - 1;
}

template <size_t N>
void put_line(char* text, size_t size, size_t* used, const char* field, const char (&value)[N]) {
    put_value(text, size, used, field, value, N - 1);
}

void put_number(char* text, size_t size, size_t* used, const char* field, uint32_t value) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%u", static_cast<unsigned>(value));
    put_line(text, size, used, field, digits);
}

}  // namespace

void write_option_values(const qvcorvidu_opts& o, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    text[0] = '\0';
    size_t used = 0;
    put_number(text, size, &used, "EmuPortAddr", o.EmuPortAddr);
    put_line(text, size, &used, "EmuPortMode", o.EmuPortMode);
    put_line(text, size, &used, "EmuProductName", o.EmuProductName);
    put_line(text, size, &used, "EmuSerialNumber", o.EmuSerialNumber);
    put_line(text, size, &used, "EmuLogFile", o.EmuLogFile);
    put_number(text, size, &used, "EmuLogVerbose", o.EmuLogVerbose);
    put_line(text, size, &used, "EmuPCName", o.EmuPCName);
    put_number(text, size, &used, "EmuUsbTimeoutSeconds", o.EmuUsbTimeoutSeconds);
    put_number(text, size, &used, "EmuShutDownTimeoutMinutes", o.EmuShutDownTimeoutMinutes);
    put_number(text, size, &used, "EmuDriverCloseTimeoutSeconds", o.EmuDriverCloseTimeoutSeconds);
    put_number(text, size, &used, "EmuIOWriteTimeoutms", o.EmuIOWriteTimeoutms);
    put_number(text, size, &used, "EmuIOReadTimeoutms", o.EmuIOReadTimeoutms);
    put_number(text, size, &used, "EmuIOCTLWriteTimeoutms", o.EmuIOCTLWriteTimeoutms);
    put_number(text, size, &used, "EmuIOCTLMaxWriteRetry", o.EmuIOCTLMaxWriteRetry);
    put_number(text, size, &used, "EmuIOCTLReadTimeoutms", o.EmuIOCTLReadTimeoutms);
    put_number(text, size, &used, "EmuIOCTLMaxReadRetry", o.EmuIOCTLMaxReadRetry);
    put_number(text, size, &used, "EmuServerInstanceCount", o.EmuServerInstanceCount);
}

void* qvcorvidu_opts::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return plat::mem_alloc(size);
}

void qvcorvidu_opts::operator delete(void* block) noexcept {
    if (block != nullptr) {
        plat::mem_free(block);
    }
}

void qvcorvidu_opts::operator delete(void* block, const std::nothrow_t&) noexcept {
    if (block != nullptr) {
        plat::mem_free(block);
    }
}
