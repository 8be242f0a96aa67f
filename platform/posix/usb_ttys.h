// USB ttys as sysfs describes them, and the probes among them with the COM numbers that this
// layer gives them when no ports directory exists.
#pragma once

#include <string>
#include <vector>

namespace plat {
namespace posix {

// One USB tty.
struct UsbTty {
    std::string tty;        // its name in the tty class, e.g. "ttyACM0"
    std::string product;    // the USB device's product string
    std::string serial;     // the USB device's serial number; empty when it has none
    std::string port_path;  // the USB device's place on the bus, e.g. "1-2.3"
    std::string interface;  // the tty's interface on the device, e.g. "1.0"
    unsigned vid = 0;       // the USB device's idVendor, 0 when unreadable
    unsigned pid = 0;       // the USB device's idProduct, 0 when unreadable
};

// A probe found on USB and the COM port that it is.
struct UsbProbe {
    unsigned com;        // 0: left without a number (see com_numbers)
    std::string device;  // the tty's device node, e.g. "/dev/ttyACM0"
    UsbTty tty;
};

// The sysfs root (CORVIDU_IO_SYSFS, default /sys) and the device-node root (CORVIDU_IO_DEV,
// default /dev), as the environment sets them now.
std::string sysfs_root();
std::string dev_root();

// The USB facts of the tty `tty`; false for a tty that is not on USB.
bool usb_tty(const std::string& tty, UsbTty* out);

// The first line of a small text file, without its line end; false when it cannot be read or
// is not a regular file.
bool read_first_line(const std::string& path, std::string* line);

// The probes among the USB ttys (product string holding "Corvid Emulator CDC Serial Port" or
// "Corvid Debug Probe"), each with its COM number from the table of numbers (com_table.h), in
// ascending COM number; those left without one last. Two devices with one serial number are
// keyed apart by their places on the bus.
std::vector<UsbProbe> usb_probes();

// The identity of a tty under which its COM number is kept: its serial number when the device
// has one, else its place on the bus; the interface added, so that two ttys of one device
// differ.
std::string com_key(const UsbTty& tty);

}  // namespace posix
}  // namespace plat
