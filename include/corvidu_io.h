/*
 * corvidu_io: host-side driver for the Corvid USB debug probes.
 *
 * Two faces, both plain C functions exported by name:
 *   DTC_*    the message-I/O driver interface that host debuggers load and call;
 *   ZQ55xx_* the probe-level face for maintenance tools, on a raw probe link.
 *
 * Every call runs to completion on the caller's thread. The library takes no lock: make one
 * call into it at a time, whatever connection or link the call concerns.
 *
 * Usable from C and C++. CORVIDU_IO_CALL sets the calling convention of every export; it is
 * the C convention unless the includer defines it before including this header.
 */
#ifndef CORVIDU_IO_H
#define CORVIDU_IO_H

#include <stdint.h>

#ifndef CORVIDU_IO_CALL
#define CORVIDU_IO_CALL
#endif

#if defined(CORVIDU_IO_BUILDING)
#if defined(_WIN32)
#define CORVIDU_IO_API
#else
#define CORVIDU_IO_API __attribute__((visibility("default")))
#endif
#else
#define CORVIDU_IO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the driver interface (signed 32-bit). */
#define DTC_OK 0                 /* done */
#define DTC_ERR_FAILED (-1)      /* accepted, but the probe, the link or a transfer failed */
#define DTC_ERR_REFUSED (-2)     /* null handle or argument, zero size, no link, table full */
#define DTC_ERR_NO_MEMORY (-7)   /* DTC_IO_Open could not allocate one of its records */
#define DTC_ERR_TIMEOUT (-8)     /* DTC_IO_Receive_Ready: nothing arrived within the timeout */
#define DTC_STATE_NULL_HANDLE 3  /* DTC_IO_Get_State with a null handle */

/* Results of the ZQ55xx_* functions. */
#define ZQ_OK 0
#define ZQ_ERR (-1)

/* Timeout of DTC_IO_Receive_Ready selecting the waiting mode. */
#define DTC_WAIT_FOREVER 0xFFFFFFFFu

/* Port values with both bits of 0xC000 set name a COM number in their low 8 bits. */
#define ZQ_PORT_COM(n) (0xC000u | ((uint32_t)(n) & 0xFFu))

/* Opaque handles. A DTC_Handle is one open connection; a ZQ_Link is one probe link. */
typedef struct IoClient* DTC_Handle;
typedef struct ProbeLink* ZQ_Link;

/* ---- Error trail and status ------------------------------------------------------------- */

/* The trail of the last DTC_* call: its name, then "::" and the connection string, or the
 * reason it refused its arguments (":invalid connection parameter", ":invalid function
 * arguments"). "none" until the first call. The pointer stays valid until the next DTC_* call
 * other than this one; copy the text to keep it. Never null. */
CORVIDU_IO_API const char* CORVIDU_IO_CALL DTC_Get_Error(void);

/* Always 0. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_Get_Status(void);

/* There is no initialisation call: always DTC_ERR_REFUSED (-2). */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Create(void);

/* ---- Connections ------------------------------------------------------------------------ */

/* Opens a connection. `port` is read after its last ':' as a decimal port value (0xC000|n:
 * COM n; otherwise the index of an attached probe). `conn` is the connection's name, kept (cut
 * to 31 characters) for the error trail. Both must be non-null. On success stores the handle in
 * *handle and returns 0; otherwise stores null there (when handle is not null) and returns -2
 * (null handle place, or 16 probes already open), -7 (out of memory) or -1 (the probe failed to
 * open or to give its feature block). Connections with the same port value share one probe. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Open(const char* port, const char* conn,
                                                   DTC_Handle* handle);

/* Closes a connection; the last connection of a probe closes its link. A null handle is
 * refused (trail only). Never use a handle after closing it. */
CORVIDU_IO_API void CORVIDU_IO_CALL DTC_IO_Close(DTC_Handle handle);

/* Stores 0 in *state when state is not null; returns 0, or 3 for a null handle. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_State(DTC_Handle handle, uint32_t* state);

/* ---- Messages --------------------------------------------------------------------------- */

/* Sends `length` bytes (not 0) to the probe in chunks of up to 556 bytes. `dest_id` does not
 * travel; `msg_id` is remembered and reported by the next DTC_IO_Receive. 0 sent, -1 failed,
 * -2 refused (null handle or data, length 0). */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Send(DTC_Handle handle, uint32_t dest_id,
                                                   int32_t msg_id, const void* data,
                                                   uint32_t length);

/* Waits until the probe has message data. timeout DTC_WAIT_FOREVER: poll with growing pauses
 * up to the connection's USB time-out; any other t: t + 2 polls back to back. 0 data waits,
 * -1 a poll failed, -8 nothing came, -2 null handle. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Receive_Ready(DTC_Handle handle, uint32_t timeout);

/* Reads the waiting message into `buffer` (at most `size` bytes; the rest of a longer message
 * is dropped). Does not wait: with nothing waiting it returns 0 with 0 bytes. On success stores
 * the connection's local id as sender, the message id of its last send and the byte count.
 * 0 read, -1 failed (nothing stored), -2 refused (a null pointer or size 0). `timeout` is
 * not used. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Receive(DTC_Handle handle, uint32_t* sender_id,
                                                      int32_t* msg_id, void* buffer,
                                                      uint32_t size, uint32_t* count,
                                                      uint32_t timeout);

/* Stores the connection's own id (0x02001802). 0, or -2 for a null pointer. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Local_Id(DTC_Handle handle, uint32_t* id);

/* ---- Features and firmware -------------------------------------------------------------- */

