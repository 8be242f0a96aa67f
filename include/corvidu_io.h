/**
 * @file corvidu_io.h
 * @brief corvidu_io: host-side driver for the Corvid USB debug probes.
 *
 *
 * Two faces, both plain C functions exported by name:
 *   DTC_*    the message-I/O driver interface that host debuggers load and call;
 *   ZQ55xx_* the probe-level face for maintenance tools, on a raw probe link.
 *
 * Every call runs to completion on the caller's thread. Calls from several threads are safe,
 * and calls on different probes run side by side: each probe link has its own lock, so calls on
 * one probe (its link, or any connection to it) run one at a time, in the order they came,
 * while a slow or silent probe holds up only the threads that talk to it. DTC_IO_Receive_Ready
 * in its waiting mode holds nothing while it sleeps between polls. A close while another thread
 * works on the same link or connection waits for the call that runs; a call that was still
 * waiting for its turn then ends with ZQ_ERR (DTC_ERR_FAILED for a readiness wait), and one
 * made after the close began is refused as a null handle is. What still belongs together is the
 * caller's: a connection's send and its receive are separate calls, so two threads that share
 * one connection share its messages (either may read the reply to the other's send), and a
 * ZQ55xx_PktSend and the ZQ55xx_PktRecv of its answer must not be split by another thread's
 * exchange on that link.
 *
 * Usable from C and C++. On 32-bit Windows every export uses the C calling convention
 * (__cdecl), the convention the DLL is built with.
 *
 * Compatibility notes: results that host software relies on and that may surprise a new caller.
 *   - DTC_IO_Get_Feature_Detail returns DTC_ERR_FAILED for every accepted index, also when it
 *     wrote the item: *written tells whether it did.
 *   - ZQ55xx_Open may return ZQ_ERR with an open link in *link (a zero write failed): close it
 *     with ZQ55xx_Close.
 *   - DTC_IO_Get_Feature_Array returns DTC_ERR_FAILED, not DTC_ERR_REFUSED, for a null array or
 *     count place.
 *   - ZQ55xx_FirmwareVersion and DTC_IO_Get_Firmware_Version succeed with an empty text when the
 *     probe refuses; the text is terminated only if the probe sent a zero byte.
 */
#ifndef CORVIDU_IO_H
#define CORVIDU_IO_H

/* The columns of this header are laid out by hand. */
/* clang-format off */

#include <stdint.h>

#include "corvidu_io_version.h"

#if defined(_WIN32)
#define CORVIDU_IO_CALL __cdecl
#else
/** The calling convention of every export and callback: __cdecl on 32-bit Windows. */
#define CORVIDU_IO_CALL
#endif

/* Callbacks (CVIO_ProgressFn, CVIO_OptionFn) are called with this convention too: declare
 * every callback CORVIDU_IO_CALL, so that a project whose default convention is another one
 * (/Gz, stdcall) still hands the library a function it can call:
 *
 *     static void CORVIDU_IO_CALL
 *     on_progress(void* context, int32_t phase, uint32_t done, uint32_t total);
 *     CVIO_FirmwareUpdate(link, "fw.bin", 0, on_progress, NULL);
 *
 * A callback declared without it is a different function type: C++ refuses it, C may only
 * warn, and the call then corrupts the stack. */

#if defined(CORVIDU_IO_BUILDING)
#if defined(_WIN32)
#define CORVIDU_IO_API
#else
#define CORVIDU_IO_API __attribute__((visibility("default")))
#endif
#else
/** Marks the exports (the library's own build sets it). */
#define CORVIDU_IO_API
#endif

/* The structures below are laid out with 4-byte packing whatever packing the including
 * project sets (/Zp1, -fpack-struct=1), so that the library and its caller read them alike.
 * Their fields are 32-bit numbers, character arrays and pointers, each at an offset that is a
 * multiple of its own size (pointers at multiples of 8), so this is their natural layout on
 * 32-bit and 64-bit targets: CVIO_ProbeInfo 616 bytes, CVIO_Failure 280, CVIO_OptionEntry 16
 * on 32-bit and 24 on 64-bit. (A packing of 8 would say the same, but clang-cl lets /Zp1 win
 * over it.) */
#pragma pack(push, 4)

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the driver interface (signed 32-bit). */
#define DTC_OK 0                 /**< done */
#define DTC_ERR_FAILED (-1)      /**< accepted, but the probe, the link or a transfer failed */
#define DTC_ERR_REFUSED (-2)     /**< null handle or argument, zero size, no link, table full */
#define DTC_ERR_NO_MEMORY (-7)   /**< DTC_IO_Open could not allocate one of its records */
#define DTC_ERR_TIMEOUT (-8)     /**< DTC_IO_Receive_Ready: nothing arrived within the timeout */
#define DTC_STATE_NULL_HANDLE 3  /**< DTC_IO_Get_State with a null handle */

/* Results of the ZQ55xx_* functions. */
#define ZQ_OK 0     /**< done */
#define ZQ_ERR (-1) /**< failed or refused */

/** Timeout of DTC_IO_Receive_Ready selecting the waiting mode. */
#define DTC_WAIT_FOREVER 0xFFFFFFFFu

/** Port values with both bits of 0xC000 set name a COM number in their low 8 bits. */
#define ZQ_PORT_COM(n) (0xC000u | ((uint32_t)(n) & 0xFFu))

/* Opaque handles: values that name a connection or a link, not addresses; compare them only
 * with null. A handle names its connection or link from the open that returned it until its
 * close; after that every call with it is refused as a call with a null handle is, and it never
 * names a later connection or link. At most 1024 connections and 1024 links are open at once
 * (a further open fails: DTC_ERR_NO_MEMORY, ZQ_ERR with CVIO_REASON_NO_MEMORY). */
/** One open connection of the driver interface (DTC_IO_Open). */
typedef struct IoClient* DTC_Handle;
/** One probe link (ZQ55xx_Open). */
typedef struct ProbeLink* ZQ_Link;

/* ---- Error trail and status ------------------------------------------------------------- */

/** The trail of the last DTC_* call: its name, then "::" and the connection string, or the
 * reason it refused its arguments (":invalid connection parameter", ":invalid function
 * arguments"). The trail is that of the calling thread's last DTC_* call; a thread that has
 * made no DTC_* call reads the trail of the process's last call (of any thread), "none" until
 * the first. The text is this thread's own copy: it stays as it is until this thread calls
 * DTC_Get_Error again, and at least until its next DTC_* call; copy the text to keep it. Never
 * null.
 *
 * @return The trail text, never null.
 * @since 0.1.0
 */
CORVIDU_IO_API const char* CORVIDU_IO_CALL DTC_Get_Error(void);

/** Always DTC_OK.
 *
 * @return DTC_OK.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_Get_Status(void);

/** There is no initialisation call: always DTC_ERR_REFUSED.
 *
 * @return DTC_ERR_REFUSED.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Create(void);

/* ---- Connections ------------------------------------------------------------------------ */

/** Opens a connection. A `port` of the form "COMn" or "\\.\COMn" (n from 1 to 255) opens COM
 * n. Any other text is read after its last ':' as a decimal port value (0xC000|n: COM n;
 * otherwise the index of an attached probe, and an index past the attached probes opens the
 * COM port numbered by its low 8 bits: "USB:12" opens COM12 when fewer than 13 probes are
 * attached). `conn` is the connection's name, kept (cut
 * to 31 characters) for the error trail. Both must be non-null. On success stores the handle in
 * *handle and returns DTC_OK; otherwise stores null there (when handle is not null) and returns
 * DTC_ERR_REFUSED (null handle place, or 16 probes already open), DTC_ERR_NO_MEMORY or
 * DTC_ERR_FAILED (the probe failed to open or to give its feature block). Connections with the
 * same port value share one probe.
 *
 * @param port The port text: "COMn", "\\.\COMn" or a text ending in a decimal port value.
 * @param conn The connection's name, kept for the error trail.
 * @param handle Where the new handle goes (null on failure).
 * @return DTC_OK, DTC_ERR_REFUSED, DTC_ERR_NO_MEMORY or DTC_ERR_FAILED, as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Open(const char* port, const char* conn,
                                                   DTC_Handle* handle);

/** Closes a connection; the last connection of a probe closes its link. A null handle, or one
 * already closed, is refused (trail only).
 *
 * @param handle The connection, from DTC_IO_Open.
 * @since 0.1.0
 */
