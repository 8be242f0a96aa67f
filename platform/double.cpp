// The test double of the platform layer: an in-process Windows for the unit tier.
//
// All state lives in one record that is created on first use and never destroyed, so that the
// library's own static records may allocate and free through it at any time of the process.

#include "platform/double.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "platform/posix/regular_file.h"

namespace plat {
namespace testing {
namespace {

// Open ports and device sets both take their numbers from this start, in steps of 4, so one value
// cannot name a port and a set at once, and a first handle is neither null nor
// INVALID_HANDLE_VALUE.
constexpr uintptr_t kFirstHandle = 0x100;
// A listed device's DevInst is this base plus its index in the list: index 2 becomes 0x1002, and
// listed_device subtracts the base again to find the entry.
constexpr DEVINST kFirstDevInst = 0x1000;
constexpr CONFIGRET kCrInvalidPointer = 0x03;
constexpr CONFIGRET kCrNoSuchDevnode = 0x0D;
constexpr CONFIGRET kCrFailure = 0x13;
constexpr CONFIGRET kCrBufferSmall = 0x1A;
constexpr DWORD kRegSz = 1;
constexpr DWORD kPlatformWin32Nt = 2;
constexpr DWORD kVersionInfoExSize = 284;  // OSVERSIONINFOEXW, also accepted by Windows

const GUID kPortsClass = {
    0x4D36E978u, 0xE325u, 0x11CEu, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// A port's settings; they outlive the handles opened on it, as a COM port's do.
struct PortSettings {
    DCB dcb;
    COMMTIMEOUTS timeouts;
};

// Holds the COM number and nothing else: settings and device are looked up by it on each use, so
// two handles opened on one port share both.
struct OpenPort {
    unsigned com;
};

// A copy of the device list taken when the set was created. It decides how many members are
// enumerated, while names, ids and status are looked up in the current list, so keep the list
// unchanged while a set is being walked.
struct DeviceSet {
    std::vector<ListedDevice> devices;
};

// The settings a port shows before anyone has configured it. The memset comes first so that fields
// not named below are zero and byte comparisons of recorded DCBs are repeatable.
DCB default_dcb() {
    DCB dcb;
    std::memset(&dcb, 0, sizeof(dcb));
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    // Bits on both sides of the link's flag mask, so that what it keeps and clears shows.
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fDtrControl = 1;
    dcb.fTXContinueOnXoff = 1;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.fErrorChar = 1;
    dcb.fRtsControl = 2;
    dcb.fDummy2 = 0x4;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 7;
    dcb.Parity = 2;
    dcb.StopBits = 2;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1A;
    dcb.EvtChar = 0x0A;
    return dcb;
}

struct State {
    std::vector<Call> calls;
    // Uses counted by call name, planned failures included. clear_calls leaves these counts alone,
    // because the plans below refer to them.
    std::map<std::string, uint64_t> uses;
    std::map<std::string, std::vector<uint64_t>> planned_failures;    // absolute use numbers
    std::map<std::string, std::map<uint64_t, DWORD>> planned_errors;  // by absolute use number
    uint64_t file_opens = 0;
    std::map<uint64_t, OpenFault> planned_file_faults;  // by absolute file_open number
    uint64_t allocations = 0;
    std::vector<uint64_t> planned_allocation_failures;
    // Blocks handed out by mem_alloc and not yet freed. reset() forgets them without freeing them,
    // so the count starts again from zero there.
    std::map<void*, size_t> live;  // block and its size

    // Simulated milliseconds. Time moves when Sleep is called, when a read has to wait, or when a
    // test sets it; being 32 bits wide it wraps as the Windows tick count does.
    uint32_t clock = 0;
    // The sum of Sleep times alone, without read waits, in 64 bits so that it does not wrap with
    // the clock.
    uint64_t slept = 0;
    std::vector<uint32_t> sleeps;

    // Borrowed pointers: nothing here deletes a device, so the test must keep it alive until it is
    // detached or the state is reset.
    std::map<unsigned, Device*> devices;
    // Copied into a port's settings when that port is first touched; set_port_state changes it and
    // the existing ports together.
    DCB fresh_dcb = default_dcb();
    std::map<unsigned, PortSettings> ports;
    uintptr_t next_handle = kFirstHandle;
    std::map<uintptr_t, OpenPort> handles;
    std::map<uintptr_t, DeviceSet> sets;

    std::vector<ListedDevice> device_list;
    DWORD major = 6;
    DWORD minor = 1;
    std::string current_directory = "C:\\work";

    std::vector<std::string> debug_output;
    std::vector<std::string> opened_paths;
    std::vector<PathCode> opened_path_codes;

    std::function<void(DWORD)> sleep_hook;
    std::function<void(size_t)> allocation_hook;
};

State& state() {
    static State* the_state = new State();
    return *the_state;
}

// The double may be called from several threads: the library's waiting mode sleeps with its
// own lock let go, and the thread tests drive it from two threads. Every entry point holds this
// lock (recursive, never destroyed) for its whole run, except a sleep hook, which runs without.
std::recursive_mutex& double_lock() {
    static std::recursive_mutex* the_lock = new std::recursive_mutex();
    return *the_lock;
}

// Holds the lock for a scope. The lock is recursive, so a device callback made from ReadFile or
// WriteFile may call back into the double on the same thread. Copying is barred because a second
// destructor would unlock twice.
struct Hold {
    Hold() { double_lock().lock(); }
    ~Hold() { double_lock().unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// The faults of the capture's file, apart from the double's own lock: a stalled write waits
// here without holding that lock. Constant-initialised, never destroyed.
struct CaptureFileFaults {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE released = CONDITION_VARIABLE_INIT;
    bool stalled = false;
    bool limited = false;
    uint64_t room = 0;
};
CaptureFileFaults g_capture_faults;

// Per thread, as on Windows.
thread_local DWORD t_last_error = 0;

// What a failed CreateFileA's last error says, read as the windows layer reads it: a COM port
// in use refuses a second opener with access denied or a sharing violation.
OpenFault port_fault_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case 3:  // ERROR_PATH_NOT_FOUND
            return OpenFault::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return OpenFault::InUse;
        default:
            return OpenFault::Other;
    }
}

HANDLE open_failed(DWORD error, PortOpen* opened) {
    t_last_error = error;
    opened->fault = port_fault_of(error);
    return INVALID_HANDLE_VALUE;
}

// Widens a pointer or handle to the one integer type of Call::args. The trace therefore keeps the
// address, not what it points to; contents are stored separately in Call::data.
uint64_t value_of(const void* pointer) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Records a call and tells whether this use of it is planned to fail.
bool record(Call call) {
    State& s = state();
    // Counted before the lookup, so the first use is number 1. After three ReadFile calls,
    // fail_call("ReadFile", 2) plans use 5: the next call, use 4, passes and the one after it
    // fails.
    const uint64_t use = ++s.uses[call.name];
    bool fail = false;
    auto planned = s.planned_failures.find(call.name);
    if (planned != s.planned_failures.end()) {
        auto& at = planned->second;
        auto hit = std::find(at.begin(), at.end(), use);
        if (hit != at.end()) {
            // A plan is spent when it hits, so it fails a single use.
            at.erase(hit);
            fail = true;
            auto& errors = s.planned_errors[call.name];
            auto error = errors.find(use);
            // A failure planned without an error code reports ERROR_GEN_FAILURE. The value is set
            // here, before the entry point returns its own failure result.
            t_last_error = error == errors.end() ? ERROR_GEN_FAILURE : error->second;
            if (error != errors.end()) errors.erase(error);
        }
    }
    // Comes last because the lookups above still read call.name, which the move gives away. Failed
    // calls are stored too, so the trace shows attempts as well as successes.
    s.calls.push_back(std::move(call));
    return fail;
}

Call make_call(const char* name, std::vector<uint64_t> args) {
    Call call;
    call.name = name;
    call.args = std::move(args);
    return call;
}

// Copies the raw bytes as they are at this moment, so the trace keeps its values when the caller
// later changes or reuses the record. A null record gives an empty vector.
template <typename T>
std::vector<uint8_t> bytes_of(const T* record) {
    if (record == nullptr) return {};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(record);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

// Finds a port's settings, creating them on first use from fresh_dcb with all timeouts zero. The
// reference stays valid while other ports are added, since map nodes do not move.
PortSettings& settings_of(unsigned com) {
    State& s = state();
    auto it = s.ports.find(com);
    if (it == s.ports.end()) {
        PortSettings fresh;
        fresh.dcb = s.fresh_dcb;
        std::memset(&fresh.timeouts, 0, sizeof(fresh.timeouts));
        it = s.ports.emplace(com, fresh).first;
    }
    return it->second;
}

// The port behind a handle, or null for a handle that is not an open port.
OpenPort* port_of(HANDLE handle) {
    State& s = state();
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == s.handles.end() ? nullptr : &it->second;
}

// Accepts null so that it can be chained directly onto port_of. The result is also null for a port
// that is still open but whose device has been detached.
Device* device_of(const OpenPort* port) {
    if (port == nullptr) return nullptr;
    State& s = state();
    auto it = s.devices.find(port->com);
    return it == s.devices.end() ? nullptr : it->second;
}

// "\\.\COMn" with n in decimal and nothing after it.
bool parse_port_name(const char* name, unsigned* com) {
    static const char kPrefix[] = "\\\\.\\COM";
    const size_t prefix_length = sizeof(kPrefix) - 1;
    if (std::strncmp(name, kPrefix, prefix_length) != 0) return false;
    const char* digits = name + prefix_length;
    // Without this test the bare prefix would skip the loop and be taken as COM0.
    if (*digits == '\0') return false;
    unsigned long n = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<unsigned long>(*p - '0');
        if (n > 0xFFFFFFFFul) return false;
    }
    *com = static_cast<unsigned>(n);
    return true;
}

uintptr_t new_handle() {
    State& s = state();
    const uintptr_t h = s.next_handle;
    s.next_handle += 4;
    return h;
}

// How long a read of `count` bytes that got `got` of them waits before it returns.
uint64_t read_wait_ms(const COMMTIMEOUTS& t, DWORD count, size_t got) {
    // With multiplier 2, constant 50 and a count of 10 the total is 70 ms. The product is taken in
    // 64 bits, where two 32-bit factors and the constant cannot overflow.
    const uint64_t total =
        static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
    const DWORD interval = t.ReadIntervalTimeout;
    // With a total of 70 and an interval of 20, a read that got 3 bytes waits 20 ms, but one that
    // got none waits the full 70, because the interval starts at the first byte. MAXDWORD is a
    // special value in Windows rather than a length, so it falls through to the total. A total of
    // 0 sets no limit, which leaves the interval alone.
    if (got > 0 && interval != 0 && interval != MAXDWORD) {
        // Bytes came and then stopped: the gap between characters ends the read.
        return total == 0 ? interval : std::min<uint64_t>(total, interval);
    }
    return total;
}

// Turns a DevInst back into its list entry, or null when it is out of range. The pointer leads
// into device_list and is good until that list is replaced, so callers use it under the lock they
// already hold.
const ListedDevice* listed_device(DEVINST devinst) {
    State& s = state();
    if (devinst < kFirstDevInst) return nullptr;
    const size_t index = devinst - kFirstDevInst;
    return index < s.device_list.size() ? &s.device_list[index] : nullptr;
}

}  // namespace

// Takes bytes from the front of `incoming`, in order, until `max` is reached or the queue is
// empty; what is left waits for the next read.
size_t ScriptedDevice::host_read(uint8_t* out, size_t max) {
    size_t n = 0;
    while (n < max && !incoming.empty()) {
        out[n++] = incoming.front();
        incoming.pop_front();
    }
    return n;
}

void reset() {
    const testing::Hold hold;
    State& s = state();
    const uintptr_t next_handle = s.next_handle;  // handles stay distinct across tests
    s = State();
    s.next_handle = next_handle;
    t_last_error = 0;
    release_capture_writes();
    AcquireSRWLockExclusive(&g_capture_faults.lock);
    g_capture_faults.limited = false;
    ReleaseSRWLockExclusive(&g_capture_faults.lock);
}

void limit_capture_file(uint64_t room) {
    AcquireSRWLockExclusive(&g_capture_faults.lock);
    g_capture_faults.limited = true;
    g_capture_faults.room = room;
    ReleaseSRWLockExclusive(&g_capture_faults.lock);
}

void stall_capture_writes() {
    AcquireSRWLockExclusive(&g_capture_faults.lock);
    g_capture_faults.stalled = true;
    ReleaseSRWLockExclusive(&g_capture_faults.lock);
}

void release_capture_writes() {
    AcquireSRWLockExclusive(&g_capture_faults.lock);
    g_capture_faults.stalled = false;
    ReleaseSRWLockExclusive(&g_capture_faults.lock);
    WakeAllConditionVariable(&g_capture_faults.released);
}

// Returns the live vector without taking the lock. Later recorded calls change it and may
// invalidate iterators, so use it while no other thread is calling in; call_names and calls_named
// return copies.
const std::vector<Call>& calls() {
    return state().calls;
}

void clear_calls() {
    const testing::Hold hold;
    state().calls.clear();
}

std::vector<std::string> call_names() {
    const testing::Hold hold;
    std::vector<std::string> names;
    for (const Call& c : state().calls) names.push_back(c.name);
    return names;
}

std::vector<Call> calls_named(const std::string& name) {
    const testing::Hold hold;
    std::vector<Call> out;
    for (const Call& c : state().calls) {
        if (c.name == name) out.push_back(c);
    }
    return out;
}

// Plans the nth use from now on, 1 being the next one; anything below 1 is ignored. The name must
// match the one the entry point passes to make_call.
void fail_call(const std::string& name, int nth) {
    const testing::Hold hold;
    if (nth < 1) return;
    State& s = state();
    s.planned_failures[name].push_back(s.uses[name] + static_cast<uint64_t>(nth));
}

void fail_call(const std::string& name, int nth, DWORD last_error) {
    const Hold hold;
    if (nth < 1) return;
    State& s = state();
    // The same absolute number goes into both maps, which is how record() pairs the failure with
    // its error code.
    const uint64_t use = s.uses[name] + static_cast<uint64_t>(nth);
    s.planned_failures[name].push_back(use);
    s.planned_errors[name][use] = last_error;
}

void fail_file_open(int nth, OpenFault fault) {
    const Hold hold;
    if (nth < 1) return;
    State& s = state();
    // Planning the same open twice keeps the later fault. Opens refused for a null path or mode
    // are not counted in file_opens.
    s.planned_file_faults[s.file_opens + static_cast<uint64_t>(nth)] = fault;
}

void fail_allocation(int nth) {
    const testing::Hold hold;
    if (nth < 1) return;
    State& s = state();
    // Counts every mem_alloc from now, whatever asks for it, so an added allocation in the tested
    // code shifts which one fails.
    s.planned_allocation_failures.push_back(s.allocations + static_cast<uint64_t>(nth));
}

long live_allocations() {
    const testing::Hold hold;
    return static_cast<long>(state().live.size());
}

uint32_t now() {
    const testing::Hold hold;
    return state().clock;
}

// Moves the clock without adding to slept or sleeps; setting it just below 0xFFFFFFFF lets a test
// cross the wrap.
void set_now(uint32_t ms) {
    const testing::Hold hold;
    state().clock = ms;
}

uint64_t slept_ms() {
    const testing::Hold hold;
    return state().slept;
}

std::vector<uint32_t> sleeps() {
    const testing::Hold hold;
    return state().sleeps;
}

// Makes the port exist for CreateFileA and replaces an earlier device on that number. With a null
// device the port still opens, but its reads and writes fail.
void attach_device(unsigned com_number, Device* device) {
    const testing::Hold hold;
    state().devices[com_number] = device;
}

// Handles stay open and keep their settings; reads and writes on them fail from then on, and new
// opens report the port as not found.
void detach_all_devices() {
    const testing::Hold hold;
    state().devices.clear();
}

void set_port_state(const DCB& dcb) {
    const testing::Hold hold;
    State& s = state();
    s.fresh_dcb = dcb;
    // Lets a test pass a zeroed DCB with a few fields set and still have ports report a valid
    // record length.
    if (s.fresh_dcb.DCBlength == 0) s.fresh_dcb.DCBlength = sizeof(DCB);
    for (auto& port : s.ports) port.second.dcb = s.fresh_dcb;
}

DCB port_state(unsigned com_number) {
    const testing::Hold hold;
    return settings_of(com_number).dcb;
}

COMMTIMEOUTS port_timeouts(unsigned com_number) {
    const testing::Hold hold;
    return settings_of(com_number).timeouts;
}

// Counts ports alone; device sets live in their own map and do not show here.
int open_handles() {
    const testing::Hold hold;
    return static_cast<int>(state().handles.size());
}

void set_device_list(const std::vector<ListedDevice>& devices) {
    const testing::Hold hold;
    state().device_list = devices;
}

void set_windows_version(DWORD major, DWORD minor) {
    const testing::Hold hold;
    state().major = major;
    state().minor = minor;
}

// Passing an empty function removes the hook.
void set_sleep_hook(std::function<void(DWORD)> hook) {
    const Hold hold;
    state().sleep_hook = std::move(hook);
}

void set_allocation_hook(std::function<void(size_t)> hook) {
    const Hold hold;
    state().allocation_hook = std::move(hook);
}

void set_current_directory(const std::string& dir) {
    const testing::Hold hold;
    state().current_directory = dir;
}

const std::vector<std::string>& debug_output() {
    return state().debug_output;
}

const std::vector<std::string>& opened_paths() {
    return state().opened_paths;
}

const std::vector<PathCode>& opened_path_codes() {
    return state().opened_path_codes;
}

}  // namespace testing

using testing::Call;
using testing::make_call;
using testing::record;
using testing::state;
using testing::value_of;

// ---- serial port ----

// Recorded as CreateFileA, the call that it makes on Windows. The double has no port map and no
// network ports: only the fault is filled.
HANDLE port_open(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                 DWORD disposition, DWORD attributes, HANDLE template_file, PortOpen* opened) {
    const testing::Hold hold;
    *opened = PortOpen();
    Call call = make_call("CreateFileA", {access, share, value_of(security), disposition,
                                          attributes, value_of(template_file)});
    if (name != nullptr) call.text = name;
    call.data = testing::bytes_of(security);
    if (record(std::move(call))) return testing::open_failed(testing::t_last_error, opened);

    unsigned com = 0;
    if (name == nullptr || !testing::parse_port_name(name, &com) ||
        state().devices.count(com) == 0) {
        return testing::open_failed(ERROR_FILE_NOT_FOUND, opened);
    }
    testing::settings_of(com);
    const uintptr_t h = testing::new_handle();
    state().handles[h] = testing::OpenPort{com};
    return reinterpret_cast<HANDLE>(h);
}

// The erase count gives the result, so closing a handle twice or closing an unknown one returns 0.
// A planned failure returns earlier and leaves the handle open.
BOOL CloseHandle(HANDLE handle) {
    const testing::Hold hold;
    if (record(make_call("CloseHandle", {value_of(handle)}))) return 0;
    return state().handles.erase(reinterpret_cast<uintptr_t>(handle)) == 1 ? 1 : 0;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* done, void* overlapped) {
    const testing::Hold hold;
    // Cleared before anything can fail, so the caller does not see a stale count after a failed
    // read.
    if (done != nullptr) *done = 0;
    Call call = make_call("ReadFile", {value_of(handle), value_of(buffer), count, value_of(done),
                                       value_of(overlapped)});
    const bool fail = record(std::move(call));
    testing::OpenPort* port = testing::port_of(handle);
    testing::Device* device = testing::device_of(port);
    if (fail || device == nullptr || (buffer == nullptr && count > 0)) return 0;

    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Measured before host_read, which drains the queue and would make a satisfied read look like
    // a short one.
    const bool enough = device->waiting() >= count;
    size_t got = count == 0 ? 0 : device->host_read(out, count);
    // The assign below copies `got` bytes from the buffer, so a device that reports more than was
    // asked for must not carry it past the end.
    if (got > count) got = count;
    if (!enough) {
        const COMMTIMEOUTS& t = testing::settings_of(port->com).timeouts;
        // A short read costs simulated time instead of real time. It still returns 1 below, even
        // with no bytes, as a timed-out serial read does on Windows.
        state().clock += static_cast<uint32_t>(testing::read_wait_ms(t, count, got));
    }
    if (done != nullptr) *done = static_cast<DWORD>(got);
    // Adds the received bytes to this read's own record. back() is that record provided host_read
    // makes no recorded call itself.
    state().calls.back().data.assign(out, out + got);
    return 1;
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* done, void* overlapped) {
    const testing::Hold hold;
    if (done != nullptr) *done = 0;
    Call call = make_call("WriteFile", {value_of(handle), value_of(buffer), count, value_of(done),
                                        value_of(overlapped)});
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    // Copied before the outcome is known, so a write that fails still shows what was to be sent.
    if (in != nullptr) call.data.assign(in, in + count);
    const bool fail = record(std::move(call));
    testing::Device* device = testing::device_of(testing::port_of(handle));
    if (fail || device == nullptr || (in == nullptr && count > 0)) return 0;
    // The device gets the whole buffer at once and the full count is reported: there are no
    // partial writes, and no time passes.
    if (count > 0) device->host_wrote(in, count);
    if (done != nullptr) *done = count;
    return 1;
}

BOOL GetCommState(HANDLE handle, DCB* dcb) {
    const testing::Hold hold;
    const bool fail = record(make_call("GetCommState", {value_of(handle), value_of(dcb)}));
    testing::OpenPort* port = testing::port_of(handle);
    if (fail || port == nullptr || dcb == nullptr) return 0;
    *dcb = testing::settings_of(port->com).dcb;
    // Stored after the call, because here the data is what the caller received; SetCommState
    // stores what the caller handed in.
    state().calls.back().data = testing::bytes_of(dcb);
    return 1;
}

BOOL SetCommState(HANDLE handle, DCB* dcb) {
    const testing::Hold hold;
    Call call = make_call("SetCommState", {value_of(handle), value_of(dcb)});
    call.data = testing::bytes_of(dcb);
    const bool fail = record(std::move(call));
    testing::OpenPort* port = testing::port_of(handle);
    if (fail || port == nullptr || dcb == nullptr) return 0;
    // Kept as given, without checking the values, and left in place when the handle is closed.
    testing::settings_of(port->com).dcb = *dcb;
    return 1;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    const testing::Hold hold;
    const bool fail = record(make_call("GetCommTimeouts", {value_of(handle), value_of(timeouts)}));
    testing::OpenPort* port = testing::port_of(handle);
    if (fail || port == nullptr || timeouts == nullptr) return 0;
    *timeouts = testing::settings_of(port->com).timeouts;
    state().calls.back().data = testing::bytes_of(timeouts);
    return 1;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    const testing::Hold hold;
    Call call = make_call("SetCommTimeouts", {value_of(handle), value_of(timeouts)});
    call.data = testing::bytes_of(timeouts);
    const bool fail = record(std::move(call));
    testing::OpenPort* port = testing::port_of(handle);
    if (fail || port == nullptr || timeouts == nullptr) return 0;
    testing::settings_of(port->com).timeouts = *timeouts;
    return 1;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    const testing::Hold hold;
    const bool fail = record(make_call("PurgeComm", {value_of(handle), flags}));
    testing::OpenPort* port = testing::port_of(handle);
    if (fail || port == nullptr) return 0;
    testing::Device* device = testing::device_of(port);
    // Discarding received bytes is the one purge with an effect here; other flags succeed and
    // change nothing.
    if (device != nullptr && (flags & PURGE_RXCLEAR) != 0) {
        uint8_t scratch[256];
        while (device->waiting() > 0) {
            // Ends the loop if a device claims waiting bytes but hands none over, which would
            // otherwise spin forever.
            if (device->host_read(scratch, sizeof(scratch)) == 0) break;
        }
    }
    return 1;
}

BOOL ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* status) {
    const testing::Hold hold;
    const bool fail =
        record(make_call("ClearCommError", {value_of(handle), value_of(errors), value_of(status)}));
    testing::OpenPort* port = testing::port_of(handle);
    if (fail || port == nullptr) return 0;
    testing::Device* device = testing::device_of(port);
    if (errors != nullptr) *errors = 0;
    if (status != nullptr) {
        std::memset(status, 0, sizeof(*status));
        // With no device attached the queue reads as empty and the call still succeeds.
        status->cbInQue = device == nullptr ? 0 : static_cast<DWORD>(device->waiting());
    }
    return 1;
}

// ---- time ----

DWORD GetTickCount() {
    const testing::Hold hold;
    if (record(make_call("GetTickCount", {}))) return 0;
    // Reading the clock does not advance it, so a loop that polls for a timeout must sleep or wait
    // in a read to reach its end.
    return state().clock;
}

void Sleep(DWORD ms) {
    std::function<void(DWORD)> hook;
    {
        const testing::Hold hold;
        // A planned failure skips the sleep entirely: no time passes and the hook is not run.
        if (record(make_call("Sleep", {ms}))) return;
        testing::State& s = state();
        s.sleeps.push_back(ms);
        s.clock += ms;
        s.slept += ms;
        // Copied under the lock and run after the block has released it, so the hook can be
        // replaced meanwhile and other threads can get in. By then the clock already includes this
        // sleep.
        hook = s.sleep_hook;
    }
    if (hook) hook(ms);
}

// ---- device list ----

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const WCHAR* enumerator, void* parent,
                              DWORD flags) {
    const testing::Hold hold;
    Call call = make_call("SetupDiGetClassDevsW",
                          {value_of(class_guid), value_of(enumerator), value_of(parent), flags});
    call.data = testing::bytes_of(class_guid);
    if (record(std::move(call))) return INVALID_HANDLE_VALUE;
    const uintptr_t h = testing::new_handle();
    // Changing the list afterwards does not alter how many members this set has.
    state().sets[h] = testing::DeviceSet{state().device_list};
    return reinterpret_cast<HDEVINFO>(h);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
    const testing::Hold hold;
    Call call = make_call("SetupDiEnumDeviceInfo", {value_of(set), index, value_of(device)});
    call.data = testing::bytes_of(device);  // as the caller handed it in
    if (record(std::move(call))) return 0;
    auto it = state().sets.find(reinterpret_cast<uintptr_t>(set));
    if (it == state().sets.end() || device == nullptr) return 0;
    // Running past the last member is the normal end of an enumeration, and the loop in
    // list_serial_ports stops on it.
    if (index >= it->second.devices.size()) return 0;
    device->cbSize = sizeof(SP_DEVINFO_DATA);
    device->ClassGuid = testing::kPortsClass;
    device->DevInst = testing::kFirstDevInst + index;
    device->Reserved = 0;
    return 1;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       DWORD* reg_type, BYTE* buffer, DWORD size, DWORD* required) {
    const testing::Hold hold;
    if (record(make_call("SetupDiGetDeviceRegistryPropertyW",
                         {value_of(set), value_of(device), property, value_of(reg_type),
                          value_of(buffer), size, value_of(required)}))) {
        return 0;
    }
    if (state().sets.count(reinterpret_cast<uintptr_t>(set)) == 0 || device == nullptr) return 0;
    const testing::ListedDevice* listed = testing::listed_device(device->DevInst);
    if (listed == nullptr || property != SPDRP_FRIENDLYNAME || !listed->has_name) return 0;
    const size_t needed = (listed->friendly_name.size() + 1) * sizeof(WCHAR);
    // Reported before the size test so that a caller with too small a buffer learns what to bring.
    // A name of 250 characters needs 251 * 2 = 502 bytes: the first try with 400 fails, and
    // read_name repeats it with 502.
    if (required != nullptr) *required = static_cast<DWORD>(needed);
    if (buffer == nullptr || size < needed) return 0;
    std::memcpy(buffer, listed->friendly_name.c_str(), needed);
    if (reg_type != nullptr) *reg_type = testing::kRegSz;
    return 1;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    const testing::Hold hold;
    if (record(make_call("SetupDiDestroyDeviceInfoList", {value_of(set)}))) return 0;
    return state().sets.erase(reinterpret_cast<uintptr_t>(set)) == 1 ? 1 : 0;
}

CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problem, DEVINST devinst, ULONG flags) {
    const testing::Hold hold;
    if (record(make_call("CM_Get_DevNode_Status",
                         {value_of(status), value_of(problem), devinst, flags}))) {
        return testing::kCrFailure;
    }
    if (status == nullptr || problem == nullptr) return testing::kCrInvalidPointer;
    const testing::ListedDevice* listed = testing::listed_device(devinst);
    // A device marked not present is still enumerated but has no status, which is what makes
    // read_port pass over it.
    if (listed == nullptr || !listed->present) return testing::kCrNoSuchDevnode;
    *status = 0x0180200Au;  // started, driver loaded
    *problem = 0;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDW(DEVINST devinst, WCHAR* buffer, ULONG length, ULONG flags) {
    const testing::Hold hold;
    if (record(make_call("CM_Get_Device_IDW", {devinst, value_of(buffer), length, flags}))) {
        return testing::kCrFailure;
    }
    if (buffer == nullptr) return testing::kCrInvalidPointer;
    const testing::ListedDevice* listed = testing::listed_device(devinst);
    if (listed == nullptr) return testing::kCrNoSuchDevnode;
    if (!listed->id_ok) return testing::kCrFailure;
    // An entry without an id gets one ending in the last decimal digit of its DevInst: index 0 is
    // 0x1000, or 4096, giving 6, and index 3 gives 9. Devices ten places apart would share an id,
    // so longer lists need ids of their own.
    const std::u16string id =
        !listed->instance_id.empty()
            ? listed->instance_id
            : u"USB\\VID_1209&PID_0001\\" +
                  std::u16string(1, static_cast<char16_t>(u'0' + devinst % 10));
    // The length counts characters, terminator included: a buffer of 200 takes an id of at most
    // 199.
    if (length < id.size() + 1) return testing::kCrBufferSmall;
    std::memcpy(buffer, id.c_str(), (id.size() + 1) * sizeof(WCHAR));
    return CR_SUCCESS;
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    const testing::Hold hold;
    Call call = make_call("GetVersionExW", {value_of(info)});
    call.data = testing::bytes_of(info);  // as the caller handed it in
    if (record(std::move(call))) return 0;
    if (info == nullptr) return 0;
    // Windows takes only the two record sizes that it knows.
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
        info->dwOSVersionInfoSize != testing::kVersionInfoExSize) {
        return 0;
    }
    info->dwMajorVersion = state().major;
    info->dwMinorVersion = state().minor;
    // The same whatever version a test has set; major and minor are the parts that vary.
    info->dwBuildNumber = 7601;
    info->dwPlatformId = testing::kPlatformWin32Nt;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return 1;
}

