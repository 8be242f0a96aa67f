// The COM port on Linux: a tty that behaves as a Windows COM port does.
//
// "\\.\COMn" opens the network port that the port map gives COM n (platform/net/), else the
// tty that device_list.cpp says is COM n; a network port's URL or a tty's own path opens that
// port. The port is the opener's alone, as a Windows COM port is: a second open of a port in use
// fails with access denied, nothing written to it and nothing changed on it. It is a binary line
// from the moment it is opened; the device control block maps onto termios; reads and writes honour
// the Windows time-outs. Settings that the library never asks for are refused, not imitated.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/net/mapped_ports.h"
#include "platform/net/net_port.h"
#include "platform/platform.h"
#include "platform/posix/device_list.h"
#include "platform/posix/handle_registry.h"
#include "platform/posix/system_calls.h"

namespace plat {
namespace {

constexpr BYTE kOddParity = 1;
constexpr BYTE kEvenParity = 2;
constexpr BYTE kTwoStopBits = 2;
constexpr DWORD kDtrEnable = 1;
constexpr DWORD kRtsEnable = 1;
constexpr DWORD kRtsHandshake = 2;

// One open COM port. The device control block keeps what termios cannot hold (modem-line
// settings, XON/XOFF limits and characters that the line does not use) as the program last set
// it.
struct PortFile {
    int fd;
    int wait_fd;  // the same line opened blocking: reads that wait sleep in read() itself
    COMMTIMEOUTS timeouts;
    bool dcb_set;
    DCB dcb;
};

PortFile* port_of(HANDLE handle) {
    return static_cast<PortFile*>(posix::registered(handle, posix::HandleKind::Port));
}

// ---- opening, exclusively ----

// "\\.\COMn": the device path of a COM port; n in decimal, no sign, no leading zero.
bool parse_port_name(const char* name, unsigned* com) {
    static const char kPrefix[] = "\\\\.\\COM";
    if (std::strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0) return false;
    return posix::parse_com_number(name + sizeof(kPrefix) - 1, com);
}

// A failed open: why, and the last error that Windows gives for it (a port in use reads as
// access denied there).
HANDLE open_failed(OpenFault fault, PortOpen* opened) {
    opened->fault = fault;
    switch (fault) {
        case OpenFault::NotFound:
            posix::set_last_error(ERROR_FILE_NOT_FOUND);
            break;
        case OpenFault::AccessDenied:
        case OpenFault::InUse:
            posix::set_last_error(ERROR_ACCESS_DENIED);
            break;
        default:
            posix::set_last_error(ERROR_GEN_FAILURE);
            break;
    }
    return INVALID_HANDLE_VALUE;
}

// Names the device that refused this user and the group that owns it (the usual way in: join
// it), for the failure text.
void note_denial(const std::string& path, PortOpen* opened) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    char buffer[1024];
    struct group entry;
    struct group* found = nullptr;
    char group[64];
    if (getgrgid_r(st.st_gid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
        std::snprintf(group, sizeof(group), "%s", found->gr_name);
    } else {
        std::snprintf(group, sizeof(group), "%u", static_cast<unsigned>(st.st_gid));
    }
    std::snprintf(opened->denial, sizeof(opened->denial),
                  "%s belongs to group %s; join it (sudo usermod -aG %s $USER, then log in "
                  "again)",
                  path.c_str(), group, group);
}

OpenFault fault_of_errno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
            return OpenFault::NotFound;
        case EACCES:
        case EPERM:
            return OpenFault::AccessDenied;
        case EBUSY:
        case EWOULDBLOCK:
            return OpenFault::InUse;
        default:
            return OpenFault::Other;
    }
}

// The line opened a second time, blocking, for the reads that wait; -1 when that fails (the
// reads then wait with poll()).
int open_wait_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Makes the line this opener's: TIOCEXCL refuses every later open() of the tty (except to
// root), and the flock refuses another opener of this layer, root included. Taken once both
// descriptors of the port are open, so that the second does not trip over the first. False
// when another opener holds the lock.
bool take_exclusive(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    ioctl(fd, TIOCEXCL);
    return true;
}

// ---- device control block <-> termios ----

struct Speed {
    DWORD baud;
    speed_t code;
};

const Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool speed_code(DWORD baud, speed_t* code) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

DWORD speed_baud(speed_t code) {
    for (const Speed& s : kSpeeds) {
        if (s.code == code) return s.baud;
    }
    return 0;
}

