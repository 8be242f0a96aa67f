// Files that the library names must be regular files: a FIFO, a device or a directory is
// refused at once, as a missing file is, and nothing reaches the probe.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "tests/unit/maint_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A private directory holding a FIFO and a sub-directory.
class OddFiles {
public:
    OddFiles() {
        char pattern[] = "/tmp/corvidu_odd_XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        dir = made != nullptr ? made : "/tmp";
        fifo = dir + "/image.fifo";
        folder = dir + "/image.dir";
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    ~OddFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir, fifo, folder;
};

class RegularFilesOnly : public maint_test::OpenLinkFixture {};

TEST_F(RegularFilesOnly, AnImageThatIsNotARegularFileIsRefusedAndNothingIsSent) {
    OddFiles odd;
    struct Export {
        const char* name;
        int32_t (*call)(ZQ_Link, const char*);
    };
    const Export exports[] = {
        {"ZQ55xx_FirmwareUpdate",
         [](ZQ_Link l, const char* p) { return ZQ55xx_FirmwareUpdate(l, p, 0x00000000u); }},
        {"ZQ55xx_StoreApplication",
         [](ZQ_Link l, const char* p) { return ZQ55xx_StoreApplication(l, p, 0x20000000u); }},
        {"ZQ55xx_LoadApplication",
         [](ZQ_Link l, const char* p) { return ZQ55xx_LoadApplication(l, p, 0x20000000u); }},
    };
    for (const Export& e : exports) {
        for (const std::string& path : {odd.fifo, std::string("/dev/zero"), odd.folder}) {
            SCOPED_TRACE(std::string(e.name) + " " + path);
            const auto start = Clock::now();
            EXPECT_EQ(e.call(link, path.c_str()), -1);
            EXPECT_LT(ms_since(start), 1000);
            CVIO_Failure failure{};
            CVIO_GetLastFailure(&failure);
            EXPECT_EQ(failure.reason, CVIO_REASON_NOT_REGULAR_FILE);
            EXPECT_EQ(plat::testing::opened_paths().back(), path);
            EXPECT_TRUE(model.host_frames().empty());  // no query, no erase, no write
        }
    }
}

// An options file that is a FIFO is passed over as a missing one: the connection opens with
// the defaults instead of waiting for a writer.
TEST(RegularOptionsFile, AFifoAsOptionsFileIsPassedOver) {
    plat::testing::reset();
    corvid_sim::ProbeModel model;
    model.write_default_config_sector();
    test_support::SimDevice device(model);
    plat::testing::attach_device(5, &device);
    OddFiles odd;
    ASSERT_EQ(mkfifo((odd.dir + "/qvcorvidopts.cfg").c_str(), 0600), 0);
    char here[4096] = {};
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    ASSERT_EQ(chdir(odd.dir.c_str()), 0);
    plat::testing::set_current_directory(odd.dir);

    DTC_Handle handle = nullptr;
    const auto start = Clock::now();
    const int32_t opened = DTC_IO_Open("USB:49157", "fifo options", &handle);
    const long took = ms_since(start);
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(opened, DTC_OK);
    EXPECT_LT(took, 1000);
    const std::vector<std::string>& paths = plat::testing::opened_paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), "qvcorvidopts.cfg");
    EXPECT_FALSE(model.host_frames().empty());  // the probe was opened and asked all the same
    if (handle != nullptr) DTC_IO_Close(handle);
    plat::testing::reset();
}

}  // namespace
