// The options file: the three places it is looked for, and how its lines become one text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opts/options_file.h"
#include "platform/double.h"
#include "tests/support/options_dir.h"
#include "tests/support/test_data.h"

namespace {

namespace fs = std::filesystem;

// A temporary directory (small letters only, so that the small-letter place can find it) that
// is also the current directory, for the process and for the double's GetCurrentDirectoryA.
class OptionsFileTest : public ::testing::Test {
protected:
    std::optional<test_support::OptionsDir> dir;  // made after the double's reset
    std::string root;

    void SetUp() override {
        plat::testing::reset();
        dir.emplace();
        root = dir->path();
    }
    void TearDown() override {
        dir.reset();  // back to the directory the test began in
        plat::testing::reset();
    }

    // Makes `dir` the current directory; `reported` is what GetCurrentDirectoryA answers
    // (the same directory unless given).
    static void enter(const std::string& dir, const std::string& reported = "") {
        fs::create_directories(dir);
        fs::current_path(dir);
        plat::testing::set_current_directory(reported.empty() ? dir : reported);
    }

    // The file `path` holding `content`, with the folders on the way.
    static void make_file(const std::string& path, const std::string& content) {
        const fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) fs::create_directories(parent);
        EXPECT_TRUE(test_support::write_file(path, content)) << path;
    }

    // Reads `content` through open_options_file from the current directory.
    static std::string gathered(const std::string& content, int32_t* text_len = nullptr,
                                uint32_t* cut_at = nullptr) {
        make_file(kOptionsFileName, content);
        OptionsFile* file = nullptr;
        EXPECT_EQ(0, open_options_file(kOptionsFileName, &file));
        if (file == nullptr) return "<not opened>";
        std::string text = file->text_len > 0 ? std::string(file->text) : std::string();
        if (file->text_len > 0) {
            EXPECT_EQ(static_cast<int32_t>(text.size()) + 1, file->text_len);
        }
        if (text_len != nullptr) *text_len = file->text_len;
        if (cut_at != nullptr) *cut_at = file->cut_at;
        close_options_file(file);
        return text;
    }
};

struct SearchCase {
    const char* current;  // what GetCurrentDirectoryA reports
    std::vector<std::string> tried;
};

TEST_F(OptionsFileTest, SearchTriesThePlacesInOrderAndFindsNothing) {
    const std::string long_dir_227 = "C:\\" + std::string(227 - 3 - 8, 'a') + "\\Drivers";
    const std::string long_dir_228 = "C:\\" + std::string(228 - 3 - 8, 'a') + "\\Drivers";
    ASSERT_EQ(227u, long_dir_227.size());
    const SearchCase cases[] = {
        {"D:\\Suite\\Emulation\\Drivers",
         {"qvcorvidopts.cfg", "D:\\Suite\\Emulation\\qz\\bin\\qvcorvidopts.cfg",
          "D:\\Suite\\common\\lumen\\qvcorvidopts.cfg"}},
        {"C:\\Tools\\Drivers\\x64",
         {"qvcorvidopts.cfg", "C:\\Tools\\qz\\bin\\qvcorvidopts.cfg",
          "c:\\tools\\\\qvcorvidopts.cfg"}},
        {"C:\\MyDriversKit\\bin",
         {"qvcorvidopts.cfg", "C:\\Myqz\\bin\\qvcorvidopts.cfg", "c:\\my\\qvcorvidopts.cfg"}},
        {"C:\\Tools\\bin", {"qvcorvidopts.cfg"}},
        // Nothing before "drivers": place 2 has no directory, place 3 an empty one.
        {"Drivers\\x64", {"qvcorvidopts.cfg"}},
        // "emulation" at the very start ends the search after place 2.
        {"Emulation\\Drivers", {"qvcorvidopts.cfg", "Emulation\\qz\\bin\\qvcorvidopts.cfg"}},
        {long_dir_227.c_str(),
         {"qvcorvidopts.cfg", long_dir_227.substr(0, 220) + "qz\\bin\\qvcorvidopts.cfg",
          "c:\\" + std::string(216, 'a') + "\\\\qvcorvidopts.cfg"}},
        // A current directory of 228 characters does not fit: only the bare name is tried.
        {long_dir_228.c_str(), {"qvcorvidopts.cfg"}},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.current);
        plat::testing::reset();
        plat::testing::set_current_directory(c.current);
        char dir[kOptionsPathSize];
        std::memset(dir, 'x', sizeof(dir));
        EXPECT_FALSE(find_options_file(kOptionsFileName, dir));
        EXPECT_STREQ("", dir);
        EXPECT_EQ(c.tried, plat::testing::opened_paths());
        EXPECT_EQ(0, plat::testing::live_allocations());
    }
}