// A COM port moves bytes as they are: no echo, no line editing, no signals, no translation.
// A blocking read on the line returns what has come, or waits this long for a first byte.
constexpr cc_t kWaitStepDs = 1;
constexpr uint64_t kWaitStepMs = 100;

void make_binary(termios* t) {
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IUCLC | IXANY | IMAXBEL);
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag |= CREAD | CLOCAL;
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = kWaitStepDs;
}

// The device control block of a line whose termios is `t`. `kept` gives the fields that termios
// cannot hold, when the program has set them. Parity reads as odd or even and two stop bits as
// two: the mark, space and 1.5-stop-bit modes are not this layer's (a line that another program
// left in mark or space parity keeps its CMSPAR bit, which this layer never touches).
DCB dcb_from_termios(const termios& t, const DCB* kept, int modem_lines, bool have_lines) {
    DCB dcb;
    if (kept != nullptr) {
        dcb = *kept;
    } else {
        std::memset(&dcb, 0, sizeof(dcb));
        dcb.fDtrControl = have_lines && (modem_lines & TIOCM_DTR) == 0 ? 0 : kDtrEnable;
        dcb.fRtsControl = have_lines && (modem_lines & TIOCM_RTS) == 0 ? 0 : kRtsEnable;
        dcb.XonLim = 2048;
        dcb.XoffLim = 512;
    }
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = speed_baud(cfgetospeed(&t));
    dcb.fBinary = 1;
    switch (t.c_cflag & CSIZE) {
        case CS5:
            dcb.ByteSize = 5;
            break;
        case CS6:
            dcb.ByteSize = 6;
            break;
        case CS7:
            dcb.ByteSize = 7;
            break;
        default:
            dcb.ByteSize = 8;
            break;
    }
    if ((t.c_cflag & PARENB) == 0) {
        dcb.Parity = NOPARITY;
    } else {
        dcb.Parity = (t.c_cflag & PARODD) != 0 ? kOddParity : kEvenParity;
    }
    dcb.fParity = (t.c_cflag & PARENB) != 0 && (t.c_iflag & INPCK) != 0 ? 1 : 0;
    dcb.StopBits = (t.c_cflag & CSTOPB) == 0 ? ONESTOPBIT : kTwoStopBits;
    const bool rtscts = (t.c_cflag & CRTSCTS) != 0;
    dcb.fOutxCtsFlow = rtscts ? 1 : 0;
    if (rtscts) {
        dcb.fRtsControl = kRtsHandshake;
    } else if (dcb.fRtsControl == kRtsHandshake) {
        dcb.fRtsControl = kRtsEnable;
    }
    dcb.fOutX = (t.c_iflag & IXON) != 0 ? 1 : 0;
    dcb.fInX = (t.c_iflag & IXOFF) != 0 ? 1 : 0;
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    return dcb;
}

// The settings that this layer takes: what the library sets (115200 8N1, no flow control) and
// every block that GetCommState reports here, so that the settings found at open go back at
// close. Refused: mark and space parity, 1.5 stop bits, DSR flow control and sensitivity, DTR
// handshake, RTS toggle, null stripping, the error character, and non-binary mode.
bool takes(const DCB& dcb) {
    if (dcb.fBinary == 0 || dcb.fOutxDsrFlow != 0 || dcb.fDsrSensitivity != 0 || dcb.fNull != 0 ||
        dcb.fErrorChar != 0) {
        return false;
    }
    if (dcb.fDtrControl > kDtrEnable || dcb.fRtsControl > kRtsHandshake) return false;
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return false;
    if (dcb.Parity != NOPARITY && dcb.Parity != kOddParity && dcb.Parity != kEvenParity) {
        return false;
    }
    return dcb.StopBits == ONESTOPBIT || dcb.StopBits == kTwoStopBits;
}

// Applies a device control block that the layer takes to termios `t`; false for a speed that
// the line has not.
bool termios_from_dcb(const DCB& dcb, termios* t) {
    speed_t speed;
    if (!speed_code(dcb.BaudRate, &speed)) return false;
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    const tcflag_t size = kSizes[dcb.ByteSize - 5];
    const tcflag_t parity = dcb.Parity == NOPARITY     ? 0
                            : dcb.Parity == kOddParity ? PARENB | PARODD
                                                       : PARENB;
    make_binary(t);
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t->c_cflag |= size | parity;
    if (dcb.StopBits == kTwoStopBits) t->c_cflag |= CSTOPB;
    if (dcb.fOutxCtsFlow != 0 || dcb.fRtsControl == kRtsHandshake) t->c_cflag |= CRTSCTS;
    t->c_iflag &= ~static_cast<tcflag_t>(INPCK | IGNPAR | IXON | IXOFF);
    if (dcb.fParity != 0 && parity != 0) t->c_iflag |= INPCK;
    if (dcb.fOutX != 0) t->c_iflag |= IXON;
    if (dcb.fInX != 0) t->c_iflag |= IXOFF;
    t->c_cc[VSTART] = dcb.XonChar != 0 ? static_cast<cc_t>(dcb.XonChar) : 0x11;
    t->c_cc[VSTOP] = dcb.XoffChar != 0 ? static_cast<cc_t>(dcb.XoffChar) : 0x13;
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
    return true;
}