CORVIDU_IO_API void CORVIDU_IO_CALL DTC_IO_Close(DTC_Handle handle);

/** Stores 0 in *state when state is not null; returns DTC_OK, or DTC_STATE_NULL_HANDLE for a
 * null handle.
 *
 * @param handle The connection, from DTC_IO_Open.
 * @param state Where 0 goes; may be null.
 * @return DTC_OK, or DTC_STATE_NULL_HANDLE for a null handle.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_State(DTC_Handle handle, uint32_t* state);

/* ---- Messages --------------------------------------------------------------------------- */

/** Sends `length` bytes (not 0) to the probe in chunks of up to CVIO_MESSAGE_CHUNK (556) bytes.
 * `dest_id` does not travel; `msg_id` is remembered and reported by the next DTC_IO_Receive.
 * DTC_OK sent, DTC_ERR_FAILED failed, DTC_ERR_REFUSED (null handle or data, length 0).
 *
 * @param handle The connection, from DTC_IO_Open.
 * @param dest_id Not used: it does not travel.
 * @param msg_id The message id, reported by the next DTC_IO_Receive.
 * @param data The bytes to send.
 * @param length How many bytes, not 0.
 * @return DTC_OK, DTC_ERR_FAILED or DTC_ERR_REFUSED, as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Send(DTC_Handle handle, uint32_t dest_id,
                                                   int32_t msg_id, const void* data,
                                                   uint32_t length);

/** Waits until the probe has message data. timeout DTC_WAIT_FOREVER: poll with growing pauses
 * up to the connection's USB time-out; any other t: t + 2 polls back to back. DTC_OK data
 * waits, DTC_ERR_FAILED a poll failed, DTC_ERR_TIMEOUT nothing came, DTC_ERR_REFUSED null
 * handle. The waiting mode lets other threads' calls run during its pauses; when one of them
 * closes this connection, the wait ends with DTC_ERR_FAILED.
 *
 * @param handle The connection, from DTC_IO_Open.
 * @param timeout DTC_WAIT_FOREVER for the waiting mode; any other t: t + 2 polls.
 * @return DTC_OK, DTC_ERR_FAILED, DTC_ERR_TIMEOUT or DTC_ERR_REFUSED, as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Receive_Ready(DTC_Handle handle, uint32_t timeout);

/** Reads the waiting message into `buffer` (at most `size` bytes; the rest of a longer message
 * is dropped). Does not wait: with nothing waiting it returns 0 with 0 bytes. On success stores
 * the connection's local id as sender, the message id of its last send and the byte count.
 * DTC_OK read, DTC_ERR_FAILED (nothing stored), DTC_ERR_REFUSED (a null pointer or size 0).
 * `timeout` is not used.
 *
 * @param handle The connection, from DTC_IO_Open.
 * @param sender_id Where the sender (the connection's local id) goes.
 * @param msg_id Where the message id of the last send goes.
 * @param buffer Where the message goes.
 * @param size The room in buffer, in bytes (not 0).
 * @param count Where the number of bytes read goes.
 * @param timeout Not used.
 * @return DTC_OK, DTC_ERR_FAILED or DTC_ERR_REFUSED, as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Receive(DTC_Handle handle, uint32_t* sender_id,
                                                      int32_t* msg_id, void* buffer,
                                                      uint32_t size, uint32_t* count,
                                                      uint32_t timeout);

/** Stores the connection's own id (0x02001802). DTC_OK, or DTC_ERR_REFUSED for a null
 * pointer.
 *
 * @param handle The connection, from DTC_IO_Open.
 * @param id Where the id goes.
 * @return DTC_OK, or DTC_ERR_REFUSED for a null pointer.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Local_Id(DTC_Handle handle, uint32_t* id);

/* ---- Features and firmware -------------------------------------------------------------- */

/** The probe's feature array: clears `size` bytes of `array`, fills whole words in host order
 * and stores the bytes filled (a multiple of 4). DTC_OK done, DTC_ERR_FAILED (also for a null
 * array or count place), DTC_ERR_REFUSED for a refused handle.
 *
 * @param handle The connection, from DTC_IO_Open.
 * @param array The words to fill.
 * @param size The size of array, in bytes.
 * @param filled Where the number of bytes filled goes.
 * @return DTC_OK, DTC_ERR_FAILED or DTC_ERR_REFUSED, as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_Feature_Array(DTC_Handle handle,
                                                                uint32_t* array, uint32_t size,
                                                                uint32_t* filled);

/** One item of the feature block read at the probe's first open: 0 Id, 1 Version, 2 Flags,
 * 3 FlashSize (4 bytes each), 4..6 memory window 0..2 address and length (8 bytes), 7 the
 * feature text (always empty). Returns DTC_ERR_FAILED for every accepted index, whether the
 * buffer was large enough or not: *written tells (0 when nothing was written).
 * DTC_ERR_REFUSED for a null handle, buffer or count place, or an index above 7.
 *
 * @param handle The connection, from DTC_IO_Open.
 * @param index The item, 0 to 7.
 * @param buffer Where the item goes.
 * @param size The room in buffer, in bytes.
 * @param written Where the number of bytes written goes.
 * @return DTC_ERR_FAILED for every accepted index (see *written), or DTC_ERR_REFUSED.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_Feature_Detail(DTC_Handle handle,
                                                                 uint32_t index, void* buffer,
                                                                 uint32_t size,
                                                                 uint32_t* written);

/** Downloads the application file into the probe's memory at `load_address` and starts it.
 * DTC_OK started, DTC_ERR_FAILED (also for a null path), DTC_ERR_REFUSED for a refused
 * handle.
 *
 * @param handle The connection, from DTC_IO_Open.
 * @param path The application file (ANSI code page on Windows).
 * @param load_address Where in probe memory the application goes.
 * @return DTC_OK, DTC_ERR_FAILED or DTC_ERR_REFUSED, as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Load_Application(DTC_Handle handle,
                                                               const char* path,
                                                               uint32_t load_address);

/** Reads the firmware version text into `text` (CVIO_VERSION_TEXT_SIZE, 566 bytes at least), as
 * the probe sent it: terminated only if the probe sent a zero byte; empty when the probe
 * refused. DTC_OK, DTC_ERR_FAILED for a link failure, DTC_ERR_REFUSED for a refused handle.
 *
 * @param handle The connection, from DTC_IO_Open.
 * @param text Room for CVIO_VERSION_TEXT_SIZE bytes.
 * @return DTC_OK, DTC_ERR_FAILED or DTC_ERR_REFUSED, as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_Firmware_Version(DTC_Handle handle,
                                                                   char* text);

/* ---- Probe link ------------------------------------------------------------------------- */