TEST_F(OptionsFileTest, SearchWithoutCurrentDirectoryTriesOnlyTheBareName) {
    plat::testing::set_current_directory("D:\\Suite\\Emulation\\Drivers");
    plat::testing::fail_call("GetCurrentDirectoryA", 1);
    char dir[kOptionsPathSize];
    EXPECT_FALSE(find_options_file(kOptionsFileName, dir));
    EXPECT_EQ(std::vector<std::string>{"qvcorvidopts.cfg"}, plat::testing::opened_paths());
}

struct FoundCase {
    const char* what;
    const char* file_at;  // under the root
    const char* current;  // under the root
    const char* dir;      // expected dir, after the root
};

TEST_F(OptionsFileTest, SearchFindsTheFileInTheInstallTree) {
    const FoundCase cases[] = {
        {"qz\\bin", "Suite/Emulation/qz/bin", "Suite/Emulation/Drivers",
         "/Suite/Emulation/qz\\bin"},
        {"common\\lumen", "Suite/common/lumen", "Suite/Emulation/Drivers", "/Suite/common\\lumen"},
        {"small-letter directory up to drivers", "tools", "tools/Drivers/x64", "/tools/"},
    };
    for (const FoundCase& c : cases) {
        SCOPED_TRACE(c.what);
        plat::testing::reset();
        fs::remove_all(root + "/Suite");
        fs::remove_all(root + "/tools");
        make_file(root + "/" + c.file_at + "/" + kOptionsFileName, "EmuLogVerbose=3\n");
        enter(root + "/" + c.current);

        OptionsFile* file = nullptr;
        ASSERT_EQ(0, open_options_file(kOptionsFileName, &file));
        EXPECT_EQ(root + c.dir, std::string(file->dir));
        EXPECT_STREQ(kOptionsFileName, file->name);
        EXPECT_STREQ("EmuLogVerbose=3,", file->text);
        // The search's test opening, then the open itself, of the same path.
        const std::vector<std::string>& paths = plat::testing::opened_paths();
        ASSERT_GE(paths.size(), 2u);
        EXPECT_EQ(root + c.dir + "\\" + kOptionsFileName, paths.back());
        EXPECT_EQ(paths[paths.size() - 2], paths.back());
        close_options_file(file);
        EXPECT_EQ(0, plat::testing::live_allocations());
    }
}

TEST_F(OptionsFileTest, FileInTheCurrentDirectoryWinsOverTheInstallTree) {
    make_file(root + "/Suite/Emulation/qz/bin/" + kOptionsFileName, "EmuLogVerbose=3\n");
    const std::string drivers = root + "/Suite/Emulation/Drivers";
    make_file(drivers + "/" + kOptionsFileName, "EmuLogVerbose=4\n");
    enter(drivers);

    OptionsFile* file = nullptr;
    ASSERT_EQ(0, open_options_file(kOptionsFileName, &file));
    EXPECT_EQ(drivers, std::string(file->dir));
    EXPECT_STREQ("EmuLogVerbose=4,", file->text);
    EXPECT_EQ((std::vector<std::string>{kOptionsFileName, drivers + "\\" + kOptionsFileName}),
              plat::testing::opened_paths());
    close_options_file(file);
}

TEST_F(OptionsFileTest, CurrentDirectoryThatDoesNotFitLeavesDirEmptyAndOpensTheBareName) {
    make_file(kOptionsFileName, "EmuLogVerbose=4\n");
    plat::testing::set_current_directory("C:\\" + std::string(300, 'a'));
    OptionsFile* file = nullptr;
    ASSERT_EQ(0, open_options_file(kOptionsFileName, &file));
    EXPECT_STREQ("", file->dir);
    EXPECT_STREQ("EmuLogVerbose=4,", file->text);
    EXPECT_EQ((std::vector<std::string>{kOptionsFileName, kOptionsFileName}),
              plat::testing::opened_paths());
    close_options_file(file);
}

