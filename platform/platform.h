// The operating-system calls that corvidu_io makes, in the shape of the Windows API.
//
// Library code calls everything through namespace plat. On Windows the names are the real API
// (using-declarations, no indirection), but for the serial calls. Elsewhere the types are declared
// here, from what the library needs of them, and the functions are implemented either by
// platform/posix/ (a real serial path on Linux) or by platform/double.cpp (the in-process test
// double of the unit tier). On both real platforms a COM port that the port map names is a network
// port (platform/net/): the serial calls hand its handles to it.
// The device-setup calls are the test double's alone: the library lists serial devices through
// list_serial_ports (below), which platform/device_setup.cpp builds on them for Windows and the
// double, and which the posix layer answers from the ports directory and sysfs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/path_code.h"

#ifdef _WIN32

// windows.h first: the two others build on it.
// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
// clang-format on

#define PLAT_W(s) L##s

namespace plat {
using ::BOOL;
using ::BYTE;
using ::COMMTIMEOUTS;
using ::COMSTAT;
using ::CONDITION_VARIABLE;
using ::CONFIGRET;
using ::CRITICAL_SECTION;
using ::DCB;
using ::DEVINST;
using ::DWORD;
using ::GUID;
using ::HANDLE;
using ::HDEVINFO;
using ::OSVERSIONINFOW;
using ::SECURITY_ATTRIBUTES;
using ::SP_DEVINFO_DATA;
using ::SRWLOCK;
using ::ULONG;
using ::WCHAR;
using ::WORD;

using ::AcquireSRWLockExclusive;
using ::CM_Get_Device_IDW;
using ::CM_Get_DevNode_Status;
using ::EnterCriticalSection;
using ::GetCurrentDirectoryA;
using ::GetLastError;
using ::GetTickCount;
using ::GetVersionExW;
using ::InitializeCriticalSection;
using ::LeaveCriticalSection;
using ::OutputDebugStringA;
using ::ReleaseSRWLockExclusive;
using ::SetupDiDestroyDeviceInfoList;
using ::SetupDiEnumDeviceInfo;
using ::SetupDiGetClassDevsW;
using ::SetupDiGetDeviceRegistryPropertyW;
using ::Sleep;
using ::SleepConditionVariableSRW;
using ::SwitchToThread;
using ::TryAcquireSRWLockExclusive;
using ::WakeAllConditionVariable;

// The serial calls: the real API for a COM port, the network port for one that the port map
// sends over the network (platform/windows.cpp). A port opens through port_open (below).
BOOL CloseHandle(HANDLE handle);
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
BOOL GetCommState(HANDLE handle, LPDCB dcb);
BOOL SetCommState(HANDLE handle, LPDCB dcb);
BOOL GetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts);
BOOL SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts);
BOOL PurgeComm(HANDLE handle, DWORD flags);
BOOL ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status);

}  // namespace plat

#else  // not _WIN32

#include <pthread.h>
#include <sched.h>

#define PLAT_W(s) u##s

namespace plat {

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef uint32_t ULONG;
typedef char16_t WCHAR;
typedef void* HANDLE;
typedef void* HDEVINFO;
typedef uint32_t DEVINST;
typedef uint32_t CONFIGRET;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

// Same layout as the Windows device control block: the flag word is the 32-bit word at
// offset 8, its bit-fields allocated from the least significant bit.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB layout");

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

struct COMSTAT {
    DWORD flags;
    DWORD cbInQue;
    DWORD cbOutQue;
};

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    uint32_t Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "device record layout");

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276, "version record layout");

BOOL CloseHandle(HANDLE handle);
BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* done, void* overlapped);
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* done, void* overlapped);
BOOL GetCommState(HANDLE handle, DCB* dcb);
BOOL SetCommState(HANDLE handle, DCB* dcb);
BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts);
BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts);
BOOL PurgeComm(HANDLE handle, DWORD flags);
BOOL ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* status);
DWORD GetTickCount();
void Sleep(DWORD ms);

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const WCHAR* enumerator, void* parent,
                              DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       DWORD* reg_type, BYTE* buffer, DWORD size, DWORD* required);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problem, DEVINST devinst, ULONG flags);
CONFIGRET CM_Get_Device_IDW(DEVINST devinst, WCHAR* buffer, ULONG length, ULONG flags);
BOOL GetVersionExW(OSVERSIONINFOW* info);

void OutputDebugStringA(const char* text);
DWORD GetCurrentDirectoryA(DWORD length, char* buffer);

// The calling thread's last error, as the failed call left it.
DWORD GetLastError();

