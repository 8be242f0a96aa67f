// The platform layer on Linux: the Windows calls that the library makes, on a real tty.
//
// COM ports are the entries "COMn" of the ports directory (CORVIDU_IO_PORTS, default
// /dev/corvid): tty nodes or symlinks to them, such as a pty served by corvid-sim or a udev link
// to a ttyACM device. A port behaves as a Windows COM port does: a binary line from the moment it
// is opened, a device control block mapped onto termios, and reads and writes that honour the
// Windows time-outs. The Ports class lists those entries; the debug output goes to the file named
// by CORVIDU_IO_DEBUG_LOG.
//
// Like the library above it, this layer takes no lock: the host makes one call at a time.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace plat {
namespace {

constexpr const char* kPortsVariable = "CORVIDU_IO_PORTS";
constexpr const char* kDefaultPortsDir = "/dev/corvid";
constexpr const char* kDebugLogVariable = "CORVIDU_IO_DEBUG_LOG";
constexpr const char* kSysClassTty = "/sys/class/tty";
constexpr size_t kNameFileLimit = 1024;  // a friendly name is one short line

constexpr CONFIGRET kCrInvalidPointer = 0x03;
constexpr CONFIGRET kCrNoSuchDevnode = 0x0D;
constexpr CONFIGRET kCrBufferSmall = 0x1A;
constexpr DWORD kRegSz = 1;
constexpr DWORD kPlatformWin32Nt = 2;
constexpr DWORD kVersionInfoExSize = 284;

constexpr BYTE kOddParity = 1;
constexpr BYTE kEvenParity = 2;
constexpr BYTE kMarkParity = 3;
constexpr BYTE kSpaceParity = 4;
constexpr BYTE kOne5StopBits = 1;
constexpr BYTE kTwoStopBits = 2;
constexpr DWORD kDtrEnable = 1;
constexpr DWORD kRtsEnable = 1;
constexpr DWORD kRtsHandshake = 2;

const GUID kPortsClass = {
    0x4D36E978u, 0xE325u, 0x11CEu, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// One open COM port. The device control block keeps what termios cannot hold (modem-line and
// error-character settings, XON/XOFF limits) as the program last set it.
struct PortFile {
    int fd;
    int wait_fd;  // the same line opened blocking: reads that wait sleep in read() itself
    COMMTIMEOUTS timeouts;
    bool dcb_set;
    DCB dcb;
};

struct ListedPort {
    unsigned com;
    DEVINST devinst;
};

struct DeviceSet {
    std::vector<ListedPort> ports;
};

// What a device instance of the Ports class stands for.
struct PortEntry {
    unsigned com;
    std::string path;  // the entry in the ports directory
};

struct Registry {
    std::set<PortFile*> ports;
    std::set<DeviceSet*> sets;
    std::map<DEVINST, PortEntry> entries;
    DEVINST next_devinst = 1;
};

// Created on first use and never destroyed: the library's static records may call in at exit.
Registry& registry() {
    static Registry* the_registry = new Registry();
    return *the_registry;
}

PortFile* port_of(HANDLE handle) {
    PortFile* port = static_cast<PortFile*>(handle);
    return registry().ports.count(port) == 1 ? port : nullptr;
}

DeviceSet* set_of(HDEVINFO set) {
    DeviceSet* s = static_cast<DeviceSet*>(set);
    return registry().sets.count(s) == 1 ? s : nullptr;
}

uint64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// ---- ports directory ----

std::string ports_dir() {
    const char* dir = std::getenv(kPortsVariable);
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kDefaultPortsDir);
}

std::string entry_path(unsigned com) {
    char name[16];
    std::snprintf(name, sizeof(name), "COM%u", com);
    return ports_dir() + "/" + name;
}

// Decimal digits only, no sign and no leading zero, within 32 bits.
bool parse_com_number(const char* digits, unsigned* com) {
    if (*digits == '\0' || (digits[0] == '0' && digits[1] != '\0')) return false;
    unsigned long long n = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<unsigned>(*p - '0');
        if (n > 0xFFFFFFFFull) return false;
    }
    *com = static_cast<unsigned>(n);
    return true;
}