TEST_F(OptionsFileTest, NoFileAnywhereGivesNoRecord) {
    plat::testing::set_current_directory("D:\\Suite\\Emulation\\Drivers");
    OptionsFile* file = reinterpret_cast<OptionsFile*>(this);
    EXPECT_EQ(-1, open_options_file(kOptionsFileName, &file));
    EXPECT_EQ(nullptr, file);
    EXPECT_EQ(0, plat::testing::live_allocations());
}

struct ReadCase {
    const char* what;
    std::string content;
    std::string text;
};

TEST_F(OptionsFileTest, LinesBecomeChunksFollowedByCommas) {
    const std::string x255(255, 'x');
    const ReadCase cases[] = {
        {"two lines", "[EmulatorId=000]\nEmuLogVerbose=3\n", "[EmulatorId=000],EmuLogVerbose=3,"},
        {"comment only at the first character", "#EmuLogVerbose=3\n #EmuLogVerbose=3\n",
         " #EmuLogVerbose=3,"},
        {"one character dropped, cut at tab", "a\nab\nab\tmore\n", "ab,ab,"},
        {"carriage returns", "ab\r\ncd\r\n\r\n", "ab,cd,"},
        {"last line without line feed", "abc", "abc,"},
        {"blanks, commas and # kept", "a b,c#d\n", "a b,c#d,"},
        {"300 characters make two chunks", std::string(300, 'x') + "\n",
         x255 + "," + std::string(45, 'x') + ","},
        {"a second chunk beginning with # is dropped", x255 + "#" + std::string(44, 'y') + "\nab\n",
         x255 + ",ab,"},
        {"a line of exactly 255 characters", x255 + "\nab\n", x255 + ",ab,"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, gathered(c.content));
    }
}

// The file is read in blocks; its chunks must still be exactly those that fgets with a
// 256-byte buffer returns, also where a chunk, a long line or a carriage return and line feed
// pair straddles the end of a block, and where a zero byte stands inside a line.
TEST_F(OptionsFileTest, ChunksAreThoseOfFgetsAcrossReadBlocks) {
    auto by_fgets = [](const std::string& content) {
        FILE* in = std::fopen("fgets-reference.cfg", "w+");
        std::fwrite(content.data(), 1, content.size(), in);
        std::rewind(in);
        std::string text;
        char chunk[256];
        while (std::fgets(chunk, sizeof(chunk), in) != nullptr) {
            const size_t length = std::strcspn(chunk, "\t\r\n");
            if (chunk[0] != '#' && length > 1) text += std::string(chunk, length) + ",";
        }
        std::fclose(in);
        return text;
    };
    // Lines of every length from 0 to 700 in turn, with a "#", a tab, a carriage return or a zero
    // byte now and then, so that chunk ends fall on every offset of a block.
    std::string mixed;
    for (int i = 0; mixed.size() < 60000; ++i) {
        std::string line(static_cast<size_t>(i * 37 % 701), static_cast<char>('a' + i % 26));
        if (i % 7 == 0 && !line.empty()) line[0] = '#';
        if (i % 5 == 0 && line.size() > 3) line[line.size() / 2] = '\t';
        if (i % 11 == 0 && line.size() > 300) line[260] = '#';  // second chunk a comment
        if (i % 13 == 0 && line.size() > 2) line[1] = '\0';
        mixed += line + (i % 3 == 0 ? "\r\n" : "\n");
    }
    // 4095 bytes, then a carriage return and line feed pair across the first block's end.
    const std::string straddling = std::string(4094, 'x') + "\r\nab\n";
    // A last line without a line feed that begins inside one block and ends in the next.
    const std::string unterminated = std::string(4000, 'y') + "\n" + std::string(300, 'z');
    const std::string contents[] = {mixed, straddling, unterminated};
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.size());
        const std::string expected = by_fgets(content);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected, gathered(content));
    }
}

TEST_F(OptionsFileTest, FilesWithoutKeptLinesGiveNoText) {
    const char* contents[] = {"", "#EmuLogVerbose=3\n#x\n", "a\n\n\t\n#comment\nb\n"};
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        int32_t text_len = -1;
        EXPECT_EQ("", gathered(content, &text_len));
        EXPECT_EQ(0, text_len);
    }
    EXPECT_EQ(0, plat::testing::live_allocations());
}

