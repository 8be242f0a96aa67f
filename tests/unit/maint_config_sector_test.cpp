// The configuration sector exports: each one's change at its offsets and bits, everything
// else carried over, and the sector put back when a rewrite fails half-way.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "corvidu_io.h"
#include "maint/maint.h"
#include "maint_test_util.h"
#include "tests/support/sim_device.h"

namespace {

using maint_test::code_of;
using maint_test::field1;
using maint_test::field2;

// Drives the exports that edit one 4096-byte flash sector, running from 0x007FF000 to 0x007FFFFF,
// against a simulated device, and compares both the resulting flash and the commands sent. The
// fixture keeps `before`, the expected contents, in step with the model's flash; a test makes one
// call and then reads the sector straight from the model, not over the link. Parameterised cases
// cover successful edits, injected faults stop the read, the erase, a write or the restore, and
// hand-fed replies cover lengths the model does not produce. Flags have to be set before the call,
// because the expected sector is built from `before` afterwards.
constexpr uint32_t kSector = 0x007FF000u;

class MaintConfigSector : public test_support::SimFixture {
protected:
    ZQ_Link link = nullptr;
    // What the sector holds before the call under test. It is the base for the expected result,
    // and also what a failed call must leave behind or put back.
    std::vector<uint8_t> before;

