// The link capture: what goes over each probe link's wire, both directions, written as it
// happens into a pcapng file that Wireshark and tshark open with the "corvid" dissector.
//
// A capture holds everything that went over the wire, the host's messages and the probe's
// replies included. It is off unless asked for: by CORVIDU_IO_CAPTURE=FILE, read at the first
// link open, or by CVIO_StartCapture. The serial port calls the capture_* hooks; the hooks on
// the read and write path stand behind capture_on(), one relaxed load of a flag, so that a
// program that asks for no capture pays nothing more.
//
// The file: a Section Header, one Interface Description (exported PDUs, link type 252, time
// stamps in microseconds) and one Enhanced Packet Block per record. Each record's data is the
// exported-PDU tag naming the dissector "corvid", then a record header of 4 bytes (kind, 0,
// COM number big-endian) and the bytes of the wire. Each block carries the direction in its
// flags and a comment naming the record and its port.
//
// Bytes written go out as one record per write: a frame, or a run of break bytes (all zero).
// Bytes read are gathered per link into whole frames by their header's length; bytes before a
// frame's start go out as a record of their own, and what does not make a frame (a bad header,
// a frame cut short) goes out as one record at the link's next write, purge or close.
//
// The file is a regular file only, opened without waiting. The hooks build each block and queue
// it (1 MiB at most) under the capture's lock, which no I/O is done under; the capture's writer
// thread, started by the start and joined by the stop, writes the queued blocks, whole blocks
// only: a file that takes no more is cut back to its last whole block. A block that finds the
// queue full is dropped and counted; the next record's comment says how many went before it,
// and the file ends with an Interface Statistics Block (records given, records dropped). A stop
// waits at most a second for the writer. A capture that cannot be written is reported once,
// naming its file, in the log and in the failure record of the call that finds it (or of the
// stop), and the capture stops; the call goes on.
#pragma once

#include <atomic>
#include <cstdint>

// Record kinds, the first byte of a record header.
constexpr uint8_t kCaptureToProbe = 1;    // a frame the host wrote
constexpr uint8_t kCaptureFromProbe = 2;  // bytes the host read: a frame or what it could not frame
constexpr uint8_t kCaptureBreak = 3;      // a run of zero bytes the host wrote
constexpr uint8_t kCapturePurge = 4;      // the port's queues were dropped
constexpr uint8_t kCaptureOpen = 5;       // the port opened (data: its name)
constexpr uint8_t kCaptureClose = 6;      // the port closed
constexpr int kCaptureRecordHeader = 4;

extern std::atomic<bool> capture_running;

// True while a capture is being written: the one check on the hot path.
inline bool capture_on() {
    return capture_running.load(std::memory_order_relaxed);
}

// Starts a capture into `path` (an earlier one is ended first). 0, or -1 when the file does not
// open or its opening cannot be written (reported as a capture that cannot be written; a file
// that the start made is removed).
int32_t capture_start(const char* path);
// Ends the capture, writing what is still gathered and queued, within a second. 0.
int32_t capture_stop();

// The next link open reads CORVIDU_IO_CAPTURE again, as the first of the process did (tests).
void capture_forget_environment();

// Each hook names the link (any pointer that tells links apart) and its port name ("\\.\COM5");
// the COM number is the number that ends the name, 0 when none does.

// The port opened. The first call of the process starts the capture that CORVIDU_IO_CAPTURE
// asks for.
void capture_port_open(const void* link, const char* port_name);
void capture_port_close(const void* link, const char* port_name);
void capture_purge(const void* link, const char* port_name);
// `count` bytes went to the probe in one write.
void capture_written(const void* link, const char* port_name, const void* data, uint32_t count);
// `count` bytes came from the probe in one read.
void capture_read(const void* link, const char* port_name, const void* data, uint32_t count);
