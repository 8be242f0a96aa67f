// Files that the caller names for a download, a firmware update or an application store:
// opened for reading without text translation and read whole.
#include "maint/maint.h"
#include "platform/platform.h"

int32_t image_file_open(const char* path, FILE** file, uint32_t* length) {
    *file = nullptr;
    *length = 0;
    FILE* f = plat::file_open(path, "rb");
    if (f == nullptr) return -1;
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return -1;
    }
    const long end = ftell(f);
    if (end < 0) {
        fclose(f);
        return -1;
    }
    // Every size and address of an image is a 32-bit number: a longer file cannot be taken.
    const uint64_t size = static_cast<uint64_t>(end);
    if (size > 0xFFFFFFFFu) {
        fclose(f);
        return -1;
    }
    *file = f;
    *length = static_cast<uint32_t>(size);
    return 0;
}

int32_t image_file_read(FILE* file, uint8_t* buffer, uint32_t count) {
    if (fseek(file, 0, SEEK_SET) != 0) return -1;
    if (count == 0) return 0;
    return fread(buffer, 1, count, file) == count ? 0 : -1;
}