    void SetUp() override {
        SimFixture::SetUp();
        // Every byte of the sector distinct from its neighbours, so that a moved or lost byte
        // shows.
        before = maint_test::pattern(4096, 9);
        // Both feature bits start clear, so a call that sets one makes a visible change. The
        // remaining bits are mixed ones and zeros, so losing or forcing a neighbour shows too.
        set_flags(0x5A5A5A5Au & ~(FLAG_USB_SERIAL | FLAG_IP_CONFIGURED));
        ASSERT_EQ(ZQ55xx_Open(ZQ_PORT_COM(kCom), &link, nullptr, 0), 0);
    }
    void TearDown() override {
        // The link is closed while the simulated device behind it is still set up, the reverse of
        // the order in SetUp.
        ZQ55xx_Close(link);
        SimFixture::TearDown();
    }
    // Changes the flags word at offset 4 in `before` and copies the whole sector into the model,
    // so the two stay equal. Writing to just one of them would make the later comparison fail for
    // the wrong reason.
    void set_flags(uint32_t flags) {
        put_le32(&before[4], flags);
        std::copy(before.begin(), before.end(), model.flash().begin() + kSector);
    }
    std::vector<uint8_t> sector_now() {
        return std::vector<uint8_t>(model.flash().begin() + kSector,
                                    model.flash().begin() + kSector + 4096);
    }
    // The traffic of one read-change-write: 16 reads, one erase, 16 writes of `written`.
    void expect_rewrite(const std::vector<uint8_t>& written) {
        const auto payloads = host_payloads();
        // 16 + 1 + 16 = 33. Opening the link adds no payload to this count, and the assertion also
        // guards the fixed indices used below: reads at 0 to 15, the erase at 16, writes at 17 to
        // 32.
        ASSERT_EQ(payloads.size(), 33u);
        for (uint32_t k = 0; k < 16; ++k) {
            EXPECT_EQ(code_of(payloads[k]), CMD_READ_FLASH);
            EXPECT_EQ(field1(payloads[k]), kSector + 256 * k);
            EXPECT_EQ(field2(payloads[k]), 256u);
            // A read request is a header without data: a 2-byte command and two 4-byte fields make
            // 10 bytes. In a write the data starts at that same offset 10.
            EXPECT_EQ(payloads[k].size(), 10u);
        }
        EXPECT_EQ(code_of(payloads[16]), CMD_ERASE_FLASH);
        EXPECT_EQ(field1(payloads[16]), kSector);
        for (uint32_t k = 0; k < 16; ++k) {
            const auto& p = payloads[17 + k];
            EXPECT_EQ(code_of(p), CMD_WRITE_FLASH);
            EXPECT_EQ(field1(p), kSector + 256 * k);
            EXPECT_EQ(field2(p), 256u);
            // Block k must carry bytes 256k onwards of the new sector, so block 15 covers offsets
            // 3840 to 4095.
            EXPECT_TRUE(std::equal(p.begin() + 10, p.end(), written.begin() + 256 * k));
        }
    }
};

struct Change {
    uint32_t offset;
    uint32_t value;  // little-endian word at the offset after the call
};

// One export call and its expected effect. `changes` lists the words that differ afterwards; an
// empty list means the sector is still erased and rewritten, with the same contents.
struct SettingCase {
    const char* name;
    uint32_t flags_before;
    std::function<int32_t(ZQ_Link)> call;
    std::vector<Change> changes;
};

class MaintSettings : public MaintConfigSector,
                      public ::testing::WithParamInterface<SettingCase> {};

TEST_P(MaintSettings, ChangesOnlyItsWordsAndRewritesTheWholeSector) {
    const SettingCase& c = GetParam();
    // Replaces the flags chosen in SetUp. It has to come before the flash snapshot on the next
    // line, or the snapshot would hold the old flags word.
    set_flags(c.flags_before);
    const std::vector<uint8_t> flash_before = model.flash();
    ASSERT_EQ(c.call(link), 0);

    std::vector<uint8_t> expected = before;
    for (const Change& change : c.changes) put_le32(&expected[change.offset], change.value);
    EXPECT_EQ(sector_now(), expected);
    expect_rewrite(expected);
    // Nothing outside the sector moved.
    std::vector<uint8_t> flash_after = model.flash();
    // Puts the old sector into the copy of the new flash, so that a difference still left in the
    // comparison must lie outside the sector.
    std::copy(before.begin(), before.end(), flash_after.begin() + kSector);
    EXPECT_TRUE(flash_after == flash_before);
}

// The two starting flag words. This one has both feature bits clear, for calls that set a bit;
// kAll has every bit set, for calls that clear one, so a call that wrongly touches another bit is
// seen in either direction.
constexpr uint32_t kOther = 0xA5A5A5A5u & ~(FLAG_USB_SERIAL | FLAG_IP_CONFIGURED);
constexpr uint32_t kAll = 0xFFFFFFFFu;

// The table fixes the layout: flags at 4, address at 52, netmask at 56, gateway at 60. An address
// of 0 clears FLAG_IP_CONFIGURED and leaves 52, 56 and 60 as they were, even when a mask and
// gateway are passed along. A gateway or netmask of 0 is stored as a plain value and leaves the
// flags alone. USB serial mode 2 changes no word.
INSTANTIATE_TEST_SUITE_P(
    Exports, MaintSettings,
    ::testing::Values(
        SettingCase{"usb_serial_on",
                    kOther,
                    [](ZQ_Link l) { return ZQ55xx_ConfigureUSBSerial(l, 1); },
                    {{4, kOther | FLAG_USB_SERIAL}}},
        SettingCase{"usb_serial_off",
                    kAll,
                    [](ZQ_Link l) { return ZQ55xx_ConfigureUSBSerial(l, 0); },
                    {{4, kAll & ~FLAG_USB_SERIAL}}},
        SettingCase{"usb_serial_mode_2",
                    kOther,
                    [](ZQ_Link l) { return ZQ55xx_ConfigureUSBSerial(l, 2); },
                    {}},
        SettingCase{"network_address",
                    kOther,
                    [](ZQ_Link l) {
                        // The first argument lands at offset 52 as the bytes C0 A8 00 0A, since
                        // the words are stored little-endian.
                        return ZQ55xx_ProgramNetworkAddress(l, 0x0A00A8C0u, 0x00FFFFFFu,
                                                            0x0100A8C0u);
                    },
                    {{4, kOther | FLAG_IP_CONFIGURED},
                     {52, 0x0A00A8C0u},
                     {56, 0x00FFFFFFu},
                     {60, 0x0100A8C0u}}},
        SettingCase{
            "network_address_0",
            kAll,
            [](ZQ_Link l) { return ZQ55xx_ProgramNetworkAddress(l, 0, 0x11111111u, 0x22222222u); },
            {{4, kAll & ~FLAG_IP_CONFIGURED}}},
        SettingCase{"ip",
                    kOther,
                    [](ZQ_Link l) { return ZQ55xx_ConfigureIP(l, 0x44332211u); },
                    {{4, kOther | FLAG_IP_CONFIGURED}, {52, 0x44332211u}}},
        SettingCase{"ip_0",
                    kAll,
                    [](ZQ_Link l) { return ZQ55xx_ConfigureIP(l, 0); },
                    {{4, kAll & ~FLAG_IP_CONFIGURED}}},
        SettingCase{"gateway_0",
                    kOther,
                    [](ZQ_Link l) { return ZQ55xx_ConfigureGatewayIP(l, 0); },
                    {{60, 0}}},
        SettingCase{"gateway",
                    kAll,
                    [](ZQ_Link l) { return ZQ55xx_ConfigureGatewayIP(l, 0xFE0000C0u); },
                    {{60, 0xFE0000C0u}}},
        SettingCase{"netmask",
                    kOther,
                    [](ZQ_Link l) { return ZQ55xx_ConfigureNetmask(l, 0x00F0FFFFu); },
                    {{56, 0x00F0FFFFu}}},
        SettingCase{
            "netmask_0", kAll, [](ZQ_Link l) { return ZQ55xx_ConfigureNetmask(l, 0); }, {{56, 0}}}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

// Spells out the bytes, because the table above builds its expected words with put_le32 and would
// not show a byte order that was wrong in both places.
TEST_F(MaintConfigSector, IpAddressIsStoredLeastSignificantByteFirst) {
    ASSERT_EQ(ZQ55xx_ConfigureIP(link, 0x0A0B0C0Du), 0);
    const std::vector<uint8_t> sector = sector_now();
    EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 52, sector.begin() + 56),
              (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0A}));
}

