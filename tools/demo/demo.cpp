// corvid-demo: a host program on the public API of libcorvidu_io, as a host debugger uses it.
//
//   corvid-demo [PORT]
//
// PORT is the port string of DTC_IO_Open: "USB:49153" is COM1 (0xC000 | 1), "USB:0" the first
// attached probe. The demo opens a connection, shows the firmware version and the features,
// sends a message, reads the probe's reply and closes the connection.
#include <corvidu_io.h>

#include <cstdio>
#include <cstring>

namespace {

int fail(const char* call, int32_t rc) {
    std::fprintf(stderr, "corvid-demo: %s returned %d (%s)\n", call, rc, DTC_Get_Error());
    return 1;
}

void show_features(DTC_Handle h) {
    static const char* const kItems[] = {"Id",   "Version", "Flags", "FlashSize",
                                         "Mem0", "Mem1",    "Mem2"};
    for (uint32_t index = 0; index < 7; ++index) {
        uint32_t words[2] = {0, 0};
        uint32_t written = 0;
        // Returns -1 for every accepted index; `written` tells whether the item came.
        DTC_IO_Get_Feature_Detail(h, index, words, sizeof words, &written);
        if (written == 4) std::printf("  %-10s 0x%08x\n", kItems[index], words[0]);
        if (written == 8) {
            std::printf("  %-10s 0x%08x, 0x%08x bytes\n", kItems[index], words[0], words[1]);
        }
    }
    uint32_t array[32];
    uint32_t filled = 0;
    if (DTC_IO_Get_Feature_Array(h, array, sizeof array, &filled) == DTC_OK) {
        std::printf("  Feature array:");
        for (uint32_t i = 0; i < filled / 4; ++i) std::printf(" 0x%08x", array[i]);
        std::printf("\n");
    }
}

// Waits up to about ten seconds: DTC_IO_Receive_Ready with a count polls back to back.
int32_t wait_for_message(DTC_Handle h) {
    int32_t rc = DTC_ERR_TIMEOUT;
    for (int round = 0; round < 100 && rc == DTC_ERR_TIMEOUT; ++round) {
        rc = DTC_IO_Receive_Ready(h, 100);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "USB:49153";

    DTC_Handle h = nullptr;
    int32_t rc = DTC_IO_Open(port, "corvid-demo", &h);
    if (rc != DTC_OK) return fail("DTC_IO_Open", rc);
    std::printf("Opened %s (error trail \"%s\")\n", port, DTC_Get_Error());

    char version[600] = {0};  // 566 bytes at least; terminated only if the probe sends a zero
    rc = DTC_IO_Get_Firmware_Version(h, version);
    if (rc != DTC_OK) return fail("DTC_IO_Get_Firmware_Version", rc);
    std::printf("Firmware version: %.566s\n", version);

    std::printf("Features:\n");
    show_features(h);

    const char message[] = "Hello, probe!";
    rc = DTC_IO_Send(h, 0x10, 1, message, sizeof message - 1);
    if (rc != DTC_OK) return fail("DTC_IO_Send", rc);
    std::printf("Sent: %s\n", message);

    rc = wait_for_message(h);
    if (rc != DTC_OK) return fail("DTC_IO_Receive_Ready", rc);
    char reply[1024] = {0};
    uint32_t sender = 0, count = 0;
    int32_t msg_id = 0;
    rc = DTC_IO_Receive(h, &sender, &msg_id, reply, sizeof reply - 1, &count, 0);
    if (rc != DTC_OK) return fail("DTC_IO_Receive", rc);
    std::printf("Received %u bytes from 0x%08x (message id %d): %.*s\n", count, sender, msg_id,
                static_cast<int>(count), reply);

    DTC_IO_Close(h);
    std::printf("Closed.\n");
    return 0;
}
