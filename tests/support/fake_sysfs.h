// A fake sysfs and /dev for the posix layer's probe discovery: USB devices with a tty each,
// laid out as the kernel lays them out (class/tty/<tty> leads to the tty's directory below the
// interface, whose parent is the USB device with idVendor, product and serial), in a temporary
// directory that CORVIDU_IO_SYSFS and CORVIDU_IO_DEV point at while the object lives; the table
// of COM numbers (CORVIDU_IO_COM_TABLE) is the file com-numbers in it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

class FakeSysfs {
public:
    FakeSysfs() {
        char pattern[] = "/tmp/corvidu_sysfs_XXXXXX";
        const char* made = mkdtemp(pattern);
        root_ = made != nullptr ? made : "/tmp/corvidu_sysfs_failed";
        std::filesystem::create_directories(sys() + "/class/tty");
        std::filesystem::create_directories(sys() + "/devices/platform/serial8250/tty/ttyS0");
        std::filesystem::create_directories(dev());
        // A tty that is not on USB: its device has no idVendor above it.
        std::filesystem::create_directory_symlink(
            sys() + "/devices/platform/serial8250",
            sys() + "/devices/platform/serial8250/tty/ttyS0/device");
        std::filesystem::create_directory_symlink(sys() + "/devices/platform/serial8250/tty/ttyS0",
                                                  sys() + "/class/tty/ttyS0");
        setenv("CORVIDU_IO_SYSFS", sys().c_str(), 1);
        setenv("CORVIDU_IO_DEV", dev().c_str(), 1);
        setenv("CORVIDU_IO_COM_TABLE", com_table().c_str(), 1);
    }
    ~FakeSysfs() {
        unsetenv("CORVIDU_IO_SYSFS");
        unsetenv("CORVIDU_IO_DEV");
        unsetenv("CORVIDU_IO_COM_TABLE");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    std::string sys() const { return root_ + "/sys"; }
    std::string dev() const { return root_ + "/dev"; }
    std::string com_table() const { return root_ + "/com-numbers"; }

    // A USB device at bus place `port_path` (e.g. "1-2") with a tty `tty` on interface 1.0;
    // `serial` empty for a device without a serial number. Its node /dev/<tty> is a symlink to
    // `node` (a pty slave, say), or absent when `node` is empty.
    void plug(const std::string& tty, const std::string& port_path, const std::string& product,
              const std::string& serial, const std::string& node = "") {
        const std::string usb = sys() + "/devices/usb1/" + port_path;
        const std::string interface = usb + "/" + port_path + ":1.0";
        const std::string tty_dir = interface + "/tty/" + tty;
        std::filesystem::create_directories(tty_dir);
        attribute(usb + "/idVendor", "1209");
        attribute(usb + "/idProduct", "0001");
        attribute(usb + "/product", product);
        if (!serial.empty()) attribute(usb + "/serial", serial);
        attribute(interface + "/bInterfaceClass", "02");
        std::filesystem::create_directory_symlink(interface, tty_dir + "/device");
        std::filesystem::create_directory_symlink(tty_dir, sys() + "/class/tty/" + tty);
        if (!node.empty()) std::filesystem::create_symlink(node, dev() + "/" + tty);
    }

    // The device behind `tty` goes away: its tty, its node and its USB directory.
    void unplug(const std::string& tty) {
        std::error_code ignored;
        const std::filesystem::path link = sys() + "/class/tty/" + tty;
        const std::filesystem::path tty_dir = std::filesystem::read_symlink(link, ignored);
        std::filesystem::remove(link, ignored);
        std::filesystem::remove(dev() + "/" + tty, ignored);
        if (!tty_dir.empty()) {
            std::filesystem::remove_all(tty_dir.parent_path().parent_path().parent_path(), ignored);
        }
    }

private:
    static void attribute(const std::string& path, const std::string& value) {
        std::ofstream(path) << value << "\n";
    }

    std::string root_;
};

}  // namespace test_support
