// The options record of one probe instance: fixed-width fields with their defaults, filled at
// construction from the instance's section of the options file qvcorvidopts.cfg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// Asks for a record with its defaults only, nothing read from any options file.
struct OptionDefaultsOnly {};

class qvcorvidu_opts {
public:
    explicit qvcorvidu_opts(int32_t instance_index);
    qvcorvidu_opts(int32_t instance_index, OptionDefaultsOnly);
    virtual ~qvcorvidu_opts();

    // Records live on the heap, in memory from the platform layer; the owner creates them with
    // new (std::nothrow) and destroys them with delete through the virtual destructor.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, const std::nothrow_t&) noexcept;

    uint32_t EmuPortAddr;
    char EmuPortMode[5];
    char EmuProductName[32];
    char EmuSerialNumber[32];
    char EmuLogFile[260];
    uint32_t EmuLogVerbose;
    char EmuPCName[200];
    uint32_t EmuUsbTimeoutSeconds;
    uint32_t EmuShutDownTimeoutMinutes;
    uint32_t EmuDriverCloseTimeoutSeconds;
    uint32_t EmuIOWriteTimeoutms;
    uint32_t EmuIOReadTimeoutms;
    uint32_t EmuIOCTLWriteTimeoutms;
    uint32_t EmuIOCTLMaxWriteRetry;
    uint32_t EmuIOCTLReadTimeoutms;
    uint32_t EmuIOCTLMaxReadRetry;
    uint32_t EmuServerInstanceCount;
    int32_t instance_index;
    // Where the reading of the options file stopped when it was cut (see options_file.h): 0 when
    // it was read to its end or there was none. Not an option: the driver interface logs it.
    uint32_t options_file_cut_at;
};

// The record's values as lines "Field=value\n" in the order of the fields above (numbers in
// decimal, texts as they stand), cut to `size` - 1 characters and terminated. Nothing for a
// null text or size 0.
void write_option_values(const qvcorvidu_opts& record, char* text, size_t size);