// "\\.\COMn": the device path of a COM port.
bool parse_port_name(const char* name, unsigned* com) {
    static const char kPrefix[] = "\\\\.\\COM";
    if (std::strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0) return false;
    return parse_com_number(name + sizeof(kPrefix) - 1, com);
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
// cannot hold, when the program has set them.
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
    } else if ((t.c_cflag & CMSPAR) != 0) {
        dcb.Parity = (t.c_cflag & PARODD) != 0 ? kMarkParity : kSpaceParity;
    } else {
        dcb.Parity = (t.c_cflag & PARODD) != 0 ? kOddParity : kEvenParity;
    }
    dcb.fParity = (t.c_cflag & PARENB) != 0 && (t.c_iflag & INPCK) != 0 ? 1 : 0;
    if ((t.c_cflag & CSTOPB) == 0) {
        dcb.StopBits = ONESTOPBIT;
    } else {
        dcb.StopBits = dcb.ByteSize == 5 ? kOne5StopBits : kTwoStopBits;
    }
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

// Applies a device control block to termios `t`; false for settings that the line cannot take.
bool termios_from_dcb(const DCB& dcb, termios* t) {
    speed_t speed;
    if (!speed_code(dcb.BaudRate, &speed)) return false;
    tcflag_t size;
    switch (dcb.ByteSize) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            return false;
    }
    tcflag_t parity;
    switch (dcb.Parity) {
        case NOPARITY:
            parity = 0;
            break;
        case kOddParity:
            parity = PARENB | PARODD;
            break;
        case kEvenParity:
            parity = PARENB;
            break;
        case kMarkParity:
            parity = PARENB | CMSPAR | PARODD;
            break;
        case kSpaceParity:
            parity = PARENB | CMSPAR;
            break;
        default:
            return false;
    }
    tcflag_t stop;
    switch (dcb.StopBits) {
        case ONESTOPBIT:
            stop = 0;
            break;
        case kOne5StopBits:
        case kTwoStopBits:
            stop = CSTOPB;
            break;
        default:
            return false;
    }
    make_binary(t);
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t->c_cflag |= size | parity | stop;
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

