// The options record: its defaults, the instance sections of the options file, the keywords
// and their values, and construction that never fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "opts/option_sections.h"
#include "opts/options_file.h"
#include "opts/qvcorvidu_opts.h"
#include "platform/double.h"
#include "tests/support/options_dir.h"

namespace {

namespace fs = std::filesystem;

// Every field of a record as text, by its name.
std::string field(const qvcorvidu_opts& o, const std::string& name) {
    // The text fields are looked up first. The table holds only pointers into the record, and the
    // match is copied into a string on return, so a result outlives later changes to the record.
    // The copy ends at the first zero byte; what lies behind it is the business of tail_is_zero.
    const std::pair<const char*, const char*> texts[] = {
        {"EmuPortMode", o.EmuPortMode},
        {"EmuProductName", o.EmuProductName},
        {"EmuSerialNumber", o.EmuSerialNumber},
        {"EmuLogFile", o.EmuLogFile},
        {"EmuPCName", o.EmuPCName},
    };
    for (const auto& t : texts) {
        if (name == t.first) return t.second;
    }
    // Numbers come back in decimal however the file wrote them: EmuUsbTimeoutSeconds=0x12C reads
    // "300" here. instance_index is cast to unsigned so that it fits the same table.
    const std::pair<const char*, uint32_t> numbers[] = {
        {"EmuPortAddr", o.EmuPortAddr},
        {"EmuLogVerbose", o.EmuLogVerbose},
        {"EmuUsbTimeoutSeconds", o.EmuUsbTimeoutSeconds},
        {"EmuShutDownTimeoutMinutes", o.EmuShutDownTimeoutMinutes},
        {"EmuDriverCloseTimeoutSeconds", o.EmuDriverCloseTimeoutSeconds},
        {"EmuIOWriteTimeoutms", o.EmuIOWriteTimeoutms},
        {"EmuIOReadTimeoutms", o.EmuIOReadTimeoutms},
        {"EmuIOCTLWriteTimeoutms", o.EmuIOCTLWriteTimeoutms},
        {"EmuIOCTLMaxWriteRetry", o.EmuIOCTLMaxWriteRetry},
        {"EmuIOCTLReadTimeoutms", o.EmuIOCTLReadTimeoutms},
        {"EmuIOCTLMaxReadRetry", o.EmuIOCTLMaxReadRetry},
        {"EmuServerInstanceCount", o.EmuServerInstanceCount},
        {"instance_index", static_cast<uint32_t>(o.instance_index)},
    };
    for (const auto& n : numbers) {
        if (name == n.first) return std::to_string(n.second);
    }
    // An unknown name marks the test as failed but does not stop it. The empty string returned is
    // also what an empty text field gives, so the failure message is what tells a misspelt name
    // apart.
    ADD_FAILURE() << "no field " << name;
    return "";
}

// All fields, for comparing whole records.
std::vector<std::string> all_fields(const qvcorvidu_opts& o) {
    // The order of the names is part of the contract, because the tests address the result by
    // position: front is EmuPortAddr, 5 EmuLogVerbose, 6 EmuPCName, 7 EmuUsbTimeoutSeconds, 15
    // EmuIOCTLMaxReadRetry, back instance_index. A name added in the middle shifts these positions
    // and the list of defaults.
    std::vector<std::string> values;
    for (const char* name :
         {"EmuPortAddr", "EmuPortMode", "EmuProductName", "EmuSerialNumber", "EmuLogFile",
          "EmuLogVerbose", "EmuPCName", "EmuUsbTimeoutSeconds", "EmuShutDownTimeoutMinutes",
          "EmuDriverCloseTimeoutSeconds", "EmuIOWriteTimeoutms", "EmuIOReadTimeoutms",
          "EmuIOCTLWriteTimeoutms", "EmuIOCTLMaxWriteRetry", "EmuIOCTLReadTimeoutms",
          "EmuIOCTLMaxReadRetry", "EmuServerInstanceCount", "instance_index"}) {
        values.push_back(field(o, name));
    }
    return values;
}

// True when every byte from the terminator to the end of the array is zero. The array must contain
// a zero byte, since strlen looks for it without knowing `size`.
bool tail_is_zero(const char* text, size_t size) {
    for (size_t i = std::strlen(text); i < size; ++i) {
        if (text[i] != '\0') return false;
    }
    return true;
}

// The seven-line file: instance 0 and 1 sections, a line before the first header.
const char kSevenLines[] =
    "EmuLogVerbose=3\n"
    "[EmulatorId=000]\n"
    "EmuLogVerbose=2,EmuPCName=LAB7\n"
    "EmuUsbTimeoutSeconds=0x12C\n"
    "EmuIOReadTimeoutms=20\n"
    "[EmulatorId=001]\n"
    "EmuLogVerbose=4\n";

// An empty temporary directory as the current directory of the process and of the double.
class OptionsRecordTest : public ::testing::Test {
protected:
    std::optional<test_support::OptionsDir> dir;  // made after the double's reset
    std::string root;