// DTR and RTS as the block asks; lines that the device has not (a pty) are left alone.
void set_modem_lines(int fd, const DCB& dcb) {
    int dtr = TIOCM_DTR;
    ioctl(fd, dcb.fDtrControl == 0 ? TIOCMBIC : TIOCMBIS, &dtr);
    if (dcb.fRtsControl != kRtsHandshake && dcb.fOutxCtsFlow == 0) {
        int rts = TIOCM_RTS;
        ioctl(fd, dcb.fRtsControl == 0 ? TIOCMBIC : TIOCMBIS, &rts);
    }
}

// ---- reads and writes with the Windows time-outs ----

// The read time-outs that this layer takes: a total of multiplier x bytes + constant (0 for no
// limit), with no time-out between characters (interval 0, or MAXDWORD with a total, which
// Windows reads the same way). Refused: an interval between characters, MAXDWORD with no total
// (return at once) and MAXDWORD with the multiplier MAXDWORD (return on the first byte).
bool takes(const COMMTIMEOUTS& t) {
    if (t.ReadIntervalTimeout == 0) return true;
    if (t.ReadIntervalTimeout != MAXDWORD) return false;
    return t.ReadTotalTimeoutMultiplier != MAXDWORD &&
           (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0);
}

// Waits until `fd` is ready for `events` or `wait_ms` (-1: no limit) ends. 1 ready, 0 time-out,
// -1 error or hang-up with nothing to read.
int wait_ready(int fd, short events, int64_t wait_ms) {
    for (;;) {
        pollfd p = {fd, events, 0};
        const int timeout =
            wait_ms < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait_ms, INT_MAX));
        const uint64_t started = posix::monotonic_ms();
        const int r = poll(&p, 1, timeout);
        if (r > 0) {
            if ((p.revents & events) != 0) return 1;
            return -1;  // POLLHUP / POLLERR / POLLNVAL without data
        }
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
        if (wait_ms >= 0) {
            wait_ms -= static_cast<int64_t>(posix::monotonic_ms() - started);
            if (wait_ms <= 0) return 0;
        }
    }
}