TEST_F(MaintConfigSector, RefusedReadFailsBeforeAnyErase) {
    corvid_sim::Fault fault;
    fault.command = CMD_READ_FLASH;
    // The last of the 16 reads is refused, the latest point at which the sector is still intact.
    // No erase may go out until all 4096 bytes have been read.
    fault.occurrence = 16;
    model.add_fault(fault);
    EXPECT_EQ(ZQ55xx_ConfigureNetmask(link, 0), -1);
    EXPECT_EQ(host_payloads().size(), 16u);
    EXPECT_EQ(sector_now(), before);
}

TEST_F(MaintConfigSector, RefusedFifthWriteIsFollowedByPuttingTheSectorBack) {
    corvid_sim::Fault fault;
    fault.command = CMD_WRITE_FLASH;
    // By the fifth write the sector has been erased and four blocks, 1024 bytes, are new. The
    // fault hits that one occurrence, so the restore's own writes go through.
    fault.occurrence = 5;
    model.add_fault(fault);
    EXPECT_EQ(ZQ55xx_ConfigureIP(link, 0x01020304u), -1);

    const auto payloads = host_payloads();
    // 16 reads, erase, 5 writes (the fifth refused), then the restore: erase and 16 writes.
    ASSERT_EQ(payloads.size(), 16u + 1u + 5u + 1u + 16u);
    // The restore starts at index 16 + 1 + 5 = 22, with no second round of reads: it uses the
    // contents read at the start.
    EXPECT_EQ(code_of(payloads[22]), CMD_ERASE_FLASH);
    EXPECT_EQ(field1(payloads[22]), kSector);
    for (uint32_t k = 0; k < 16; ++k) {
        const auto& p = payloads[23 + k];
        EXPECT_EQ(field1(p), kSector + 256 * k);
        EXPECT_TRUE(std::equal(p.begin() + 10, p.end(), before.begin() + 256 * k)) << k;
    }
    EXPECT_EQ(sector_now(), before);
}

TEST_F(MaintConfigSector, FailedRestoreStillReturnsMinusOneAndTriesOnce) {
    corvid_sim::Fault write_fault;
    write_fault.command = CMD_WRITE_FLASH;
    write_fault.occurrence = 5;
    model.add_fault(write_fault);
    corvid_sim::Fault erase_fault;
    erase_fault.command = CMD_ERASE_FLASH;
    // The first erase belongs to the rewrite and succeeds; the second is the restore's. Once that
    // is refused no write follows and the restore is not tried again, which gives 23 payloads.
    erase_fault.occurrence = 2;
    model.add_fault(erase_fault);
    EXPECT_EQ(ZQ55xx_ConfigureUSBSerial(link, 1), -1);
    EXPECT_EQ(host_payloads().size(), 16u + 1u + 5u + 1u);
}

TEST_F(MaintConfigSector, RefusedEraseWritesNothing) {
    corvid_sim::Fault fault;
    fault.command = CMD_ERASE_FLASH;
    model.add_fault(fault);
    EXPECT_EQ(ZQ55xx_ConfigureGatewayIP(link, 5), -1);
    // 16 reads and the refused erase. Nothing was changed yet, so there is no restore either.
    EXPECT_EQ(host_payloads().size(), 17u);
    EXPECT_EQ(sector_now(), before);
}

TEST(MaintConfigSectorNull, NullLinkFailsEveryExport) {
    // Clears the platform double's record, so the check for WriteFile calls at the end sees just
    // the calls made here.
    plat::testing::reset();
    EXPECT_EQ(ZQ55xx_ConfigureUSBSerial(nullptr, 1), -1);
    EXPECT_EQ(ZQ55xx_ProgramNetworkAddress(nullptr, 1, 2, 3), -1);
    EXPECT_EQ(ZQ55xx_ConfigureIP(nullptr, 1), -1);
    EXPECT_EQ(ZQ55xx_ConfigureGatewayIP(nullptr, 1), -1);
    EXPECT_EQ(ZQ55xx_ConfigureNetmask(nullptr, 1), -1);
    EXPECT_TRUE(plat::testing::calls_named("WriteFile").empty());
}

}  // namespace
