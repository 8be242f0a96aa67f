/* A C program of a host developer, built from the release zip alone: it includes
 * include/corvidu_io.h, links one of the zip's import libraries and, at run time, loads
 * bin/corvidu_io.dll. It opens a connection on CONSUMER_PORT, sends one message, waits for the
 * probe's echo and compares it; before that it lists the attached probes.
 *
 * It needs no C runtime (only KERNEL32), so that the same source builds with mingw-w64 and
 * with an MSVC-style toolchain without its SDK (clang for i686-pc-windows-msvc and lld-link,
 * entry point consumer_start). Prints "consumer: echo ok" and exits 0 when the echo matches. */
#include <stdint.h>

#include "corvidu_io.h"

#ifndef CONSUMER_PORT
#define CONSUMER_PORT "USB:49164"
#endif

/* KERNEL32, declared here: no Windows SDK is needed. */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static unsigned long text_length(const char* text) {
    unsigned long n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

static void say(const char* text) {
    unsigned long written = 0;
    void* out = GetStdHandle((unsigned long)-11); /* STD_OUTPUT_HANDLE */
    WriteFile(out, text, text_length(text), &written, 0);
    WriteFile(out, "\n", 1, &written, 0);
}

/* "<prefix><number>" into out (room for 16 more characters than prefix). */
static char* put_number(char* out, uint32_t number) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = (char)('0' + number % 10u);
        number /= 10u;
    } while (number != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

static char* put_text(char* out, const char* text, unsigned long room) {
    while (*text != '\0' && room-- > 1) *out++ = *text++;
    return out;
}

/* The attached probes, one line each: "consumer: probe <index> COM<n> <name>". The entries
 * are read at the header's layout, whatever packing this program was built with. */
static void list_probes(void) {
    CVIO_ProbeInfo probes[4];
    uint32_t count = 0;
    uint32_t i;
    char line[CVIO_PROBE_NAME_SIZE + 48];
    if (CVIO_ListProbes(probes, 4, &count) != ZQ_OK) {
        say("consumer: CVIO_ListProbes failed");
        return;
    }
    for (i = 0; i < count && i < 4; ++i) {
        char* at = put_text(line, "consumer: probe ", sizeof line);
        at = put_number(at, probes[i].index);
        at = put_text(at, " COM", 8);
        at = put_number(at, probes[i].com_number);
        at = put_text(at, " ", 2);
        probes[i].friendly_name[CVIO_PROBE_NAME_SIZE - 1] = '\0';
        at = put_text(at, probes[i].friendly_name, CVIO_PROBE_NAME_SIZE);
        *at = '\0';
        say(line);
    }
}

static int run(void) {
    static const char message[] = "hello from a consumer of the release zip";
    const uint32_t length = sizeof message - 1;
    char echo[64];
    uint32_t sender = 0;
    uint32_t count = 0;
    uint32_t i;
    int32_t id = 0;
    DTC_Handle handle = 0;

    say("consumer: header version " CORVIDU_IO_VERSION_STRING);
    list_probes();
    if (DTC_IO_Open(CONSUMER_PORT, "consumer", &handle) != DTC_OK || handle == 0) {
        say("consumer: DTC_IO_Open failed");
        say(DTC_Get_Error());
        return 1;
    }
    if (DTC_IO_Send(handle, 0x01000000u, 42, message, length) != DTC_OK ||
        DTC_IO_Receive_Ready(handle, DTC_WAIT_FOREVER) != DTC_OK ||
        DTC_IO_Receive(handle, &sender, &id, echo, sizeof echo, &count, 0) != DTC_OK) {
        say("consumer: the message exchange failed");
        say(DTC_Get_Error());
        DTC_IO_Close(handle);
        return 1;
    }
    DTC_IO_Close(handle);
    if (count != length || id != 42) {
        say("consumer: the echo has the wrong size or message id");
        return 1;
    }
    for (i = 0; i < length; ++i) {
        if (echo[i] != message[i]) {
            say("consumer: the echo differs from the message");
            return 1;
        }
    }
    say("consumer: echo ok");
    return 0;
}

#if defined(CONSUMER_NO_CRT)
void __cdecl consumer_start(void) {
    ExitProcess((unsigned int)run());
}
#else
int main(void) {
    return run();
}
#endif