// Reads what is there now, up to `max`. Bytes read, 0 when none, -1 on a read error.
ssize_t read_available(int fd, uint8_t* out, size_t max) {
    for (;;) {
        const ssize_t n = read(fd, out, max);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// One wait of a read, in one blocking read of the wait descriptor (at most 100 ms). Bytes
// read, or -1 when the line failed or the far end has gone.
ssize_t read_step(PortFile* port, uint8_t* out, size_t max) {
    const ssize_t n = read(port->wait_fd, out, max);
    if (n > 0) return n;
    if (n < 0) return errno == EINTR ? 0 : -1;
    // A step with nothing: ask whether the far end has gone.
    const int ready = wait_ready(port->fd, POLLIN, 0);
    if (ready == 0) return 0;
    const ssize_t m = ready > 0 ? read_available(port->fd, out, max) : -1;
    return m > 0 ? m : -1;
}

// A read with the Windows time-outs: it returns when `count` bytes came or the total time-out
// ended. Gives false when the line failed before any byte came.
bool timed_read(PortFile* port, uint8_t* out, DWORD count, DWORD* done) {
    const COMMTIMEOUTS& t = port->timeouts;
    const ssize_t first = read_available(port->fd, out, count);
    if (first < 0) return false;
    size_t got = static_cast<size_t>(first);
    const uint64_t total =
        static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
    const bool has_total = total != 0;
    const uint64_t deadline = posix::monotonic_ms() + total;

    bool failed = false;
    while (got < count) {
        int64_t wait_ms = -1;
        if (has_total) {
            const uint64_t now = posix::monotonic_ms();
            if (now >= deadline) break;
            wait_ms = static_cast<int64_t>(deadline - now);
        }
        // A long wait sleeps in blocking reads; poll() keeps the last stretch.
        if (port->wait_fd >= 0 && (wait_ms < 0 || static_cast<uint64_t>(wait_ms) >= kWaitStepMs)) {
            const ssize_t n = read_step(port, out + got, count - got);
            if (n < 0) {
                failed = true;
                break;
            }
            got += static_cast<size_t>(n);
            continue;
        }
        const int ready = wait_ready(port->fd, POLLIN, wait_ms);
        if (ready == 0) continue;  // the deadline is checked at the top
        const ssize_t n = ready > 0 ? read_available(port->fd, out + got, count - got) : -1;
        if (n <= 0) {
            // An error, or readable yet nothing to read: the far end has gone.
            failed = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    *done = static_cast<DWORD>(got);
    return !(failed && got == 0);
}

// A write with the Windows time-outs. Gives false when the line failed before any byte went.
bool timed_write(PortFile* port, const uint8_t* in, DWORD count, DWORD* done) {
    const COMMTIMEOUTS& t = port->timeouts;
    const uint64_t total =
        static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * count + t.WriteTotalTimeoutConstant;
    const bool has_total = total != 0;
    const uint64_t deadline = posix::monotonic_ms() + total;
    size_t sent = 0;
    bool failed = false;
    while (sent < count) {
        const ssize_t n = write(port->fd, in + sent, count - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            failed = true;
            break;
        }
        int64_t wait_ms = -1;
        if (has_total) {
            const uint64_t now = posix::monotonic_ms();
            if (now >= deadline) break;
            wait_ms = static_cast<int64_t>(deadline - now);
        }
        const int ready = wait_ready(port->fd, POLLOUT, wait_ms);
        if (ready == 0) break;
        if (ready < 0) {
            failed = true;
            break;
        }
    }
    *done = static_cast<DWORD>(sent);
    return !(failed && sent == 0);
}

}  // namespace

// ---- the serial port calls ----

HANDLE port_open(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                 DWORD disposition, DWORD attributes, HANDLE template_file, PortOpen* opened) {
    (void)access;
    (void)share;
    (void)security;
    (void)attributes;
    (void)template_file;
    *opened = PortOpen();
    HANDLE mapped = INVALID_HANDLE_VALUE;
    if (net::open_mapped(name, &mapped, opened) || net::open_named(name, &mapped, opened)) {
        if (mapped == INVALID_HANDLE_VALUE) return open_failed(opened->fault, opened);
        return mapped;
    }
    unsigned com = 0;
    std::string path;
    if (name != nullptr && name[0] == '/') {
        path = name;  // a device named by its path, outside the ports directory
    } else if (name == nullptr || !parse_port_name(name, &com) ||
               !posix::com_port_path(com, &path)) {
        return open_failed(OpenFault::NotFound, opened);
    }
    if (disposition != OPEN_EXISTING) return open_failed(OpenFault::Other, opened);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const OpenFault fault = fault_of_errno(errno);
        if (fault == OpenFault::AccessDenied) note_denial(path, opened);
        return open_failed(fault, opened);
    }
    termios t;
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        close(fd);
        return open_failed(OpenFault::Other, opened);
    }
    PortFile* port = static_cast<PortFile*>(std::calloc(1, sizeof(PortFile)));
    if (port == nullptr) {
        close(fd);
        return open_failed(OpenFault::Other, opened);
    }
    port->fd = fd;
    port->wait_fd = open_wait_file(path);
    if (!take_exclusive(fd)) {
        if (port->wait_fd >= 0) close(port->wait_fd);
        close(fd);
        std::free(port);
        return open_failed(OpenFault::InUse, opened);
    }
    make_binary(&t);
    tcsetattr(fd, TCSANOW, &t);
    posix::add_handle(port, posix::HandleKind::Port);
    return port;
}

BOOL CloseHandle(HANDLE handle) {
    if (net::close_port(handle)) return 1;
    PortFile* port = port_of(handle);
    if (port == nullptr || !posix::remove_handle(port, posix::HandleKind::Port)) return 0;
    ioctl(port->fd, TIOCNXCL);  // the tty outlives this port when another holds it open
    if (port->wait_fd >= 0) close(port->wait_fd);
    close(port->fd);
    std::free(port);
    return 1;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* done, void* overlapped) {
    (void)overlapped;
    DWORD got = 0;
    if (done != nullptr) *done = 0;
    if (net::NetPort* net_port = net::port_of(handle)) {
        if (buffer == nullptr && count > 0) return 0;
        const BOOL ok = net_port->read(buffer, count, &got);
        if (done != nullptr) *done = got;
        return ok;
    }
    PortFile* port = port_of(handle);
    if (port == nullptr || (buffer == nullptr && count > 0)) return 0;
    if (count == 0) return 1;
    const bool ok = timed_read(port, static_cast<uint8_t*>(buffer), count, &got);
    if (done != nullptr) *done = got;
    return ok ? 1 : 0;
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* done, void* overlapped) {
    (void)overlapped;
    DWORD sent = 0;
    if (done != nullptr) *done = 0;
    if (net::NetPort* net_port = net::port_of(handle)) {
        if (buffer == nullptr && count > 0) return 0;
        const BOOL ok = net_port->write(buffer, count, &sent);
        if (done != nullptr) *done = sent;
        return ok;
    }
    PortFile* port = port_of(handle);
    if (port == nullptr || (buffer == nullptr && count > 0)) return 0;
    if (count == 0) return 1;
    const bool ok = timed_write(port, static_cast<const uint8_t*>(buffer), count, &sent);
    if (done != nullptr) *done = sent;
    return ok ? 1 : 0;
}

BOOL GetCommState(HANDLE handle, DCB* dcb) {
    if (net::NetPort* net_port = net::port_of(handle)) {
        return dcb != nullptr ? net_port->get_state(dcb) : 0;
    }
    PortFile* port = port_of(handle);
    termios t;
    if (port == nullptr || dcb == nullptr || tcgetattr(port->fd, &t) != 0) return 0;
    int lines = 0;
    const bool have_lines = ioctl(port->fd, TIOCMGET, &lines) == 0;
    *dcb = dcb_from_termios(t, port->dcb_set ? &port->dcb : nullptr, lines, have_lines);
    return 1;
}

BOOL SetCommState(HANDLE handle, DCB* dcb) {
    if (net::NetPort* net_port = net::port_of(handle)) {
        return dcb != nullptr && takes(*dcb) ? net_port->set_state(*dcb) : 0;
    }
    PortFile* port = port_of(handle);
    termios t;
    if (port == nullptr || dcb == nullptr || !takes(*dcb) || tcgetattr(port->fd, &t) != 0) return 0;
    if (!termios_from_dcb(*dcb, &t) || tcsetattr(port->fd, TCSANOW, &t) != 0) return 0;
    set_modem_lines(port->fd, *dcb);
    port->dcb = *dcb;
    port->dcb_set = true;
    return 1;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    if (net::NetPort* net_port = net::port_of(handle)) {
        return timeouts != nullptr ? net_port->get_timeouts(timeouts) : 0;
    }
    PortFile* port = port_of(handle);
    if (port == nullptr || timeouts == nullptr) return 0;
    *timeouts = port->timeouts;
    return 1;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    if (net::NetPort* net_port = net::port_of(handle)) {
        return timeouts != nullptr && takes(*timeouts) ? net_port->set_timeouts(*timeouts) : 0;
    }
    PortFile* port = port_of(handle);
    if (port == nullptr || timeouts == nullptr || !takes(*timeouts)) return 0;
    port->timeouts = *timeouts;
    return 1;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    if (net::NetPort* net_port = net::port_of(handle)) return net_port->purge(flags);
    PortFile* port = port_of(handle);
    if (port == nullptr) return 0;
    const bool input = (flags & PURGE_RXCLEAR) != 0;
    const bool output = (flags & PURGE_TXCLEAR) != 0;
    if (!input && !output) return 1;  // the abort flags: no I/O is ever pending here
    const int queue = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
    return tcflush(port->fd, queue) == 0 ? 1 : 0;
}

BOOL ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* status) {
    if (net::NetPort* net_port = net::port_of(handle)) return net_port->status(errors, status);
    PortFile* port = port_of(handle);
    if (port == nullptr) return 0;
    int waiting = 0;
    if (ioctl(port->fd, FIONREAD, &waiting) != 0) return 0;
    if (errors != nullptr) *errors = 0;
    if (status != nullptr) {
        int unsent = 0;
        if (ioctl(port->fd, TIOCOUTQ, &unsent) != 0) unsent = 0;
        std::memset(status, 0, sizeof(*status));
        status->cbInQue = static_cast<DWORD>(waiting < 0 ? 0 : waiting);
        status->cbOutQue = static_cast<DWORD>(unsent < 0 ? 0 : unsent);
    }
    return 1;
}

}  // namespace plat