/** Opens a probe link on the port named by `port_value` (see ZQ_PORT_COM) at 115200 baud and
 * sends 56 zero bytes. With `app_path` not null, also downloads and starts that application at
 * `load_address`. ZQ_OK and *link set; ZQ_ERR otherwise, with *link null, except when a zero
 * write failed: then ZQ_ERR comes with an open link that the caller must close.
 *
 * @param port_value The port (see ZQ_PORT_COM).
 * @param link Where the new link goes.
 * @param app_path An application file to download and start, or null.
 * @param load_address Where in probe memory that application goes.
 * @return ZQ_OK or ZQ_ERR, as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_Open(uint32_t port_value, ZQ_Link* link,
                                                   const char* app_path,
                                                   uint32_t load_address);

/** Closes the port (restoring its settings) and frees the link, once a call that another
 * thread runs on it has ended. ZQ_OK; ZQ_ERR for a null link or one that is not open (closed
 * already, or its close begun on another thread).
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @return ZQ_OK, or ZQ_ERR for a null link or one that is not open.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_Close(ZQ_Link link);

/** Sends one link packet of 1 to CVIO_MAX_PAYLOAD (568) payload bytes. ZQ_OK and
 * *sent = length; ZQ_ERR and *sent = 0. After a failed ZQ55xx_PktRecv the link first gets back
 * in step with the probe (two short CMD_READ_FLASH exchanges of its own, their replies read and
 * dropped), so that the reply read after this packet is the probe's answer to it and not a late
 * one; when that does not succeed in time the packet is not sent (ZQ_ERR,
 * CVIO_REASON_OUT_OF_STEP) and the next send tries again.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param payload The payload bytes.
 * @param length How many, 1 to CVIO_MAX_PAYLOAD.
 * @param sent Where the number of bytes sent goes.
 * @return ZQ_OK or ZQ_ERR.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_PktSend(ZQ_Link link, const void* payload,
                                                      int32_t length, int32_t* sent);

/** Receives one link packet into `buffer` (room for CVIO_MAX_PAYLOAD, 568 bytes). ZQ_OK and
 * *length = payload bytes; ZQ_ERR and *length = 0 for a bad header, a repeated sequence
 * number, a bad length, a nonzero link status, a time-out or a frame cut short.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param buffer Room for CVIO_MAX_PAYLOAD bytes.
 * @param length Where the number of payload bytes goes.
 * @return ZQ_OK or ZQ_ERR.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_PktRecv(ZQ_Link link, void* buffer,
                                                      int32_t* length);

/** Writes `count` (1 to CVIO_MAX_PAYLOAD) zero bytes, without a header. ZQ_OK when all were
 * written.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param count How many zero bytes, 1 to CVIO_MAX_PAYLOAD.
 * @return ZQ_OK when all were written, ZQ_ERR otherwise.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_SendBreak(ZQ_Link link, int32_t count);

/* ---- Probe maintenance ------------------------------------------------------------------ */

/** Reads the firmware version text into `text` (CVIO_VERSION_TEXT_SIZE, 566 bytes at least); see
 * DTC_IO_Get_Firmware_Version. ZQ_OK, or ZQ_ERR for a null argument or a link failure.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param text Room for CVIO_VERSION_TEXT_SIZE bytes.
 * @return ZQ_OK or ZQ_ERR.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_FirmwareVersion(ZQ_Link link, char* text);

/** Writes the application file into probe memory at `load_address`, asks for its entry point
 * and starts it, in chunks of up to CVIO_MESSAGE_CHUNK (556) bytes. ZQ_OK started; ZQ_ERR
 * otherwise (also for a null link or path, an empty file, and, before the file is read or
 * anything is sent, a file whose last byte would lie past address 0xFFFFFFFF).
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param path The application file (ANSI code page on Windows).
 * @param load_address Where in probe memory the application goes.
 * @return ZQ_OK or ZQ_ERR.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_LoadApplication(ZQ_Link link, const char* path,
                                                              uint32_t load_address);

/** The probe's feature array; see DTC_IO_Get_Feature_Array. ZQ_ERR for a null link, array or
 * count place (nothing touched), a link failure or a refusal.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param array The words to fill.
 * @param size The size of array, in bytes.
 * @param filled Where the number of bytes filled goes.
 * @return ZQ_OK or ZQ_ERR.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_GetFeatureArray(ZQ_Link link, uint32_t* array,
                                                              uint32_t size, uint32_t* filled);

/** Wraps the firmware image file (header "VEKO", file, trailer, 0xFF fill to a multiple of
 * 256), erases the sectors from `flash_address`, programs and verifies it. ZQ_OK confirmed by
 * the probe, ZQ_ERR otherwise. Not transactional: a failure after the erase leaves the range
 * erased.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param path The firmware image file (ANSI code page on Windows).
 * @param flash_address Where in flash the image goes.
 * @return ZQ_OK or ZQ_ERR.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_FirmwareUpdate(ZQ_Link link, const char* path,
                                                             uint32_t flash_address);

/** Stores the application file in flash at 0x00040000 and records it in the configuration
 * sector. `load_address` must lie in memory window 0 with room for the image. ZQ_OK or
 * ZQ_ERR; a file longer than the flash from 0x00040000 to the configuration sector (8122368
 * bytes) is refused before it is read or anything is sent.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param path The application file (ANSI code page on Windows).
 * @param load_address Where the application is loaded when the probe starts it.
 * @return ZQ_OK or ZQ_ERR.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_StoreApplication(ZQ_Link link, const char* path,
                                                               uint32_t load_address);

/** Configuration sector settings: each reads the 4096-byte sector, changes its word and writes
 * it back. ZQ_ERR when the read failed (nothing erased) or the rewrite failed (one attempt is
 * then made to put the old sector back); ZQ_OK otherwise. Mode 1 sets the USB-serial flag, 0
 * clears it, any other value rewrites the sector unchanged. An address of 0 clears the
 * IP-configured flag and leaves the stored words.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param mode 1 sets the USB-serial flag, 0 clears it, any other value changes nothing.
 * @return ZQ_OK or ZQ_ERR, as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureUSBSerial(ZQ_Link link, uint32_t mode);

/** Sets the address, netmask and gateway words of the configuration sector in one rewrite
 * (see ZQ55xx_ConfigureUSBSerial).
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param address The IPv4 address as a 32-bit number (0 clears the IP-configured flag).
 * @param netmask The netmask as a 32-bit number.
 * @param gateway The gateway address as a 32-bit number.
 * @return ZQ_OK or ZQ_ERR, as ZQ55xx_ConfigureUSBSerial.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ProgramNetworkAddress(ZQ_Link link,
                                                                    uint32_t address,
                                                                    uint32_t netmask,
                                                                    uint32_t gateway);

/** Sets the address word of the configuration sector (see ZQ55xx_ConfigureUSBSerial).
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param address The IPv4 address as a 32-bit number (0 clears the IP-configured flag).
 * @return ZQ_OK or ZQ_ERR, as ZQ55xx_ConfigureUSBSerial.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureIP(ZQ_Link link, uint32_t address);

/** Sets the gateway word of the configuration sector (see ZQ55xx_ConfigureUSBSerial).
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param gateway The gateway address as a 32-bit number.
 * @return ZQ_OK or ZQ_ERR, as ZQ55xx_ConfigureUSBSerial.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureGatewayIP(ZQ_Link link,
                                                                 uint32_t gateway);

/** Sets the netmask word of the configuration sector (see ZQ55xx_ConfigureUSBSerial).
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param netmask The netmask as a 32-bit number.
 * @return ZQ_OK or ZQ_ERR, as ZQ55xx_ConfigureUSBSerial.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureNetmask(ZQ_Link link, uint32_t netmask);


/* ==== Extensions ===========================================================================
 *
 * Functions beyond the driver interface and the probe link, for tools and scripts. They carry
 * the prefix CVIO_, use the same calling convention and never change what a DTC_* or ZQ55xx_*
 * call does (results, trail texts, log lines, bytes on the wire).
 *
 * Results. The extensions that return a result code keep to one convention, the values that
 * DTC_OK, DTC_ERR_FAILED and DTC_ERR_REFUSED (and ZQ_OK, ZQ_ERR) already have:
 *   - CVIO_OK (0): done;
 *   - CVIO_ERR_FAILED (-1): the call failed: the probe, the link, a file or the system did not
 *     do what was asked (CVIO_GetLastFailure tells why, where it records a reason);
 *   - CVIO_ERR_REFUSED (-2): an argument was refused before anything was done.
 * The first extensions, made beside the ZQ55xx_ calls, give -1 for refused arguments as well,
 * as those calls do, and keep doing so for the callers that rely on it; every extension added
 * from now on gives -2 for them. Per export:
 *   - CVIO_GetVersion: the version text, no result code;
 *   - CVIO_ListProbes, CVIO_ListProbeDetails: 0, or -1 (also for refused arguments);
 *   - CVIO_FirmwareUpdate, CVIO_StoreApplication, CVIO_LoadApplication: 0, or -1 (also for
 *     refused arguments);
 *   - CVIO_FirmwareUpdateImage, CVIO_StoreApplicationImage, CVIO_LoadApplicationImage: 0, -1,
 *     or -2 for a null link or a null image with a nonzero length;
 *   - CVIO_ReadConfigSector, CVIO_WriteConfigSector: 0, or -1 (also for refused arguments);
 *   - CVIO_GetLastFailure: 0, or -1 for a null pointer;
 *   - CVIO_SetLinkTimeout: 0, or -1 (also for a null link);
 *   - CVIO_SetConnectionTimeout: 0, -1, or -2 for a null handle or a connection without a link;
 *   - CVIO_ExplainOptions, CVIO_ExplainOptionsEach: 0, -1, or -2 for refused arguments;
 *   - CVIO_StartCapture: 0, -1, or -2 for a null or empty path; CVIO_StopCapture: 0;
 *   - CVIO_SetFlashWindow: 0, or -1 (also for a null link and a window outside 1 to 32).
 * Called from inside a progress callback, every extension but CVIO_GetVersion and
 * CVIO_GetLastFailure gives -1 (CVIO_SetConnectionTimeout -2) and does nothing.
 * (Each call's own comment names these values after the face it was made beside: ZQ_OK and
 * ZQ_ERR, or DTC_OK, DTC_ERR_FAILED and DTC_ERR_REFUSED; the numbers are the same.)
 */

