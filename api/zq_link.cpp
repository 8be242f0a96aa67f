// The ZQ55xx_* link exports: the open (with the application download that it may make before
// it hands the link out), the close, and a packet sent, a packet received and a break written on
// the link that a handle names; and CVIO_OpenPort, the same open of a port named directly.
#include "base/export_lock.h"
#include "base/failure.h"
#include "corvidu_io.h"
#include "link/link_use.h"
#include "link/probe_link.h"
#include "maint/maint.h"

// Every export on a link names the link by its handle: it takes a LinkUse of the handle and
// works on use.link(), the link record, never on the handle itself.

namespace {

// The rest of an open once the link's own open gave `opened` and `link`: the download, when an
// application is given, and the handle handed out in *link_out.
int32_t hand_out_opened(int32_t opened, ProbeLink* link, ZQ_Link* link_out, const char* app_path,
                        uint32_t load_address) {
    // A failed zero write hands out the open link without a download.
    if (opened == 0 && app_path != nullptr &&
        download_before_hand_out(link, app_path, load_address) != 0) {
        link_close(link);
        return -1;
    }
    if (link == nullptr) return opened;
    *link_out = link_hand_out(link);
    if (*link_out == nullptr) {
        link_close(link);
        failure_no_memory("a link handle");
        return -1;
    }
    return opened;
}

}  // namespace

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_Open(uint32_t port_value, ZQ_Link* link_out,
                                                   const char* app_path, uint32_t load_address) {
    return outside_callback(-1, [&] {
        // Without a place for the link the open refuses, as the link's own open does.
        if (link_out == nullptr) return link_open(port_value, nullptr, nullptr);
        *link_out = nullptr;
        ProbeLink* link = nullptr;
        const int32_t opened = link_open(port_value, &link, nullptr);
        return hand_out_opened(opened, link, link_out, app_path, load_address);
    });
}

// The same open of a port named by its URL or device path.
CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_OpenPort(const char* port, ZQ_Link* link_out,
                                                     const char* app_path, uint32_t load_address) {
    return outside_callback(-1, [&] {
        if (link_out == nullptr) return link_open_named(port, nullptr, nullptr);
        *link_out = nullptr;
        ProbeLink* link = nullptr;
        const int32_t opened = link_open_named(port, &link, nullptr);
        return hand_out_opened(opened, link, link_out, app_path, load_address);
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_Close(ZQ_Link handle) {
    return outside_callback(-1, [&] {
        ProbeLink* const link = link_take_back(handle);
        if (link == nullptr) return -1;
        return link_close(link);
    });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_PktSend(ZQ_Link handle, const void* payload,
                                                      int32_t length, int32_t* sent) {
    return on_link(handle, -1,
                   [&](ProbeLink* link) { return link_send(link, payload, length, sent); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_PktRecv(ZQ_Link handle, void* buffer,
                                                      int32_t* length) {
    return on_link(handle, -1, [&](ProbeLink* link) { return link_receive(link, buffer, length); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL ZQ55xx_SendBreak(ZQ_Link handle, int32_t count) {
    return outside_callback(-1, [&] {
        if (handle == nullptr || count < 1 || count > kMaxPayload) return -1;
        return with_link(handle, -1, [&](ProbeLink* link) { return link_send_break(link, count); });
    });
}

}  // extern "C"
