// The operating-system calls that corvidu_io makes, in the shape of the Windows API.
//
// Library code calls everything through namespace plat. On Windows the names are the real API
// (using-declarations, no indirection). Elsewhere the types are declared here, from what the
// library needs of them, and the functions are implemented either by platform/posix/ (a real
// serial path on Linux) or by platform/double.cpp (the in-process test double of the unit tier).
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
using ::ULONG;
using ::WCHAR;
using ::WORD;

using ::ClearCommError;
using ::CloseHandle;
using ::CM_Get_Device_IDW;
using ::CM_Get_DevNode_Status;
using ::CreateFileA;
using ::EnterCriticalSection;
using ::GetCommState;
using ::GetCommTimeouts;
using ::GetCurrentDirectoryA;
using ::GetLastError;
using ::GetTickCount;
using ::GetVersionExW;
using ::InitializeCriticalSection;
using ::LeaveCriticalSection;
using ::OutputDebugStringA;
using ::PurgeComm;
using ::ReadFile;
using ::SetCommState;
using ::SetCommTimeouts;
using ::SetupDiDestroyDeviceInfoList;
using ::SetupDiEnumDeviceInfo;
using ::SetupDiGetClassDevsW;
using ::SetupDiGetDeviceRegistryPropertyW;
using ::Sleep;
using ::WriteFile;

}  // namespace plat

#else  // not _WIN32

#include <pthread.h>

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

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD attributes, HANDLE template_file);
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

}  // namespace plat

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

// Opens a file that the library names (options file, application, firmware image) for reading.
// A backslash in the path is a directory separator on every platform, as on Windows. Only a
// regular file opens: a FIFO, a device or a directory is refused as a missing file is, without
// waiting for a writer or reading a byte. `code` tells how the path's bytes are to be read.
FILE* file_open(const char* path, const char* mode, PathCode code = PathCode::Ansi);

// Why an open failed, for the failure reason that a caller can ask for. Kept per thread.
enum class OpenFault { None, NotFound, AccessDenied, InUse, NotRegular, Other };

// After a CreateFileA of a COM port that gave INVALID_HANDLE_VALUE: why; ask before any other
// platform call (on Windows it is read from GetLastError, where a port in use and a port
// refused to this user both read as access denied: InUse). None after a successful open,
// except on Windows, where it means nothing then.
OpenFault port_open_fault();
// After a file_open that gave null: why. None after one that succeeded.
OpenFault file_open_fault();

}  // namespace plat