/* The probe's feature array: clears `size` bytes of `array`, fills whole words in host order
 * and stores the bytes filled (a multiple of 4). 0 done, -1 failed (also for a null array or
 * count place), -2 refused handle. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_Feature_Array(DTC_Handle handle,
                                                                uint32_t* array, uint32_t size,
                                                                uint32_t* filled);

/* One item of the feature block read at the probe's first open: 0 Id, 1 Version, 2 Flags,
 * 3 FlashSize (4 bytes each), 4..6 memory window 0..2 address and length (8 bytes), 7 the
 * feature text (always empty). Returns -1 for every accepted index, whether the buffer was
 * large enough or not: *written tells (0 when nothing was written). -2 refused (null handle,
 * buffer or count place; index above 7). */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_Feature_Detail(DTC_Handle handle,
                                                                 uint32_t index, void* buffer,
                                                                 uint32_t size,
                                                                 uint32_t* written);

/* Downloads the application file into the probe's memory at `load_address` and starts it.
 * 0 started, -1 failed (also for a null path), -2 refused handle. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Load_Application(DTC_Handle handle,
                                                               const char* path,
                                                               uint32_t load_address);

/* Reads the firmware version text into `text` (566 bytes at least), as the probe sent it:
 * terminated only if the probe sent a zero byte; empty when the probe refused. 0, -1 link
 * failure, -2 refused handle. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL DTC_IO_Get_Firmware_Version(DTC_Handle handle,
                                                                   char* text);

/* ---- Probe link ------------------------------------------------------------------------- */

/* Opens a probe link on the port named by `port_value` (see ZQ_PORT_COM) at 115200 baud and
 * sends 56 zero bytes. With `app_path` not null, also downloads and starts that application at
 * `load_address`. 0 and *link set; -1 otherwise, with *link null, except when a zero write
 * failed: then -1 comes with an open link that the caller must close. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_Open(uint32_t port_value, ZQ_Link* link,
                                                   const char* app_path,
                                                   uint32_t load_address);

/* Closes the port (restoring its settings) and frees the link. 0; -1 for a null link. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_Close(ZQ_Link link);

/* Sends one link packet of 1 to 568 payload bytes. 0 and *sent = length; -1 and *sent = 0. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_PktSend(ZQ_Link link, const void* payload,
                                                      int32_t length, int32_t* sent);

/* Receives one link packet into `buffer` (room for 568 bytes). 0 and *length = payload bytes;
 * -1 and *length = 0 for a bad header, a repeated sequence number, a bad length, a nonzero
 * link status, a time-out or a frame cut short. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_PktRecv(ZQ_Link link, void* buffer,
                                                      int32_t* length);

/* Writes `count` (1 to 568) zero bytes, without a header. 0 when all were written. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_SendBreak(ZQ_Link link, int32_t count);

/* ---- Probe maintenance ------------------------------------------------------------------ */

/* Reads the firmware version text into `text` (566 bytes at least); see
 * DTC_IO_Get_Firmware_Version. 0, or -1 for a null argument or a link failure. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_FirmwareVersion(ZQ_Link link, char* text);

/* Writes the application file into probe memory at `load_address`, asks for its entry point
 * and starts it. 0 started; -1 otherwise (also for a null link or path, an empty file). */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_LoadApplication(ZQ_Link link, const char* path,
                                                              uint32_t load_address);

/* The probe's feature array; see DTC_IO_Get_Feature_Array. -1 for a null link, array or
 * count place (nothing touched), a link failure or a refusal. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_GetFeatureArray(ZQ_Link link, uint32_t* array,
                                                              uint32_t size, uint32_t* filled);

/* Wraps the firmware image file (header "VEKO", file, trailer, 0xFF fill to a multiple of
 * 256), erases the sectors from `flash_address`, programs and verifies it. 0 confirmed by the
 * probe, -1 otherwise. Not transactional: a failure after the erase leaves the range erased. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_FirmwareUpdate(ZQ_Link link, const char* path,
                                                             uint32_t flash_address);

/* Stores the application file in flash at 0x00040000 and records it in the configuration
 * sector. `load_address` must lie in memory window 0 with room for the image. 0 or -1. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_StoreApplication(ZQ_Link link, const char* path,
                                                               uint32_t load_address);

/* Configuration sector settings: each reads the 4096-byte sector, changes its word and writes
 * it back. -1 when the read failed (nothing erased) or the rewrite failed (one attempt is then
 * made to put the old sector back); 0 otherwise. Mode 1 sets the USB-serial flag, 0 clears it,
 * any other value rewrites the sector unchanged. An address of 0 clears the IP-configured flag
 * and leaves the stored words. */
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureUSBSerial(ZQ_Link link, uint32_t mode);
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ProgramNetworkAddress(ZQ_Link link,
                                                                    uint32_t address,
                                                                    uint32_t netmask,
                                                                    uint32_t gateway);
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureIP(ZQ_Link link, uint32_t address);
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureGatewayIP(ZQ_Link link,
                                                                 uint32_t gateway);
CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_ConfigureNetmask(ZQ_Link link, uint32_t netmask);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDU_IO_H */