/** Result of an extension: done. @since 0.2.0 */
#define CVIO_OK 0
/** Result of an extension: the call failed. @since 0.2.0 */
#define CVIO_ERR_FAILED (-1)
/** Result of an extension: an argument was refused before anything was done. @since 0.2.0 */
#define CVIO_ERR_REFUSED (-2)

/* ---- Buffer sizes ----------------------------------------------------------------------- */

#define CVIO_VERSION_TEXT_SIZE 566 /**< room for a firmware version text (a whole reply less its
                                      status) */
#define CVIO_MAX_PAYLOAD 568       /**< the largest payload of one link packet */
#define CVIO_MESSAGE_CHUNK 556     /**< data bytes of one message chunk of DTC_IO_Send and of one
                                      memory write of an application download */

/* ---- Version ---------------------------------------------------------------------------- */

/** The version of the library that is loaded: stores its numbers where the pointers are not
 * null and returns its text ("0.1.0"), never null. Compare them with CORVIDU_IO_VERSION_MAJOR
 * and friends to check the library a program loaded against the header it was built with.
 *
 * @param major Where the major number goes; may be null.
 * @param minor Where the minor number goes; may be null.
 * @param patch Where the patch number goes; may be null.
 * @return The version text, never null.
 * @since 0.1.0
 */
CORVIDU_IO_API const char* CORVIDU_IO_CALL CVIO_GetVersion(uint32_t* major, uint32_t* minor,
                                                           uint32_t* patch);

/* ---- Attached probes -------------------------------------------------------------------- */

#define CVIO_PROBE_NAME_SIZE 601 /**< a 200-character friendly name in UTF-8, terminated */

/** One attached probe, as CVIO_ListProbes gives it. @since 0.1.0 */
typedef struct CVIO_ProbeInfo {
    uint32_t index;      /**< position among the attached probes: the port value that opens it */
    uint32_t com_number; /**< n of COMn: ZQ_PORT_COM(com_number) opens it too */
    uint32_t present;    /**< 1 when the device is attached now (its device status answers);
                            devices that are not are left out of the list, so always 1 */
    char friendly_name[CVIO_PROBE_NAME_SIZE]; /**< as the device list gives it, UTF-8 */
} CVIO_ProbeInfo;

/** Lists the attached probes in the order that index-based port values use: entry i is the
 * probe that port value i (ZQ55xx_Open, DTC_IO_Open "USB:i") opens. Fills up to `capacity`
 * entries (probes may be null when capacity is 0; entries beyond the probes found are left as
 * they were) and stores in *count the number of probes found, which may exceed `capacity`.
 * ZQ_OK; ZQ_ERR for a null count place, or a null array with a nonzero capacity (then
 * nothing is looked at).
 *
 * @param probes The entries to fill; may be null when capacity is 0.
 * @param capacity How many entries probes has room for.
 * @param count Where the number of probes found goes.
 * @return ZQ_OK (0) or ZQ_ERR (-1), as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ListProbes(CVIO_ProbeInfo* probes, uint32_t capacity,
                                                       uint32_t* count);

/* ---- Attached probes with their USB identity -------------------------------------------- */

#define CVIO_SERIAL_SIZE 128      /**< USB serial number, UTF-8, terminated */
#define CVIO_DEVICE_PATH_SIZE 512 /**< tty path / device instance id / network URL, UTF-8 */
#define CVIO_PORT_KIND_USB 0      /**< a serial device of the system (USB, or a ports-directory
                                     entry on Linux) */
#define CVIO_PORT_KIND_NETWORK 1  /**< a probe reached over the network */

/** One probe with its USB identity, as CVIO_ListProbeDetails gives it. @since 0.2.0 */
typedef struct CVIO_ProbeDetail {
    uint32_t index;      /**< as CVIO_ProbeInfo; 0xFFFFFFFF for a probe that no port value
                            reaches (Linux: a probe on USB left without a COM number) */
    uint32_t com_number; /**< as CVIO_ProbeInfo; 0 for a probe that no port value reaches */
    uint32_t present;    /**< as CVIO_ProbeInfo */
    uint32_t kind;       /**< CVIO_PORT_KIND_* */
    uint32_t vid;        /**< USB vendor id, 0 when unknown */
    uint32_t pid;        /**< USB product id, 0 when unknown */
    char friendly_name[CVIO_PROBE_NAME_SIZE]; /**< as CVIO_ProbeInfo, cut on a character
                                                 boundary when longer */
    char serial_number[CVIO_SERIAL_SIZE];     /**< the USB serial number; empty when unknown */
    char device_path[CVIO_DEVICE_PATH_SIZE];  /**< Linux: the tty's device node (the ports
                                                 directory entry resolved); Windows: the
                                                 device instance id */
} CVIO_ProbeDetail;

/** The probes of CVIO_ListProbes, in the same order and with the same index, COM number and
 * name, and with each one's kind, USB VID:PID, serial number and device path; texts are cut
 * on a UTF-8 character boundary to their fields. A probe that no port value reaches is listed
 * too, after the others, with index 0xFFFFFFFF, so that it is seen rather than missing. The
 * ports that the port map sends over the network come last: kind CVIO_PORT_KIND_NETWORK,
 * index 0xFFFFFFFF (ZQ_PORT_COM(com_number) opens them), present 1 (nothing is connected to
 * list them), the URL as their device path.
 * Fills up to `capacity` entries (probes may be null when capacity is 0; entries beyond the
 * probes found are left as they were) and stores in *count the number found, which may exceed
 * `capacity`. ZQ_OK; ZQ_ERR for a null count place, or a null array with a nonzero capacity
 * (then nothing is looked at).
 *
 * @param probes The entries to fill; may be null when capacity is 0.
 * @param capacity How many entries probes has room for.
 * @param count Where the number of probes found goes.
 * @return ZQ_OK (0) or ZQ_ERR (-1), as above.
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ListProbeDetails(CVIO_ProbeDetail* probes,
                                                             uint32_t capacity, uint32_t* count);

/* ---- Ports named directly --------------------------------------------------------------- */

