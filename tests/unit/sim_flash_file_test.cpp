// The probe model's flash file: created erased, remembered across restarts, written through
// by range.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "tests/unit/sim_test_wire.h"

namespace sim_test {
namespace {

// Each test gets its own new directory, and the flash file does not exist until a model or the
// test creates it.
class SimFlashFile : public ::testing::Test {
protected:
    std::string dir, path;
    void SetUp() override {
        char tmpl[] = "/tmp/corvid-sim-flash-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/flash.bin";
    }
    void TearDown() override {
        unlink(path.c_str());
        // rmdir() removes only an empty directory, so the file has to go first.
        rmdir(dir.c_str());
    }
    corvid_sim::Options with_file() const {
        corvid_sim::Options o;
        o.flash_file = path;
        return o;
    }
    // Reads the disk, not the model's memory. Past the end of the file the result is shorter than
    // n, so a comparison fails on size instead of matching filler bytes.
    Bytes file_bytes(size_t at, size_t n) const {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(at));
        Bytes b(n);
        in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
        b.resize(static_cast<size_t>(in.gcount()));
        return b;
    }
    void poke_file(size_t at, uint8_t v) const {
        // Opening with both in and out keeps the existing contents; out alone would empty the
        // file.
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(at));
        f.put(static_cast<char>(v));
    }
};

TEST_F(SimFlashFile, NewFileIsErasedAndGetsTheDefaultSector) {
    Wire w(with_file());
    EXPECT_FALSE(w.model.flash_loaded_from_file());
    w.model.write_default_config_sector();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opened at the end, the stream's position is the file size, 0x800000 bytes.
    EXPECT_EQ(static_cast<size_t>(in.tellg()), 8u * 1024 * 1024);
    EXPECT_EQ(file_bytes(0, 4), Bytes(4, 0xFF));
    EXPECT_EQ(file_bytes(0x007FF000 + 24, 4), (Bytes{0x00, 0x00, 0x80, 0x00}));
}

TEST_F(SimFlashFile, RestartedModelRemembersEraseAndProgram) {
    {
        // The inner scope destroys the first model, so the second can know the flash only from the
        // file.
        Wire w(with_file());
        w.model.write_default_config_sector();
        ASSERT_EQ(w.exchange(command(0x000A, 0x007FF000)).status(), 0);
        ASSERT_EQ(w.exchange(command(0x000B, 0x007FF000, 2, Bytes{0xAB, 0xCD})).status(), 0);
    }
    Wire again(with_file());
    EXPECT_TRUE(again.model.flash_loaded_from_file());
    again.model.write_default_config_sector();  // keeps what the file holds
    ReplyFrame r = again.exchange(command(0x000D, 0x007FF000, 4));
    // The last two bytes are 0xFF from the erase; default sector contents here would mean that the
    // stored sector had been overwritten.
    EXPECT_EQ(r.data(2), (Bytes{0xAB, 0xCD, 0xFF, 0xFF}));
}

TEST_F(SimFlashFile, OnlyTheChangedRangeIsWritten) {
    Wire w(with_file());
    // A byte changed behind the model's back, away from what the commands touch, survives:
    // the model never rewrites the whole file per command.
    poke_file(0x100000, 0x42);
    ASSERT_EQ(w.exchange(command(0x000A, 0x2000)).status(), 0);
    ASSERT_EQ(w.exchange(command(0x000B, 0x2000, 3, Bytes{1, 2, 3})).status(), 0);
    EXPECT_EQ(file_bytes(0x100000, 1), Bytes{0x42});
    EXPECT_EQ(file_bytes(0x2000, 4), (Bytes{1, 2, 3, 0xFF}));
    // save_flash() writes everything, the model's view included.
    w.model.save_flash();
    // The model loaded 0xFF at this address before the poke and never saw 0x42, so a full save
    // puts 0xFF back.
    EXPECT_EQ(file_bytes(0x100000, 1), Bytes{0xFF});
}

TEST_F(SimFlashFile, ShortFileIsCompletedErased) {
    {
        // The scope closes the stream, so the byte is on disk before the model opens the file.
        std::ofstream out(path, std::ios::binary);
        out.put(0x12);
    }
    Wire w(with_file());
    EXPECT_TRUE(w.model.flash_loaded_from_file());
    EXPECT_EQ(w.model.flash()[0], 0x12);
    EXPECT_EQ(w.model.flash()[1], 0xFF);
    // 0x7FFFFF is the last flash address, so the padding reaches the file itself and not just
    // memory.
    EXPECT_EQ(file_bytes(0x7FFFFF, 1), Bytes{0xFF});
}

}  // namespace
}  // namespace sim_test