// ---- debug output and current directory ----

void OutputDebugStringA(const char* text) {
    const testing::Hold hold;
    Call call = make_call("OutputDebugStringA", {});
    if (text != nullptr) call.text = text;
    if (record(std::move(call))) return;
    if (text != nullptr) state().debug_output.push_back(text);
}

DWORD GetCurrentDirectoryA(DWORD length, char* buffer) {
    const testing::Hold hold;
    if (record(make_call("GetCurrentDirectoryA", {length, value_of(buffer)}))) return 0;
    const std::string& dir = state().current_directory;
    // Two meanings of the result: a buffer that is too short gets the size needed with the
    // terminator, success gives the length without it. For "C:\work" that is 8 and 7, so a result
    // not below the passed length means nothing was written.
    if (buffer == nullptr || length < dir.size() + 1) return static_cast<DWORD>(dir.size() + 1);
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return static_cast<DWORD>(dir.size());
}

// Not recorded: it reads what the last failed call left, as the real one does.
DWORD GetLastError() {
    // Needs no lock because the value belongs to the calling thread. Successful calls do not clear
    // it, so it means something only right after a failure.
    return testing::t_last_error;
}

// ---- memory and files ----

void* mem_alloc(size_t size) {
    std::function<void(size_t)> hook;
    {
        const testing::Hold hold;
        hook = state().allocation_hook;
    }
    if (hook) hook(size);
    const testing::Hold hold;
    testing::State& s = state();
    const uint64_t n = ++s.allocations;
    auto planned =
        std::find(s.planned_allocation_failures.begin(), s.planned_allocation_failures.end(), n);
    if (planned != s.planned_allocation_failures.end()) {
        s.planned_allocation_failures.erase(planned);
        return nullptr;
    }
    void* block = std::calloc(1, size == 0 ? 1 : size);
    if (block != nullptr) s.live[block] = size;
    return block;
}