/** Opens a probe link, as ZQ55xx_Open does, on the port that `port` names itself rather than
 * on a port value: a network port `rfc2217://HOST:PORT` or `socket://HOST:PORT` (no port map
 * needed), or a serial device by its path (Linux: `/dev/ttyACM0`, `/dev/serial/by-id/...`;
 * Windows: "\\.\COM7"), outside the ports directory and the list of attached probes. Failure
 * texts name the port as given. ZQ_OK and *link set; ZQ_ERR otherwise, with *link null, except
 * when a zero write failed (as ZQ55xx_Open). A null or empty `port`, or one of
 * CVIO_DEVICE_PATH_SIZE bytes or more, is refused with nothing opened.
 *
 * @param port The port's URL or device path, UTF-8, terminated.
 * @param link Where the new link goes.
 * @param app_path An application file to download and start, or null.
 * @param load_address Where in probe memory that application goes.
 * @return ZQ_OK or ZQ_ERR, as above.
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_OpenPort(const char* port, ZQ_Link* link,
                                                     const char* app_path,
                                                     uint32_t load_address);

/** Sends one message of `length` (1 or more) bytes on a link, in the chunks that DTC_IO_Send
 * makes: the message channel for a link that no connection of the driver interface reaches
 * (one opened with CVIO_OpenPort). CVIO_OK; CVIO_ERR_FAILED when an exchange failed
 * (CVIO_GetLastFailure says why); CVIO_ERR_REFUSED for a link that is not open, null `data`
 * or a zero `length`, with nothing sent.
 *
 * @param link The probe link, from ZQ55xx_Open or CVIO_OpenPort.
 * @param data The message.
 * @param length Its length in bytes, 1 or more.
 * @return CVIO_OK, CVIO_ERR_FAILED or CVIO_ERR_REFUSED.
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_LinkSendMessage(ZQ_Link link, const void* data,
                                                            uint32_t length);

/** Reads the message that waits on a link now, as DTC_IO_Receive does, at most `size` bytes of
 * it (the rest of a longer one is dropped), without waiting: *count 0 when none waits. A caller
 * that waits for a message calls again after a pause. CVIO_OK and *count set; CVIO_ERR_FAILED
 * when an exchange failed; CVIO_ERR_REFUSED for a link that is not open, a null `buffer` or
 * `count`, or a zero `size`.
 *
 * @param link The probe link, from ZQ55xx_Open or CVIO_OpenPort.
 * @param buffer Room for `size` bytes.
 * @param size How many bytes buffer holds, 1 or more.
 * @param count Where the length of the message read goes (0: none waited).
 * @return CVIO_OK, CVIO_ERR_FAILED or CVIO_ERR_REFUSED.
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_LinkReceiveMessage(ZQ_Link link, void* buffer,
                                                               uint32_t size, uint32_t* count);

/* ---- Long maintenance operations with progress ------------------------------------------ */

/* Phases of a long operation, in the order they come: a firmware update and an application
 * store report ERASE once per sector, PROGRAM once per 256-byte chunk, VERIFY once at the end
 * (firmware) or once per 4096-byte stretch (store), then DONE; a download reports DOWNLOAD
 * once per chunk, then DONE; one that fails after its first report ends with FAILED instead.
 * Every count rises to its total; totals are of the image as written (a firmware image wrapped
 * and padded, a stored application padded to 256 bytes). */
#define CVIO_PHASE_ERASE 0    /**< done/total: sectors erased */
#define CVIO_PHASE_PROGRAM 1  /**< done/total: bytes programmed */
#define CVIO_PHASE_VERIFY 2   /**< done/total: bytes verified */
#define CVIO_PHASE_DOWNLOAD 3 /**< done/total: bytes written to probe memory */
#define CVIO_PHASE_DONE 4     /**< the operation succeeded: done = total = bytes written */
/** The operation failed after its first report: reported once, last, with the counts of the
 * report before it (an operation that fails before reporting anything reports nothing).
 * @since 0.2.0 */
#define CVIO_PHASE_FAILED 5

/** The progress callback of CVIO_FirmwareUpdate, CVIO_StoreApplication and
 * CVIO_LoadApplication and of their image forms (CVIO_FirmwareUpdateImage and friends): `phase` is a CVIO_PHASE_*, `done` of `total` its count.
 * Called on the caller's thread while the operation runs, holding the link's lock (other
 * threads' calls on the same link wait until the operation ends; calls on other links run).
 * A call into the library from inside the callback is refused at once and changes nothing:
 * ZQ_ERR from the ZQ55xx_* and CVIO_* calls, DTC_ERR_REFUSED from the DTC_* calls (nothing
 * from DTC_IO_Close), with the failure reason (CVIO_REASON_OTHER) saying why; the failure
 * record of the operation is as it was once the callback returns. DTC_Get_Error,
 * CVIO_GetLastFailure and CVIO_GetVersion, which only read, answer as ever. */
typedef void(CORVIDU_IO_CALL* CVIO_ProgressFn)(void* context, int32_t phase, uint32_t done,
                                               uint32_t total);

/** As ZQ55xx_FirmwareUpdate, ZQ55xx_StoreApplication and ZQ55xx_LoadApplication, with the
 * same results (ZQ_OK or ZQ_ERR) and the same bytes on the wire, reporting progress to
 * `progress` (may be null: nothing is reported) with `context` passed through. A failure
 * ends the reports where it happened: no DONE, and when the operation had reported a phase,
 * one CVIO_PHASE_FAILED report last, with the counts of the report before it. The file is
 * opened once and read once, whole, before anything is sent (as by the ZQ55xx_ calls): what it
 * holds afterwards changes nothing that is written.
 *
 * `path` is UTF-8 (the ZQ55xx_ and DTC_ calls take their texts in the ANSI code page, as their
 * callers expect): on Windows it is opened with the wide-character calls, so that any file
 * name can be reached (Cyrillic or CJK letters, say, outside the ANSI code page); a path that
 * is not valid UTF-8 is a file that does not open (CVIO_REASON_FILE_NOT_FOUND). Elsewhere a
 * path is bytes, as the file system takes them.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param path The firmware image file, UTF-8.
 * @param flash_address Where in flash the image goes.
 * @param progress The progress callback, or null.
 * @param context Passed to progress as it is.
 * @return ZQ_OK (0) or ZQ_ERR (-1).
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_FirmwareUpdate(ZQ_Link link, const char* path,
                                                           uint32_t flash_address,
                                                           CVIO_ProgressFn progress,
                                                           void* context);

/** As ZQ55xx_StoreApplication, reporting progress; see CVIO_FirmwareUpdate.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param path The application file, UTF-8.
 * @param load_address Where the application is loaded when the probe starts it.
 * @param progress The progress callback, or null.
 * @param context Passed to progress as it is.
 * @return ZQ_OK (0) or ZQ_ERR (-1).
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_StoreApplication(ZQ_Link link, const char* path,
                                                             uint32_t load_address,
                                                             CVIO_ProgressFn progress,
                                                             void* context);

/** As ZQ55xx_LoadApplication, reporting progress; see CVIO_FirmwareUpdate.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param path The application file, UTF-8.
 * @param load_address Where in probe memory the application goes.
 * @param progress The progress callback, or null.
 * @param context Passed to progress as it is.
 * @return ZQ_OK (0) or ZQ_ERR (-1).
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_LoadApplication(ZQ_Link link, const char* path,
                                                            uint32_t load_address,
                                                            CVIO_ProgressFn progress,
                                                            void* context);

/** As CVIO_FirmwareUpdate, on the image's bytes in place of a file: `length` bytes at `image`
 * are wrapped and written exactly as a file holding them would be, with the same results, the
 * same progress and the same bytes on the wire. The bytes are copied once at the start of the
 * call, before anything is sent: what `image` holds afterwards (changed from the progress
 * callback, say) changes nothing that is written. A tool that checks an image before writing
 * it reads the file once and hands those bytes here, so that what it checked is what is
 * written. An empty image (length 0, `image` may then be null) is wrapped and written like an
 * empty file.
 *
 * @param link The probe link, from ZQ55xx_Open; not null (CVIO_ERR_REFUSED).
 * @param image The firmware image's bytes; null only when length is 0 (a null image with a
 *        nonzero length is refused: CVIO_ERR_REFUSED, nothing sent).
 * @param length How many bytes, at most 0xFFFFFFFF - 279.
 * @param flash_address Where in flash the image goes.
 * @param progress The progress callback, or null.
 * @param context Passed to progress as it is.
 * @return CVIO_OK (0), CVIO_ERR_FAILED (-1) or CVIO_ERR_REFUSED (-2).
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_FirmwareUpdateImage(ZQ_Link link, const void* image,
                                                                uint32_t length,
                                                                uint32_t flash_address,
                                                                CVIO_ProgressFn progress,
                                                                void* context);

/** As CVIO_StoreApplication, on the application's bytes in place of a file; see
 * CVIO_FirmwareUpdateImage. An empty application (length 0) is refused as an empty file is.
 *
 * @param link The probe link, from ZQ55xx_Open; not null (CVIO_ERR_REFUSED).
 * @param image The application's bytes; not null (CVIO_ERR_REFUSED, nothing sent).
 * @param length How many bytes, at least 1.
 * @param load_address Where the application is loaded when the probe starts it.
 * @param progress The progress callback, or null.
 * @param context Passed to progress as it is.
 * @return CVIO_OK (0), CVIO_ERR_FAILED (-1) or CVIO_ERR_REFUSED (-2).
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_StoreApplicationImage(ZQ_Link link, const void* image,
                                                                  uint32_t length,
                                                                  uint32_t load_address,
                                                                  CVIO_ProgressFn progress,
                                                                  void* context);

/** As CVIO_LoadApplication, on the application's bytes in place of a file; see
 * CVIO_FirmwareUpdateImage. An empty application (length 0) is refused as an empty file is.
 *
 * @param link The probe link, from ZQ55xx_Open; not null (CVIO_ERR_REFUSED).
 * @param image The application's bytes; not null (CVIO_ERR_REFUSED, nothing sent).
 * @param length How many bytes, at least 1.
 * @param load_address Where in probe memory the application goes.
 * @param progress The progress callback, or null.
 * @param context Passed to progress as it is.
 * @return CVIO_OK (0), CVIO_ERR_FAILED (-1) or CVIO_ERR_REFUSED (-2).
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_LoadApplicationImage(ZQ_Link link, const void* image,
                                                                 uint32_t length,
                                                                 uint32_t load_address,
                                                                 CVIO_ProgressFn progress,
                                                                 void* context);

/* ---- Flash requests in flight ------------------------------------------------------------ */

