// The header seen from C++: the declarations have C linkage and the types the header names.
#include <corvidu_io.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

static_assert(
    std::is_same<decltype(&DTC_IO_Open), int32_t (*)(const char*, const char*, DTC_Handle*)>::value,
    "DTC_IO_Open as declared");
static_assert(std::is_same<decltype(&ZQ55xx_Open),
                           int32_t (*)(uint32_t, ZQ_Link*, const char*, uint32_t)>::value,
              "ZQ55xx_Open as declared");
static_assert(ZQ_PORT_COM(7) == 0xC007u, "COM port value");

int main() {
    const char* trail = DTC_Get_Error();
    if (trail == nullptr || std::strcmp(trail, "none") != 0) {
        std::printf("FAIL: trail at load\n");
        return 1;
    }
    // A null place for the handle is refused before anything is opened.
    if (DTC_IO_Open("USB:49159", "abc", nullptr) != DTC_ERR_REFUSED ||
        std::strcmp(DTC_Get_Error(), "DTC_IO_Open::abc:invalid connection parameter") != 0) {
        std::printf("FAIL: DTC_IO_Open with a null handle place: \"%s\"\n", DTC_Get_Error());
        return 1;
    }
    std::printf("C++ consumer: library answers\n");
    return 0;
}
