// The extension exports on the test double: the probe listing, the configuration-sector copy
// and the options explainer. (The long operations with progress are tested with the
// maintenance operations they run.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command/probe_command.h"
#include "corvidu_io.h"
#include "maint_test_util.h"
#include "platform/double.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_data.h"

namespace {

using maint_test::code_of;
using maint_test::field1;
using maint_test::reply;

// Every field but the friendly name keeps its default, the instance id included, so a test that
// needs a USB identity sets it on the returned device.
plat::testing::ListedDevice listed(const std::u16string& name) {
    plat::testing::ListedDevice device;
    device.friendly_name = name;
    return device;
}

// ---- Paths of the long operations ------------------------------------------------------

// The extensions hand the platform their paths as UTF-8 (opened with the wide calls on
// Windows), the probe-link calls theirs in the ANSI code page. The image is missing: the call
// fails at its open, before anything is sent.
class ExtImagePaths : public maint_test::OpenLinkFixture {};

TEST_F(ExtImagePaths, ExtensionsOpenUtf8PathsAndTheProbeLinkAnsiOnes) {
    // The name holds bytes above 0x7F, where UTF-8 and an ANSI code page can disagree. The double
    // records the bytes as they were given, so both groups of calls show the same path and differ
    // just in the recorded code.
    const std::string missing = ::testing::TempDir() +
                                "ext_\xD0\xBF\xD1\x80\xD0\xBE "
                                "\xE5\x9B\xBA\xE4\xBB\xB6.bin";
    const char* path = missing.c_str();
    // The lambdas capture nothing, so they convert to plain function pointers and give six calls
    // with different parameter lists one shape. The last column is the path code expected for the
    // row.
    const struct {
        const char* call;
        int32_t (*run)(ZQ_Link, const char*);
        plat::PathCode code;
    } cases[] = {
        {"CVIO_FirmwareUpdate",
         [](ZQ_Link l, const char* p) { return CVIO_FirmwareUpdate(l, p, 0, nullptr, nullptr); },
         plat::PathCode::Utf8},
        {"CVIO_StoreApplication",
         [](ZQ_Link l, const char* p) { return CVIO_StoreApplication(l, p, 0, nullptr, nullptr); },
         plat::PathCode::Utf8},
        {"CVIO_LoadApplication",
         [](ZQ_Link l, const char* p) {
             return CVIO_LoadApplication(l, p, 0x1000, nullptr, nullptr);
         },
         plat::PathCode::Utf8},
        {"ZQ55xx_FirmwareUpdate",
         [](ZQ_Link l, const char* p) { return ZQ55xx_FirmwareUpdate(l, p, 0); },
         plat::PathCode::Ansi},
        {"ZQ55xx_StoreApplication",
         [](ZQ_Link l, const char* p) { return ZQ55xx_StoreApplication(l, p, 0); },
         plat::PathCode::Ansi},
        {"ZQ55xx_LoadApplication",
         [](ZQ_Link l, const char* p) { return ZQ55xx_LoadApplication(l, p, 0x1000); },
         plat::PathCode::Ansi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // The list of opened paths grows through the loop, so each pass counts from its own
        // starting size. Exactly one more entry means that a failed open is recorded too and is
        // not tried again, and that back() below belongs to this call.
        const size_t opened = plat::testing::opened_paths().size();
        EXPECT_EQ(c.run(link, path), -1);
        ASSERT_EQ(plat::testing::opened_paths().size(), opened + 1);
        EXPECT_EQ(plat::testing::opened_paths().back(), missing);
        EXPECT_EQ(plat::testing::opened_path_codes().back(), c.code);
    }
    EXPECT_TRUE(model.host_frames().empty());
    // The options explainer's path too.
    char values[64];
    EXPECT_EQ(CVIO_ExplainOptions(path, 0, nullptr, nullptr, values, sizeof values),
              DTC_ERR_FAILED);
    EXPECT_EQ(plat::testing::opened_paths().back(), missing);
    EXPECT_EQ(plat::testing::opened_path_codes().back(), plat::PathCode::Utf8);
}

// ---- CVIO_ListProbes --------------------------------------------------------------------

class ExtListProbes : public test_support::SimFixture {
protected:
    // The link opened at `index` reaches the probe model (attached as COM5): the version
    // request is all that it sends.
    void expect_model_answers_at(uint32_t index) {
        ZQ_Link link = nullptr;
        // The index is passed where other tests pass ZQ_PORT_COM(n), so this checks the position
        // in the listing and not the COM number. A failed ASSERT leaves this helper alone; the
        // calling test goes on.
        ASSERT_EQ(ZQ55xx_Open(index, &link, nullptr, 0), 0);
        char text[CVIO_VERSION_TEXT_SIZE] = {};
        EXPECT_EQ(ZQ55xx_FirmwareVersion(link, text), 0);
        // The whole host traffic is compared, not just its last entry, so the helper has to run
        // before the test sends anything else to the model.
        EXPECT_EQ(maint_test::codes(host_payloads()),
                  std::vector<uint16_t>{CMD_GET_FIRMWARE_VERSION});
        ZQ55xx_Close(link);
    }
};

TEST_F(ExtListProbes, ListsTheProbesInTheOrderThatPortValuesCountThem) {
    // COM1 is not a probe and takes no index: COM9 gets 0 and COM5 gets 1, although COM5 is third
    // in the device list. The order is that of the list, not of the COM numbers.
    plat::testing::set_device_list({listed(u"Corvid Emulator CDC Serial Port (COM9)"),
                                    listed(u"Communications Port (COM1)"),
                                    listed(u"Corvid Debug Probe (COM5)")});
    CVIO_ProbeInfo probes[3];
    // The fill makes an unwritten entry recognisable: a 32-bit field of four 0x7F bytes reads
    // 0x7F7F7F7F, which is what probes[2].index must still hold.
    std::memset(probes, 0x7F, sizeof(probes));
    uint32_t count = 0;
    ASSERT_EQ(CVIO_ListProbes(probes, 3, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(probes[0].index, 0u);
    EXPECT_EQ(probes[0].com_number, 9u);
    EXPECT_EQ(probes[0].present, 1u);
    EXPECT_STREQ(probes[0].friendly_name, "Corvid Emulator CDC Serial Port (COM9)");
    EXPECT_EQ(probes[1].index, 1u);
    EXPECT_EQ(probes[1].com_number, 5u);
    EXPECT_EQ(probes[1].present, 1u);
    EXPECT_STREQ(probes[1].friendly_name, "Corvid Debug Probe (COM5)");
    EXPECT_EQ(probes[2].index, 0x7F7F7F7Fu);  // beyond the probes found: untouched

    // Port value 1 is the second entry: the probe model on COM5 answers there.
    expect_model_answers_at(probes[1].index);

    // Counting only, and the refusals.
    ASSERT_EQ(CVIO_ListProbes(nullptr, 0, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(CVIO_ListProbes(nullptr, 1, &count), -1);
    EXPECT_EQ(CVIO_ListProbes(probes, 3, nullptr), -1);
}

// The details list the same probes at the same positions, with what the device id says, and
// the serial number opens the probe it names.
TEST_F(ExtListProbes, DetailsAddTheUsbIdentityToTheSameEntries) {
    plat::testing::ListedDevice first = listed(u"Corvid Emulator CDC Serial Port (COM9)");
    // The id supplies three fields of the detail: VID_1209 becomes vid 0x1209, PID_0001 becomes
    // pid 0x0001, and the part after the last backslash becomes the serial number. The whole id is
    // also returned as the device path.
    first.instance_id = u"USB\\VID_1209&PID_0001\\S0019";
    plat::testing::ListedDevice second = listed(u"Corvid Debug Probe (COM5)");
    second.instance_id = u"USB\\VID_1209&PID_0001\\S0004";
    plat::testing::set_device_list({first, listed(u"Communications Port (COM1)"), second});
    CVIO_ProbeDetail probes[3];
    std::memset(probes, 0x7F, sizeof(probes));
    uint32_t count = 0;
    ASSERT_EQ(CVIO_ListProbeDetails(probes, 3, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(probes[0].index, 0u);
    EXPECT_EQ(probes[0].com_number, 9u);
    EXPECT_EQ(probes[0].kind, static_cast<uint32_t>(CVIO_PORT_KIND_USB));
    EXPECT_STREQ(probes[0].serial_number, "S0019");
    EXPECT_STREQ(probes[0].device_path, "USB\\VID_1209&PID_0001\\S0019");
    EXPECT_EQ(probes[1].index, 1u);
    EXPECT_EQ(probes[1].com_number, 5u);
    EXPECT_EQ(probes[1].present, 1u);
    EXPECT_EQ(probes[1].vid, 0x1209u);
    EXPECT_EQ(probes[1].pid, 0x0001u);
    EXPECT_STREQ(probes[1].friendly_name, "Corvid Debug Probe (COM5)");
    EXPECT_STREQ(probes[1].serial_number, "S0004");
    EXPECT_EQ(probes[2].index, 0x7F7F7F7Fu);

    // The probe found by its serial number answers at its index: the model on COM5.
    expect_model_answers_at(probes[1].index);

    ASSERT_EQ(CVIO_ListProbeDetails(nullptr, 0, &count), 0);
    EXPECT_EQ(count, 2u);
    // The listings above have made platform calls. Clearing them lets the empty list below show
    // that the two refusals come before the platform is asked for anything.
    plat::testing::clear_calls();
    EXPECT_EQ(CVIO_ListProbeDetails(nullptr, 1, &count), -1);
    EXPECT_EQ(CVIO_ListProbeDetails(probes, 3, nullptr), -1);
    EXPECT_TRUE(plat::testing::calls().empty());
}

// ---- CVIO_ReadConfigSector / CVIO_WriteConfigSector --------------------------------------

class ExtConfigSector : public maint_test::OpenLinkFixture {
protected:
    // Copies the sector straight out of the model's memory instead of reading it over the link. It
    // therefore adds no request to the traffic that the tests count, and a result stays as it was
    // when the flash changes later.
    std::vector<uint8_t> sector_in_flash() {
        const auto at = model.flash().begin() + kConfigSectorAddress;
        return std::vector<uint8_t>(at, at + kSectorSize);
    }
};

TEST_F(ExtConfigSector, SavedSectorWrittenBackLandsByteForByte) {
    // The buffer is 16 bytes larger than the sector, 4112 for 4096. The read must accept the extra
    // room and leave it alone, which the 0xEE bytes at the end show.
    std::vector<uint8_t> saved(kSectorSize + 16, 0xEE);
    ASSERT_EQ(CVIO_ReadConfigSector(link, saved.data(), static_cast<uint32_t>(saved.size())), 0);
    EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.begin() + kSectorSize), sector_in_flash());
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + kSectorSize, saved.end()),
              std::vector<uint8_t>(16, 0xEE));

    // A change made meanwhile (the network words), then the saved copy put back.
    ASSERT_EQ(ZQ55xx_ConfigureIP(link, 0x0B0A0A0Au), 0);
    // If the flash still equalled the saved copy here, writing that copy back would prove nothing,
    // so the test stops unless the change has really landed.
    ASSERT_NE(sector_in_flash(), std::vector<uint8_t>(saved.begin(), saved.begin() + kSectorSize));
    // The write takes exactly one sector, unlike the read, which takes a larger buffer. Dropping
    // the 16 guard bytes also lets the whole vector be compared with the flash afterwards.
    saved.resize(kSectorSize);
    // Offset 4095 is 15 * 256 + 255, the last byte of the sixteenth write, so a copy that stopped
    // early would show.
    saved[4095] = 0x5A;  // and one byte the probe never held
    // The read and the address change have already sent requests, so the write's own requests are
    // counted from here.
    const size_t before = host_payloads().size();
    ASSERT_EQ(CVIO_WriteConfigSector(link, saved.data(), kSectorSize), 0);
    EXPECT_EQ(sector_in_flash(), saved);

    // One erase, sixteen 256-byte writes, then the sixteen reads that compare.
    const auto payloads = host_payloads();
    ASSERT_EQ(payloads.size() - before, 1u + 16u + 16u);
    EXPECT_EQ(code_of(payloads[before]), CMD_ERASE_FLASH);
    EXPECT_EQ(field1(payloads[before]), kConfigSectorAddress);
    // With the erase at `before`, the writes stand at before + 1 to before + 16 and the reads at
    // before + 17 to before + 32. For k = 15 the write goes to sector offset 3840 and the read is
    // the last of the 33 requests.
    for (uint32_t k = 0; k < 16; ++k) {
        EXPECT_EQ(code_of(payloads[before + 1 + k]), CMD_WRITE_FLASH);
        EXPECT_EQ(field1(payloads[before + 1 + k]), kConfigSectorAddress + 256 * k);
        EXPECT_EQ(code_of(payloads[before + 17 + k]), CMD_READ_FLASH);
    }
}

// The size limits are tried from opposite sides: the read refuses a buffer one byte short, and the
// write refuses a size one byte over. The link is open throughout, so the empty frame list covers
// the calls with a good link as well.
TEST_F(ExtConfigSector, BadArgumentsSendNothing) {
    std::vector<uint8_t> sector(kSectorSize, 0);
    EXPECT_EQ(CVIO_ReadConfigSector(nullptr, sector.data(), kSectorSize), -1);
    EXPECT_EQ(CVIO_ReadConfigSector(link, nullptr, kSectorSize), -1);
    EXPECT_EQ(CVIO_ReadConfigSector(link, sector.data(), kSectorSize - 1), -1);
    EXPECT_EQ(CVIO_WriteConfigSector(nullptr, sector.data(), kSectorSize), -1);
    EXPECT_EQ(CVIO_WriteConfigSector(link, nullptr, kSectorSize), -1);
    EXPECT_EQ(CVIO_WriteConfigSector(link, sector.data(), kSectorSize + 1), -1);
    EXPECT_TRUE(model.host_frames().empty());
}

// A probe that takes the sector but reads back something else.
class ExtConfigSectorScripted : public maint_test::ScriptedLinkFixture {};

TEST_F(ExtConfigSectorScripted, ReadBackThatDiffersFailsTheWrite) {
    const std::vector<uint8_t> sector = maint_test::pattern(kSectorSize);
    // The replies are queued in the order of the requests: 17 bare successes for the erase and the
    // sixteen writes, then one reply with 256 bytes for each read. They have to be fed before the
    // call, since the scripted port makes up no answers.
    std::vector<std::vector<uint8_t>> replies(1 + 16, reply(0));
    for (uint32_t k = 0; k < 16; ++k) {
        std::vector<uint8_t> piece(sector.begin() + 256 * k, sector.begin() + 256 * (k + 1));
        // One bit differs at byte 17 of piece 9, which is sector offset 9 * 256 + 17 = 2321. It
        // lies inside a piece and away from the first and last one, so comparing just the edges
        // would miss it.
        if (k == 9) piece[17] ^= 0x01;
        replies.push_back(reply(0, piece));
    }
    maint_test::feed_replies(port, replies);
    EXPECT_EQ(CVIO_WriteConfigSector(link, sector.data(), kSectorSize), -1);
    // The difference comes with the tenth read, yet all 33 requests are sent: the six reads after
    // it are still made before the call returns its failure.
    EXPECT_EQ(requests().size(), 1u + 16u + 16u);
}

// ---- CVIO_ExplainOptions ------------------------------------------------------------------

struct Told {
    // The key and value are copied into strings, so the comparisons after the call do not depend
    // on how long the entry's own text lives.
    std::string key;
    std::string value;
    uint32_t number;
    int32_t fate;
    // EXPECT_EQ on two vectors of Told needs this. All four fields count, so an entry with the
    // right key but another fate is a difference.
    bool operator==(const Told& o) const {
        return key == o.key && value == o.value && number == o.number && fate == o.fate;
    }
};

// The context must point to a std::vector<Told>; the cast cannot check it. Entries are appended as
// they are told, and the expected lists rely on that order.
void CORVIDU_IO_CALL keep_entry(void* context, const CVIO_OptionEntry* entry) {
    static_cast<std::vector<Told>*>(context)->push_back(
        {entry->key, entry->value, entry->number, entry->fate});
}

// Section 000 mixes lines that are applied with lines that are turned down for different reasons.
// The second EmuLogVerbose has a blank before its equals sign, and that alone keeps it from
// replacing the 3. Section 001 must not leak into instance 0.
const char kOptions[] =
    "# a comment\n"
    "[EmulatorId=000]\n"
    "EmuLogVerbose=3\n"
    "EmuBogus=1\n"
    "EmuUsbTimeoutSeconds=50\n"
    "EmuSerialNumber=X12\n"
    "EmuLogVerbose =2\n"
    "EmuProductName=Bench\n"
    "[EmulatorId=001]\n"
    "EmuLogVerbose=1\n";

TEST(ExtExplainOptions, TellsEachEntryItsFateAndWritesTheValuesInRecordOrder) {
    plat::testing::reset();
    // The size is reduced by one so that the literal's terminating null does not end up in the
    // file.
    const std::string path = test_support::temp_file(
        "ext_options.cfg", std::vector<uint8_t>(kOptions, kOptions + sizeof kOptions - 1));
    std::vector<Told> told;
    char values[1024];
    ASSERT_EQ(CVIO_ExplainOptions(path.c_str(), 0, keep_entry, &told, values, sizeof(values)), 0);
    // The section header is told as an entry too: without its opening bracket it splits at the
    // equals sign into EmulatorId and "000]". Text that is not a number, such as X12 or Bench, has
    // the number 0. The comment line produces no entry.
    const std::vector<Told> expected = {
        {"EmulatorId", "000]", 0, CVIO_FATE_UNKNOWN_KEYWORD},
        {"EmuLogVerbose", "3", 3, CVIO_FATE_APPLIED},
        {"EmuBogus", "1", 1, CVIO_FATE_UNKNOWN_KEYWORD},
        {"EmuUsbTimeoutSeconds", "50", 50, CVIO_FATE_OUT_OF_RANGE},
        {"EmuSerialNumber", "X12", 0, CVIO_FATE_SERIAL_NOT_S},
        {"EmuLogVerbose ", "2", 2, CVIO_FATE_BLANK_IN_KEYWORD},
        {"EmuProductName", "Bench", 0, CVIO_FATE_APPLIED},
    };
    EXPECT_EQ(told, expected);
    // Lines that were not applied leave the default: 50 was out of range, so the time-out reads
    // 180, and the serial number stays empty after X12. The product name precedes the log level
    // here although the file has them the other way round.
    EXPECT_STREQ(values,
                 "EmuPortAddr=0\n"
                 "EmuPortMode=USB\n"
                 "EmuProductName=Bench\n"
                 "EmuSerialNumber=\n"
                 "EmuLogFile=QVCORVIDUSB_Log_0.txt\n"
                 "EmuLogVerbose=3\n"
                 "EmuPCName=.\n"
                 "EmuUsbTimeoutSeconds=180\n"
                 "EmuShutDownTimeoutMinutes=4294967295\n"
                 "EmuDriverCloseTimeoutSeconds=0\n"
                 "EmuIOWriteTimeoutms=30\n"
                 "EmuIOReadTimeoutms=30\n"
                 "EmuIOCTLWriteTimeoutms=300\n"
                 "EmuIOCTLMaxWriteRetry=3\n"
                 "EmuIOCTLReadTimeoutms=1000\n"
                 "EmuIOCTLMaxReadRetry=5\n"
                 "EmuServerInstanceCount=4\n");
    // The file named was read, and no other place was searched.
    EXPECT_EQ(plat::testing::opened_paths(), (std::vector<std::string>{path, path}));

    // Another instance, no callback, and values cut to the room given.
    char cut[20];
    // Twenty bytes hold 19 characters and the null: "EmuPortAddr=1\n" takes 14 and "EmuPo" the
    // other 5. Cutting the values is not a failure, so the call still returns 0.
    ASSERT_EQ(CVIO_ExplainOptions(path.c_str(), 1, nullptr, nullptr, cut, sizeof(cut)), 0);
    EXPECT_STREQ(cut, "EmuPortAddr=1\nEmuPo");
    // An instance without a section: the defaults, nothing told.
    told.clear();
    // 15 is the highest instance accepted; 16 is refused as a bad argument in the next test.
    ASSERT_EQ(CVIO_ExplainOptions(path.c_str(), 15, keep_entry, &told, values, sizeof(values)), 0);
    EXPECT_TRUE(told.empty());
    // rfind with position 0 can match just at the start of the string, so this is a prefix test:
    // the values must begin with this instance's own address.
    EXPECT_EQ(std::string(values).rfind("EmuPortAddr=15\n", 0), 0u);
    std::remove(path.c_str());
}

TEST(ExtExplainOptions, MissingFileAndBadArguments) {
    plat::testing::reset();
    // The buffer starts with text so that the empty string below proves that a failed call writes
    // the buffer.
    char values[64] = "x";
    const std::string missing = ::testing::TempDir() + "ext_no_such_options.cfg";
    EXPECT_EQ(CVIO_ExplainOptions(missing.c_str(), 0, nullptr, nullptr, values, sizeof(values)),
              -1);
    EXPECT_STREQ(values, "");
    // Bad arguments give -2, a file that cannot be read -1. The calls below name the missing file
    // and still get -2, so the arguments are checked before the file is tried.
    EXPECT_EQ(CVIO_ExplainOptions(nullptr, 0, nullptr, nullptr, values, sizeof(values)), -2);
    EXPECT_EQ(CVIO_ExplainOptions(missing.c_str(), 16, nullptr, nullptr, values, sizeof(values)),
              -2);
    EXPECT_EQ(CVIO_ExplainOptions(missing.c_str(), 0, nullptr, nullptr, nullptr, 64), -2);
    EXPECT_EQ(CVIO_ExplainOptions(missing.c_str(), 0, nullptr, nullptr, values, 0), -2);
}

// ---- CVIO_ExplainOptionsEach ----------------------------------------------------------------

// What one call told, instance by instance: its entries, then its values.
struct EveryInstance {
    // Collects the entries of the instance now being told; keep_values moves them into `told` when
    // that instance is finished.
    std::vector<Told> entries;
    // This and the two vectors below run in parallel: position n of each belongs to the n-th call
    // of keep_values.
    std::vector<std::vector<Told>> told;
    std::vector<std::string> values;
    std::vector<uint32_t> instances;
};

void CORVIDU_IO_CALL keep_each_entry(void* context, const CVIO_OptionEntry* entry) {
    keep_entry(&static_cast<EveryInstance*>(context)->entries, entry);
}

// Relies on an instance's values arriving after its last entry, which is how entries are assigned
// to instances. An instance without entries still adds an empty list, so the vectors stay aligned,
// and the clearing keeps entries from running into the next instance.
void CORVIDU_IO_CALL keep_values(void* context, uint32_t instance, const char* values) {
    auto* every = static_cast<EveryInstance*>(context);
    every->instances.push_back(instance);
    every->told.push_back(every->entries);
    every->entries.clear();
    every->values.push_back(values);
}

// One reading of the file tells every instance what CVIO_ExplainOptions tells it alone.
TEST(ExtExplainOptionsEach, OneReadingTellsEveryInstanceAsTheSingleCallDoes) {
    plat::testing::reset();
    const std::string path = test_support::temp_file(
        "ext_options_each.cfg", std::vector<uint8_t>(kOptions, kOptions + sizeof kOptions - 1));
    EveryInstance every;
    // Starts at a value other than 0, so the 0 expected below must have been written by the call.
    uint32_t cut_at = 7;
    ASSERT_EQ(CVIO_ExplainOptionsEach(path.c_str(), keep_each_entry, keep_values, &every, &cut_at),
              0);
    EXPECT_EQ(cut_at, 0u);
    // Sixteen instances cost the same two opens as one single call. This has to be checked before
    // the loop, where every CVIO_ExplainOptions adds its own opens to the list.
    EXPECT_EQ(plat::testing::opened_paths(), (std::vector<std::string>{path, path}));
    ASSERT_EQ(every.instances.size(), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(every.instances[i], i);
        std::vector<Told> told;
        char values[1024];
        ASSERT_EQ(CVIO_ExplainOptions(path.c_str(), i, keep_entry, &told, values, sizeof(values)),
                  0);
        EXPECT_EQ(every.told[i], told);
        EXPECT_EQ(every.values[i], values);
    }
    EXPECT_EQ(every.told[1].size(), 2u);  // its header and EmuLogVerbose=1
    EXPECT_TRUE(every.told[2].empty());

    // The null path gives -2. The missing file below also comes with null callbacks but gets as
    // far as the file and gives -1, so null callbacks are not what is refused.
    EXPECT_EQ(CVIO_ExplainOptionsEach(nullptr, nullptr, nullptr, nullptr, nullptr), -2);
    const std::string missing = ::testing::TempDir() + "ext_no_such_options.cfg";
    EXPECT_EQ(CVIO_ExplainOptionsEach(missing.c_str(), nullptr, nullptr, nullptr, &cut_at), -1);
}

// A section that starts past the first MiB of the file is not seen, and the call says where
// the reading stopped.
TEST(ExtExplainOptionsEach, SectionPastTheReadLimitIsNotSeenAndTheCutIsTold) {
    plat::testing::reset();
    std::string text = "[EmulatorId=000]\nEmuLogVerbose=3\n";
    // The padding continues right after a newline, so it forms one long comment line and adds no
    // entry. The first section takes 33 bytes, and the second starts at 1048677, 101 bytes past
    // the limit.
    text.resize(1048576 + 100, '#');
    text += "\n[EmulatorId=001]\nEmuLogVerbose=1\n";
    const std::string path = test_support::temp_file(
        "ext_options_cut.cfg", std::vector<uint8_t>(text.begin(), text.end()));
    EveryInstance every;
    uint32_t cut_at = 0;
    ASSERT_EQ(CVIO_ExplainOptionsEach(path.c_str(), keep_each_entry, keep_values, &every, &cut_at),
              0);
    EXPECT_EQ(cut_at, 1048576u);
    // The cut does not end the telling early: the call succeeds, and all 16 instances get their
    // values. Instance 1 merely has no entries, as if its section did not exist.
    ASSERT_EQ(every.told.size(), 16u);
    EXPECT_EQ(every.told[0].size(), 2u);
    EXPECT_TRUE(every.told[1].empty());
}

}  // namespace
