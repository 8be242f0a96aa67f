// The test double of the platform layer: an in-process Windows for the unit tier.
//
// It records every platform call with its arguments, can make any call fail on its n-th use,
// keeps a virtual clock (Sleep advances it at once; a read that waits for bytes that never come
// advances it by its whole time-out), attaches in-process devices to COM numbers, serves a
// scripted device list, Windows version and current directory, and can fail the n-th
// allocation. Everything is process-global (but the last error and the open faults, which are
// per thread, as on Windows); reset() puts it back to its initial state. Every call holds the
// double's own lock, so several threads may drive it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace plat {
namespace testing {

// One platform call as the library made it. `args` holds the numeric arguments in order
// (handles and pointers as their value, or 0 for null); `text` the path or debug text;
// `data` a copy of the bytes written or of the record passed (DCB, COMMTIMEOUTS).
struct Call {
    std::string name;
    std::vector<uint64_t> args;
    std::string text;
    std::vector<uint8_t> data;
};

// Something at the far end of a COM port. The double calls `host_wrote` for every WriteFile
// and takes the bytes of a ReadFile from `host_read`; `waiting` answers ClearCommError.
class Device {
public:
    virtual ~Device() = default;
    virtual void host_wrote(const uint8_t* data, size_t count) = 0;
    virtual size_t waiting() const = 0;
    virtual size_t host_read(uint8_t* out, size_t max) = 0;
};

// A scripted byte stream: `incoming` is what the host will read, `written` what it wrote.
class ScriptedDevice : public Device {
public:
    std::deque<uint8_t> incoming;
    std::vector<uint8_t> written;
    void feed(const std::vector<uint8_t>& bytes) {
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    }
    void host_wrote(const uint8_t* data, size_t count) override {
        written.insert(written.end(), data, data + count);
    }
    size_t waiting() const override { return incoming.size(); }
    size_t host_read(uint8_t* out, size_t max) override;
};

// One entry of the scripted device list of the Ports class.
struct ListedDevice {
    std::u16string friendly_name;  // what SPDRP_FRIENDLYNAME gives
    bool has_name = true;          // false: the property query fails
    bool present = true;           // false: CM_Get_DevNode_Status fails
    bool id_ok = true;             // false: CM_Get_Device_IDW fails
    std::u16string instance_id;    // what CM_Get_Device_IDW gives; empty: a USB id of the
                                   // test VID:PID 1209:0001 whose serial is the device's digit
};

// Back to the initial state: no calls recorded, no failures planned, clock at 0, no devices,
// an empty device list, Windows 6.1, current directory "C:\\work", every allocation served.
void reset();

const std::vector<Call>& calls();
void clear_calls();
// The names of the recorded calls, in order (handy for asserting on sequences).
std::vector<std::string> call_names();
// The recorded calls of one name.
std::vector<Call> calls_named(const std::string& name);

// The `nth` use (1-based, counted from now) of the call `name` fails. Failing calls return
// FALSE / INVALID_HANDLE_VALUE / a nonzero CONFIGRET / 0 as the real call would.
void fail_call(const std::string& name, int nth);
// The same, and the failing call leaves `last_error` as the thread's last error (GetLastError;
// after a CreateFileA also what port_open makes of it, as on Windows).
void fail_call(const std::string& name, int nth, DWORD last_error);
// The `nth` file_open (1-based, counted from now) returns null, with `fault` as its reason.
void fail_file_open(int nth, OpenFault fault);
// The `nth` allocation (1-based, counted from now) through mem_alloc returns null.
void fail_allocation(int nth);
// Number of blocks handed out by mem_alloc and not yet freed.
long live_allocations();

uint32_t now();
void set_now(uint32_t ms);
// Total milliseconds passed to Sleep since reset (a Sleep(0) counts as a yield, not time).
uint64_t slept_ms();
std::vector<uint32_t> sleeps();
// Runs `hook` at every Sleep, once the sleep is recorded and the clock advanced, without the
// double's own lock held, so that it may start other threads that call the library (which has
// let go of its lock while it sleeps). reset() removes it.
void set_sleep_hook(std::function<void(DWORD)> hook);

// Runs `hook` at every mem_alloc, with the size asked, before the block is handed out and
// without the double's own lock held: what the library does between taking a file's length and
// reading it into the buffer it allocates for it can be met there (the file changed, say).
// reset() removes it.
void set_allocation_hook(std::function<void(size_t)> hook);

// "\\.\COMn" opens the device attached at n. The device is not owned.
void attach_device(unsigned com_number, Device* device);
void detach_all_devices();
// The DCB that GetCommState reports for a freshly opened port (DCBlength is filled in).
void set_port_state(const DCB& dcb);
// What the port's DCB and time-outs are now (after the library's SetCommState/SetCommTimeouts).
DCB port_state(unsigned com_number);
COMMTIMEOUTS port_timeouts(unsigned com_number);
// Number of handles opened by CreateFileA and not closed.
int open_handles();

void set_device_list(const std::vector<ListedDevice>& devices);
void set_windows_version(DWORD major, DWORD minor);
void set_current_directory(const std::string& dir);  // GetCurrentDirectoryA's answer

// Every text given to OutputDebugStringA, one entry per call.
const std::vector<std::string>& debug_output();
// Every path given to file_open, in order, as the library composed it. file_open opens real
// files, regular files only, as the posix layer does.
const std::vector<std::string>& opened_paths();
// How each of those paths was coded, in the same order.
const std::vector<PathCode>& opened_path_codes();

// The link capture's file is a real file, made as the posix layer makes it (regular files only).
// Its writes come from the capture's own thread and are not recorded as calls; they take two
// faults on demand. From now on the file takes `room` more bytes in all, as a disk that fills:
// the write that reaches the end writes what fits and fails.
void limit_capture_file(uint64_t room);
// Every write to the capture's file waits, as on a file server that stopped answering, until
// release_capture_writes(). reset() lifts both faults.
void stall_capture_writes();
void release_capture_writes();

}  // namespace testing
}  // namespace plat
