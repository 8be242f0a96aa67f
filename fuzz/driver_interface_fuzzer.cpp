// Fuzz target: the driver interface (the DTC_* exports) on arbitrary replies.
//
// Input: a settings byte (bits 0-1: the EmuLogVerbose of the options file written for the
// instance; bit 2: a second connection to the same probe is opened first), an operation count,
// that many operations of three bytes (code, 16-bit argument), then the reply script (see
// fuzz_support.h); the first reply answers the feature query of the open.
//
// Operations: DTC_IO_Send, DTC_IO_Receive_Ready (counting or waiting mode), DTC_IO_Receive,
// DTC_IO_Get_Feature_Array, DTC_IO_Get_Feature_Detail, DTC_IO_Get_Firmware_Version,
// DTC_IO_Local_Id with DTC_IO_Get_State, and a further connection opened and closed. Buffers
// are heap blocks of exactly the size the export is told. Checked: every result is one the
// interface documents, the error trail is never null and names the last export, nothing is
// stored by a failed receive, a feature item never exceeds its buffer, a failed open hands out
// no handle, and once every connection is closed nothing is left allocated or open.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "fuzz/fuzz_support.h"

using fuzz_support::Input;
using fuzz_support::ScriptedProbe;

namespace {

constexpr int kMaxOperations = 6;
constexpr char kPort[] = "USB:49159";  // 0xC000 | 7: COM7, where attach_probe puts the probe

void check_trail(const char* export_name) {
    const char* trail = DTC_Get_Error();
    FUZZ_CHECK(trail != nullptr);
    FUZZ_CHECK(std::strncmp(trail, export_name, std::strlen(export_name)) == 0);
}

bool one_of(int32_t result, std::initializer_list<int32_t> allowed) {
    for (int32_t a : allowed) {
        if (result == a) return true;
    }
    return false;
}

void write_options(uint8_t settings) {
    char text[128];
    std::snprintf(text, sizeof(text),
                  "[EmulatorId=000]\nEmuLogVerbose=%u\nEmuUsbTimeoutSeconds=100\n",
                  static_cast<unsigned>(settings & 3u));
    const std::vector<uint8_t> bytes(text, text + std::strlen(text));
    FUZZ_CHECK(fuzz_support::write_file(fuzz_support::work_dir() + "qvcorvidopts.cfg", bytes));
}

void run_send(DTC_Handle h, uint16_t arg) {
    const uint32_t length = arg % 1500u;
    const std::vector<uint8_t> message =
        fuzz_support::pattern(length + 1, static_cast<uint8_t>(arg));
    const int32_t result = DTC_IO_Send(h, 0x0100, arg, message.data(), length);
    fuzz_support::trace("DTC_IO_Send(%u) -> %d", length, result);
    check_trail("DTC_IO_Send");
    FUZZ_CHECK(length == 0 ? result == DTC_ERR_REFUSED : one_of(result, {0, -1}));
}

void run_ready(DTC_Handle h, uint16_t arg) {
    const uint32_t timeout = (arg & 0x8000u) != 0 ? DTC_WAIT_FOREVER : arg % 32u;
    const int32_t result = DTC_IO_Receive_Ready(h, timeout);
    fuzz_support::trace("DTC_IO_Receive_Ready(%d) -> %d", static_cast<int>(timeout), result);
    check_trail("DTC_IO_Receive_Ready");
    FUZZ_CHECK(one_of(result, {0, -1, DTC_ERR_TIMEOUT}));
}

void run_receive(DTC_Handle h, uint16_t arg) {
    const uint32_t size = arg % 1500u;
    std::vector<uint8_t> buffer(size == 0 ? 1 : size);
    uint32_t sender = 0xAAAA;
    int32_t msg_id = 0xBBBB;
    uint32_t count = 0xCCCC;
    const int32_t result = DTC_IO_Receive(h, &sender, &msg_id, buffer.data(), size, &count, 0);
    fuzz_support::trace("DTC_IO_Receive(%u) -> %d, %u bytes", size, result, count);
    check_trail("DTC_IO_Receive");
    if (size == 0) {
        FUZZ_CHECK(result == DTC_ERR_REFUSED);
    } else {
        FUZZ_CHECK(one_of(result, {0, -1}));
    }
    if (result == 0) {
        FUZZ_CHECK(count <= size && sender == 0x02001802u);
    } else {
        FUZZ_CHECK(sender == 0xAAAA && msg_id == 0xBBBB && count == 0xCCCC);
    }
}

void run_feature_array(DTC_Handle h, uint16_t arg) {
    const uint32_t size = arg % 600u;
    std::vector<uint8_t> block(size == 0 ? 1 : size, 0xAA);
    uint32_t filled = 0;
    const int32_t result =
        DTC_IO_Get_Feature_Array(h, reinterpret_cast<uint32_t*>(block.data()), size, &filled);
    fuzz_support::trace("DTC_IO_Get_Feature_Array(%u) -> %d, %u bytes", size, result, filled);
    check_trail("DTC_IO_Get_Feature_Array");
    FUZZ_CHECK(one_of(result, {0, -1}));
    FUZZ_CHECK(filled <= size && filled % 4 == 0);
}

void run_feature_detail(DTC_Handle h, uint16_t arg) {
    const uint32_t index = arg % 10u;
    const uint32_t size = (arg >> 4) % 24u;
    std::vector<uint8_t> buffer(size == 0 ? 1 : size);
    uint32_t written = 0xFFFF;
    const int32_t result = DTC_IO_Get_Feature_Detail(h, index, buffer.data(), size, &written);
    fuzz_support::trace("DTC_IO_Get_Feature_Detail(%u, %u) -> %d, %u bytes", index, size, result,
                        written);
    check_trail("DTC_IO_Get_Feature_Detail");
    FUZZ_CHECK(result == (index > 7 ? DTC_ERR_REFUSED : DTC_ERR_FAILED));
    FUZZ_CHECK(written <= size);
}

void run_version(DTC_Handle h) {
    std::vector<char> text(566);
    const int32_t result = DTC_IO_Get_Firmware_Version(h, text.data());
    fuzz_support::trace("DTC_IO_Get_Firmware_Version -> %d", result);
    check_trail("DTC_IO_Get_Firmware_Version");
    FUZZ_CHECK(one_of(result, {0, -1}));
}

void run_ids(DTC_Handle h) {
    uint32_t id = 0;
    FUZZ_CHECK(DTC_IO_Local_Id(h, &id) == 0 && id == 0x02001802u);
    check_trail("DTC_IO_Local_Id");
    uint32_t state = 7;
    FUZZ_CHECK(DTC_IO_Get_State(h, &state) == 0 && state == 0);
    check_trail("DTC_IO_Get_State");
}

void run_second_connection() {
    DTC_Handle other = nullptr;
    const int32_t result = DTC_IO_Open(kPort, "second", &other);
    check_trail("DTC_IO_Open");
    // The probe is open already: a further connection joins it without a word on the link.
    FUZZ_CHECK(result == 0 && other != nullptr);
    DTC_IO_Close(other);
    check_trail("DTC_IO_Close");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The options file is looked for in the current directory.
    if (chdir(fuzz_support::work_dir().c_str()) != 0) {
        std::fprintf(stderr, "fuzz: cannot enter %s\n", fuzz_support::work_dir().c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t settings = in.u8();
    const int operations = 1 + in.u8() % kMaxOperations;
    uint8_t codes[kMaxOperations];
    uint16_t args[kMaxOperations];
    for (int i = 0; i < operations; ++i) {
        codes[i] = in.u8();
        args[i] = in.u16();
    }
    ScriptedProbe probe;
    probe.script = fuzz_support::read_replies(in);
    write_options(settings);

    fuzz_support::attach_probe(&probe);

    DTC_Handle h = reinterpret_cast<DTC_Handle>(&probe);
    const int32_t opened = DTC_IO_Open(kPort, "fuzz connection", &h);
    fuzz_support::trace("DTC_IO_Open -> %d", opened);
    check_trail("DTC_IO_Open");
    FUZZ_CHECK(one_of(opened, {0, -1}));
    if (opened != 0) {
        FUZZ_CHECK(h == nullptr);
        fuzz_support::check_nothing_left();
        return 0;
    }
    FUZZ_CHECK(h != nullptr);
    if ((settings & 4) != 0) run_second_connection();

    for (int i = 0; i < operations; ++i) {
        switch (codes[i] % 8) {
            case 0:
                run_send(h, args[i]);
                break;
            case 1:
                run_ready(h, args[i]);
                break;
            case 2:
                run_receive(h, args[i]);
                break;
            case 3:
                run_feature_array(h, args[i]);
                break;
            case 4:
                run_feature_detail(h, args[i]);
                break;
            case 5:
                run_version(h);
                break;
            case 6:
                run_ids(h);
                break;
            default:
                run_second_connection();
                break;
        }
    }
    FUZZ_CHECK(probe.frames_well_formed);
    DTC_IO_Close(h);
    check_trail("DTC_IO_Close");
    fuzz_support::check_nothing_left();
    return 0;
}