// Waits until `fd` is ready for `events` or `wait_ms` (-1: no limit) ends. 1 ready, 0 time-out,
// -1 error or hang-up with nothing to read.
int wait_ready(int fd, short events, int64_t wait_ms) {
    for (;;) {
        pollfd p = {fd, events, 0};
        const int timeout =
            wait_ms < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait_ms, INT_MAX));
        const uint64_t started = monotonic_ms();
        const int r = poll(&p, 1, timeout);
        if (r > 0) {
            if ((p.revents & events) != 0) return 1;
            return -1;  // POLLHUP / POLLERR / POLLNVAL without data
        }
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
        if (wait_ms >= 0) {
            wait_ms -= static_cast<int64_t>(monotonic_ms() - started);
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

// A read with the Windows time-outs. Gives false when the line failed before any byte came.
bool timed_read(PortFile* port, uint8_t* out, DWORD count, DWORD* done) {
    const COMMTIMEOUTS& t = port->timeouts;
    size_t got = 0;
    const ssize_t first = read_available(port->fd, out, count);
    if (first < 0) return false;
    got = static_cast<size_t>(first);
    if (got == count) {
        *done = count;
        return true;
    }
    const bool interval_max = t.ReadIntervalTimeout == MAXDWORD;
    if (interval_max && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        *done = static_cast<DWORD>(got);  // return at once with what was there
        return true;
    }
    // Interval and multiplier MAXDWORD: the first byte to come, or the constant ends it.
    const bool first_byte_only = interval_max && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                                 t.ReadTotalTimeoutConstant != 0 &&
                                 t.ReadTotalTimeoutConstant != MAXDWORD;
    if (first_byte_only && got > 0) {
        *done = static_cast<DWORD>(got);
        return true;
    }
    uint64_t total = 0;
    if (first_byte_only) {
        total = t.ReadTotalTimeoutConstant;
    } else {
        total = static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * count +
                t.ReadTotalTimeoutConstant;
    }
    const bool has_total = total != 0;
    const uint64_t deadline = monotonic_ms() + total;
    const bool has_interval = !interval_max && t.ReadIntervalTimeout != 0;

    bool failed = false;
    while (got < count) {
        int64_t wait_ms = -1;
        if (has_total) {
            const uint64_t now = monotonic_ms();
            if (now >= deadline) break;
            wait_ms = static_cast<int64_t>(deadline - now);
        }
        // A long wait sleeps in one blocking read, in steps of at most 100 ms; poll() keeps the
        // last stretch, the interval time-outs and the first-byte mode.
        if (!has_interval && !first_byte_only && port->wait_fd >= 0 &&
            (wait_ms < 0 || static_cast<uint64_t>(wait_ms) >= kWaitStepMs)) {
            const ssize_t n = read(port->wait_fd, out + got, count - got);
            if (n < 0 && errno != EINTR) {
                failed = true;
                break;
            }
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n == 0) {
                // A step with nothing: ask whether the far end has gone.
                const int ready = wait_ready(port->fd, POLLIN, 0);
                const ssize_t m = ready > 0 ? read_available(port->fd, out + got, count - got) : 0;
                if (ready < 0 || (ready > 0 && m <= 0)) {
                    failed = true;
                    break;
                }
                got += static_cast<size_t>(m);
            }
            continue;
        }
        bool gap_limited = false;
        if (has_interval && got > 0) {
            const int64_t gap = t.ReadIntervalTimeout;
            gap_limited = wait_ms < 0 || gap <= wait_ms;
            if (gap_limited) wait_ms = gap;
        }
        const int ready = wait_ready(port->fd, POLLIN, wait_ms);
        if (ready == 0) {
            if (gap_limited) break;  // the line fell silent between two bytes
            continue;                // the deadline is checked at the top
        }
        if (ready < 0) {
            failed = true;
            break;
        }
        const ssize_t n = read_available(port->fd, out + got, count - got);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
            // Readable yet nothing to read: the far end has gone.
            failed = true;
            break;
        }
        got += static_cast<size_t>(n);
        if (first_byte_only) break;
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
    const uint64_t deadline = monotonic_ms() + total;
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
            const uint64_t now = monotonic_ms();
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

// ---- device list ----

// The COMn entries of the ports directory, in ascending n.
std::vector<unsigned> listed_com_numbers() {
    std::vector<unsigned> numbers;
    const std::string dir = ports_dir();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return numbers;
    while (dirent* e = readdir(d)) {
        unsigned com = 0;
        if (std::strncmp(e->d_name, "COM", 3) == 0 && parse_com_number(e->d_name + 3, &com)) {
            numbers.push_back(com);
        }
    }
    closedir(d);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

bool entry_resolves(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The first line of a small text file, without its line end; false when it cannot be read.
bool read_first_line(const std::string& path, std::string* line) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char buf[kNameFileLimit];
    size_t have = 0;
    while (have < sizeof(buf)) {
        const ssize_t n = read(fd, buf + have, sizeof(buf) - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    size_t end = 0;
    while (end < have && buf[end] != '\n') ++end;
    if (end > 0 && buf[end - 1] == '\r') --end;
    line->assign(buf, end);
    return true;
}

// The product string of a USB tty, from sysfs; false for a tty that is not on USB.
bool usb_product(const std::string& entry, std::string* product) {
    char* target = realpath(entry.c_str(), nullptr);
    if (target == nullptr) return false;
    const char* slash = std::strrchr(target, '/');
    const std::string tty = slash != nullptr ? slash + 1 : target;
    std::free(target);
    if (tty.empty() || tty == "." || tty == "..") return false;
    return read_first_line(std::string(kSysClassTty) + "/" + tty + "/device/../product", product);
}

bool friendly_name_of(const PortEntry& entry, std::string* name) {
    if (read_first_line(entry.path + ".name", name)) return true;
    std::string product;
    if (!usb_product(entry.path, &product)) return false;
    char com[24];
    std::snprintf(com, sizeof(com), " (COM%u)", entry.com);
    *name = product + com;
    return true;
}

// UTF-8 to UTF-16; a byte that does not begin a valid sequence becomes U+FFFD.
std::u16string utf16_of(const std::string& text) {
    std::u16string out;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0;
        size_t more = 0;
        uint32_t least = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            more = 1;
            least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            more = 2;
            least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            more = 3;
            least = 0x10000;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        bool valid = i + more < n || more == 0;
        for (size_t k = 1; valid && k <= more; ++k) {
            const uint8_t c = static_cast<uint8_t>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                valid = false;
            } else {
                cp = (cp << 6) | (c & 0x3F);
            }
        }
        if (!valid || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += more + 1;
    }
    return out;
}

const PortEntry* entry_of(DEVINST devinst) {
    auto it = registry().entries.find(devinst);
    return it == registry().entries.end() ? nullptr : &it->second;
}

bool same_guid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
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

}  // namespace

// ---- serial port ----

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD attributes, HANDLE template_file) {
    (void)access;
    (void)share;
    (void)security;
    (void)attributes;
    (void)template_file;
    unsigned com = 0;
    if (name == nullptr || disposition != OPEN_EXISTING || !parse_port_name(name, &com)) {
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = entry_path(com);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    termios t;
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    make_binary(&t);
    tcsetattr(fd, TCSANOW, &t);

    PortFile* port = static_cast<PortFile*>(std::calloc(1, sizeof(PortFile)));
    if (port == nullptr) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    port->fd = fd;
    port->wait_fd = open_wait_file(path);
    registry().ports.insert(port);
    return port;
}

BOOL CloseHandle(HANDLE handle) {
    PortFile* port = port_of(handle);
    if (port == nullptr) return 0;
    registry().ports.erase(port);
    if (port->wait_fd >= 0) close(port->wait_fd);
    close(port->fd);
    std::free(port);
    return 1;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* done, void* overlapped) {
    (void)overlapped;
    DWORD got = 0;
    if (done != nullptr) *done = 0;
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
    PortFile* port = port_of(handle);
    if (port == nullptr || (buffer == nullptr && count > 0)) return 0;
    if (count == 0) return 1;
    const bool ok = timed_write(port, static_cast<const uint8_t*>(buffer), count, &sent);
    if (done != nullptr) *done = sent;
    return ok ? 1 : 0;
}

BOOL GetCommState(HANDLE handle, DCB* dcb) {
    PortFile* port = port_of(handle);
    termios t;
    if (port == nullptr || dcb == nullptr || tcgetattr(port->fd, &t) != 0) return 0;
    int lines = 0;
    const bool have_lines = ioctl(port->fd, TIOCMGET, &lines) == 0;
    *dcb = dcb_from_termios(t, port->dcb_set ? &port->dcb : nullptr, lines, have_lines);
    return 1;
}

BOOL SetCommState(HANDLE handle, DCB* dcb) {
    PortFile* port = port_of(handle);
    termios t;
    if (port == nullptr || dcb == nullptr || tcgetattr(port->fd, &t) != 0) return 0;
    if (!termios_from_dcb(*dcb, &t) || tcsetattr(port->fd, TCSANOW, &t) != 0) return 0;
    set_modem_lines(port->fd, *dcb);
    port->dcb = *dcb;
    port->dcb_set = true;
    return 1;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    PortFile* port = port_of(handle);
    if (port == nullptr || timeouts == nullptr) return 0;
    *timeouts = port->timeouts;
    return 1;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    PortFile* port = port_of(handle);
    if (port == nullptr || timeouts == nullptr) return 0;
    port->timeouts = *timeouts;
    return 1;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    PortFile* port = port_of(handle);
    if (port == nullptr) return 0;
    const bool input = (flags & PURGE_RXCLEAR) != 0;
    const bool output = (flags & PURGE_TXCLEAR) != 0;
    if (!input && !output) return 1;  // the abort flags: no I/O is ever pending here
    const int queue = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
    return tcflush(port->fd, queue) == 0 ? 1 : 0;
}

BOOL ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* status) {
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

// ---- time ----

DWORD GetTickCount() {
    return static_cast<DWORD>(monotonic_ms());
}

void Sleep(DWORD ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---- device list of the Ports class ----

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const WCHAR* enumerator, void* parent,
                              DWORD flags) {
    (void)enumerator;
    (void)parent;
    (void)flags;
    DeviceSet* set = new (std::nothrow) DeviceSet();
    if (set == nullptr) return INVALID_HANDLE_VALUE;
    if (class_guid != nullptr && same_guid(*class_guid, kPortsClass)) {
        Registry& r = registry();
        for (unsigned com : listed_com_numbers()) {
            const DEVINST devinst = r.next_devinst++;
            r.entries[devinst] = PortEntry{com, entry_path(com)};
            set->ports.push_back(ListedPort{com, devinst});
        }
    }
    registry().sets.insert(set);
    return set;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
    DeviceSet* s = set_of(set);
    if (s == nullptr || device == nullptr || index >= s->ports.size()) return 0;
    device->cbSize = sizeof(SP_DEVINFO_DATA);
    device->ClassGuid = kPortsClass;
    device->DevInst = s->ports[index].devinst;
    device->Reserved = 0;
    return 1;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       DWORD* reg_type, BYTE* buffer, DWORD size, DWORD* required) {
    if (set_of(set) == nullptr || device == nullptr || property != SPDRP_FRIENDLYNAME) return 0;
    const PortEntry* entry = entry_of(device->DevInst);
    std::string name;
    if (entry == nullptr || !friendly_name_of(*entry, &name)) return 0;
    const std::u16string wide = utf16_of(name);
    const size_t needed = (wide.size() + 1) * sizeof(WCHAR);
    if (required != nullptr) *required = static_cast<DWORD>(needed);
    if (buffer == nullptr || size < needed) return 0;
    std::memcpy(buffer, wide.c_str(), needed);
    if (reg_type != nullptr) *reg_type = kRegSz;
    return 1;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    DeviceSet* s = set_of(set);
    if (s == nullptr) return 0;
    Registry& r = registry();
    for (const ListedPort& p : s->ports) r.entries.erase(p.devinst);
    r.sets.erase(s);
    delete s;
    return 1;
}

CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problem, DEVINST devinst, ULONG flags) {
    (void)flags;
    if (status == nullptr || problem == nullptr) return kCrInvalidPointer;
    const PortEntry* entry = entry_of(devinst);
    if (entry == nullptr || !entry_resolves(entry->path)) return kCrNoSuchDevnode;
    *status = 0x0180200Au;  // started, driver loaded
    *problem = 0;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDW(DEVINST devinst, WCHAR* buffer, ULONG length, ULONG flags) {
    (void)flags;
    if (buffer == nullptr) return kCrInvalidPointer;
    const PortEntry* entry = entry_of(devinst);
    if (entry == nullptr) return kCrNoSuchDevnode;
    char id[32];
    std::snprintf(id, sizeof(id), "CORVID\\PORTS\\COM%u", entry->com);
    const std::u16string wide = utf16_of(id);
    if (length < wide.size() + 1) return kCrBufferSmall;
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return CR_SUCCESS;
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    if (info == nullptr) return 0;
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
        info->dwOSVersionInfoSize != kVersionInfoExSize) {
        return 0;
    }
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 19045;
    info->dwPlatformId = kPlatformWin32Nt;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return 1;
}

// ---- debug output and current directory ----

void OutputDebugStringA(const char* text) {
    const char* path = std::getenv(kDebugLogVariable);
    if (text == nullptr || path == nullptr || *path == '\0') return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return;
    const size_t length = std::strlen(text);
    size_t written = 0;
    while (written < length) {
        const ssize_t n = write(fd, text + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fd);
}

DWORD GetCurrentDirectoryA(DWORD length, char* buffer) {
    char dir[PATH_MAX];
    if (getcwd(dir, sizeof(dir)) == nullptr) return 0;
    const size_t n = std::strlen(dir);
    if (buffer == nullptr || length < n + 1) return static_cast<DWORD>(n + 1);
    std::memcpy(buffer, dir, n + 1);
    return static_cast<DWORD>(n);
}

// ---- memory and files ----

void* mem_alloc(size_t size) {
    return std::calloc(1, size == 0 ? 1 : size);
}

void mem_free(void* block) {
    std::free(block);
}

FILE* file_open(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    std::string local(path);
    std::replace(local.begin(), local.end(), '\\', '/');
    return std::fopen(local.c_str(), mode);
}

}  // namespace plat