void mem_free(void* block) {
    const testing::Hold hold;
    if (block == nullptr) return;
    // A freed block is filled with 0xDD first: a record read after it was freed shows as
    // garbage (a wild pointer) rather than as the values it held.
    auto found = state().live.find(block);
    // A block allocated before the last reset is not in the map; it is released without the fill,
    // as its size is no longer known.
    if (found != state().live.end()) {
        std::memset(block, 0xDD, found->second);
        state().live.erase(found);
    }
    std::free(block);
}

FILE* file_open(const char* path, const char* mode, PathCode code, OpenFault* fault) {
    const testing::Hold hold;
    OpenFault unasked = OpenFault::None;
    if (fault == nullptr) fault = &unasked;
    if (path == nullptr || mode == nullptr) {
        *fault = OpenFault::Other;
        return nullptr;
    }
    testing::State& s = state();
    s.opened_paths.push_back(path);
    s.opened_path_codes.push_back(code);
    auto planned = s.planned_file_faults.find(++s.file_opens);
    if (planned != s.planned_file_faults.end()) {
        *fault = planned->second;
        s.planned_file_faults.erase(planned);
        return nullptr;
    }
    return posix::open_regular_file(path, mode, fault);
}

CaptureFile* capture_file_create(const char* path, bool* created, OpenFault* fault) {
    const int fd = posix::create_regular_file(path, created, fault);
    if (fd < 0) return nullptr;
    return new CaptureFile{fd};
}

bool capture_file_write(CaptureFile* file, uint64_t offset, const void* data, uint32_t count,
                        uint32_t* done) {
    testing::CaptureFileFaults& f = testing::g_capture_faults;
    AcquireSRWLockExclusive(&f.lock);
    while (f.stalled) SleepConditionVariableSRW(&f.released, &f.lock, INFINITE, 0);
    uint32_t allowed = count;
    if (f.limited) {
        if (f.room < allowed) allowed = uint32_t(f.room);
        f.room -= allowed;
    }
    ReleaseSRWLockExclusive(&f.lock);
    const bool written = posix::write_at(file->fd, offset, data, allowed, done);
    return written && allowed == count;
}

// The test double has no network ports and no port map.
const char* port_url(HANDLE) {
    return nullptr;
}
const char* port_lost(HANDLE) {
    return nullptr;
}
uint32_t list_mapped_ports(MappedPort*, uint32_t) {
    return 0;
}

}  // namespace plat
