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

qvcorvidu_opts::qvcorvidu_opts(int32_t index) : instance_index(index) {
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

    // The load step works on plain memory and C streams; should anything below it throw
    // nonetheless, the record keeps what it had and construction still completes.
    try {
        load_options(this);
    } catch (...) {
    }
}

qvcorvidu_opts::~qvcorvidu_opts() = default;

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