#define CVIO_FLASH_WINDOW_MOST 32u /**< the most flash requests that may be in flight on a link */

/** Sets how many flash requests may be in flight on `link`: the erases and the program requests
 * of a firmware update and of an application store (ZQ55xx_FirmwareUpdate,
 * ZQ55xx_StoreApplication and their CVIO_ forms), and the verifies of a store's stretches. With
 * a window of W the library sends up to W of them ahead of their replies and reads the replies in
 * order as they come; the requests on the wire, their order and their bytes are those of a window
 * of 1, and only the waiting between them changes. Across a link with a long round trip (a probe
 * on the network) an update then takes about 1/W of the round trips, down to what the probe's
 * own flash work and the path's byte rate allow.
 *
 * A new link starts with a window of 1: one request at a time, each reply read before the next
 * request goes out, exactly as the operations do without this call. The firmware update's final
 * verify, the configuration sector's rewrite and the message channel keep to one request at a
 * time whatever the window.
 *
 * With a window above 1 the first failure ends the operation (a refused request, a link failure,
 * a reply that did not come): no new request goes out, the replies of the requests still in
 * flight are read and dropped (within the link's wait for one reply; when they do not come the
 * link is out of step and its next request brings it back), no verify is sent, and the result is
 * -1. The failure record (CVIO_GetLastFailure) names the command that failed and its status, and
 * its text adds the request's flash address ("...; the request for 0x00041200, 3 more in
 * flight"). Progress is reported as with a window of 1: a sector or a chunk counts once its reply
 * has come.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param requests 1 to CVIO_FLASH_WINDOW_MOST.
 * @return CVIO_OK (0), or CVIO_ERR_FAILED (-1) for a null link, a link that is not open, 0 or
 *         more than CVIO_FLASH_WINDOW_MOST; the window is then as it was.
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_SetFlashWindow(ZQ_Link link, uint32_t requests);

/* ---- Cancelling a long operation ------------------------------------------------------------ */

/** Asks the long operation running on `link` to stop at its next request boundary: a firmware
 * update, an application store or download (the ZQ55xx_ calls and their CVIO_ forms), a
 * configuration-sector rewrite (the five configuration settings, CVIO_WriteConfigSector), a
 * message sent or received on the link (CVIO_LinkSendMessage, CVIO_LinkReceiveMessage). Safe
 * from any thread and from a signal handler: it only sets a flag, takes no lock and never waits.
 * Nothing happens when no such operation runs on the link (a cancel is not kept for a later
 * call), for a null link or one that is not open.
 *
 * The operation sends no request after the one in progress (with a flash window above 1 the
 * replies of the requests in flight are read first), so the link stays in step and usable, and
 * returns its failure result (-1) with CVIO_REASON_CANCELLED; the text of the failure record says
 * what the probe holds now ("cancelled on COM7: 0x00100000 to 0x00103FFF erased, 0x00100000 to
 * 0x001007FF written (2048 of 262400 bytes): the image is not whole"; "nothing erased or
 * written: the flash is as it was"; "... 0x20000000 to 0x200003FF of memory written (1024 of
 * 5000 bytes), the application not started"). A configuration-sector rewrite takes a cancel only
 * before its erase ("before the configuration sector was erased: it holds what it held") or once
 * the sector is written back whole ("... it holds the new sector, not read back"), never between:
 * a cancel never leaves the sector erased. An operation with no request left when it looks ends
 * as it would have without the cancel.
 *
 * Without a cancel nothing changes: no export does anything else, sends anything else or takes
 * any longer.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @since 0.2.0
 */
CORVIDU_IO_API void CORVIDU_IO_CALL CVIO_CancelOperation(ZQ_Link link);

/** The same for a connection of the driver interface: asks the message calls running on the
 * connection (DTC_IO_Send, DTC_IO_Receive_Ready, DTC_IO_Receive) to stop at their next request
 * (a chunk, a poll). Safe from any thread and from a signal handler; nothing happens when none
 * runs. A call of one request has no such boundary and runs to its end: a DTC_IO_Send of at
 * most CVIO_MESSAGE_CHUNK bytes, a DTC_IO_Receive into at most that many, a
 * DTC_IO_Receive_Ready with a timeout of 0. The call returns DTC_ERR_FAILED (-1) with CVIO_REASON_CANCELLED, and the record's text
 * says what the probe holds: "1668 of 5000 bytes of the message sent: the probe holds it
 * unfinished until the next message begins", "1112 bytes of the message read: the message stays
 * with the probe, to be read again whole", "the wait for a message ended, nothing read". Other
 * connections to the same probe are not affected.
 *
 * @param handle The connection, from DTC_IO_Open.
 * @since 0.2.0
 */
CORVIDU_IO_API void CORVIDU_IO_CALL CVIO_CancelConnectionOperation(DTC_Handle handle);

/* ---- Configuration sector ------------------------------------------------------------------ */

#define CVIO_CONFIG_SECTOR_ADDRESS 0x007FF000u /**< flash address of the configuration sector */
#define CVIO_CONFIG_SECTOR_SIZE 4096u          /**< its size in bytes */
#define CVIO_FLASH_SECTOR_SIZE 4096u       /**< the unit of a flash erase */
#define CVIO_APP_FLASH_ADDRESS 0x00040000u /**< where a stored application goes; the firmware
                                              area lies below it */
/** The bytes CVIO_FirmwareUpdate writes for a firmware file of `n` bytes: a 16-byte header, the
 * file, fill to 4 bytes, an 8-byte trailer, 0xFF up to a multiple of 256. */
#define CVIO_FIRMWARE_WRAPPED_SIZE(n) (((n) + 279u) / 256u * 256u)

/** Reads the whole configuration sector into `sector` (size at least 4096) in sixteen 256-byte
 * reads. ZQ_OK; ZQ_ERR for a null link or sector, a smaller size (nothing sent), or a failed
 * or short read (what came before it stays in `sector`).
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param sector Where the sector goes.
 * @param size The room in sector, at least CVIO_CONFIG_SECTOR_SIZE.
 * @return ZQ_OK (0) or ZQ_ERR (-1), as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ReadConfigSector(ZQ_Link link, void* sector,
                                                             uint32_t size);

/** Writes a saved configuration sector back: `size` must be 4096; the sector is erased once and
 * written whole in sixteen 256-byte writes, then read back and compared. ZQ_OK when the probe
 * holds exactly those bytes, ZQ_ERR otherwise (nothing is sent for a null link or sector, or a
 * wrong size). After a failure past the erase the sector may be erased or partly written:
 * call again with the same bytes.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param sector The sector's bytes.
 * @param size CVIO_CONFIG_SECTOR_SIZE.
 * @return ZQ_OK (0) or ZQ_ERR (-1), as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_WriteConfigSector(ZQ_Link link, const void* sector,
                                                              uint32_t size);

/* ---- Why the last call failed ---------------------------------------------------------- */

