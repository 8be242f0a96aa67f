// The probe's serial port: opened by its device path, set to 115200 8N1 without flow control,
// given its time-outs and drained of stale input; plain blocking reads and writes afterwards;
// the settings found at open are put back at close.
#include <cstring>

#include "base/capture.h"
#include "link/probe_link.h"

namespace {

constexpr plat::DWORD kPurgeBoth = PURGE_TXCLEAR | PURGE_RXCLEAR;  // 0x000C
constexpr plat::DWORD kFirstReadTimeoutConstantMs = 1000;
constexpr plat::DWORD kWriteTimeoutMultiplierMs = 1000;
constexpr plat::DWORD kSlowStateReadMs = 30000;
constexpr plat::DWORD kSettlePauseMs = 1000;

// The DCB's bit-fields live in the 32-bit word at offset 8.
constexpr size_t kDcbFlagWordOffset = 8;
// Bits 0, 7, 10, 14 and up keep the driver's values. The cleared bits are parity checking, CTS,
// DSR and XON/XOFF flow control, DSR sensitivity, null stripping, and the DTR and RTS control
// fields, for which 0 means disabled.
constexpr uint32_t kDcbFlagsKept = 0xFFFFC481u;  // fBinary, fTXContinueOnXoff, fErrorChar, bits 15+
// With fAbortOnError set, a line error stops further reads and writes on the port until
// ClearCommError is called.
constexpr uint32_t kDcbFlagsSet = 0x4001u;       // fBinary, fAbortOnError

bool port_closed(const ProbeLink* link) {
    return link == nullptr || link->handle == INVALID_HANDLE_VALUE;
}

// Edits work_state in place, so it must already hold a DCB read from the driver: the fields not
// named here keep the driver's values.
void make_raw_line(ProbeLink* link) {
    plat::DCB& dcb = link->work_state;
    dcb.BaudRate = link->baud;
    dcb.ByteSize = 8;
    dcb.Parity = 0;    // none
    dcb.StopBits = 0;  // one stop bit
    uint32_t flags = 0;
    unsigned char* raw = reinterpret_cast<unsigned char*>(&dcb);
    std::memcpy(&flags, raw + kDcbFlagWordOffset, sizeof(flags));
    flags = (flags & kDcbFlagsKept) | kDcbFlagsSet;
    std::memcpy(raw + kDcbFlagWordOffset, &flags, sizeof(flags));
}

// A read of n bytes may take n * multiplier + constant ms in total. Writes get 1000 ms per byte
// whatever the arguments, so a 10-byte write may take 10 s.
bool set_timeouts(ProbeLink* link, plat::DWORD interval, plat::DWORD multiplier,
                  plat::DWORD constant) {
    plat::COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof(timeouts));
    timeouts.ReadIntervalTimeout = interval;
    timeouts.ReadTotalTimeoutMultiplier = multiplier;
    timeouts.ReadTotalTimeoutConstant = constant;
    timeouts.WriteTotalTimeoutMultiplier = kWriteTimeoutMultiplierMs;
    timeouts.WriteTotalTimeoutConstant = 0;
    return plat::SetCommTimeouts(link->handle, &timeouts) != 0;
}

// Reads and drops the bytes already waiting in the input queue, one at a time.
void drain_stale_input(ProbeLink* link) {
    plat::DWORD errors = 0;
    plat::COMSTAT status;
    std::memset(&status, 0, sizeof(status));
    if (!plat::ClearCommError(link->handle, &errors, &status)) return;
    // cbInQue is a snapshot, so bytes that arrive during the loop do not prolong it.
    for (plat::DWORD i = 0; i < status.cbInQue; ++i) {
        uint8_t byte = 0;
        com_read(link, &byte, 1);
    }
}

}  // namespace

