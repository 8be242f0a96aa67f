// The windows tier's host program: a 32-bit Windows program that loads corvidu_io.dll by name,
// as a host debugger does, finds every export with GetProcAddress and runs one scenario against
// a probe (corvid-sim under Wine, reached through a COM port mapped onto its pty).
//
//   host_program.exe exports
//   host_program.exe link  [--com N]
//   host_program.exe dtc   [--com N]
//   host_program.exe discovery
//   host_program.exe second_open [--com N]
//   host_program.exe reasons [--com N] --firmware FILE
//   host_program.exe maint [--com N] --firmware FILE --flash-address A --app FILE --load A
//                          --ip A --netmask A --gateway A
//
// It prints what it saw, one "key: value" line each, and "PASS <scenario>" at the end; any
// deviation prints "FAIL: ..." and exits 1. The harness checks the far end of the wire (the
// simulator's trace and flash) on top of this.

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvidu_io.h"

namespace {

// Every export of the public header, in header order.
#define CORVIDU_IO_EXPORT_LIST(X)     \
    X(DTC_Get_Error)                  \
    X(DTC_Get_Status)                 \
    X(DTC_IO_Create)                  \
    X(DTC_IO_Open)                    \
    X(DTC_IO_Close)                   \
    X(DTC_IO_Get_State)               \
    X(DTC_IO_Send)                    \
    X(DTC_IO_Receive_Ready)           \
    X(DTC_IO_Receive)                 \
    X(DTC_IO_Local_Id)                \
    X(DTC_IO_Get_Feature_Array)       \
    X(DTC_IO_Get_Feature_Detail)      \
    X(DTC_IO_Load_Application)        \
    X(DTC_IO_Get_Firmware_Version)    \
    X(ZQ55xx_Open)                    \
    X(ZQ55xx_Close)                   \
    X(ZQ55xx_PktSend)                 \
    X(ZQ55xx_PktRecv)                 \
    X(ZQ55xx_SendBreak)               \
    X(ZQ55xx_FirmwareVersion)         \
    X(ZQ55xx_LoadApplication)         \
    X(ZQ55xx_GetFeatureArray)         \
    X(ZQ55xx_FirmwareUpdate)          \
    X(ZQ55xx_StoreApplication)        \
    X(ZQ55xx_ConfigureUSBSerial)      \
    X(ZQ55xx_ProgramNetworkAddress)   \
    X(ZQ55xx_ConfigureIP)             \
    X(ZQ55xx_ConfigureGatewayIP)      \
    X(ZQ55xx_ConfigureNetmask)        \
    X(CVIO_GetVersion)                \
    X(CVIO_ListProbes)                \
    X(CVIO_ListProbeDetails)          \
    X(CVIO_FirmwareUpdate)            \
    X(CVIO_StoreApplication)          \
    X(CVIO_LoadApplication)           \
    X(CVIO_FirmwareUpdateImage)       \
    X(CVIO_StoreApplicationImage)     \
    X(CVIO_LoadApplicationImage)      \
    X(CVIO_ReadConfigSector)          \
    X(CVIO_WriteConfigSector)         \
    X(CVIO_GetLastFailure)            \
    X(CVIO_ExplainOptions)            \
    X(CVIO_SetLinkTimeout)            \
    X(CVIO_SetConnectionTimeout)      \
    X(CVIO_StartCapture)              \
    X(CVIO_StopCapture)               \
    X(CVIO_ExplainOptionsEach)        \
    X(CVIO_SetFlashWindow)            \
    X(CVIO_CancelOperation)           \
    X(CVIO_CancelConnectionOperation) \
    X(CVIO_OpenPort)                  \
    X(CVIO_LinkSendMessage)           \
    X(CVIO_LinkReceiveMessage)

// The function table, typed from the header's own declarations.
struct Api {
// Each slot has the exact pointer type of the header's declaration, calling convention included,
// so a changed signature shows up when the calls below are compiled. The slots stay null until
// load_library fills them.
#define CORVIDU_IO_SLOT(name) decltype(&::name) name = nullptr;
    CORVIDU_IO_EXPORT_LIST(CORVIDU_IO_SLOT)
#undef CORVIDU_IO_SLOT
};

// Filled once by load_library before a scenario runs. The scenarios call the library only through
// this table, which is why every export has to be found first.
Api api;
// Set by fail and read at the end of main. A deviation therefore does not stop a scenario by
// itself; code that cannot go on after one has to return on its own.
bool failed = false;

// Formats into a fixed buffer, so a message is cut at 511 characters. The flush puts the line out
// at once, where it is kept even if a later call hangs or ends the process.
void fail(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("FAIL: %s\n", text);
    std::fflush(stdout);
    failed = true;
}

// Prints one line without judging it; the flush keeps the lines in step with what has happened so
// far.
void report(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// Both sides are widened to long long, which holds int32_t and uint32_t values unchanged. An
// unsigned 0xFFFFFFFF therefore stays 4294967295 and does not compare equal to -1.
void expect_int(const char* what, long long got, long long want) {
    if (got != want) fail("%s: got %lld, want %lld", what, got, want);
}

// Compares the error trail as it stands now, so it has to come directly after the call it is meant
// for. Null is handled apart because strcmp needs a string.
void expect_trail(const char* want) {
    const char* trail = api.DTC_Get_Error();
    if (trail == nullptr) {
        fail("DTC_Get_Error returned null");
    } else if (std::strcmp(trail, want) != 0) {
        fail("trail: got \"%s\", want \"%s\"", trail, want);
    }
}

// Loads the library by name and finds every export; false when any is missing.
bool load_library(HMODULE* module) {
    *module = LoadLibraryA("corvidu_io.dll");
    // Nothing can be looked up without the module, so this is the one failure that ends the
    // function early.
    if (*module == nullptr) {
        fail("LoadLibraryA(\"corvidu_io.dll\") failed, error %lu",
             static_cast<unsigned long>(GetLastError()));
        return false;
    }
    int found = 0;
    int missing = 0;
// Expanded once for each name in the list: #name gives the text to look up and api.name the slot
// to fill. The address is copied bytewise because FARPROC and the slot are different function
// pointer types; the static_assert makes sure that the copy fills the slot exactly.
#define CORVIDU_IO_RESOLVE(name)                                    \
    {                                                               \
        FARPROC proc = GetProcAddress(*module, #name);              \
        if (proc == nullptr) {                                      \
            fail("GetProcAddress(\"%s\") found nothing", #name);    \
            ++missing;                                              \
        } else {                                                    \
            static_assert(sizeof(proc) == sizeof(api.name), #name); \
            std::memcpy(&api.name, &proc, sizeof(proc));            \
            ++found;                                                \
        }                                                           \
    }
    // A missing export does not stop the expansion, so one run names all that are missing.
    CORVIDU_IO_EXPORT_LIST(CORVIDU_IO_RESOLVE)
#undef CORVIDU_IO_RESOLVE
    report("exports found: %d", found);
    return missing == 0;
}

// ---- Options ---------------------------------------------------------------------------

struct Args {
    std::string scenario;
    // The port used when --com is absent; the discovery scenario takes the same number for its
    // opens by name.
    unsigned com = 7;
    std::string firmware;
    // The only address with a nonzero default, so reasons and paths can run without
    // --flash-address.
    uint32_t flash_address = 0x00100000u;
    std::string app;
    uint32_t load = 0;
    uint32_t ip = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0;
};

// Base 0 lets the prefix choose the notation: 0x10 is 16, 010 is 8 and 10 is ten. Empty text and
// trailing characters, as in 12x, are refused, and then out is left unchanged.
bool parse_number(const char* text, uint32_t* out) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0') return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Options come in pairs of key and value after the scenario name. A later pair with the same key
// replaces the earlier one, and keys left out keep the defaults of Args.
bool parse_args(int argc, char** argv, Args* args) {
    if (argc < 2) return false;
    args->scenario = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char* value = argv[i + 1];
        uint32_t number = 0;
        // The two text options are matched first because every other value must pass parse_number.
        // An unknown option is therefore named as such only when its value is a number; otherwise
        // the number is reported as bad.
        if (key == "--firmware") {
            args->firmware = value;
        } else if (key == "--app") {
            args->app = value;
        } else if (!parse_number(value, &number)) {
            std::printf("bad number for %s: %s\n", key.c_str(), value);
            return false;
        } else if (key == "--com") {
            args->com = number;
        } else if (key == "--flash-address") {
            args->flash_address = number;
        } else if (key == "--load") {
            args->load = number;
        } else if (key == "--ip") {
            args->ip = number;
        } else if (key == "--netmask") {
            args->netmask = number;
        } else if (key == "--gateway") {
            args->gateway = number;
        } else {
            std::printf("unknown option %s\n", key.c_str());
            return false;
        }
    }
    // The program name, the scenario and complete pairs give an even argc. An odd one means a key
    // without its value, which the loop has skipped: with "dtc --com" argc is 3.
    return (argc % 2) == 0;
}

// ---- Scenarios -------------------------------------------------------------------------

// No probe needed: the state right after loading, and the refusals of null arguments.
void scenario_exports() {
    // These two have to come first: they check the trail and status as they are before any other
    // call into the library.
    expect_trail("none");
    expect_int("DTC_Get_Status()", api.DTC_Get_Status(), 0);
    expect_int("DTC_IO_Create()", api.DTC_IO_Create(), DTC_ERR_REFUSED);
    expect_trail("DTC_IO_Create");
    expect_int("ZQ55xx_Close(null)", api.ZQ55xx_Close(nullptr), ZQ_ERR);
    int32_t sent = 99;
    uint8_t byte = 0;
    expect_int("ZQ55xx_PktSend(null link)", api.ZQ55xx_PktSend(nullptr, &byte, 1, &sent), ZQ_ERR);
    expect_int("DTC_IO_Get_State(null)", api.DTC_IO_Get_State(nullptr, nullptr),
               DTC_STATE_NULL_HANDLE);

    // A COM port that does not exist: the opens fail at once and hand back nothing.
    ZQ_Link link = reinterpret_cast<ZQ_Link>(1);
    expect_int("ZQ55xx_Open(COM60)", api.ZQ55xx_Open(ZQ_PORT_COM(60), &link, nullptr, 0), ZQ_ERR);
    // The link was set to 1 before the call, so null here proves that the failed open cleared it.
    if (link != nullptr) fail("ZQ55xx_Open(COM60) left a link");
    // Starts as a non-null value for the same reason as the link above.
    DTC_Handle handle = reinterpret_cast<DTC_Handle>(1);
    expect_int("DTC_IO_Open(COM60)", api.DTC_IO_Open("USB:49212", "nowhere", &handle),
               DTC_ERR_FAILED);
    if (handle != nullptr) fail("DTC_IO_Open(COM60) left a handle");
    // The trail holds the function and the connection name given to the open, joined by two
    // colons, even though the open failed.
    expect_trail("DTC_IO_Open::nowhere");
}

// The firmware version command as a raw packet exchange: payload 00 15 and eight zero bytes;
// the reply is status 0 and the version text.
bool exchange_version(ZQ_Link link, std::string* text) {
    const uint8_t request[10] = {0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0};
    int32_t sent = -1;
    int32_t rc = api.ZQ55xx_PktSend(link, request, sizeof request, &sent);
    // A wrong result is recorded here, but the return below is still needed: without a sent
    // request there is no reply to wait for.
    expect_int("ZQ55xx_PktSend", rc, ZQ_OK);
    expect_int("ZQ55xx_PktSend sent", sent, sizeof request);
    if (rc != ZQ_OK) return false;
    uint8_t reply[568];
    int32_t length = -1;
    rc = api.ZQ55xx_PktRecv(link, reply, &length);
    expect_int("ZQ55xx_PktRecv", rc, ZQ_OK);
    if (rc != ZQ_OK) return false;
    // Fewer than 2 bytes hold no status, and more than 568 would not fit the buffer. The check
    // must precede the subtraction below, where a length of 1 would turn into a huge size_t.
    if (length < 2 || length > 568) {
        fail("reply length %d", static_cast<int>(length));
        return false;
    }
    // The status is big-endian, high byte first.
    expect_int("reply status", (reply[0] << 8) | reply[1], 0);
    // What follows the status is text that need not end in a zero byte, so its length is bounded
    // by n. A reply of exactly 2 bytes gives an empty string.
    size_t n = static_cast<size_t>(length) - 2;
    const char* chars = reinterpret_cast<const char*>(reply + 2);
    *text = std::string(chars, strnlen(chars, n));
    return true;
}

void scenario_link(const Args& args) {
    ZQ_Link link = nullptr;
    int32_t rc = api.ZQ55xx_Open(ZQ_PORT_COM(args.com), &link, nullptr, 0);
    expect_int("ZQ55xx_Open", rc, ZQ_OK);
    // The link is tested as well as the result, so that a success without a link is reported too.
    if (rc != ZQ_OK || link == nullptr) {
        fail("no link on COM%u", args.com);
        return;
    }
    // The number of exchanges matters. These three and the one after the break use up four
    // replies, which makes the next one the fifth, the one the simulator garbles. Another exchange
    // added before it would move the fault.
    for (int i = 1; i <= 3; ++i) {
        std::string text;
        if (!exchange_version(link, &text)) break;
        report("version %d: %s", i, text.c_str());
    }
    // The same link must still answer a version request after the break.
    expect_int("ZQ55xx_SendBreak(16)", api.ZQ55xx_SendBreak(link, 16), ZQ_OK);
    std::string text;
    if (exchange_version(link, &text)) report("version after break: %s", text.c_str());

    // The simulator garbles the sync bytes of its fifth reply: the receive refuses the frame.
    const uint8_t request[10] = {0x00, 0x15, 0, 0, 0, 0, 0, 0, 0, 0};
    // Sent by hand and not through exchange_version, which expects the receive to succeed.
    int32_t sent = -1;
    expect_int("ZQ55xx_PktSend (5th)", api.ZQ55xx_PktSend(link, request, sizeof request, &sent),
               ZQ_OK);
    uint8_t reply[568];
    int32_t length = -1;
    expect_int("ZQ55xx_PktRecv of a garbled reply", api.ZQ55xx_PktRecv(link, reply, &length),
               ZQ_ERR);
    // The length started at -1, so 0 shows that the refused receive stored it.
    expect_int("length of a garbled reply", length, 0);
    report("garbled reply refused");
    expect_int("ZQ55xx_Close", api.ZQ55xx_Close(link), ZQ_OK);
}

void scenario_dtc(const Args& args) {
    char port[32];
    std::snprintf(port, sizeof port, "USB:%u", static_cast<unsigned>(ZQ_PORT_COM(args.com)));
    DTC_Handle handle = nullptr;
    int32_t rc = api.DTC_IO_Open(port, "wine", &handle);
    report("DTC_IO_Open(\"%s\", \"wine\"): %d", port, static_cast<int>(rc));
    expect_int("DTC_IO_Open", rc, DTC_OK);
    // The trail is built from the function name and the name passed to the open, here "wine".
    expect_trail("DTC_IO_Open::wine");
    if (rc != DTC_OK || handle == nullptr) return;

    uint32_t local_id = 0;
    expect_int("DTC_IO_Local_Id", api.DTC_IO_Local_Id(handle, &local_id), DTC_OK);
    // The message echoed further down must name this same id as its sender.
    expect_int("local id", local_id, 0x02001802);

    // Nothing waits yet: a short wait ends in a time-out, a read returns nothing.
    expect_int("DTC_IO_Receive_Ready(3) with nothing waiting", api.DTC_IO_Receive_Ready(handle, 3),
               DTC_ERR_TIMEOUT);
    {
        uint8_t none[16];
        uint32_t sender = 0;
        int32_t id = 0;
        // Starts at 99, so the 0 expected below must have been stored by the call. A read with
        // nothing waiting counts as a success with no bytes, not as an error.
        uint32_t count = 99;
        expect_int("DTC_IO_Receive with nothing waiting",
                   api.DTC_IO_Receive(handle, &sender, &id, none, sizeof none, &count, 0), DTC_OK);
        expect_int("count with nothing waiting", count, 0);
    }

    // 64 KiB is far more than one link packet carries, so the message has to travel in many chunks
    // both ways.
    const uint32_t size = 64 * 1024;
    std::vector<uint8_t> message(size);
    // A linear congruential generator with a fixed start gives the same bytes on each run. They
    // are taken from bit 16 upwards because the lowest bits of such a generator repeat after a few
    // steps, which could hide chunks that were swapped or repeated.
    uint32_t x = 0x12345678u;
    for (auto& b : message) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    const int32_t msg_id = 0x4D2;
    rc = api.DTC_IO_Send(handle, 0x01000000u, msg_id, message.data(), size);
    expect_int("DTC_IO_Send", rc, DTC_OK);
    expect_trail("DTC_IO_Send::wine");

    rc = api.DTC_IO_Receive_Ready(handle, DTC_WAIT_FOREVER);
    expect_int("DTC_IO_Receive_Ready", rc, DTC_OK);

    // The 1024 spare bytes keep the buffer from being the limit of the read, and their 0xA5 fill
    // lets the check below see a write just past the message.
    std::vector<uint8_t> buffer(size + 1024, 0xA5);
    uint32_t sender = 0;
    int32_t got_id = 0;
    uint32_t count = 0;
    rc = api.DTC_IO_Receive(handle, &sender, &got_id, buffer.data(),
                            static_cast<uint32_t>(buffer.size()), &count, 0);
    expect_int("DTC_IO_Receive", rc, DTC_OK);
    report("received: %u bytes from 0x%08X, message id %d", static_cast<unsigned>(count),
           static_cast<unsigned>(sender), static_cast<int>(got_id));
    expect_int("received count", count, size);
    // The sender is the connection's own local id, not the 0x01000000 that the message was
    // addressed to.
    expect_int("sender id", sender, 0x02001802);
    expect_int("message id", got_id, msg_id);
    // The contents are compared only at the right size; a wrong count has already been reported
    // above.
    if (count == size && std::memcmp(buffer.data(), message.data(), size) != 0) {
        fail("received bytes differ from the sent message");
    }
    if (buffer[size] != 0xA5) fail("DTC_IO_Receive wrote past the message");

    // The probe's feature array, and the Id of the feature block read at the first open
    // (every accepted index answers -1; the count written tells).
    uint32_t features[8] = {0};
    uint32_t filled = 0;
    expect_int("DTC_IO_Get_Feature_Array",
               api.DTC_IO_Get_Feature_Array(handle, features, sizeof features, &filled), DTC_OK);
    char words[80] = {0};
    // filled counts bytes, so it is divided by 4, and the limit of 8 keeps the loop inside the
    // array. Each word adds 9 characters, at most 72 in all, which fits the 80 of words with its
    // closing zero.
    for (uint32_t i = 0; i < filled / 4 && i < 8; ++i) {
        size_t used = std::strlen(words);
        std::snprintf(words + used, sizeof words - used, " %08X",
                      static_cast<unsigned>(features[i]));
    }
    report("feature array: %u bytes:%s", static_cast<unsigned>(filled), words);
    uint32_t id = 0;
    uint32_t written = 0;
    expect_int("DTC_IO_Get_Feature_Detail(0)",
               api.DTC_IO_Get_Feature_Detail(handle, 0, &id, sizeof id, &written), DTC_ERR_FAILED);
    expect_int("feature detail 0 written", written, 4);
    report("feature id: %08X", static_cast<unsigned>(id));

    char version[600] = {0};
    expect_int("DTC_IO_Get_Firmware_Version", api.DTC_IO_Get_Firmware_Version(handle, version),
               DTC_OK);
    // Ends the text inside the buffer whatever the call wrote, so that printing it cannot run on.
    version[sizeof version - 1] = '\0';
    report("firmware version: %s", version);

    api.DTC_IO_Close(handle);
    // The name is still in the trail after the connection is closed.
    expect_trail("DTC_IO_Close::wine");
}

void scenario_maint(const Args& args) {
    ZQ_Link link = nullptr;
    int32_t rc = api.ZQ55xx_Open(ZQ_PORT_COM(args.com), &link, nullptr, 0);
    expect_int("ZQ55xx_Open", rc, ZQ_OK);
    // Everything below works on this one link, so nothing is attempted without it.
    if (rc != ZQ_OK || link == nullptr) return;

    char version[600] = {0};
    expect_int("ZQ55xx_FirmwareVersion", api.ZQ55xx_FirmwareVersion(link, version), ZQ_OK);
    version[sizeof version - 1] = '\0';
    report("firmware version: %s", version);

    // GetTickCount wraps after about 49.7 days, but the unsigned subtraction below still gives the
    // right difference across one wrap. The times are only reported and not judged.
    DWORD start = GetTickCount();
    expect_int("ZQ55xx_FirmwareUpdate",
               api.ZQ55xx_FirmwareUpdate(link, args.firmware.c_str(), args.flash_address), ZQ_OK);
    report("firmware update: %lu ms", static_cast<unsigned long>(GetTickCount() - start));
    // Restarted, so that the store is timed without the update before it.
    start = GetTickCount();
    expect_int("ZQ55xx_StoreApplication",
               api.ZQ55xx_StoreApplication(link, args.app.c_str(), args.load), ZQ_OK);
    report("application store: %lu ms", static_cast<unsigned long>(GetTickCount() - start));
    // The three addresses are passed on as the numbers given on the command line and are 0 when an
    // option is left out; main does not insist on them.
    expect_int("ZQ55xx_ConfigureIP", api.ZQ55xx_ConfigureIP(link, args.ip), ZQ_OK);
    expect_int("ZQ55xx_ConfigureNetmask", api.ZQ55xx_ConfigureNetmask(link, args.netmask), ZQ_OK);
    expect_int("ZQ55xx_ConfigureGatewayIP", api.ZQ55xx_ConfigureGatewayIP(link, args.gateway),
               ZQ_OK);
    expect_int("ZQ55xx_ConfigureUSBSerial", api.ZQ55xx_ConfigureUSBSerial(link, 1), ZQ_OK);
    expect_int("ZQ55xx_Close", api.ZQ55xx_Close(link), ZQ_OK);
}

// One connection on `port`: reads the firmware version and exchanges `message`, reporting both.
void exchange_on(const char* port, const char* message) {
    DTC_Handle handle = nullptr;
    int32_t rc = api.DTC_IO_Open(port, "discovery", &handle);
    expect_int("DTC_IO_Open", rc, DTC_OK);
    if (rc != DTC_OK || handle == nullptr) return;
    char version[600] = {0};
    expect_int("DTC_IO_Get_Firmware_Version", api.DTC_IO_Get_Firmware_Version(handle, version),
               DTC_OK);
    version[sizeof version - 1] = '\0';
    // The closing zero is not sent, so "message to probe 0" goes out as 18 bytes, and the echo has
    // to be terminated here.
    const uint32_t length = static_cast<uint32_t>(std::strlen(message));
    expect_int("DTC_IO_Send", api.DTC_IO_Send(handle, 0x01000000u, 7, message, length), DTC_OK);
    expect_int("DTC_IO_Receive_Ready", api.DTC_IO_Receive_Ready(handle, DTC_WAIT_FOREVER), DTC_OK);
    // The read is offered 63 bytes, one less than the array, to leave room for the terminator. The
    // callers' messages are at most 47 characters long and fit.
    char echo[64] = {0};
    uint32_t sender = 0;
    int32_t id = 0;
    uint32_t count = 0;
    expect_int("DTC_IO_Receive",
               api.DTC_IO_Receive(handle, &sender, &id, echo, sizeof echo - 1, &count, 0), DTC_OK);
    // Puts the terminator behind the received bytes, and at the last index if count should be
    // larger than the array.
    echo[count < sizeof echo ? count : sizeof echo - 1] = '\0';
    // The count is compared first; memcmp runs only when it equals length, so it stays inside both
    // texts.
    if (count != length || std::memcmp(echo, message, count) != 0) {
        fail("%s: echo \"%s\" for \"%s\"", port, echo, message);
    }
    report("DTC_IO_Open(\"%s\"): firmware version: %s; echo: %s", port, version, echo);
    api.DTC_IO_Close(handle);
}

// Finding probes by position through the device-setup calls: the link and the connection at
// positions 0 and 1 each read the firmware version and exchange one message. The harness tells
// the probes apart by their version texts and by the frames each simulator saw. Then the probe
// on COM `by_name` is opened by its port's name, "COMn" and "\\.\COMn".
void scenario_discovery(unsigned by_name) {
    // The detail listing: each probe's USB identity from its device instance id.
    CVIO_ProbeDetail details[4];
    // Zeroed, so that entries the listing does not fill hold empty strings and zero numbers.
    std::memset(details, 0, sizeof details);
    uint32_t found = 0;
    expect_int("CVIO_ListProbeDetails", api.CVIO_ListProbeDetails(details, 4, &found), ZQ_OK);
    expect_int("probes in the detail listing", found, 2);
    // The expected order of the listing, entry by entry with the COM numbers below. Position 0 is
    // COM11 and position 1 is COM10, so a listing sorted by COM number would fail.
    const char* const serials[2] = {"CORVID0001", "CORVID0002"};
    const uint32_t coms[2] = {11, 10};
    // A count other than 2 has already failed above; the second limit keeps the loop inside the
    // two expectation arrays.
    for (uint32_t i = 0; i < found && i < 2; ++i) {
        const CVIO_ProbeDetail& d = details[i];
        report("probe %u: COM%u %04X:%04X serial %s at %s", static_cast<unsigned>(d.index),
               static_cast<unsigned>(d.com_number), static_cast<unsigned>(d.vid),
               static_cast<unsigned>(d.pid), d.serial_number, d.device_path);
        expect_int("detail index", d.index, i);
        expect_int("detail COM number", d.com_number, coms[i]);
        expect_int("detail VID", d.vid, 0x1209);
        expect_int("detail PID", d.pid, 0x0001);
        if (std::strcmp(d.serial_number, serials[i]) != 0) {
            fail("probe %u: serial number \"%s\", not %s", static_cast<unsigned>(i),
                 d.serial_number, serials[i]);
        }
    }
    // A small number given to the open is a position in the list, in contrast to the ZQ_PORT_COM
    // form used elsewhere. Each link is closed again before the connections below open the same
    // probes.
    for (uint32_t index = 0; index < 2; ++index) {
        ZQ_Link link = nullptr;
        int32_t rc = api.ZQ55xx_Open(index, &link, nullptr, 0);
        expect_int("ZQ55xx_Open(index)", rc, ZQ_OK);
        // Goes on to the other position, so one probe that fails to open does not hide the result
        // of the second.
        if (rc != ZQ_OK || link == nullptr) continue;
        char version[600] = {0};
        expect_int("ZQ55xx_FirmwareVersion", api.ZQ55xx_FirmwareVersion(link, version), ZQ_OK);
        version[sizeof version - 1] = '\0';
        report("ZQ55xx_Open(%u): firmware version: %s", static_cast<unsigned>(index), version);
        expect_int("ZQ55xx_Close", api.ZQ55xx_Close(link), ZQ_OK);
    }
    for (uint32_t index = 0; index < 2; ++index) {
        char port[16];
        std::snprintf(port, sizeof port, "USB:%u", static_cast<unsigned>(index));
        char message[48];
        std::snprintf(message, sizeof message, "message to probe %u", static_cast<unsigned>(index));
        exchange_on(port, message);
    }
    // With by_name 10 these give COM10 and \\.\COM10. The second is the Windows device path, the
    // form that CreateFile needs for port numbers above 9.
    const char* forms[] = {"COM%u", "\\\\.\\COM%u"};
    for (const char* form : forms) {
        char port[24];
        // The format is not a literal here, so each entry of forms must take exactly one unsigned
        // argument.
        std::snprintf(port, sizeof port, form, by_name);
        char message[48];
        std::snprintf(message, sizeof message, "message to COM%u by name", by_name);
        exchange_on(port, message);
    }
}

// Two links on one COM port at once: what the system does with the second open is reported,
// not judged. The first link must keep working whatever the second open did.
void scenario_second_open(const Args& args) {
    ZQ_Link first = nullptr;
    int32_t rc = api.ZQ55xx_Open(ZQ_PORT_COM(args.com), &first, nullptr, 0);
    expect_int("first ZQ55xx_Open", rc, ZQ_OK);
    if (rc != ZQ_OK || first == nullptr) return;
    ZQ_Link second = nullptr;
    rc = api.ZQ55xx_Open(ZQ_PORT_COM(args.com), &second, nullptr, 0);
    report("second open: %d", static_cast<int>(rc));
    // If the system allows the second open, its link is tried out and its result only printed. It
    // is closed before the first link is used again, so the check below also covers the effect of
    // that close.
    if (rc == ZQ_OK && second != nullptr) {
        char version[600] = {0};
        int32_t vrc = api.ZQ55xx_FirmwareVersion(second, version);
        version[sizeof version - 1] = '\0';
        report("second link: firmware version %d: %s", static_cast<int>(vrc), version);
        api.ZQ55xx_Close(second);
    }
    // The verdict of this scenario: the first link must still complete an exchange.
    char version[600] = {0};
    expect_int("ZQ55xx_FirmwareVersion on the first link",
               api.ZQ55xx_FirmwareVersion(first, version), ZQ_OK);
    version[sizeof version - 1] = '\0';
    report("first link: firmware version: %s", version);
    expect_int("ZQ55xx_Close", api.ZQ55xx_Close(first), ZQ_OK);
}

// Progress events of one long operation, printed as they come.
struct Progress {
    int events = 0;
    // Below phase 0, so a first event of any phase from 0 up passes the order check in
    // on_progress.
    int32_t last_phase = -1;
    uint32_t last_done = 0;
    uint32_t last_total = 0;
};

void CORVIDU_IO_CALL on_progress(void* context, int32_t phase, uint32_t done, uint32_t total) {
    // The context is the Progress whose address was given to CVIO_FirmwareUpdate; it lives on the
    // stack of the scenario for the duration of that call.
    Progress* p = static_cast<Progress*>(context);
    // Phases may repeat or rise but not fall.
    if (phase < p->last_phase) fail("progress phase %d after phase %d", phase, p->last_phase);
    // The count may start again only when the phase changes: 5 followed by 3 within one phase is a
    // deviation, but not across two phases.
    if (phase == p->last_phase && done < p->last_done) fail("progress count went back");
    if (done > total)
        fail("progress %u of %u", static_cast<unsigned>(done), static_cast<unsigned>(total));
    report("progress: %d %u/%u", static_cast<int>(phase), static_cast<unsigned>(done),
           static_cast<unsigned>(total));
    ++p->events;
    p->last_phase = phase;
    p->last_done = done;
    p->last_total = total;
}

// A firmware update with progress, then the same update again, which the simulator refuses on
// its third program chunk: the progress ends there and the reason names the command.
void scenario_reasons(const Args& args) {
    CVIO_Failure failure;
    ZQ_Link link = nullptr;
    // With --com 7 this tries COM107, which is expected not to exist. The failure record is read
    // directly after the open that should have caused it.
    expect_int("ZQ55xx_Open of a COM port that is not there",
               api.ZQ55xx_Open(ZQ_PORT_COM(args.com + 100), &link, nullptr, 0), ZQ_ERR);
    expect_int("CVIO_GetLastFailure", api.CVIO_GetLastFailure(&failure), 0);
    expect_int("reason of a missing port", failure.reason, CVIO_REASON_NO_SUCH_PORT);
    expect_int("COM number of a missing port", failure.com_number, args.com + 100);
    report("missing port: reason %d, COM%u: %s", static_cast<int>(failure.reason),
           static_cast<unsigned>(failure.com_number), failure.text);

    int32_t rc = api.ZQ55xx_Open(ZQ_PORT_COM(args.com), &link, nullptr, 0);
    expect_int("ZQ55xx_Open", rc, ZQ_OK);
    if (rc != ZQ_OK || link == nullptr) return;

    // Starts without events, so the checks after the call see only this update.
    Progress first;
    rc = api.CVIO_FirmwareUpdate(link, args.firmware.c_str(), args.flash_address, on_progress,
                                 &first);
    expect_int("CVIO_FirmwareUpdate", rc, ZQ_OK);
    expect_int("last phase of the update", first.last_phase, CVIO_PHASE_DONE);
    // The two numbers of the final event are compared with each other, since the image size is not
    // known here.
    expect_int("DONE reports every byte", first.last_done, first.last_total);
    report("update: %d progress events", first.events);

    // A fresh record is needed because phases start over: with the first one, still at its final
    // phase, on_progress would report a step backwards.
    Progress second;
    rc = api.CVIO_FirmwareUpdate(link, args.firmware.c_str(), args.flash_address, on_progress,
                                 &second);
    expect_int("refused CVIO_FirmwareUpdate", rc, ZQ_ERR);
    // on_progress also sees this event, so the value of CVIO_PHASE_FAILED must not be lower than
    // that of the phase it interrupts.
    expect_int("progress of the refused update ends in FAILED", second.last_phase,
               CVIO_PHASE_FAILED);
    // Read before any other library call, so that the record is the one left by the refused
    // update.
    expect_int("CVIO_GetLastFailure", api.CVIO_GetLastFailure(&failure), 0);
    expect_int("reason", failure.reason, CVIO_REASON_COMMAND_REFUSED);
    // The command and status have to match the refusal that the simulator is set up to give.
    expect_int("command", failure.command, 0x000B);
    expect_int("status", failure.status, 2);
    expect_int("COM number", failure.com_number, args.com);
    report("reason: %d, command 0x%04X, status %u: %s", static_cast<int>(failure.reason),
           static_cast<unsigned>(failure.command), static_cast<unsigned>(failure.status),
           failure.text);
    expect_int("ZQ55xx_Close", api.ZQ55xx_Close(link), ZQ_OK);
}

}  // namespace

// Firmware images named by UTF-8 paths that the ANSI code page cannot hold, and by a path
// with spaces through a folder, each written with CVIO_FirmwareUpdate; the harness reads the
// simulator's flash. The files lie in the current directory, made by the harness.
const char* const kUtf8Images[] = {
    "fw-\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB1\xD0\xB0-\xE5\x9B\xBA\xE4\xBB\xB6.bin",  // fw-проба-固件.bin
    "image folder\\fw with spaces.bin",
};

void scenario_paths(const Args& args) {
    ZQ_Link link = nullptr;
    int32_t rc = api.ZQ55xx_Open(ZQ_PORT_COM(args.com), &link, nullptr, 0);
    expect_int("ZQ55xx_Open", rc, ZQ_OK);
    if (rc != ZQ_OK || link == nullptr) return;
    // Each image gets its own stretch of flash, 0x00100000 bytes apart. With the default address
    // they lie at 0x00100000 and 0x00200000, so an image longer than 1 MiB would be overwritten in
    // part by the next.
    uint32_t address = args.flash_address;
    for (unsigned i = 0; i < sizeof kUtf8Images / sizeof kUtf8Images[0]; ++i) {
        // The null callback and context ask for an update without progress events.
        rc = api.CVIO_FirmwareUpdate(link, kUtf8Images[i], address, nullptr, nullptr);
        report("CVIO_FirmwareUpdate(image %u) at 0x%08X: %d", i, static_cast<unsigned>(address),
               static_cast<int>(rc));
        // A failed image does not end the loop, so both paths are tried in every run that gets a
        // link.
        expect_int("CVIO_FirmwareUpdate", rc, ZQ_OK);
        address += 0x00100000u;
    }
    expect_int("ZQ55xx_Close", api.ZQ55xx_Close(link), ZQ_OK);
}

int main(int argc, char** argv) {
    Args args;
    // Exit code 2 stands for a command line that cannot be run, 1 for a deviation or an incomplete
    // library, and 0 for a pass.
    if (!parse_args(argc, argv, &args)) {
        std::printf(
            "usage: host_program.exe exports|link|dtc|discovery|second_open|reasons|maint|paths "
            "[--com "
            "N] "
            "[options]\n");
        return 2;
    }
    HMODULE module = nullptr;
    // Returning here keeps the scenarios from calling through slots that are still null.
    if (!load_library(&module)) return 1;

    if (args.scenario == "exports") {
        scenario_exports();
    } else if (args.scenario == "link") {
        scenario_link(args);
    } else if (args.scenario == "dtc") {
        scenario_dtc(args);
    } else if (args.scenario == "discovery") {
        scenario_discovery(args.com);
    } else if (args.scenario == "paths") {
        scenario_paths(args);
    } else if (args.scenario == "second_open") {
        scenario_second_open(args);
    } else if (args.scenario == "reasons") {
        // The image path has no default, so it is checked before the scenario touches the port.
        // The paths scenario needs no such check, as it brings its own file names.
        if (args.firmware.empty()) {
            std::printf("reasons needs --firmware\n");
            return 2;
        }
        scenario_reasons(args);
    } else if (args.scenario == "maint") {
        if (args.firmware.empty() || args.app.empty()) {
            std::printf("maint needs --firmware and --app\n");
            return 2;
        }
        scenario_maint(args);
    } else {
        // The name is compared only after the library has loaded, so with a missing library an
        // unknown scenario ends in exit code 1.
        std::printf("unknown scenario %s\n", args.scenario.c_str());
        return 2;
    }
    // The pointers in api are no longer valid after this, so no library call may follow.
    FreeLibrary(module);
    // The PASS line is printed only when no check has failed; a run without it did not pass.
    if (failed) return 1;
    report("PASS %s", args.scenario.c_str());
    return 0;
}
