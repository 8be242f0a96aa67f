// Why a probe's port cannot be opened, in the system's own terms: no such port, permission
// denied (and the group that grants it), or in use by another program. Linux ports are
// entries of the ports directory, checked before the library opens them; on every system the
// library's reason for a failed open is turned into the same sentences.
#pragma once

#include <cstdint>
#include <string>

#include "corvidu_io.h"
#include "ui/tool_error.h"

namespace corvidctl {

// Whether the ports directory (os.h's ports_directory()) exists (Linux). Without it the library
// finds probes among the USB serial devices of sysfs.
bool ports_directory_exists();

// That place, for messages: "the USB serial devices of /sys/class/tty".
std::string usb_search_place();

// Where the library looks for probes, for messages: "the ports directory /dev/corvid", or
// "the COM ports named as Corvid probes".
std::string probe_places();

// Throws ToolError (kExitNoProbe) when the ports directory exists and the entry of COM `com`
// in it is missing, leads nowhere, is
// no serial device or cannot be opened for want of permission. Does nothing on Windows,
// where the library's reason says it all.
void check_port_entry(uint32_t com);

// The error for a ZQ55xx_Open (or DTC_IO_Open) of COM `com` that failed with `rc` and the
// library's `failure`.
ToolError open_failure(uint32_t com, const char* call, int32_t rc, const CVIO_Failure& failure);

}  // namespace corvidctl