// A critical section as on Windows: recursive, owned by one thread at a time. Here a recursive
// pthread mutex; the same on the posix layer and in the test double (which does not record it
// as a call: it is no I/O). Never destroyed, like the one the library keeps for its lifetime.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};

inline void InitializeCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}
inline void EnterCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_lock(&section->mutex);
}
inline void LeaveCriticalSection(CRITICAL_SECTION* section) {
    pthread_mutex_unlock(&section->mutex);
}

// A slim lock and a condition variable as on Windows: a plain (not recursive) pthread mutex and
// a pthread condition, both constant-initialised (SRWLOCK_INIT, CONDITION_VARIABLE_INIT), so a
// lock at namespace scope needs no constructor to run. Not recorded by the test double.
struct SRWLOCK {
    pthread_mutex_t mutex;
};
struct CONDITION_VARIABLE {
    pthread_cond_t cond;
};
inline void AcquireSRWLockExclusive(SRWLOCK* lock) {
    pthread_mutex_lock(&lock->mutex);
}
inline void ReleaseSRWLockExclusive(SRWLOCK* lock) {
    pthread_mutex_unlock(&lock->mutex);
}
inline BOOL TryAcquireSRWLockExclusive(SRWLOCK* lock) {
    return pthread_mutex_trylock(&lock->mutex) == 0;
}
// Waits with no time limit (the library passes INFINITE only).
inline BOOL SleepConditionVariableSRW(CONDITION_VARIABLE* condition, SRWLOCK* lock, DWORD, ULONG) {
    return pthread_cond_wait(&condition->cond, &lock->mutex) == 0;
}
inline void WakeAllConditionVariable(CONDITION_VARIABLE* condition) {
    pthread_cond_broadcast(&condition->cond);
}
// Lets another ready thread run.
inline BOOL SwitchToThread() {
    return sched_yield() == 0;
}

}  // namespace plat

#define SRWLOCK_INIT \
    { PTHREAD_MUTEX_INITIALIZER }
#define CONDITION_VARIABLE_INIT \
    { PTHREAD_COND_INITIALIZER }
#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((plat::HANDLE)(intptr_t)-1)
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u
#define MAXDWORD 0xFFFFFFFFu
#define SPDRP_FRIENDLYNAME 0x0000000Cu
#define CR_SUCCESS 0u
#define NOPARITY 0
#define ONESTOPBIT 0
#define DTR_CONTROL_DISABLE 0
#define RTS_CONTROL_DISABLE 0
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u

#endif  // _WIN32

