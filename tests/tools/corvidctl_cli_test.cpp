// corvidctl without a probe: help, usage errors, the options explainer, and the failures that
// need no simulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dtc/connection.h"
#include "opts/qvcorvidu_opts.h"
#include "tool_runner.h"

namespace {

using nlohmann::json;
using tool_test::run_corvidctl;
using tool_test::RunResult;
using tool_test::TempDir;

const char* const kSubcommands[] = {"list",       "info", "load", "store", "firmware", "net",
                                    "usb-serial", "msg",  "opts", "plan",  "apply"};

TEST(CorvidctlHelp, MainHelpNamesEverySubcommandAndTheExitCodes) {
    RunResult r = run_corvidctl({"--help"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* sub : kSubcommands) EXPECT_NE(r.out.find(sub), std::string::npos) << sub;
    EXPECT_NE(r.out.find("Exit codes"), std::string::npos);
}

TEST(CorvidctlHelp, EverySubcommandHasItsOwnHelp) {
    for (const char* sub : kSubcommands) {
        RunResult r = run_corvidctl({sub, "--help"});
        EXPECT_EQ(r.exit_code, 0) << sub << ": " << r.err;
        // The usage line has to carry the subcommand's own name, so a help page that belongs to a
        // different command does not match.
        EXPECT_NE(r.out.find(std::string("Usage: corvidctl ") + sub), std::string::npos) << sub;
    }
}

// Each row is a run of its own and has to end with exit code 2 and some text on stderr. The
// wording of such messages is left to the next test.
TEST(CorvidctlUsage, BadCommandLinesExitWithTwoAndTouchNoProbe) {
    // Several rows sit just past a limit: 0x100000000 is one more than 0xFFFFFFFF, the largest
    // 32-bit address, and 256 is one more than an address byte can hold. Instance 16 is refused
    // here, while 5 is accepted in the opts tests below.
    const std::vector<std::vector<std::string>> cases = {
        {},                                               // no subcommand
        {"frobnicate"},                                   // unknown subcommand
        {"load", "app.bin"},                              // --address missing
        {"load", "app.bin", "--address", "12z"},          // not a number
        {"load", "app.bin", "--address", "0x100000000"},  // past 32 bits
        {"net"},                                          // nothing to change
        {"net", "--ip", "10.1.2"},                        // not A.B.C.D
        {"net", "--ip", "10.1.2.256"},
        {"usb-serial", "maybe"},
        {"--all", "--com", "2", "info"},  // every probe, and one of them
        {"--probe-id", "0x1", "--serial", "S1", "info"},
        {"--sim", "--com", "1", "--com", "2", "info"},  // one simulator, two ports
        {"--com", "300", "info"},                       // no such COM number for a port value
        {"opts", "x.cfg", "--instance", "16"},
    };
    for (const auto& args : cases) {
        RunResult r = run_corvidctl(args);
        // The rows have no names, so the printed argument list is what identifies a failing one.
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args) << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << testing::PrintToString(args);
    }
}

TEST(CorvidctlUsage, TheCommandLineSaysWhatWentWrongAndWhatThereIs) {
    RunResult r = run_corvidctl({});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("Usage: corvidctl"), std::string::npos) << r.err;
    // The text from the heading into the first entry is matched as one piece, which also fixes the
    // order: list comes directly after the heading, indented by two blanks.
    EXPECT_NE(r.err.find("Commands:\n  list "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  config-restore  Write"), std::string::npos) << r.err;

    // One command line and a fragment that stderr must contain. It is matched as a substring, so a
    // row can give only the part that matters.
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The misspelt usb-seriel follows a global option and its value, so the suggestion has to work
    // when the command is not the first word. The zzzzzzzz row ends with a newline right after the
    // quote, which shows that no suggestion is added when no command resembles the input.
    const std::vector<Case> cases = {
        {{"frimware", "fw.bin"}, "corvidctl: unknown command 'frimware'; did you mean 'firmware'?"},
        {{"--com", "3", "usb-seriel", "on"}, "did you mean 'usb-serial'?"},
        {{"--com", "3", "zzzzzzzz"}, "corvidctl: unknown command 'zzzzzzzz'\n"},
        {{"net", "--ip", "1.2.3"}, "corvidctl net: --ip: '1.2.3' is no IPv4 address"},
        {{"net", "--force"}, "corvidctl net: give at least one of --ip, --netmask, --gateway"},
        {{"load", "app.bin"}, "corvidctl load: --address is required"},
    };
    for (const auto& c : cases) {
        r = run_corvidctl(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // The JSON error document names the command too.
    r = run_corvidctl({"--json", "load", "app.bin"});
    // With --json the error goes to stdout as a document, which is why r.out is parsed here and
    // not r.err. Text that is not JSON makes parse throw, and that fails the test as well.
    EXPECT_EQ(json::parse(r.out)["command"], "load") << r.out;

    // Each command's help shows the options every command takes.
    r = run_corvidctl({"info", "--help"});
    EXPECT_NE(r.out.find("Global options (before or after the command):"), std::string::npos);
    EXPECT_NE(r.out.find("\n  --com N "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  --all "), std::string::npos) << r.out;
}

// NaN passes every comparison with a range's bounds: refused in each spelling, as infinity and
// a value past the range are, with the same words.
TEST(CorvidctlUsage, TimeoutThatIsNoNumberInItsRangeIsRefused) {
    for (const char* value : {"nan", "-nan", "NaN", "inf", "-inf", "86401"}) {
        RunResult r = run_corvidctl({"--timeout", value, "list"}, {}, "", 20);
        SCOPED_TRACE(value);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(std::string("--timeout: Value ") + value +
                             " not in range 0.100000 to 86400.000000"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Failures before any probe is reached: one line naming what failed, and the exit code.
struct FailureCase {
    std::vector<std::string> args;
    int exit_code;
    // A fragment of the single stderr line, not the whole of it.
    const char* says;
};

TEST(CorvidctlFailures, EachGivesOneClearLineAndItsExitCode) {
    // In these rows, exit code 3 goes with a probe or simulator that cannot be reached and 4 with
    // an input file that cannot be read. Positions count from 0, and info without a selector asks
    // for position 0, so with nothing attached it reports that position as missing.
    const std::vector<FailureCase> cases = {
        {{"info"}, 3, "no probe at position 0: 0 probes attached"},
        {{"--probe", "2", "usb-serial", "on"}, 3, "no probe at position 2"},
        {{"--com", "9", "info"}, 3, "no such port COM9: there is no entry COM9 in the ports"},
        {{"--com", "9", "msg", "hi"}, 3, "no such port COM9: there is no entry COM9"},
        {{"--sim", "firmware", "/nonexistent/fw.bin"}, 4, "cannot read the firmware image"},
        {{"--sim", "load", "/nonexistent/app.bin", "--address", "0x20000000"},
         4,
         "cannot read the application file"},
        {{"opts", "/nonexistent/qvcorvidopts.cfg"}, 4, "cannot read the options file"},
        {{"--sim", "--sim-fault", "nonsense", "info"}, 3, "corvid-sim"},
    };
    for (const auto& c : cases) {
        // The last argument limits the run, so a command that hangs while looking for a probe
        // shows up as timed_out instead of blocking the test.
        RunResult r = run_corvidctl(c.args, {}, "", 30);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // Exactly one line: a usage text or a second message caused by the first error would fail
        // here.
        ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Nothing may reach stdout on failure, so a caller that reads the output does not take an
        // error for a result.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(CorvidctlFailures, EmptyApplicationFileIsRefusedBeforeTheProbe) {
    TempDir dir;
    dir.write("empty.bin", "");
    // The simulator is asked to trace its traffic, so the test can tell a refusal before the first
    // frame from one that comes after it.
    RunResult r = run_corvidctl({"--sim", "--sim-trace", dir.file("trace"), "store",
                                 dir.file("empty.bin"), "--address", "0x20000000"});
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("is empty"), std::string::npos) << r.err;
    // An empty trace shows that the file was rejected before any frame was recorded.
    EXPECT_TRUE(tool_test::read_lines(dir.file("trace")).empty());
}

// ---- opts ---------------------------------------------------------------------------------

// The record that the library builds for `instance` from `text` as qvcorvidopts.cfg.
json library_record(const std::string& text, int instance) {
    TempDir dir;
    dir.write("qvcorvidopts.cfg", text);
    // The constructor takes only the instance number, so the library has to find qvcorvidopts.cfg
    // through the working directory. That directory belongs to the whole process, so it is
    // remembered here and restored below.
    char old_cwd[4096];
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns json.
    EXPECT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
    qvcorvidu_opts* o = new (std::nothrow) qvcorvidu_opts(instance);
    // The values are copied into JSON under the field names that the tool uses, so a test can
    // compare a whole instance with a single ==. A field added to the record has to be added here
    // too, or that comparison fails.
    json values = {
        {"EmuPortAddr", o->EmuPortAddr},
        {"EmuPortMode", o->EmuPortMode},
        {"EmuProductName", o->EmuProductName},
        {"EmuSerialNumber", o->EmuSerialNumber},
        {"EmuLogFile", o->EmuLogFile},
        {"EmuLogVerbose", o->EmuLogVerbose},
        {"EmuPCName", o->EmuPCName},
        {"EmuUsbTimeoutSeconds", o->EmuUsbTimeoutSeconds},
        {"EmuShutDownTimeoutMinutes", o->EmuShutDownTimeoutMinutes},
        {"EmuDriverCloseTimeoutSeconds", o->EmuDriverCloseTimeoutSeconds},
        {"EmuIOWriteTimeoutms", o->EmuIOWriteTimeoutms},
        {"EmuIOReadTimeoutms", o->EmuIOReadTimeoutms},
        {"EmuIOCTLWriteTimeoutms", o->EmuIOCTLWriteTimeoutms},
        {"EmuIOCTLMaxWriteRetry", o->EmuIOCTLMaxWriteRetry},
        {"EmuIOCTLReadTimeoutms", o->EmuIOCTLReadTimeoutms},
        {"EmuIOCTLMaxReadRetry", o->EmuIOCTLMaxReadRetry},
        {"EmuServerInstanceCount", o->EmuServerInstanceCount},
    };
    delete o;
    // The process leaves the temporary directory before dir is destroyed at the end of the
    // function.
    EXPECT_EQ(chdir(old_cwd), 0);
    return values;
}

// Writes text to options.cfg in dir, runs the opts command on it and returns the parsed document.
// The extra arguments follow the file name, for example {"--instance", "0"}. A failed run is
// reported here, but the parse still goes ahead and throws if stdout holds no JSON.
json explain(const TempDir& dir, const std::string& text, std::vector<std::string> extra = {}) {
    dir.write("options.cfg", text);
    std::vector<std::string> args = {"--json", "opts", dir.file("options.cfg")};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_corvidctl(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
}

// Reduces an instance to its outcome strings in the order of the entries, so one comparison checks
// their number, order and kind. The entries key must be present, because operator[] on a const
// json does not add a missing one.
std::vector<std::string> outcomes(const json& instance) {
    std::vector<std::string> list;
    for (const auto& e : instance["entries"]) list.push_back(e["outcome"]);
    return list;
}

// The first line stands before any section and belongs to neither instance. The third line holds
// two entries separated by a comma, so section 000 has four entries in three lines, and section
// 001 has one.
const char kSevenLines[] =
    "EmuLogVerbose=3\n"
    "[EmulatorId=000]\n"
    "EmuLogVerbose=2,EmuPCName=LAB7\n"
    "EmuUsbTimeoutSeconds=0x12C\n"
    "EmuIOReadTimeoutms=20\n"
    "[EmulatorId=001]\n"
    "EmuLogVerbose=4\n";

TEST(CorvidctlOpts, SevenLineFileExplainsBothSectionsAsTheLibraryAppliedThem) {
    TempDir dir;
    json j = explain(dir, kSevenLines);
    ASSERT_EQ(j["instances"].size(), 2u);  // only the two instances with a section
    const json& i0 = j["instances"][0];
    const json& i1 = j["instances"][1];
    EXPECT_EQ(i0["instance"], 0);
    // The leading unknown_keyword is the section header itself, which is listed as entry 0. The
    // four real entries follow at 1 to 4, which is why the indexes below start at 3 for the USB
    // timeout. The EmuLogVerbose=3 above the first section does not appear at all.
    EXPECT_EQ(outcomes(i0), (std::vector<std::string>{"unknown_keyword", "applied", "applied",
                                                      "applied", "out_of_range"}));
    EXPECT_EQ(i0["entries"][3]["key"], "EmuUsbTimeoutSeconds");
    // The hexadecimal 0x12C is 1*256 + 2*16 + 12 = 300.
    EXPECT_EQ(i0["entries"][3]["number"], 300);
    EXPECT_EQ(i0["entries"][4]["number"], 20);
    EXPECT_EQ(i0["values"]["EmuLogVerbose"], 2);
    EXPECT_EQ(i0["values"]["EmuPCName"], "LAB7");
    EXPECT_EQ(i0["values"]["EmuUsbTimeoutSeconds"], 300);
    // The refused 20 is reported in the entry, but the value in force stays at 30.
    EXPECT_EQ(i0["values"]["EmuIOReadTimeoutms"], 30);
    EXPECT_EQ(i1["instance"], 1);
    EXPECT_EQ(outcomes(i1), (std::vector<std::string>{"unknown_keyword", "applied"}));
    EXPECT_EQ(i1["values"]["EmuLogVerbose"], 4);
    // The numbers above are picked by hand; this compares all fields with what the library itself
    // makes of the same text.
    EXPECT_EQ(i0["values"], library_record(kSevenLines, 0));
    EXPECT_EQ(i1["values"], library_record(kSevenLines, 1));
}

// The time-out that an open takes from the values, as the library derives it: within the
// accepted ranges the IOCTL time-outs with their retries always ask for more than the file's
// EmuUsbTimeoutSeconds (1312 with their defaults, 2423 with a read time-out of 2000 ms).
TEST(CorvidctlOpts, TimeoutThatTheOpenDerivesIsShown) {
    const struct {
        const char* text;
        uint32_t at_open;
    } cases[] = {
        {"[EmulatorId=000]\nEmuUsbTimeoutSeconds=120\n", 1312},
        {"[EmulatorId=000]\nEmuIOCTLReadTimeoutms=2000\nEmuUsbTimeoutSeconds=600\n", 2423},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const json instance = explain(dir, c.text, {"--instance", "0"})["instances"][0];
        const json& v = instance["values"];
        const TimingValues t = derive_timing(
            {v["EmuUsbTimeoutSeconds"], v["EmuIOReadTimeoutms"], v["EmuIOWriteTimeoutms"],
             v["EmuIOCTLReadTimeoutms"], v["EmuIOCTLMaxReadRetry"], v["EmuIOCTLWriteTimeoutms"],
             v["EmuIOCTLMaxWriteRetry"]});
        EXPECT_EQ(t.EmuUsbTimeoutSeconds, c.at_open);
        EXPECT_EQ(instance["at_open"]["EmuUsbTimeoutSeconds"], c.at_open);
        RunResult r = run_corvidctl({"opts", dir.file("options.cfg")});
        const std::string shown = v["EmuUsbTimeoutSeconds"].dump() +
                                  "  (from the file)  (an open raises it to " +
                                  std::to_string(c.at_open) + " ";
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    }
}

TEST(CorvidctlOpts, EveryKindOfIgnoredEntryIsNamed) {
    // Rejected and accepted forms stand side by side: 5001 and 5000 mark the upper limit of the
    // timeout, and s10K27 and S10K27 differ only in the case of the first letter. The last line
    // would be valid, but it comes after the entry without an equals sign.
    const std::string text =
        "[EmulatorId=000]\n"
        "EmuLogVerbose =2\n"
        "EmuFrobnicate=1\n"
        "EmuIOCTLReadTimeoutms=5001\n"
        "EmuIOCTLReadTimeoutms=5000\n"
        "EmuSerialNumber=s10K27\n"
        "EmuSerialNumber=S10K27\n"
        "EmuPortMode=SERIAL\n"
        "EmuNote\n"
        "EmuLogVerbose=3\n";
    TempDir dir;
    json j = explain(dir, text, {"--instance", "0"});
    ASSERT_EQ(j["instances"].size(), 1u);
    const json& i0 = j["instances"][0];
    // Nine outcomes: the header, then one for each of the eight lines up to EmuNote. The final
    // EmuLogVerbose=3 has none, because reading ends at the entry without an equals sign.
    EXPECT_EQ(outcomes(i0),
              (std::vector<std::string>{"unknown_keyword", "blank_in_keyword", "unknown_keyword",
                                        "out_of_range", "applied", "serial_not_s", "applied",
                                        "applied", "no_equals"}));
    // The blank before the equals sign is kept as part of the key, which is what stops it from
    // matching the keyword.
    EXPECT_EQ(i0["entries"][1]["key"], "EmuLogVerbose ");
    EXPECT_EQ(i0["values"]["EmuIOCTLReadTimeoutms"], 5000);
    // The accepted serial number is stored in lower case, although its first letter had to be a
    // capital S.
    EXPECT_EQ(i0["values"]["EmuSerialNumber"], "s10k27");
    // The port mode keeps only the first four characters of SERIAL.
    EXPECT_EQ(i0["values"]["EmuPortMode"], "SERI");
    EXPECT_EQ(i0["values"]["EmuLogVerbose"], 0);  // after EmuNote nothing applies
    EXPECT_EQ(i0["values"], library_record(text, 0));
}

// A 20 GiB sparse options file: its section at the start is explained, the tool says where
// the library stopped reading, and the whole run takes a moment, not a read of 20 GiB.
TEST(CorvidctlOpts, HugeFileIsReadOnceAndOnlyItsFirstMebibyte) {
    TempDir dir;
    dir.write("options.cfg", std::string("[EmulatorId=000]\nEmuLogVerbose=2\n"));
    // Extending the file with truncate leaves a hole that reads as zeros and takes up almost no
    // disk space. The off_t cast comes before the shift because 20 << 30 does not fit in an int.
    ASSERT_EQ(truncate(dir.file("options.cfg").c_str(), off_t(20) << 30), 0);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run_corvidctl({"opts", dir.file("options.cfg")}, {}, "", 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The file is shrunk again before the assertions on the result, which could end the test
    // early.
    ASSERT_EQ(truncate(dir.file("options.cfg").c_str(), 0), 0);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Instance 0 [EmulatorId=000]"), std::string::npos) << r.out;
    // 1048576 is 2^20, one mebibyte.
    EXPECT_NE(r.out.find("only up to byte 1048576: what follows is ignored"), std::string::npos)
        << r.out;
}

// A terminal takes a lone byte 0x9b, as U+009B, for CSI; bytes that are no UTF-8 are shown
// escaped each, as the C0 controls are, in the entry and in the resulting value alike.
TEST(CorvidctlOpts, ControlsAndBytesThatAreNoUtf8AreShownEscaped) {
    TempDir dir;
    dir.write("options.cfg",
              "[EmulatorId=000]\nEmuPCName=\x9b"
              "2J\xc2\x9b\x1b]0;x\x07\xff\xc0\xaf\xed\xa0\x80Gr\xc3\xbc\xe2\x82\n");
    RunResult r = run_corvidctl({"opts", dir.file("options.cfg")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string shown =
        "\\x9b2J\\u009b\\x1b]0;x\\x07\\xff\\xc0\\xaf\\xed\\xa0\\x80Gr\xc3\xbc\\xe2\\x82";
    EXPECT_NE(r.out.find("EmuPCName=" + shown + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"" + shown + "\"  (from the file)"), std::string::npos) << r.out;
    for (char raw : {'\x9b', '\x1b', '\x07', '\xff', '\xc0', '\xed'}) {
        EXPECT_EQ(r.out.find(raw), std::string::npos) << static_cast<int>(raw) << "\n" << r.out;
    }
}

TEST(CorvidctlOpts, TextOutputNamesEachFateAndAnInstanceWithoutSection) {
    TempDir dir;
    dir.write("options.cfg", kSevenLines);
    RunResult r = run_corvidctl({"opts", dir.file("options.cfg")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("EmuIOReadTimeoutms=20"), std::string::npos);
    EXPECT_NE(r.out.find("ignored: 20 is out of range"), std::string::npos);
    // The text output lists the header among the entries and calls it the section header, where
    // the JSON outcome is unknown_keyword.
    EXPECT_NE(r.out.find("\n  [EmulatorId=000]  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the section header"), std::string::npos);

    // The resulting values as the library lists them: every field of the record, in its order.
    r = run_corvidctl({"opts", dir.file("options.cfg"), "--instance", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t at = r.out.find("  Resulting values:\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::vector<std::string> fields;
    // The heading with its newline is 20 characters long, so the rest starts at the first value
    // line.
    std::istringstream rest(r.out.substr(at + 20));
    // The first word of each line up to the end of the output is taken as a field name. This works
    // because one instance was asked for and its values come last; a line printed after them would
    // count as a field.
    for (std::string line; std::getline(rest, line);) {
        std::istringstream words(line);
        std::string field;
        words >> field;
        fields.push_back(field);
    }
    const std::vector<std::string> record_order = {"EmuPortAddr",
                                                   "EmuPortMode",
                                                   "EmuProductName",
                                                   "EmuSerialNumber",
                                                   "EmuLogFile",
                                                   "EmuLogVerbose",
                                                   "EmuPCName",
                                                   "EmuUsbTimeoutSeconds",
                                                   "EmuShutDownTimeoutMinutes",
                                                   "EmuDriverCloseTimeoutSeconds",
                                                   "EmuIOWriteTimeoutms",
                                                   "EmuIOReadTimeoutms",
                                                   "EmuIOCTLWriteTimeoutms",
                                                   "EmuIOCTLMaxWriteRetry",
                                                   "EmuIOCTLReadTimeoutms",
                                                   "EmuIOCTLMaxReadRetry",
                                                   "EmuServerInstanceCount"};
    EXPECT_EQ(fields, record_order) << r.out;
    // The exact run of blanks fixes the column in which the values start, and the next check shows
    // that text values are quoted.
    EXPECT_NE(r.out.find("\n    EmuPortAddr                    5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n    EmuPortMode                    \"USB\"\n"), std::string::npos)
        << r.out;

    r = run_corvidctl({"--json", "opts", dir.file("options.cfg"), "--instance", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["instances"][0]["section"], false);
    // Instance 5 has no section, so its values equal those from an empty file. The EmuLogVerbose=3
    // above the first section has no effect on it either.
    EXPECT_EQ(j["instances"][0]["values"], library_record("", 5));
}

}  // namespace
