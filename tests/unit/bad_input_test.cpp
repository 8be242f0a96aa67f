// Bad input at the edges of the library: options files that are not text, application and
// firmware files that cannot be used, and the null handles, buffers and places that the exports
// refuse. Each gives its result code and nothing else: no frame reaches the probe, nothing is
// written past a field, nothing is left allocated or open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "corvidu_io.h"
#include "opts/qvcorvidu_opts.h"
#include "platform/double.h"
#include "sim/probe_model.h"
#include "tests/support/options_dir.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_data.h"

namespace bad_input {
namespace {

// ---- options files ----------------------------------------------------------------------

std::string noise(size_t n, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so each run feeds the parser the
    // same bytes and a failure can be repeated.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// True when a text field of `size` bytes holds a zero byte: every read of it stays inside.
bool terminated(const char* field, size_t size) {
    return std::memchr(field, 0, size) != nullptr;
}

// The fallback is tested on its own because it may lie outside the range. With 15, 60 and
// 0xFFFFFFFF, the values 15 and 0xFFFFFFFF pass while 14 and 61 fail.
bool in_range_or(uint32_t value, uint32_t low, uint32_t high, uint32_t fallback) {
    return value == fallback || (value >= low && value <= high);
}

struct OptionsCase {
    const char* name;
    // A std::string carries its length, so zero bytes inside the file's content survive until it
    // is written out.
    std::string content;
    bool all_defaults;  // nothing in the file can reach the instance's section
};

// Named in the test's output by its name alone (its bytes include padding).
void PrintTo(const OptionsCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds the files for the parameterised test. All but the plain noise hold a real section header,
// so what varies is whether the reader gets to it and what it meets after it.
std::vector<OptionsCase> options_cases() {
    const std::string section = "[EmulatorId=000]\n";
    std::string nul_lines = section;
    // The length is given because a string built from the literal alone would end at the first
    // zero. Here it is 15 characters of option text, the zero, '9' and the newline, 18 in all. A
    // wrong count would drop the newline or read past the literal.
    nul_lines += std::string(
        "EmuLogVerbose=2\0"
        "9\n",
        18);
    // 15 characters up to the equals sign, four zeros, "ABC" and the newline make 23.
    nul_lines += std::string("EmuProductName=\0\0\0\0ABC\n", 23);
    // A line of nothing but zeros: it has length 8 as bytes but is empty to code that treats it as
    // a C string.
    nul_lines += std::string("\0\0\0\0\0\0\0\0\n", 9);
    // 7 lies below the range of 30 to 100 that the test allows for this option, so reading it as a
    // plain number must still leave the default of 30. The length is 20 characters, two zeros and
    // the newline.
    nul_lines += std::string("EmuIOReadTimeoutms=7\0\0\n", 23);
    return {
        // A 1 MiB line before the section: reading stops at its limit long before the section.
        {"MiBLineFirst", std::string(1u << 20, 'A') + "\n" + section + "EmuLogVerbose=3\n", true},
        // A 1 MiB value inside the section: cut to what the field holds.
        {"MiBValue",
         section + "EmuProductName=" + std::string(1u << 20, 'x') +
             "\nEmuPCName=" + std::string(1u << 20, 'y') + "\n",
         false},
        {"NulBytes", nul_lines, false},
        {"BinaryNoise", noise(64 * 1024, 7), false},
        {"NoiseInTheSection", section + noise(16 * 1024, 11) + "\nEmuLogFile=" + noise(4096, 13),
         false},
    };
}

class BadOptionsFile : public ::testing::TestWithParam<OptionsCase> {
protected:
    // The double is reached through free functions and its state is shared by the whole process. A
    // reset on both sides keeps one case's current directory and counts out of the next.
    void SetUp() override { plat::testing::reset(); }
    void TearDown() override { plat::testing::reset(); }
};

TEST_P(BadOptionsFile, RecordIsCompleteWithSaneValues) {
    const OptionsCase& c = GetParam();
    test_support::OptionsDir here(c.content);
    const long before = plat::testing::live_allocations();

    qvcorvidu_opts* o = new (std::nothrow) qvcorvidu_opts(0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->instance_index, 0);
    EXPECT_TRUE(terminated(o->EmuPortMode, sizeof o->EmuPortMode));
    EXPECT_TRUE(terminated(o->EmuProductName, sizeof o->EmuProductName));
    EXPECT_TRUE(terminated(o->EmuSerialNumber, sizeof o->EmuSerialNumber));
    EXPECT_TRUE(terminated(o->EmuLogFile, sizeof o->EmuLogFile));
    EXPECT_TRUE(terminated(o->EmuPCName, sizeof o->EmuPCName));
    // The ranged options keep their defaults unless a value in range was read.
    EXPECT_TRUE(in_range_or(o->EmuUsbTimeoutSeconds, 100, 600, 180));
    EXPECT_TRUE(in_range_or(o->EmuShutDownTimeoutMinutes, 15, 60, 0xFFFFFFFFu));
    EXPECT_TRUE(in_range_or(o->EmuDriverCloseTimeoutSeconds, 1, 100, 0));
    EXPECT_TRUE(in_range_or(o->EmuIOWriteTimeoutms, 30, 100, 30));
    EXPECT_TRUE(in_range_or(o->EmuIOReadTimeoutms, 30, 100, 30));
    EXPECT_TRUE(in_range_or(o->EmuIOCTLWriteTimeoutms, 300, 1000, 300));
    EXPECT_TRUE(in_range_or(o->EmuIOCTLMaxWriteRetry, 3, 10, 3));
    EXPECT_TRUE(in_range_or(o->EmuIOCTLReadTimeoutms, 1000, 5000, 1000));
    EXPECT_TRUE(in_range_or(o->EmuIOCTLMaxReadRetry, 5, 15, 5));
    EXPECT_TRUE(in_range_or(o->EmuServerInstanceCount, 4, 10, 4));
    if (c.all_defaults) {
        EXPECT_EQ(o->EmuLogVerbose, 0u);
        EXPECT_STREQ(o->EmuPortMode, "USB");
        EXPECT_STREQ(o->EmuProductName, "QVCORVIDUSB");
        EXPECT_STREQ(o->EmuPCName, ".");
        EXPECT_EQ(o->EmuPortAddr, 0u);
    }
    if (std::string(c.name) == "MiBValue") {
        EXPECT_EQ(std::string(o->EmuProductName), std::string(31, 'x'));
        // Reading stops at the text limit inside the first value: the second is never seen.
        EXPECT_STREQ(o->EmuPCName, ".");
    }
    delete o;
    // The file was read, closed and released: nothing of it stays allocated.
    EXPECT_EQ(plat::testing::live_allocations(), before);
}

INSTANTIATE_TEST_SUITE_P(Files, BadOptionsFile, ::testing::ValuesIn(options_cases()),
                         [](const ::testing::TestParamInfo<OptionsCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ within the suite, so a new case needs a name that keeps to
                             // this.
                             return std::string(info.param.name);
                         });

// ---- application and firmware files -----------------------------------------------------

constexpr uint32_t kMem0Addr = 0x20000000u;

// Makes a file of `size` bytes, all 0x5A, and returns its path. The path comes back even if the
// file could not be opened. Size 0 skips the loop and leaves an existing, empty file.
std::string temp_file(const std::string& name, size_t size) {
    // The process id keeps test processes that run side by side off each other's files.
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
        const std::vector<uint8_t> block(64 * 1024, 0x5A);
        for (size_t done = 0; done < size;) {
            // The last block is cut to what remains: 100 bytes take one write of 100, and 0x7C0000
            // bytes take 124 full blocks of 64 KiB.
            const size_t n = std::min(block.size(), size - done);
            std::fwrite(block.data(), 1, n, f);
            done += n;
        }
        // Closing flushes the buffered bytes, so the file has its full size before the library
        // opens it.
        std::fclose(f);
    }
    return path;
}

struct ImageFiles {
    std::string empty = temp_file("bad_input_empty.bin", 0);
    std::string directory = ::testing::TempDir();
    std::string missing = ::testing::TempDir() + "bad_input_no_such_file.bin";
    // One sector more than the probe's 8 MiB of flash (sparse: the file is refused by its
    // length alone, before a byte of it is read).
    std::string too_large =
        test_support::sparse_file("bad_input_9mib.bin", corvid_sim::kFlashSize + 4096);
    ~ImageFiles() {
        std::remove(empty.c_str());
        std::remove(too_large.c_str());
    }
};

const ImageFiles& image_files() {
    // Built on first use and kept until the process ends, so the file of more than 8 MiB is
    // written once for all the tests that need it.
    static const ImageFiles files;
    return files;
}

// A link on a probe that records every frame; the probe's flash is compared after each case.
class BadImageFile : public test_support::SimFixture {
protected:
    ZQ_Link link = nullptr;
    std::vector<uint8_t> flash_before;
    long allocations_before = 0;

    // The order matters. The frames of opening the link are cleared, so a test sees only what its
    // own calls send. The flash copy and the allocation count are taken with the link open, so
    // they describe the state a refused call must leave.
    void SetUp() override {
        test_support::SimFixture::SetUp();
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
        model.clear_frames();
        flash_before = model.flash();
        allocations_before = plat::testing::live_allocations();
    }
    void TearDown() override {
        if (link != nullptr) ZQ55xx_Close(link);
        // allocations_before was counted while the link was open, so closing it must bring the
        // count one lower. An equal count would mean that the link, or something a test's call
        // took, was still held.
        EXPECT_EQ(plat::testing::live_allocations(), allocations_before - 1);  // the link
        EXPECT_EQ(plat::testing::open_handles(), 0);
        test_support::SimFixture::TearDown();
    }
    // Command codes of the frames the probe received since the last clear, in the order the model
    // lists them. Tests compare the whole vector, so an extra, missing or swapped frame fails.
    std::vector<uint16_t> commands_sent() const {
        std::vector<uint16_t> out;
        for (const auto& f : model.host_frames()) out.push_back(f.command);
        return out;
    }
};

struct FileCase {
    const char* name;
    // A pointer to member, so that the table can be a plain constant and no file is made until a
    // test applies it to image_files().
    const std::string ImageFiles::*file;
};
const FileCase kUnusableFiles[] = {
    {"Empty", &ImageFiles::empty},
    {"Directory", &ImageFiles::directory},
    {"Missing", &ImageFiles::missing},
};

TEST_F(BadImageFile, StoredApplicationLargerThanTheFlashErasesNothing) {
    // The file is 4096 bytes longer than the whole flash, so it fits at no address.
    EXPECT_EQ(ZQ55xx_StoreApplication(link, image_files().too_large.c_str(), kMem0Addr), -1);
    // Longer than the flash below the configuration sector: refused before any frame.
    EXPECT_TRUE(commands_sent().empty()) << commands_sent().size() << " frames sent";
    EXPECT_TRUE(model.flash() == flash_before);
}

TEST_F(BadImageFile, StoredApplicationReachingTheConfigurationSectorErasesNothing) {
    // A probe whose window 0 would take nearly the whole flash: 16 MiB from Mem0Addr.
    uint8_t* sector = model.flash().data() + corvid_sim::kConfigSectorAddress;
    sector[32] = 0x00;
    sector[33] = 0x00;
    sector[34] = 0x00;
    sector[35] = 0x01;
    flash_before = model.flash();
    // Stored at 0x00040000, 0x7C0000 bytes would end 4 KiB past the sector's start.
    const std::string big = test_support::sparse_file("bad_input_7p75mib.bin", 0x7C0000);
    EXPECT_EQ(ZQ55xx_StoreApplication(link, big.c_str(), kMem0Addr), -1);
    EXPECT_TRUE(commands_sent().empty()) << commands_sent().size() << " frames sent";
    EXPECT_TRUE(model.flash() == flash_before);
    std::remove(big.c_str());
}

TEST_F(BadImageFile, FirmwareLargerThanTheFlashErasesNothing) {
    // Written from 0 the image would run over the configuration sector and past the flash.
    EXPECT_EQ(ZQ55xx_FirmwareUpdate(link, image_files().too_large.c_str(), 0), -1);
    EXPECT_TRUE(commands_sent().empty()) << commands_sent().size() << " frames sent";
    EXPECT_TRUE(model.flash() == flash_before);
}

TEST_F(BadImageFile, FirmwareOverTheConfigurationSectorErasesNothing) {
    const std::string small = temp_file("bad_input_fw_small.bin", 1000);
    // The image's last sector would be the configuration sector.
    EXPECT_EQ(ZQ55xx_FirmwareUpdate(link, small.c_str(), corvid_sim::kConfigSectorAddress - 0x1000),
              0);
    // The successful write left frames and changed the flash, so both starting points are taken
    // again before the refused calls.
    model.clear_frames();
    flash_before = model.flash();
    EXPECT_EQ(ZQ55xx_FirmwareUpdate(link, small.c_str(), corvid_sim::kConfigSectorAddress), -1);
    // A range past the 32-bit address space would wrap round to the start of the flash.
    EXPECT_EQ(ZQ55xx_FirmwareUpdate(link, small.c_str(), 0xFFFFFF00u), -1);
    EXPECT_TRUE(commands_sent().empty()) << commands_sent().size() << " frames sent";
    EXPECT_TRUE(model.flash() == flash_before);
    std::remove(small.c_str());
}

TEST_F(BadImageFile, OpenWithAnUnusableApplicationHandsOutNoLink) {
    for (const FileCase& c : kUnusableFiles) {
        SCOPED_TRACE(c.name);
        // A value that is neither null nor a real link. The later check for nullptr then proves
        // that the failed call wrote to the place, not that it merely left it alone.
        ZQ_Link other = reinterpret_cast<ZQ_Link>(uintptr_t{0x1});
        EXPECT_EQ(
            ZQ55xx_Open(ZQ_PORT_COM(kCom), &other, (image_files().*c.file).c_str(), kMem0Addr), -1);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(plat::testing::open_handles(), 1);  // only the fixture's link
        // The open link's own allocations are part of this count, so equality means that the
        // failed open gave back all it took.
        EXPECT_EQ(plat::testing::live_allocations(), allocations_before);
    }
    EXPECT_TRUE(commands_sent().empty());
}

// ---- null handles, buffers and places ------------------------------------------------------

// A connection on COM5 and a maintenance link on COM6, each with its own probe.
class RefusedArguments : public test_support::SimFixture {
protected:
    static constexpr unsigned kLinkCom = 6;
    corvid_sim::ProbeModel link_model;
    // Declared after the model it is built from, so the model exists first and is destroyed last.
    test_support::SimDevice link_device{link_model};
    DTC_Handle handle = nullptr;
    ZQ_Link link = nullptr;
    // A usable file of 100 bytes. Rows that pass it with a null handle or link are thus refused
    // for the null and not for the file.
    std::string app = temp_file("bad_input_app.bin", 100);

    // The second probe gets its configuration sector and is attached before ZQ55xx_Open looks for
    // it on COM6. The name "edges" given to the connection comes back in the error trails the
    // table expects.
    void SetUp() override {
        test_support::SimFixture::SetUp();
        link_model.write_default_config_sector();
        plat::testing::attach_device(kLinkCom, &link_device);
        ASSERT_EQ(DTC_IO_Open("COM:49157", "edges", &handle), DTC_OK);
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kLinkCom), &link, nullptr, 0), 0);
    }
    // Both are closed before the counts are read, and here the counts must be zero outright. The
    // checks come before the base fixture's TearDown so that they see what the test itself left.
    void TearDown() override {
        if (handle != nullptr) DTC_IO_Close(handle);
        if (link != nullptr) ZQ55xx_Close(link);
        std::remove(app.c_str());
        EXPECT_EQ(plat::testing::open_handles(), 0);
        EXPECT_EQ(plat::testing::live_allocations(), 0);
        test_support::SimFixture::TearDown();
    }
};