namespace plat {

// Zero-filled heap memory for the library's records and buffers; null when none is left.
void* mem_alloc(size_t size);
void mem_free(void* block);

// Why an open failed, for the failure reason that a caller can ask for.
enum class OpenFault { None, NotFound, AccessDenied, InUse, NotRegular, Other };

// Opens a file that the library names (options file, application, firmware image) for reading.
// A backslash in the path is a directory separator on every platform, as on Windows. Only a
// regular file opens: a FIFO, a device or a directory is refused as a missing file is, without
// waiting for a writer or reading a byte. `code` tells how the path's bytes are to be read.
// Null when it does not open, and then *fault (when not null) says why; None when it opened.
FILE* file_open(const char* path, const char* mode, PathCode code = PathCode::Ansi,
                OpenFault* fault = nullptr);

// ---- the link capture's file and its writer ----
// The capture's records are written by a thread of the capture's own, the one thread that the
// library starts; it runs only while a capture does.

struct CaptureFile;

// Makes `path` (UTF-8), or empties the file that is there, for writing in binary: the link
// capture's file. Only a regular file opens, and the open never waits: a FIFO (with or without
// a reader), a device or a directory is refused (*fault NotRegular), as is a path that does not
// open (NotFound, AccessDenied, Other). `created` says whether the file is new. Null when it
// does not open; *fault says why (None when it opened).
CaptureFile* capture_file_create(const char* path, bool* created, OpenFault* fault);
// Writes `count` bytes at `offset`; `done` the bytes written. False when not all were written
// (a full disk, a failed write).
bool capture_file_write(CaptureFile* file, uint64_t offset, const void* data, uint32_t count,
                        uint32_t* done);
// Cuts the file back to its first `length` bytes.
bool capture_file_cut(CaptureFile* file, uint64_t length);
void capture_file_close(CaptureFile* file);
// Removes the file at `path` (UTF-8).
void capture_file_remove(const char* path);

struct Thread;

// Runs `run(context)` on a new thread (on Linux with every signal blocked, so that the
// program's signals go to its own threads). Null when no thread starts.
Thread* thread_start(void (*run)(void* context), void* context);
// Waits at most `ms` milliseconds for the thread to end; true, and the thread is gone, when it
// has ended.
bool thread_join(Thread* thread, DWORD ms);
// Leaves the thread to end by itself.
void thread_detach(Thread* thread);

// The environment variable `name` in UTF-8 (on Windows read as UTF-16, so that any path fits),
// terminated, in `out` of `size` bytes. False when it is not set, is empty or does not fit.
bool environment_text(const char* name, char* out, size_t size);

// ---- serial devices ----

constexpr size_t kPortNameSize = 601;    // a 200-character friendly name in UTF-8, terminated
constexpr size_t kPortSerialSize = 128;  // a USB serial number in UTF-8, terminated
constexpr size_t kPortPathSize = 512;    // a device path in UTF-8, terminated

// One serial device as the system lists it. Every text is UTF-8, terminated, and cut on a
// character boundary when it is longer than its field.
struct SerialPort {
    uint32_t com_number;  // n of COMn when has_com_number, else 0
    bool has_com_number;  // false: the system names no COM port for it (Windows: its friendly
                          // name holds no "COM")
    bool reachable;       // false: listed so that a person sees it, but no COM port opens it
                          // (Linux: a probe on USB left without a COM number)
    uint32_t vid;         // USB vendor id, 0 when unknown
    uint32_t pid;         // USB product id, 0 when unknown
    char friendly_name[kPortNameSize];    // empty when it has none
    char serial_number[kPortSerialSize];  // the USB serial number; empty when unknown
    char device_path[kPortPathSize];      // Linux: the tty's device node; Windows: the device
                                          // instance id
};

// Return false to stop the listing.
using SerialPortVisitor = bool (*)(const SerialPort& port, void* context);

// Lists the attached serial devices, in the order the system keeps them, each visited once
// until the visitor returns false. Devices that are not attached now are left out.
//   Windows (and the test double): the Ports-class devices through the device-setup calls, on
//   Windows XP or later, each with a device status, a device instance id and a friendly name;
//   the COM number is read after the first "COM" in the name, VID, PID and serial number from
//   the instance id ("USB\VID_vvvv&PID_pppp\serial"; a generated id, holding "&", gives no
//   serial number).
//   Linux: the entries COMn of the ports directory in ascending n, or, where there is no ports
//   directory, the probes found on USB in ascending COM number (see platform/posix/), those
//   that no COM port reaches after them.
void list_serial_ports(SerialPortVisitor visitor, void* context);

constexpr size_t kMappedUrlSize = 512;

// What the open of a COM port found, handed back by the open itself. Every text is terminated
// and empty when there is nothing to say.
struct PortOpen {
    // Why the open gave INVALID_HANDLE_VALUE; None when it opened. On Windows it is read from
    // the last error that the failed CreateFileA left, where a port in use and a port refused to
    // this user both read as access denied: InUse.
    OpenFault fault = OpenFault::None;
    // An open refused for want of permission (AccessDenied): the device and what grants access
    // to it, as a clause for the failure text, e.g. "/dev/ttyACM0 belongs to group plugdev;
    // join it (sudo usermod -aG plugdev $USER, then log in again)". Empty where the system says
    // no more than "access denied" (Windows, the test double).
    char denial[384] = "";
    // The URL that the port map gave the port (empty for a local port), and, when its open
    // failed, what the network said.
    char url[kMappedUrlSize] = "";
    char detail[256] = "";
    // The first line of the port map that the open ignored, as a sentence naming the file and
    // the line, whether the port opened or not.
    char map_problem[512] = "";
};

// CreateFileA of the COM port `name` ("\\.\COMn"), with CreateFileA's arguments and result;
// *opened (not null) is filled with what the open found. The test double records it as the
// CreateFileA that it makes on Windows. A name that is a network port's URL opens that port;
// any other name is the serial device's own path (Linux: "/dev/ttyACM0").
HANDLE port_open(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                 DWORD disposition, DWORD attributes, HANDLE template_file, PortOpen* opened);

// ---- network ports ----
// A COM number that the port map names opens a network port (rfc2217:// or socket://) in
// place of a local one; every serial call above works on it as on a local port.

// The URL of an open network port; null for a local port.
const char* port_url(HANDLE handle);
// What ended the connection of an open network port; null while it stands, and for a local
// port.
const char* port_lost(HANDLE handle);

struct MappedPort {
    uint32_t com_number;
    char url[kMappedUrlSize];  // "rfc2217://lab-host:3007", terminated
};
// The ports that the port map sends over the network, in the order of its lines: fills up to
// `capacity` of them (none for a null `ports`) and gives how many there are.
uint32_t list_mapped_ports(MappedPort* ports, uint32_t capacity);

}  // namespace plat