#define CVIO_REASON_NONE 0            /**< no failure recorded by the last call */
#define CVIO_REASON_NO_SUCH_PORT 1    /**< the COM port does not exist */
#define CVIO_REASON_ACCESS_DENIED 2   /**< the system refused access to the port */
#define CVIO_REASON_PORT_IN_USE 3     /**< another program holds the port */
#define CVIO_REASON_NO_REPLY 4        /**< the probe did not answer (waited_ms says how long) */
#define CVIO_REASON_REPLY_REFUSED 5   /**< a reply failed a check (check says which) */
#define CVIO_REASON_COMMAND_REFUSED 6 /**< the probe answered a command with a nonzero status */
#define CVIO_REASON_FILE_NOT_FOUND 7  /**< a named file does not exist or does not open */
#define CVIO_REASON_NOT_REGULAR_FILE 8 /**< a named file is a FIFO, device or directory */
#define CVIO_REASON_NO_MEMORY 9       /**< an allocation failed */
#define CVIO_REASON_OTHER 10          /**< a failure of another kind (the text says what) */
#define CVIO_REASON_OUT_OF_STEP 11    /**< the link lost step with the probe and did not
                                           regain it (@since 0.2.0) */
#define CVIO_REASON_CANCELLED 12      /**< a cancel stopped the operation at a request
                                           boundary; the text says what the probe holds
                                           (@since 0.2.0) */

/* Checks of a reply (CVIO_REASON_REPLY_REFUSED). */
#define CVIO_CHECK_SYNC 1         /**< start byte or sync bytes wrong */
#define CVIO_CHECK_SEQUENCE 2     /**< sequence number repeated */
#define CVIO_CHECK_LENGTH 3       /**< announced length out of range */
#define CVIO_CHECK_LINK_STATUS 4  /**< nonzero link status */
#define CVIO_CHECK_CUT_SHORT 5    /**< fewer bytes came than the header announced */
#define CVIO_CHECK_TOO_SHORT 6    /**< the payload is too short for the command's reply */

#define CVIO_FAILURE_TEXT_SIZE 256 /**< room for CVIO_Failure::text, terminated */

/** Why the last call failed, as CVIO_GetLastFailure gives it. @since 0.1.0 */
typedef struct CVIO_Failure {
    int32_t reason;       /**< CVIO_REASON_* */
    uint32_t com_number;  /**< the port concerned, 0 when none */
    uint32_t command;     /**< the command concerned (COMMAND_REFUSED; NO_REPLY and REPLY_REFUSED
                             when the reply awaited was a command's), 0 when none */
    uint32_t status;      /**< COMMAND_REFUSED: the probe's status */
    uint32_t check;       /**< REPLY_REFUSED: CVIO_CHECK_* */
    uint32_t waited_ms;   /**< NO_REPLY: how long the library waited for the reply */
    char text[CVIO_FAILURE_TEXT_SIZE]; /**< one sentence, e.g. "no reply from the probe on COM7
                                          to CMD_GET_FIRMWARE_VERSION after 61000 ms" */
} CVIO_Failure;

/** The reason of the last failure on the calling thread: copies it into *failure (all zero, text
 * empty, for CVIO_REASON_NONE). 0, or -1 for a null pointer. Reads the record only: it never
 * clears it, and asking twice gives the same.
 *
 * The record is kept per thread and is cleared when a call starts: every DTC_* call but
 * DTC_Get_Error, ZQ55xx_Open, ZQ55xx_LoadApplication, ZQ55xx_FirmwareUpdate,
 * ZQ55xx_StoreApplication, the five configuration settings (ZQ55xx_ConfigureUSBSerial to
 * ZQ55xx_ConfigureNetmask) and CVIO_LoadApplication, CVIO_FirmwareUpdate and
 * CVIO_StoreApplication. The other calls do not clear it yet: after one of them that succeeded,
 * the record may still tell the failure of an earlier call.
 *
 * What is recorded, and where it is found. A later failure in the same call replaces an earlier
 * one, except that the attempt to put a configuration sector back after a failed rewrite keeps
 * the reason of the rewrite. Nothing is recorded, formatted or measured on a path that succeeds,
 * and recording changes no result, trail text, log line or byte on the wire.
 *   - Opening a port (ZQ55xx_Open, DTC_IO_Open at a probe's first connection): NO_SUCH_PORT,
 *     ACCESS_DENIED or PORT_IN_USE with com_number, from the system's answer to the open ("COM7
 *     is in use by another program"). On Windows a port in use and a port refused to this user
 *     both read as PORT_IN_USE. OTHER for a port that opened but refused its line settings, or
 *     did not open for another reason, or did not take the 56 zero bytes.
 *   - Receiving a reply (every exchange, ZQ55xx_PktRecv too): NO_REPLY when not one byte came,
 *     with waited_ms: the time from the first read that came back short to the last read, plus
 *     that first read's own time-out (1000 ms and 8 ms per byte asked) when the reads waited at
 *     all, so about 61000 ms for a probe that stays silent and 0 for a port whose reads fail at
 *     once. REPLY_REFUSED with check: SYNC, SEQUENCE, LENGTH, LINK_STATUS, CUT_SHORT (a header
 *     or a payload that stopped short). With a time limit (CVIO_SetLinkTimeout) waited_ms is
 *     about the limit. A reply that the library awaited for a command (all but a bare
 *     ZQ55xx_PktRecv) also names the command. OTHER for a send whose write did not complete.
 *   - Sending after a failed receive (every exchange, ZQ55xx_PktSend too): OUT_OF_STEP with
 *     com_number and waited_ms when the link did not get back in step with the probe in time
 *     (its resynchronising reads were not answered): the request was not sent, and the next
 *     send tries again.
 *   - The reply of a command (maintenance commands, the feature query, the transfer requests of
 *     the message calls): COMMAND_REFUSED with command and status when the status is not 0
 *     ("the probe refused CMD_WRITE_FLASH with status 0x0001"); REPLY_REFUSED with TOO_SHORT
 *     when the reply is shorter than its command's answer must be. A call that takes a refusal
 *     in succeeds and keeps the record: ZQ55xx_FirmwareVersion and DTC_IO_Get_Firmware_Version
 *     with their empty text, DTC_IO_Open when the refused feature query still carried data.
 *   - Files named by the caller (the application and firmware images, the file of
 *     CVIO_ExplainOptions; not qvcorvidopts.cfg, whose absence is ordinary): FILE_NOT_FOUND
 *     for a file that does not exist or does not open (the text says why), NOT_REGULAR_FILE for
 *     a FIFO, device or directory; OTHER for an image that is empty or too large.
 *   - NO_MEMORY for the link record (ZQ55xx_Open), the records of DTC_IO_Open (the result is
 *     then DTC_ERR_NO_MEMORY) and the buffer of an image.
 *   - OTHER, the text saying what, for a firmware image that would reach the configuration
 *     sector, an application that does not fit the probe, an entry point of 0.
 * Where nothing is recorded the reason stays CVIO_REASON_NONE: argument refusals, a
 * DTC_IO_Receive_Ready that timed out, a read-back of the configuration sector that differs.
 *
 * @param failure Where the record goes.
 * @return 0, or -1 for a null pointer.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_GetLastFailure(CVIO_Failure* failure);

/* ---- Reply time limits -------------------------------------------------------------------- */