// One refused call: what it returns, and the trail it leaves for the DTC_* calls ("" none).
struct Refusal {
    const char* call;
    // Gets the live handle, the live link and the path of a usable file. A row uses those it needs
    // and puts the bad value in place of one.
    std::function<int32_t(DTC_Handle, ZQ_Link, const char* app)> run;
    int32_t expected;
    // nullptr means that DTC_Get_Error is not looked at for this row. A string, even an empty one,
    // must match exactly.
    const char* trail;
};

TEST_F(RefusedArguments, EveryExportRefusesItsNullsAndSendsNothing) {
    uint8_t bytes[600] = {};
    uint32_t words[16] = {};
    uint32_t u = 0;
    int32_t i = 0;
    char text[600] = {};
    const std::vector<Refusal> refusals = {
        {"DTC_IO_Open null handle place",
         [](DTC_Handle, ZQ_Link, const char*) { return DTC_IO_Open("COM:49157", "x", nullptr); },
         -2, "DTC_IO_Open::x:invalid connection parameter"},
        {"DTC_IO_Open null port",
         [](DTC_Handle, ZQ_Link, const char*) {
             DTC_Handle h = nullptr;
             return DTC_IO_Open(nullptr, "x", &h);
         },
         -2, nullptr},
        {"DTC_IO_Open null connection string",
         [](DTC_Handle, ZQ_Link, const char*) {
             DTC_Handle h = nullptr;
             return DTC_IO_Open("COM:49157", nullptr, &h);
         },
         -2, nullptr},
        {"DTC_IO_Close null",
         [](DTC_Handle, ZQ_Link, const char*) {
             DTC_IO_Close(nullptr);
             return 0;
         },
         0, "DTC_IO_Close:invalid connection parameter"},
        {"DTC_IO_Get_State null",
         [&](DTC_Handle, ZQ_Link, const char*) { return DTC_IO_Get_State(nullptr, &u); }, 3,
         "DTC_IO_Get_State:invalid connection parameter"},
        {"DTC_IO_Send null handle",
         [&](DTC_Handle, ZQ_Link, const char*) { return DTC_IO_Send(nullptr, 0, 1, bytes, 10); },
         -2, "DTC_IO_Send:invalid connection parameter"},
        {"DTC_IO_Send null data",
         [&](DTC_Handle h, ZQ_Link, const char*) { return DTC_IO_Send(h, 0, 1, nullptr, 10); }, -2,
         nullptr},
        {"DTC_IO_Send length 0",
         [&](DTC_Handle h, ZQ_Link, const char*) { return DTC_IO_Send(h, 0, 1, bytes, 0); }, -2,
         nullptr},
        {"DTC_IO_Receive_Ready null",
         [&](DTC_Handle, ZQ_Link, const char*) { return DTC_IO_Receive_Ready(nullptr, 0); }, -2,
         "DTC_IO_Receive_Ready:invalid connection parameter"},
        {"DTC_IO_Receive null handle",
         [&](DTC_Handle, ZQ_Link, const char*) {
             return DTC_IO_Receive(nullptr, &u, &i, bytes, sizeof bytes, &u, 0);
         },
         -2, nullptr},
        {"DTC_IO_Receive null sender",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Receive(h, nullptr, &i, bytes, sizeof bytes, &u, 0);
         },
         -2, nullptr},
        {"DTC_IO_Receive null message id",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Receive(h, &u, nullptr, bytes, sizeof bytes, &u, 0);
         },
         -2, nullptr},
        {"DTC_IO_Receive null buffer",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Receive(h, &u, &i, nullptr, sizeof bytes, &u, 0);
         },
         -2, nullptr},
        {"DTC_IO_Receive size 0",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Receive(h, &u, &i, bytes, 0, &u, 0);
         },
         -2, nullptr},
        {"DTC_IO_Receive null count",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Receive(h, &u, &i, bytes, sizeof bytes, nullptr, 0);
         },
         -2, nullptr},
        {"DTC_IO_Local_Id null handle",
         [&](DTC_Handle, ZQ_Link, const char*) { return DTC_IO_Local_Id(nullptr, &u); }, -2,
         "DTC_IO_Local_Id:invalid connection parameter"},
        {"DTC_IO_Local_Id null place",
         [&](DTC_Handle h, ZQ_Link, const char*) { return DTC_IO_Local_Id(h, nullptr); }, -2,
         "DTC_IO_Local_Id:invalid connection parameter"},
        {"DTC_IO_Get_Feature_Array null handle",
         [&](DTC_Handle, ZQ_Link, const char*) {
             return DTC_IO_Get_Feature_Array(nullptr, words, sizeof words, &u);
         },
         -2, "DTC_IO_Get_Feature_Array:invalid connection parameter"},
        {"DTC_IO_Get_Feature_Array null array",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Get_Feature_Array(h, nullptr, sizeof words, &u);
         },
         -1, "DTC_IO_Get_Feature_Array::edges"},
        {"DTC_IO_Get_Feature_Array null count",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Get_Feature_Array(h, words, sizeof words, nullptr);
         },
         -1, "DTC_IO_Get_Feature_Array::edges"},
        {"DTC_IO_Get_Feature_Detail null handle",
         [&](DTC_Handle, ZQ_Link, const char*) {
             return DTC_IO_Get_Feature_Detail(nullptr, 0, bytes, 8, &u);
         },
         -2, "DTC_IO_Get_Feature_Detail:invalid connection parameter"},
        {"DTC_IO_Get_Feature_Detail null buffer",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Get_Feature_Detail(h, 0, nullptr, 8, &u);
         },
         -2, "DTC_IO_Get_Feature_Detail:invalid function arguments"},
        {"DTC_IO_Get_Feature_Detail null count",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Get_Feature_Detail(h, 0, bytes, 8, nullptr);
         },
         -2, "DTC_IO_Get_Feature_Detail:invalid function arguments"},
        {"DTC_IO_Load_Application null handle",
         [&](DTC_Handle, ZQ_Link, const char* path) {
             return DTC_IO_Load_Application(nullptr, path, kMem0Addr);
         },
         -2, "DTC_IO_Load_Application:invalid connection parameter"},
        {"DTC_IO_Load_Application null path",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Load_Application(h, nullptr, kMem0Addr);
         },
         -1, "DTC_IO_Load_Application::edges"},
        {"DTC_IO_Get_Firmware_Version null handle",
         [&](DTC_Handle, ZQ_Link, const char*) {
             return DTC_IO_Get_Firmware_Version(nullptr, text);
         },
         -2, "DTC_IO_Get_Firmware_Version:invalid connection parameter"},
        {"DTC_IO_Get_Firmware_Version null text",
         [&](DTC_Handle h, ZQ_Link, const char*) {
             return DTC_IO_Get_Firmware_Version(h, nullptr);
         },
         -1, "DTC_IO_Get_Firmware_Version::edges"},
        {"ZQ55xx_Open null place",
         [&](DTC_Handle, ZQ_Link, const char*) {
             return ZQ55xx_Open(ZQ_PORT_COM(kLinkCom), nullptr, nullptr, 0);
         },
         -1, nullptr},
        {"ZQ55xx_Close null",
         [&](DTC_Handle, ZQ_Link, const char*) { return ZQ55xx_Close(nullptr); }, -1, nullptr},
        {"ZQ55xx_PktSend null link",
         [&](DTC_Handle, ZQ_Link, const char*) { return ZQ55xx_PktSend(nullptr, bytes, 10, &i); },
         -1, nullptr},
        {"ZQ55xx_PktSend null payload",
         [&](DTC_Handle, ZQ_Link l, const char*) { return ZQ55xx_PktSend(l, nullptr, 10, &i); }, -1,
         nullptr},
        {"ZQ55xx_PktSend null count",
         [&](DTC_Handle, ZQ_Link l, const char*) { return ZQ55xx_PktSend(l, bytes, 10, nullptr); },
         -1, nullptr},
        {"ZQ55xx_PktSend length 0",
         [&](DTC_Handle, ZQ_Link l, const char*) { return ZQ55xx_PktSend(l, bytes, 0, &i); }, -1,
         nullptr},
        {"ZQ55xx_PktSend length 569",
         [&](DTC_Handle, ZQ_Link l, const char*) { return ZQ55xx_PktSend(l, bytes, 569, &i); }, -1,
         nullptr},
        {"ZQ55xx_PktSend negative length",
         [&](DTC_Handle, ZQ_Link l, const char*) { return ZQ55xx_PktSend(l, bytes, -1, &i); }, -1,
         nullptr},
        {"ZQ55xx_PktRecv null link",
         [&](DTC_Handle, ZQ_Link, const char*) { return ZQ55xx_PktRecv(nullptr, bytes, &i); }, -1,
         nullptr},
        {"ZQ55xx_PktRecv null buffer",
         [&](DTC_Handle, ZQ_Link l, const char*) { return ZQ55xx_PktRecv(l, nullptr, &i); }, -1,
         nullptr},
        {"ZQ55xx_PktRecv null length",
         [&](DTC_Handle, ZQ_Link l, const char*) { return ZQ55xx_PktRecv(l, bytes, nullptr); }, -1,
         nullptr},
        {"ZQ55xx_SendBreak null link",
         [&](DTC_Handle, ZQ_Link, const char*) { return ZQ55xx_SendBreak(nullptr, 8); }, -1,
         nullptr},
        {"ZQ55xx_SendBreak count 0",
         [&](DTC_Handle, ZQ_Link l, const char*) { return ZQ55xx_SendBreak(l, 0); }, -1, nullptr},
        {"ZQ55xx_SendBreak count 569",
         [&](DTC_Handle, ZQ_Link l, const char*) { return ZQ55xx_SendBreak(l, 569); }, -1, nullptr},
        {"ZQ55xx_FirmwareVersion null link",
         [&](DTC_Handle, ZQ_Link, const char*) { return ZQ55xx_FirmwareVersion(nullptr, text); },
         -1, nullptr},
        {"ZQ55xx_FirmwareVersion null text",
         [&](DTC_Handle, ZQ_Link l, const char*) { return ZQ55xx_FirmwareVersion(l, nullptr); }, -1,
         nullptr},
        {"ZQ55xx_LoadApplication null link",
         [&](DTC_Handle, ZQ_Link, const char* path) {
             return ZQ55xx_LoadApplication(nullptr, path, kMem0Addr);
         },
         -1, nullptr},
        {"ZQ55xx_LoadApplication null path",
         [&](DTC_Handle, ZQ_Link l, const char*) {
             return ZQ55xx_LoadApplication(l, nullptr, kMem0Addr);
         },
         -1, nullptr},
        {"ZQ55xx_GetFeatureArray null link",
         [&](DTC_Handle, ZQ_Link, const char*) {
             return ZQ55xx_GetFeatureArray(nullptr, words, sizeof words, &u);
         },
         -1, nullptr},
        {"ZQ55xx_GetFeatureArray null array",
         [&](DTC_Handle, ZQ_Link l, const char*) {
             return ZQ55xx_GetFeatureArray(l, nullptr, sizeof words, &u);
         },
         -1, nullptr},
        {"ZQ55xx_GetFeatureArray null count",
         [&](DTC_Handle, ZQ_Link l, const char*) {
             return ZQ55xx_GetFeatureArray(l, words, sizeof words, nullptr);
         },
         -1, nullptr},
        {"ZQ55xx_FirmwareUpdate null link",
         [&](DTC_Handle, ZQ_Link, const char* path) {
             return ZQ55xx_FirmwareUpdate(nullptr, path, 0x00100000u);
         },
         -1, nullptr},
        {"ZQ55xx_FirmwareUpdate null path",
         [&](DTC_Handle, ZQ_Link l, const char*) {
             return ZQ55xx_FirmwareUpdate(l, nullptr, 0x00100000u);
         },
         -1, nullptr},
        {"ZQ55xx_StoreApplication null link",
         [&](DTC_Handle, ZQ_Link, const char* path) {
             return ZQ55xx_StoreApplication(nullptr, path, kMem0Addr);
         },
         -1, nullptr},
        {"ZQ55xx_StoreApplication null path",
         [&](DTC_Handle, ZQ_Link l, const char*) {
             return ZQ55xx_StoreApplication(l, nullptr, kMem0Addr);
         },
         -1, nullptr},
        {"ZQ55xx_ConfigureUSBSerial null link",
         [&](DTC_Handle, ZQ_Link, const char*) { return ZQ55xx_ConfigureUSBSerial(nullptr, 1); },
         -1, nullptr},
        {"ZQ55xx_ProgramNetworkAddress null link",
         [&](DTC_Handle, ZQ_Link, const char*) {
             return ZQ55xx_ProgramNetworkAddress(nullptr, 1, 2, 3);
         },
         -1, nullptr},
        {"ZQ55xx_ConfigureIP null link",
         [&](DTC_Handle, ZQ_Link, const char*) { return ZQ55xx_ConfigureIP(nullptr, 1); }, -1,
         nullptr},
        {"ZQ55xx_ConfigureGatewayIP null link",
         [&](DTC_Handle, ZQ_Link, const char*) { return ZQ55xx_ConfigureGatewayIP(nullptr, 1); },
         -1, nullptr},
        {"ZQ55xx_ConfigureNetmask null link",
         [&](DTC_Handle, ZQ_Link, const char*) { return ZQ55xx_ConfigureNetmask(nullptr, 1); }, -1,
         nullptr},
    };

    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.call);
        model.clear_frames();
        link_model.clear_frames();
        plat::testing::clear_calls();
        std::memset(words, 0x5A, sizeof words);
        std::memset(text, 0x5A, sizeof text);
        const long allocations = plat::testing::live_allocations();
        const size_t breaks = model.break_bytes() + link_model.break_bytes();
        const size_t opened = plat::testing::opened_paths().size();

        EXPECT_EQ(r.run(handle, link, app.c_str()), r.expected);

        // Nothing reached either probe, nothing was read or written on a port.
        EXPECT_TRUE(model.host_frames().empty());
        EXPECT_TRUE(link_model.host_frames().empty());
        EXPECT_EQ(model.break_bytes() + link_model.break_bytes(), breaks);
        EXPECT_TRUE(plat::testing::calls_named("WriteFile").empty());
        EXPECT_TRUE(plat::testing::calls_named("ReadFile").empty());
        EXPECT_TRUE(plat::testing::calls_named("CreateFileA").empty());
        EXPECT_EQ(plat::testing::opened_paths().size(), opened) << "a file was opened";
        EXPECT_EQ(plat::testing::live_allocations(), allocations);
        // The caller's buffers are untouched (the feature array is cleared only when the call
        // has both its array and its count place).
        const std::vector<char> untouched(sizeof words, 0x5A);
        EXPECT_EQ(std::memcmp(words, untouched.data(), sizeof words), 0);
        EXPECT_EQ(std::memcmp(text, untouched.data(), sizeof words), 0);
        if (r.trail != nullptr) {
            EXPECT_STREQ(DTC_Get_Error(), r.trail);
        }
    }

    // Both ends still work after all of it.
    uint32_t id = 0;
    EXPECT_EQ(DTC_IO_Local_Id(handle, &id), 0);
    EXPECT_EQ(id, 0x02001802u);
    EXPECT_EQ(ZQ55xx_FirmwareVersion(link, text), 0);
    EXPECT_EQ(DTC_IO_Send(handle, 0, 1, bytes, 20), 0);
}

}  // namespace
}  // namespace bad_input