TEST_F(OptionsFileTest, TextStopsAtTheLastChunkThatFitsTheLimit) {
    // Lines of 99 characters take 100 bytes each with their comma: 1023 of them fit within
    // 102400 bytes with the zero byte, the 1024th does not, and nothing after it is read.
    std::string content;
    std::string expected;
    for (int i = 0; i < 1030; ++i) {
        std::string line = "L" + std::to_string(100000 + i) + std::string(92, 'z');
        ASSERT_EQ(99u, line.size());
        content += line + "\n";
        if (i < 1023) expected += line + ",";
        if (i == 1024) content += "ab\n";  // would fit, but reading has ended
    }
    int32_t text_len = 0;
    uint32_t cut_at = 0;
    std::string text = gathered(content, &text_len, &cut_at);
    EXPECT_EQ(expected.size(), text.size());
    EXPECT_EQ(expected, text);
    EXPECT_EQ(102301, text_len);
    EXPECT_EQ(1023u * 100u, cut_at);  // the line that did not fit
    EXPECT_EQ(0, plat::testing::live_allocations());
}

// The bytes read are bounded too: comments, short lines and zero bytes count. Comment lines of
// 64 bytes fill the file up to a point; what follows it is kept only within the first MiB, and
// a line that runs over the MiB is not taken at all (no half value).
TEST_F(OptionsFileTest, ReadingEndsAfterTheFirstMebibyte) {
    const auto comments_to = [](std::string head, size_t end) {
        const std::string line = "#" + std::string(62, 'c') + "\n";
        while (head.size() + line.size() <= end) head += line;
        if (head.size() < end) head += "#" + std::string(end - head.size() - 2, 'c') + "\n";
        return head;
    };
    const std::string section = "[EmulatorId=001]\nEmuLogVerbose=3\n";
    const std::string zeros(2 * 1048576, '\0');
    struct Case {
        const char* name;
        std::string content;
        std::string text;
        uint32_t cut_at;
    } cases[] = {
        {"section_within", comments_to("", 1048576 - section.size()) + section,
         "[EmulatorId=001],EmuLogVerbose=3,", 0},
        {"section_past", comments_to("", 1048576) + section, "", 1048576},
        {"line_over_the_limit",
         comments_to("[EmulatorId=000]\n", 1048576 - 10) + "EmuProductName=ABCDEFGHIJKLMNOP\n",
         "[EmulatorId=000],", 1048576},
        {"zero_bytes", "[EmulatorId=000]\n" + zeros + section, "[EmulatorId=000],", 1048576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t cut_at = 7;
        EXPECT_EQ(c.text, gathered(c.content, nullptr, &cut_at));
        EXPECT_EQ(c.cut_at, cut_at);
        EXPECT_EQ(0, plat::testing::live_allocations());
    }
}

// Allocations of one open, in order: the record, the search's working texts, the path, then
// the text buffer at each growth.
TEST_F(OptionsFileTest, RunningOutOfMemory) {
    std::vector<std::string> lines;
    std::string content;
    for (int i = 0; i < 30; ++i) {
        lines.push_back("EmuLine" + std::to_string(10 + i) + std::string(40, 'v'));
        content += lines.back() + "\n";
    }
    make_file(kOptionsFileName, content);
    auto first_lines = [&lines](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += lines[i] + ",";
        return text;
    };
    struct Case {
        int failing;
        int32_t result;
        int lines_kept;
    } cases[] = {
        {1, -1, 0}, {2, -1, 0}, {3, -1, 0}, {4, 0, 0},  // no text buffer at all
        {5, 0, 20},  // the first 1024 bytes hold 20 lines of 50 bytes
        {6, 0, 30},  // two buffers are all that is needed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        plat::testing::reset();
        plat::testing::set_current_directory(root);
        plat::testing::fail_allocation(c.failing);
        OptionsFile* file = nullptr;
        EXPECT_EQ(c.result, open_options_file(kOptionsFileName, &file));
        if (file != nullptr) {
            EXPECT_EQ(first_lines(c.lines_kept), file->text_len > 0 ? file->text : "");
            close_options_file(file);
        }
        EXPECT_EQ(0, plat::testing::live_allocations());
        EXPECT_TRUE(plat::testing::debug_output().empty());
    }
}

}  // namespace