/** Sets how long every wait for a reply on `link` may last, in milliseconds: a receive that has
 * not had its whole reply within about timeout_ms of its first wait gives up, with
 * CVIO_REASON_NO_REPLY (waited_ms) when not one byte came and REPLY_REFUSED with CUT_SHORT when
 * the frame stopped short. The waits of the exchange that brings a link back in step after a
 * failed receive (CVIO_REASON_OUT_OF_STEP when it does not) keep to the same limit. Every call
 * on the link keeps to it: the maintenance calls, ZQ55xx_PktRecv, and the DTC_* calls of the
 * connections to this probe. Replies that come in time are not affected, and what goes on the
 * wire does not change. 0 restores the default waits: 61 reads of about one second each for a
 * reply to begin (about 65 s), and the rest of its frame within the same time from the first
 * read that waited. ZQ_OK; ZQ_ERR for a null link or a port that did not take its new read
 * time-out.
 *
 * @param link The probe link, from ZQ55xx_Open.
 * @param timeout_ms The limit in milliseconds; 0 restores the default waits.
 * @return ZQ_OK (0) or ZQ_ERR (-1), as above.
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_SetLinkTimeout(ZQ_Link link, uint32_t timeout_ms);

/** The same for a connection of the driver interface: sets the time limit of the link of the
 * connection's probe. The limit belongs to the probe's link, not to the connection: every
 * connection to the same probe shares it, and the last one set holds for all of them (set it
 * after each DTC_IO_Open that may share a probe). It outlives the connection as long as another
 * connection keeps the link open; a new link starts with the default. DTC_OK; DTC_ERR_REFUSED
 * for a null handle or a connection without a link; DTC_ERR_FAILED when the port did not take
 * its new read time-out.
 *
 * @param handle The connection, from DTC_IO_Open.
 * @param timeout_ms The limit in milliseconds; 0 restores the default waits.
 * @return DTC_OK (0), DTC_ERR_FAILED (-1) or DTC_ERR_REFUSED (-2), as above.
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_SetConnectionTimeout(DTC_Handle handle,
                                                                 uint32_t timeout_ms);

/* ---- Options file explained ------------------------------------------------------------ */

#define CVIO_FATE_APPLIED 0          /**< the keyword's field received the value */
#define CVIO_FATE_UNKNOWN_KEYWORD 1  /**< no such keyword (the section header's own entry, too) */
#define CVIO_FATE_BLANK_IN_KEYWORD 2 /**< no such keyword, and it holds a blank */
#define CVIO_FATE_OUT_OF_RANGE 3     /**< a number outside the keyword's range: field unchanged */
#define CVIO_FATE_SERIAL_NOT_S 4     /**< a serial number not beginning with "S": unchanged */
#define CVIO_FATE_NO_EQUALS 5        /**< no "=": this and every later entry of the section
                                          ignored */

/** One entry of an options file's section and its fate, as CVIO_ExplainOptions hands it
 * to its callback. @since 0.1.0 */
typedef struct CVIO_OptionEntry {
    const char* key;   /**< text before the first "=" */
    const char* value; /**< text between the "=" and the comma */
    uint32_t number;   /**< the value read as a number */
    int32_t fate;      /**< CVIO_FATE_* */
} CVIO_OptionEntry;

/** The callback of CVIO_ExplainOptions: one entry of the section, in order. */
typedef void(CORVIDU_IO_CALL* CVIO_OptionFn)(void* context, const CVIO_OptionEntry* entry);

/** Reads the options file at `path` (UTF-8, as the paths of the firmware and application calls
 * above) exactly as the library reads qvcorvidopts.cfg for probe instance `instance` (0..15),
 * hands each entry of that instance's section and its fate to
 * `fn` (may be null) in order, and writes the resulting record into `values` as lines
 * "Field=value\n" in the record's order (numbers in decimal, texts as they stand), cut to
 * `values_size` - 1 characters and terminated. Only the file at `path` is read: no other place
 * is searched, and a qvcorvidopts.cfg in the current directory plays no part. The strings of
 * an entry are valid only during the call of `fn`. DTC_OK (also when the file has no section
 * for the instance: the defaults are written); DTC_ERR_FAILED when the file does not open or
 * is not a regular file (values empty); DTC_ERR_REFUSED for a null path or values,
 * values_size 0, or an instance above 15.
 *
 * @param path The options file, UTF-8.
 * @param instance The probe instance whose section is read, 0 to 15.
 * @param fn Called for each entry of the section; may be null.
 * @param context Passed to fn as it is.
 * @param values Where the resulting record goes, as text.
 * @param values_size The room in values, in bytes (not 0).
 * @return DTC_OK (0), DTC_ERR_FAILED (-1) or DTC_ERR_REFUSED (-2), as above.
 * @since 0.1.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ExplainOptions(const char* path, uint32_t instance,
                                                           CVIO_OptionFn fn, void* context,
                                                           char* values,
                                                           uint32_t values_size);

/** The second callback of CVIO_ExplainOptionsEach: the values of one instance's record, as
 * CVIO_ExplainOptions writes them; `values` is valid only during the call. @since 0.2.0 */
typedef void(CORVIDU_IO_CALL* CVIO_OptionValuesFn)(void* context, uint32_t instance,
                                                   const char* values);

/** CVIO_ExplainOptions for every instance 0 to 15 in turn, from one reading of the file: the
 * entries of an instance's section go to `fn` (may be null), then the values of its record,
 * as CVIO_ExplainOptions writes them, to `done` (may be null; `values` is valid only during
 * the call). An instance without a section has no entries. `cut_at` (may be null) receives 0,
 * or the byte of the file at which the reading stopped: the library reads at most the first
 * 1 MiB of an options file and keeps at most 100 KiB of its text, and a section past that
 * point is not seen. DTC_OK; DTC_ERR_FAILED when the file does not open or is not a regular
 * file, or memory runs out (nothing told); DTC_ERR_REFUSED for a null path.
 *
 * @param path The options file, UTF-8.
 * @param fn Called for each entry of each instance's section; may be null.
 * @param done Called once per instance with its resulting record; may be null.
 * @param context Passed to fn and done as it is.
 * @param cut_at Where the reading stopped (0: the whole file was read); may be null.
 * @return DTC_OK (0), DTC_ERR_FAILED (-1) or DTC_ERR_REFUSED (-2), as above.
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ExplainOptionsEach(const char* path, CVIO_OptionFn fn,
                                                               CVIO_OptionValuesFn done,
                                                               void* context, uint32_t* cut_at);

/* ---- Link capture ----------------------------------------------------------------------- */

/** Writes everything that goes over every probe link's wire from now on into the pcapng file at
 * `path` (created or emptied): each frame in both directions, each run of break bytes, each
 * purge, open and close, with a time stamp in microseconds and the COM number. Wireshark and
 * tshark decode it with the "corvid" dissector (packaging/wireshark/corvid.lua). A capture
 * holds what went over the wire, the messages of DTC_IO_Send and DTC_IO_Receive included: treat
 * the file as you treat the messages. Setting CORVIDU_IO_CAPTURE=FILE in the environment starts
 * the same capture at the first link open. A capture in progress is ended first. Capturing
 * changes nothing on the wire, in the logs or in the error trail.
 *
 * Only a regular file is a capture's file: a FIFO, a device or a folder is refused at once
 * (CVIO_REASON_NOT_REGULAR_FILE), without waiting for a reader. The calls never wait for the
 * file: they queue each record (in at most 1 MiB), and a thread of the capture's own, which
 * runs only while the capture does, writes them. A record that finds the queue full (a file
 * that does not keep up) is dropped and counted: the next record's comment tells how many went
 * before it, the file's last block (an Interface Statistics Block) holds the count, and the
 * stop reports it. A file that cannot be written (a full disk) ends at its last whole record.
 * A capture that cannot be written is reported once, naming the file (the log's "ERR:" line
 * and CVIO_GetLastFailure), stops, and the calls go on. DTC_OK; DTC_ERR_FAILED when the file
 * does not open or its opening cannot be written (a file the start made is removed again);
 * DTC_ERR_REFUSED for a null or empty path.
 *
 * @param path The pcapng file to write, UTF-8.
 * @return DTC_OK (0), DTC_ERR_FAILED (-1) or DTC_ERR_REFUSED (-2), as above.
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_StartCapture(const char* path);

/** Ends the capture, writing what it still holds, and closes its file; a capture still running
 * when the library unloads is ended the same way. It waits at most one second for the file to
 * take what is queued: a file that takes nothing in that time (a stalled file server) is left
 * unfinished, its records counted as dropped. Dropped records and a file that could not be
 * written are reported here (the log's "ERR:" line and CVIO_GetLastFailure), unless a call
 * reported them before. DTC_OK, also when no capture runs.
 *
 * @return DTC_OK (0).
 * @since 0.2.0
 */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_StopCapture(void);

#ifdef __cplusplus
}
#endif

#pragma pack(pop)

/* clang-format on */

#endif /**< CORVIDU_IO_H */