    void SetUp() override {
        plat::testing::reset();
        dir.emplace();
        root = dir->path();
    }
    void TearDown() override {
        // The options code never logs, whatever it read.
        EXPECT_TRUE(plat::testing::debug_output().empty());
        dir.reset();
        plat::testing::reset();
    }

    void write_options(const std::string& content) const { dir->write_options(content); }
};

// The expected values stand in the order of all_fields. Instance 3 shows up only at the two ends
// of the list; the 0 in the log file name is the same for it as for the other instances compared
// below.
TEST_F(OptionsRecordTest, WithoutAFileEveryFieldHasItsDefault) {
    qvcorvidu_opts rec(3);
    const std::vector<std::string> expected = {"3",
                                               "USB",
                                               "QVCORVIDUSB",
                                               "",
                                               "QVCORVIDUSB_Log_0.txt",
                                               "0",
                                               ".",
                                               "180",
                                               "4294967295",
                                               "0",
                                               "30",
                                               "30",
                                               "300",
                                               "3",
                                               "1000",
                                               "5",
                                               "4",
                                               "3"};
    EXPECT_EQ(expected, all_fields(rec));
    // The string comparison above stops at each terminator, so the rest of every text array is
    // checked separately for stray bytes.
    EXPECT_TRUE(tail_is_zero(rec.EmuPortMode, sizeof(rec.EmuPortMode)));
    EXPECT_TRUE(tail_is_zero(rec.EmuProductName, sizeof(rec.EmuProductName)));
    EXPECT_TRUE(tail_is_zero(rec.EmuSerialNumber, sizeof(rec.EmuSerialNumber)));
    EXPECT_TRUE(tail_is_zero(rec.EmuLogFile, sizeof(rec.EmuLogFile)));
    EXPECT_TRUE(tail_is_zero(rec.EmuPCName, sizeof(rec.EmuPCName)));

    // Instances differ only in the port address and the index.
    qvcorvidu_opts zero(0);
    qvcorvidu_opts one(1);
    std::vector<std::string> a = all_fields(zero);
    std::vector<std::string> b = all_fields(one);
    EXPECT_EQ("0", a.front());
    EXPECT_EQ("1", b.front());
    // The two fields that may differ are made equal, so one comparison of the whole lists covers
    // all the others.
    a.front() = b.front();
    a.back() = b.back();
    EXPECT_EQ(a, b);
    // The three records still exist at this point, so this shows that construction itself keeps no
    // heap buffer.
    EXPECT_EQ(0, plat::testing::live_allocations());
}

TEST_F(OptionsRecordTest, SevenLineFileGivesEachInstanceItsSection) {
    write_options(kSevenLines);
    // Built while the file exists and compared only at the end, after the file has been removed
    // and written again.
    qvcorvidu_opts built_earlier(0);
    fs::remove(kOptionsFileName);
    // Records built without a file serve as the base: each expectation below is a set of defaults
    // with only the named positions replaced.
    qvcorvidu_opts plain0(0), plain1(1), plain2(2), plain15(15);
    write_options(kSevenLines);

    qvcorvidu_opts zero(0);
    // The 2 comes from the section and not the 3 that stands before the first header. The comma
    // inside a line separates entries just as a line end does, 0x12C is 1*256 + 2*16 + 12 = 300,
    // and the read timeout of 20 lies below the minimum of 30, so the default stays.
    EXPECT_EQ("2", field(zero, "EmuLogVerbose"));
    EXPECT_EQ("LAB7", field(zero, "EmuPCName"));
    EXPECT_EQ("300", field(zero, "EmuUsbTimeoutSeconds"));
    EXPECT_EQ("30", field(zero, "EmuIOReadTimeoutms"));
    std::vector<std::string> expected = all_fields(plain0);
    expected[5] = "2";
    expected[6] = "LAB7";
    expected[7] = "300";
    EXPECT_EQ(expected, all_fields(zero));
    // Built while the file was there: the record keeps what it read.
    EXPECT_EQ(all_fields(zero), all_fields(built_earlier));

    qvcorvidu_opts one(1);
    expected = all_fields(plain1);
    expected[5] = "4";
    EXPECT_EQ(expected, all_fields(one));

    // The file has no section for these instances, so they keep all their defaults; the line
    // before the first header does not reach them either.
    qvcorvidu_opts two(2), fifteen(15);
    EXPECT_EQ(all_fields(plain2), all_fields(two));
    EXPECT_EQ(all_fields(plain15), all_fields(fifteen));
    EXPECT_EQ(0, plat::testing::live_allocations());
}

TEST_F(OptionsRecordTest, SevenLineFileInstanceZeroSectionHasFiveEntries) {
    write_options(kSevenLines);
    OptionsFile* file = nullptr;
    ASSERT_EQ(0, open_options_file(kOptionsFileName, &file));
    SectionQuery query;
    // Zeroing the query first leaves no stray bytes in the fields that the calls fill in or read.
    std::memset(&query, 0, sizeof(query));
    std::snprintf(query.key, sizeof(query.key), "000");
    std::snprintf(query.prefix, sizeof(query.prefix), "Emu");
    ASSERT_EQ(0, count_section_entries(file, &query));
    const std::string list_text =
        "EmulatorId=000],EmuLogVerbose=2,EmuPCName=LAB7,EmuUsbTimeoutSeconds=0x12C,"
        "EmuIOReadTimeoutms=20,";
    // The header counts as an entry too, without its opening bracket: one for it and four for the
    // keywords. The size includes the terminating zero byte, so it can be used directly as the
    // capacity of the copy.
    EXPECT_EQ(5, query.count);
    EXPECT_EQ(static_cast<int32_t>(list_text.size()) + 1, query.size);

    // The fill of 'x' makes a missing terminator visible, because the text compared below would
    // then run on.
    std::vector<char> list(query.size, 'x');
    ASSERT_EQ(0, copy_section_entries(file, &query, list.data(), query.size));
    EXPECT_EQ(list_text, std::string(list.data()));
    EXPECT_EQ(5, query.count);

    // What the tool's explanation sees, entry by entry.
    struct Seen {
        std::vector<std::string> keys;
        std::vector<EntryOutcome> outcomes;
    } seen;
    // Instance 7 has no section in the file, so this record starts from the defaults. The entries
    // applied to it come from the list passed in, not from a section of its own.
    qvcorvidu_opts rec(7);
    // The callback captures nothing and reaches `seen` through the context pointer. It copies the
    // key into a string of its own, so the result does not depend on how long the entry lives.
    parse_options(
        &rec, list.data(), query.count,
        [](const OptionEntry& entry, EntryOutcome outcome, void* context) {
            Seen* s = static_cast<Seen*>(context);
            s->keys.push_back(entry.key);
            s->outcomes.push_back(outcome);
        },
        &seen);
    EXPECT_EQ((std::vector<std::string>{"EmulatorId", "EmuLogVerbose", "EmuPCName",
                                        "EmuUsbTimeoutSeconds", "EmuIOReadTimeoutms"}),
              seen.keys);
    // The header's own entry is reported as an unknown keyword and does no harm; the read timeout
    // of 20 is reported as out of range.
    EXPECT_EQ((std::vector<EntryOutcome>{EntryOutcome::kUnknownKeyword, EntryOutcome::kApplied,
                                         EntryOutcome::kApplied, EntryOutcome::kApplied,
                                         EntryOutcome::kOutOfRange}),
              seen.outcomes);
    close_options_file(file);
}

struct KeywordCase {
    const char* section;  // lines after the header [EmulatorId=000]
    const char* field;
    std::string expected;
};

TEST_F(OptionsRecordTest, KeywordsAndValues) {
    // "EmuPCName=" has 10 characters, so with 245 more the line is exactly 255 long, the most that
    // the file reader puts into one chunk. A longer name would be split, and its second piece
    // would be a separate entry.
    const std::string long_name(245, 'n');
    // The case table stores a bare pointer to this text, so it needs a variable that lives as long
    // as the table.
    const std::string long_entry = "EmuPCName=" + long_name;
    // Numbers are read from the first character up to the first one that does not fit: "2ms" gives
    // 2, while " 2" and "-1" give 0. A leading zero does not mean octal, and values beyond 32 bits
    // stay at 4294967295. A refused value leaves the field as the previous entry set it, not at
    // its default: 9 followed by 4 keeps 9. A serial number must begin with a capital S and is
    // stored in small letters. Text that is too long is cut to fit its field.
    const KeywordCase cases[] = {
        // Each EmuLogVerbose case starts at 7, so that "ignored" and "sets 0" differ.
        {"EmuLogVerbose=7\nEmuLogVerbose =2", "EmuLogVerbose", "7"},
        {"EmuLogVerbose=7\nEmuLOGVerbose=2", "EmuLogVerbose", "7"},
        {"EmuLogVerbose=7\nEmuLogVerbose= 2", "EmuLogVerbose", "0"},
        {"EmuLogVerbose=7\nEmuLogVerbose=-1", "EmuLogVerbose", "0"},
        {"EmuLogVerbose=7\nEmuLogVerbose=2ms", "EmuLogVerbose", "2"},
        {"EmuLogVerbose=7\nEmuLogVerbose=YES", "EmuLogVerbose", "1"},
        {"EmuLogVerbose=7\nEmuLogVerbose=NO", "EmuLogVerbose", "0"},
        {"EmuLogVerbose=7\nEmuLogVerbose=abc", "EmuLogVerbose", "0"},
        {"EmuLogVerbose=7\nEmuLogVerbose=", "EmuLogVerbose", "0"},
        {"EmuLogVerbose=7\nEmuLogVerbose=0x10", "EmuLogVerbose", "16"},
        {"EmuLogVerbose=7\nEmuLogVerbose=0XfF", "EmuLogVerbose", "255"},
        {"EmuLogVerbose=7\nEmuLogVerbose=0x", "EmuLogVerbose", "0"},
        {"EmuLogVerbose=7\nEmuLogVerbose=010", "EmuLogVerbose", "10"},
        {"EmuLogVerbose=7\nEmuLogVerbose=4294967295", "EmuLogVerbose", "4294967295"},
        {"EmuLogVerbose=7\nEmuLogVerbose=4294967296", "EmuLogVerbose", "4294967295"},
        {"EmuLogVerbose=7\nEmuLogVerbose=99999999999999999999999", "EmuLogVerbose", "4294967295"},
        {"EmuLogVerbose=7\nEmuLogVerbose=0x100000000", "EmuLogVerbose", "4294967295"},
        {"EmuPortAddr=YES", "EmuPortAddr", "1"},
        {"EmuPortAddr=abc", "EmuPortAddr", "0"},
        {"EmuIOCTLReadTimeoutms=5000", "EmuIOCTLReadTimeoutms", "5000"},
        {"EmuIOCTLReadTimeoutms=5001", "EmuIOCTLReadTimeoutms", "1000"},
        {"EmuIOCTLMaxReadRetry=9\nEmuIOCTLMaxReadRetry=4", "EmuIOCTLMaxReadRetry", "9"},
        {"EmuIOCTLMaxReadRetry=9\nEmuIOCTLMaxReadRetry=5", "EmuIOCTLMaxReadRetry", "5"},
        {"EmuSerialNumber=S10K27", "EmuSerialNumber", "s10k27"},
        {"EmuSerialNumber=s10K27", "EmuSerialNumber", ""},
        {"EmuSerialNumber=10K27", "EmuSerialNumber", ""},
        {"EmuSerialNumber=SAB\nEmuSerialNumber=x", "EmuSerialNumber", "sab"},
        {"EmuSerialNumber=S0123456789ABCDEF0123456789ABCDEF", "EmuSerialNumber",
         "s0123456789abcdef0123456789abcd"},
        {"EmuPortMode=SERIAL", "EmuPortMode", "SERI"},
        {"EmuProductName=0123456789012345678901234567890123456789", "EmuProductName",
         "0123456789012345678901234567890"},
        {"EmuPCName=a=b", "EmuPCName", "a=b"},
        {"EmuPCName=", "EmuPCName", ""},
        {long_entry.c_str(), "EmuPCName", long_name.substr(0, 199)},
        {"EmuLogFile=C:\\logs\\probe one.txt", "EmuLogFile", "C:\\logs\\probe one.txt"},
        {"xyzEmuLogVerbose=2", "EmuLogVerbose", "2"},
        {"LogVerbose=2", "EmuLogVerbose", "0"},
        {"EmuLogVerbose=1,EmuLogVerbose=5", "EmuLogVerbose", "5"},
        {"EmuUsbTimeoutSeconds=200\nEmuUsbTimeoutSeconds=50", "EmuUsbTimeoutSeconds", "200"},
        // An entry without "=" ends the section: what came before it stays.
        {"EmuLogVerbose=1\nEmuNote\nEmuLogVerbose=2", "EmuLogVerbose", "1"},
        {"EmuNote\nEmuLogVerbose=2", "EmuLogVerbose", "0"},
        {"EmuPCName=A\nEmuNote\nEmuPCName=B", "EmuPCName", "A"},
        // A second header of the same instance ends the first section and is never reached.
        {"EmuLogVerbose=1\n[EmulatorId=000]\nEmuLogVerbose=2", "EmuLogVerbose", "1"},
        // Another instance's header ends the section.
        {"EmuLogVerbose=1\n[EmulatorId=002]\nEmuLogVerbose=2", "EmuLogVerbose", "1"},
    };
    for (const KeywordCase& c : cases) {
        SCOPED_TRACE(c.section);
        write_options(std::string("[EmulatorId=000]\n") + c.section + "\n");
        // A new record for each case, so nothing carries over from the case before; only entries
        // within one section can build on each other.
        qvcorvidu_opts rec(0);
        EXPECT_EQ(c.expected, field(rec, c.field));
    }
    EXPECT_EQ(0, plat::testing::live_allocations());
}

// Tries the values just outside and exactly on both limits. `unchanged` is the default, which may
// itself lie outside the accepted range: 4294967295 for a range of 15 to 60.
TEST_F(OptionsRecordTest, AcceptedRangesIncludeBothEnds) {
    struct Range {
        const char* keyword;
        uint32_t low, high;
        std::string unchanged;
    } ranges[] = {
        {"EmuUsbTimeoutSeconds", 100, 600, "180"},
        {"EmuShutDownTimeoutMinutes", 15, 60, "4294967295"},
        {"EmuDriverCloseTimeoutSeconds", 1, 100, "0"},
        {"EmuIOWriteTimeoutms", 30, 100, "30"},
        {"EmuIOReadTimeoutms", 30, 100, "30"},
        {"EmuIOCTLWriteTimeoutms", 300, 1000, "300"},
        {"EmuIOCTLMaxWriteRetry", 3, 10, "3"},
        {"EmuIOCTLReadTimeoutms", 1000, 5000, "1000"},
        {"EmuIOCTLMaxReadRetry", 5, 15, "5"},
        {"EmuServerInstanceCount", 4, 10, "4"},
    };
    for (const Range& r : ranges) {
        // The smallest `low` is 1, so `low - 1` gets down to 0 but never wraps round to the
        // largest unsigned value.
        const std::pair<uint32_t, std::string> tries[] = {
            {r.low - 1, r.unchanged},
            {r.low, std::to_string(r.low)},
            {r.high, std::to_string(r.high)},
            {r.high + 1, r.unchanged},
        };
        for (const auto& t : tries) {
            SCOPED_TRACE(std::string(r.keyword) + "=" + std::to_string(t.first));
            // Section keys are three hexadecimal digits, so 00A is the section that instance 10
            // reads.
            write_options("[EmulatorId=00A]\n" + std::string(r.keyword) + "=" +
                          std::to_string(t.first) + "\n");
            qvcorvidu_opts rec(10);
            EXPECT_EQ(t.second, field(rec, r.keyword));
        }
    }
}

// The key is compared as text, not as a number: 00a and 0 do not match although their values
// would. Small letters in "emulatorid" do not match either, but a header is found behind other
// text on its line.
TEST_F(OptionsRecordTest, HeadersMatchCapitalHexKeysExactly) {
    struct Case {
        const char* header;
        int32_t instance;
        std::string verbose;
    } cases[] = {
        {"[EmulatorId=00A]", 10, "2"}, {"[EmulatorId=00a]", 10, "0"},
        {"[EmulatorId=0]", 0, "0"},    {"[EmulatorId=00F]", 15, "2"},
        {"[emulatorid=000]", 0, "0"},  {"x [EmulatorId=000]", 0, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        write_options(std::string(c.header) + "\nEmuLogVerbose=2\n");
        qvcorvidu_opts rec(c.instance);
        EXPECT_EQ(c.verbose, field(rec, "EmuLogVerbose"));
    }
}

// The first value fills the field up to its limit, the second is two characters long. Without
// clearing the whole field, remains of the first would stay behind the new terminator, where a
// string comparison cannot see them.
TEST_F(OptionsRecordTest, TextValuesReplaceTheWholeField) {
    write_options(
        "[EmulatorId=000]\nEmuProductName=0123456789012345678901234567890123\n"
        "EmuProductName=AB\n");
    qvcorvidu_opts rec(0);
    EXPECT_STREQ("AB", rec.EmuProductName);
    EXPECT_TRUE(tail_is_zero(rec.EmuProductName, sizeof(rec.EmuProductName)));
}

TEST_F(OptionsRecordTest, ObserverToldEveryEntryFateAndRecordUnchangedByAReload) {
    write_options(
        "[EmulatorId=000]\n"
        "EmuLogVerbose=2\n"
        "EmuLOGVerbose=3\n"
        "EmuLogVerbose =4\n"
        "EmuIOReadTimeoutms=20\n"
        "EmuSerialNumber=x1\n"
        "EmuNote\n"
        "EmuLogVerbose=5\n");
    qvcorvidu_opts rec(0);
    const std::vector<std::string> before = all_fields(rec);
    std::vector<EntryOutcome> outcomes;
    // Loading again into a finished record applies the same section once more. The call names no
    // instance, and the values must come out as the constructor left them.
    load_options(
        &rec,
        [](const OptionEntry&, EntryOutcome outcome, void* context) {
            static_cast<std::vector<EntryOutcome>*>(context)->push_back(outcome);
        },
        &outcomes);
    // Seven outcomes for a header and seven lines: the entry without "=" is itself reported and
    // ends the section, so the EmuLogVerbose=5 after it is neither reported nor applied.
    EXPECT_EQ((std::vector<EntryOutcome>{EntryOutcome::kUnknownKeyword, EntryOutcome::kApplied,
                                         EntryOutcome::kUnknownKeyword,
                                         EntryOutcome::kBlankInKeyword, EntryOutcome::kOutOfRange,
                                         EntryOutcome::kSerialNotS, EntryOutcome::kNoEquals}),
              outcomes);
    EXPECT_EQ("2", field(rec, "EmuLogVerbose"));
    EXPECT_EQ(before, all_fields(rec));
    EXPECT_STREQ("out of range", entry_outcome_text(EntryOutcome::kOutOfRange));
    EXPECT_STREQ("no \"=\": ends the section", entry_outcome_text(EntryOutcome::kNoEquals));
}

// A record holds its own copy of the values. Rewriting the file affects only records built
// afterwards.
TEST_F(OptionsRecordTest, RecordsReadTheFileAnewAtEachConstruction) {
    write_options("[EmulatorId=000]\nEmuLogVerbose=2\n");
    qvcorvidu_opts before(0);
    write_options("[EmulatorId=000]\nEmuLogVerbose=3\n");
    qvcorvidu_opts after(0);
    EXPECT_EQ("2", field(before, "EmuLogVerbose"));
    EXPECT_EQ("3", field(after, "EmuLogVerbose"));
}

TEST_F(OptionsRecordTest, SectionOperationsRefuseWhatTheyCannotUse) {
    // The text has the form in which the file reader leaves it, with each line followed by a
    // comma.
    std::string text = "[EmulatorId=000],EmuLogVerbose=2,[EmulatorId=001],x,";
    OptionsFile file;
    std::memset(&file, 0, sizeof(file));
    // The record is put together by hand and borrows the string's memory. It must therefore not go
    // to close_options_file, and the string must not be changed in length while it is in use.
    file.text = &text[0];
    file.text_len = static_cast<int32_t>(text.size()) + 1;
    auto query_for = [](const char* key, const char* prefix) {
        SectionQuery q;
        std::memset(&q, 0, sizeof(q));
        std::snprintf(q.key, sizeof(q.key), "%s", key);
        std::snprintf(q.prefix, sizeof(q.prefix), "%s", prefix);
        return q;
    };

    SectionQuery q = query_for("000", "Emu");
    EXPECT_EQ(-1, count_section_entries(nullptr, &q));
    OptionsFile no_text = file;
    // A length of 1 means the terminating zero byte alone, hence a file without any text.
    no_text.text_len = 1;
    EXPECT_EQ(-1, count_section_entries(&no_text, &q));
    q = query_for("002", "Emu");
    EXPECT_EQ(-1, count_section_entries(&file, &q));
    q = query_for("001", "Emu");  // its section holds only the header's own entry
    EXPECT_EQ(0, count_section_entries(&file, &q));
    EXPECT_EQ(1, q.count);
    // The prefix selects the entries. "Emu" matches even the header's EmulatorId, which is why the
    // section above counted 1; with "Zz" nothing is left, and that is an error rather than a count
    // of 0.
    q = query_for("001", "Zz");
    EXPECT_EQ(-1, count_section_entries(&file, &q));

    // The key is turned into capitals in place; a small capacity copies the entries that fit.
    std::string small = "[EmulatorId=00A],EmuA=1,EmuB=2,";
    OptionsFile ten = file;
    ten.text = &small[0];
    ten.text_len = static_cast<int32_t>(small.size()) + 1;
    q = query_for("00a", "Emu");
    ASSERT_EQ(0, count_section_entries(&ten, &q));
    EXPECT_STREQ("00A", q.key);
    EXPECT_EQ(3, q.count);
    char list[32];
    std::memset(list, 'x', sizeof(list));
    // A capacity of 1 has room for the zero byte only, so the copy is refused, as it is without a
    // buffer. The query remains usable for the next call.
    EXPECT_EQ(-1, copy_section_entries(&ten, &q, list, 1));
    EXPECT_EQ(-1, copy_section_entries(&ten, &q, nullptr, 32));
    // The header entry takes 16 bytes and EmuA=1 with its comma 7, which makes 23, or 24 with the
    // zero byte. EmuB=2 would need 7 more and is left out whole. The count drops from 3 to 2, so
    // that a caller parses only what was copied.
    ASSERT_EQ(0, copy_section_entries(&ten, &q, list, 24));
    EXPECT_STREQ("EmulatorId=00A],EmuA=1,", list);
    EXPECT_EQ(2, q.count);
    EXPECT_EQ(24, q.size);
    EXPECT_EQ('\0', list[23]);  // the whole buffer was cleared first
}

// The last case keeps the blanks in key and value, and its number is 0 because the value begins
// with a blank. Its next entry is offset 11, the terminator: a comma yields a next pointer even
// when nothing follows it. In "EmuNote,EmuA=1," the "=" of the second entry must not be taken for
// the first.
TEST_F(OptionsRecordTest, SplitOptionEntry) {
    struct Case {
        const char* list;
        int32_t result;
        const char* key;
        const char* value;
        uint32_t number;
        int next;  // offset of the next entry, -1 none
    } cases[] = {
        {"EmuA=1,EmuB=2,", 0, "EmuA", "1", 1, 7},   {"EmuA=0x1f", 0, "EmuA", "0x1f", 31, -1},
        {"EmuNote,EmuA=1,", -1, "", "", 0, -1},     {"EmuNote", -1, "", "", 0, -1},
        {"Emu A = 2 ,", 0, "Emu A ", " 2 ", 0, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        OptionEntry entry;
        // Filled with 'x' so that a refused entry must really be emptied: key, value and number
        // are checked after a failure as well.
        std::memset(&entry, 'x', sizeof(entry));
        // Starts at a pointer that is not null, so the null expected where no entry follows has to
        // come from the call.
        const char* next = c.list;
        EXPECT_EQ(c.result, split_option_entry(c.list, &entry, &next));
        EXPECT_STREQ(c.key, entry.key);
        EXPECT_STREQ(c.value, entry.value);
        EXPECT_EQ(c.number, entry.number);
        // Both sides are character pointers, so this compares addresses and not the text they
        // point to.
        EXPECT_EQ(c.next < 0 ? nullptr : c.list + c.next, next);
    }
}

// Every allocation of one construction, failed in turn: construction completes, nothing is
// logged, nothing leaks, and the record holds defaults, the entries read so far, or all of
// them.
TEST_F(OptionsRecordTest, ConstructionSurvivesEveryFailedAllocation) {
    // The two options stand at the start and at the end of more than 2000 bytes, so that the text
    // buffer has to grow between them. The filler lines lack the Emu prefix and are passed over;
    // otherwise the first of them, having no "=", would end the section.
    std::string content = "[EmulatorId=000]\nEmuLogVerbose=2\n";
    for (int i = 0; i < 40; ++i)
        content += "filler line " + std::to_string(i) + std::string(40, '-') + "\n";
    content += "EmuIOCTLMaxReadRetry=9\n";
    write_options(content);

    qvcorvidu_opts reference(0);
    ASSERT_EQ("2", field(reference, "EmuLogVerbose"));
    ASSERT_EQ("9", field(reference, "EmuIOCTLMaxReadRetry"));
    const std::vector<std::string> full = all_fields(reference);
    std::vector<std::string> partial = full;
    // Position 15 is EmuIOCTLMaxReadRetry. When the text is cut short, the last line is missing
    // and the default of 5 remains, while EmuLogVerbose from the beginning is kept.
    partial[15] = "5";
    fs::remove(kOptionsFileName);
    const std::vector<std::string> defaults = all_fields(qvcorvidu_opts(0));
    write_options(content);

    bool saw_defaults = false, saw_partial = false;
    for (int nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(nth);
        // The reset drops the failure ordered in the previous round, and the double's current
        // directory has to be set again after it.
        plat::testing::reset();
        plat::testing::set_current_directory(root);
        plat::testing::fail_allocation(nth);
        // The record comes from the counted heap too, as allocation 1. With nothrow a failure
        // gives null and the constructor does not run.
        qvcorvidu_opts* rec = new (std::nothrow) qvcorvidu_opts(0);
        if (nth == 1) {
            EXPECT_EQ(nullptr, rec);  // the record itself: its owner's concern
        } else {
            ASSERT_NE(nullptr, rec);
            const std::vector<std::string> got = all_fields(*rec);
            EXPECT_TRUE(got == defaults || got == partial || got == full);
            saw_defaults = saw_defaults || got == defaults;
            saw_partial = saw_partial || got == partial;
            if (nth == 12) {
                EXPECT_EQ(full, got);  // past the last allocation
            }
            // The record is itself a live allocation, so it has to go before the count is compared
            // with 0.
            delete rec;
        }
        EXPECT_TRUE(plat::testing::debug_output().empty());
        EXPECT_EQ(0, plat::testing::live_allocations());
    }
    // The check in the loop would also pass if every round gave the full record. These two flags
    // prove that the failures did strike both before any text was read and in the middle of it.
    EXPECT_TRUE(saw_defaults);
    EXPECT_TRUE(saw_partial);
}

}  // namespace