int32_t com_open(ProbeLink* link, plat::PortOpen* opened) {
    if (link == nullptr) return -1;
    link->configured = 0;
    if (link->baud == 0) return -1;  // no line speed: nothing to divide the time-outs by

    plat::SECURITY_ATTRIBUTES security;
    std::memset(&security, 0, sizeof(security));
    security.nLength = sizeof(plat::SECURITY_ATTRIBUTES);
    security.lpSecurityDescriptor = nullptr;
    security.bInheritHandle = 1;
    link->handle = plat::port_open(link->port_name, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &security, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr, opened);
    if (link->handle == INVALID_HANDLE_VALUE) return -1;
    capture_port_open(link, link->port_name);

    const plat::DWORD per_byte_ms = 1000000u / link->baud;
    if (!set_timeouts(link, MAXDWORD, per_byte_ms, kFirstReadTimeoutConstantMs)) return -1;

    // Some systems leave DCBlength as the caller set it; a zero length would refuse every port.
    const plat::DWORD before = plat::GetTickCount();
    link->saved_state.DCBlength = sizeof(plat::DCB);
    if (!plat::GetCommState(link->handle, &link->saved_state)) return -1;
    if (link->saved_state.DCBlength == 0) return -1;
    const plat::DWORD after = plat::GetTickCount();
    if (static_cast<plat::DWORD>(after - before) > kSlowStateReadMs) return -1;

    link->work_state = link->saved_state;
    make_raw_line(link);
    if (!plat::SetCommState(link->handle, &link->work_state)) return -1;

    plat::COMMTIMEOUTS current;
    std::memset(&current, 0, sizeof(current));
    plat::GetCommTimeouts(link->handle, &current);
    const plat::DWORD final_per_byte_ms = 1000000u / link->work_state.BaudRate;
    if (!set_timeouts(link, 0, final_per_byte_ms, link->read_timeout_s * 1000u)) return -1;

    link->configured = 1;
    com_purge(link);
    drain_stale_input(link);
    plat::Sleep(kSettlePauseMs);
    return 0;
}

int32_t port_open_reason(plat::OpenFault fault) {
    switch (fault) {
        case plat::OpenFault::NotFound:
            return CVIO_REASON_NO_SUCH_PORT;
        case plat::OpenFault::AccessDenied:
            return CVIO_REASON_ACCESS_DENIED;
        case plat::OpenFault::InUse:
            return CVIO_REASON_PORT_IN_USE;
        default:
            return CVIO_REASON_OTHER;
    }
}

// The handle is reset at the end, so a second close returns -1 instead of closing a stale handle.
int32_t com_close(ProbeLink* link) {
    if (port_closed(link)) return -1;
    if (link->configured) {
        // Queued output is discarded, not sent; the settings must go back while the handle is
        // still open.
        plat::PurgeComm(link->handle, kPurgeBoth);
        plat::SetCommState(link->handle, &link->saved_state);
    }
    link->configured = 0;
    if (capture_on()) capture_port_close(link, link->port_name);
    plat::CloseHandle(link->handle);
    link->handle = INVALID_HANDLE_VALUE;
    return 0;
}

int32_t com_purge(ProbeLink* link) {
    if (port_closed(link)) return -1;
    if (capture_on()) capture_purge(link, link->port_name);
    plat::PurgeComm(link->handle, kPurgeBoth);
    return 0;
}

// Unlike com_purge, this leaves queued output alone and reports a failed purge.
int32_t com_drop_input(ProbeLink* link) {
    if (port_closed(link)) return -1;
    if (capture_on()) capture_purge(link, link->port_name);
    return plat::PurgeComm(link->handle, PURGE_RXCLEAR) ? 0 : -1;
}

// Replaces the read limits set by com_open until the next call; the write limits stay the same.
int32_t com_set_read_timeout(ProbeLink* link, uint32_t per_byte_ms, uint32_t constant_ms) {
    if (port_closed(link)) return -1;
    return set_timeouts(link, 0, per_byte_ms, constant_ms) ? 0 : -1;
}
