/*
 * Drives tables of TWNSWEEP texts and argument lists through the two option readers, then checks
 * the settings, the warnings and the run's later checks. Most reading tests go through CheckReads,
 * which applies the environment first and the command line second to a fresh RunOptions and
 * compares the text that Changes makes of the result. Warnings pass through state shared by the
 * whole process, so the tests that read options silence the error sink first, then reset it and
 * forget the collected warnings. The remaining tests fill in RunOptions by hand and call
 * CheckInvocation, ValidateSettings and the message functions directly.
 */
#include "run/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output/warning.h"
#include "platform/console.h"

namespace twinsweep {
namespace {

// The settings that differ from the defaults, in a fixed order, e.g.
// "CF=C:\QWK NDX=Y"; empty when nothing changed.
std::string Changes(const RunOptions& o) {
  // A default-built RunOptions is the yardstick, so an option that sets a value back to its
  // default leaves no trace: "-NoK" followed by "-Kill" gives an empty text. The cut-off time is
  // not compared, since reading options does not set it.
  const RunOptions d;
  std::string out;
  // Puts a blank before every entry but the first. A setting changed to the empty text still
  // shows, as "CF=", which tells an emptied path from an untouched one.
  auto add = [&out](const char* name, const std::string& value) {
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += value;
  };
  if (o.packetPath != d.packetPath) add("pkt", o.packetPath);
  if (o.logPath != d.logPath) add("Log", o.logPath);
  if (o.crcFilePath != d.crcFilePath) add("CF", o.crcFilePath);
  if (o.doorName != d.doorName) add("DN", o.doorName);
  // The 16-bit numbers widen to int before conversion, so the unsigned MC prints 65535 where the
  // signed NC prints -1 for the same bits.
  if (o.mc != d.mc) add("MC", std::to_string(o.mc));
  if (o.md != d.md) add("MD", std::to_string(o.md));
  if (o.nc != d.nc) add("NC", std::to_string(o.nc));
  if (o.dc != d.dc) add("DC", std::to_string(o.dc));
  if (o.commPort != d.commPort) add("Com", std::to_string(o.commPort));
  if (o.fossilFlag != d.fossilFlag) add("FSL", std::string(1, o.fossilFlag));
  if (o.ndxFlag != d.ndxFlag) add("NDX", std::string(1, o.ndxFlag));
  if (o.noKFlag != d.noKFlag) add("NoK", std::string(1, o.noKFlag));
  return out;
}

// One row of a table: the two sources, the expected text from Changes, and the expected return
// value of ReadCommandLine, which counts the packet path too.
struct ReadCase {
  const char* env;  // TWNSWEEP, or null when unset
  std::vector<const char*> args;
  const char* changes;
  int nonOptions;
};

// Reads both sources in the driver's order and checks the result. The
// warnings are checked apart (Warnings).
void CheckReads(const std::vector<ReadCase>& cases) {
  // Many rows provoke warnings on purpose. The empty sink keeps them out of the test output.
  SetErrorSinkForTesting([](const char*, size_t) {});
  for (const ReadCase& c : cases) {
    // Fresh for each row, so that no setting leaks into the next one.
    RunOptions options;
    ReadEnvironmentOptions(c.env, &options);
    // The environment has to be read before this call, because whichever source is read last wins.
    // With no arguments the count is 0 and data() may be null, so the reader must not touch argv
    // then.
    const int count = ReadCommandLine(static_cast<int>(c.args.size()),
                                      c.args.data(), &options);
    std::string tag =
        "env [" + std::string(c.env ? c.env : "(unset)") + "] args [";
    for (const char* arg : c.args) tag += std::string(arg) + "|";
    tag += "]";
    EXPECT_EQ(Changes(options), c.changes) << tag;
    EXPECT_EQ(count, c.nonOptions) << tag;
  }
  // Leaves neither the silent sink nor the collected warnings behind for the next test.
  SetErrorSinkForTesting(nullptr);
  ForgetWarnings();
}

// The keyword ends after its own length and the next character is swallowed as separator, whatever
// it is. So "-Logfile:X" is Log, separator 'f', value "ile:X", and in "-CF::a" the second colon
// belongs to the value. "-NoKill" sets NoK, not Kill, because the NoK row matches first.
TEST(OptionsTest, KeywordMatching) {
  // Pairs such as "-FSL" and "-NoFSL" expect no change because the later option restores the
  // default. "-NoFSLX" also expects none: it matches NoFSL and sets the 'N' that was there
  // already.
  CheckReads({
      {nullptr, {}, "", 0},
      {"", {}, "", 0},
      {nullptr, {"-Log:run.log"}, "Log=run.log", 0},
      {nullptr, {"-CF:dupes.crc"}, "CF=dupes.crc", 0},
      {nullptr, {"-DN:BlueWave"}, "DN=BlueWave", 0},
      {nullptr, {"-MC:100"}, "MC=100", 0},
      {nullptr, {"-MD:7"}, "MD=7", 0},
      {nullptr, {"-NC:5"}, "NC=5", 0},
      {nullptr, {"-Com:1016"}, "Com=1016", 0},
      {nullptr, {"-DC:100"}, "DC=100", 0},
      {nullptr, {"-FSL"}, "FSL=Y", 0},
      {nullptr, {"-FSL", "-NoFSL"}, "", 0},
      {nullptr, {"-NoNDX", "-NDX"}, "NDX=Y", 0},
      {nullptr, {"-NDX", "-NoNDX"}, "", 0},
      {nullptr, {"-NoK"}, "NoK=Y", 0},
      {nullptr, {"-NoK", "-Kill"}, "", 0},
      // Case folds; only the keyword's own length is compared.
      {nullptr, {"-ndx"}, "NDX=Y", 0},
      {nullptr, {"-lOg:a"}, "Log=a", 0},
      {nullptr, {"-NDXFILES"}, "NDX=Y", 0},
      {nullptr, {"-NoKill"}, "NoK=Y", 0},
      {nullptr, {"-Logfile:X"}, "Log=ile:X", 0},
      {nullptr, {"-NoFSLX"}, "", 0},
      // Any one character separates.
      {nullptr, {"-CF=a"}, "CF=a", 0},
      {nullptr, {"-CF a"}, "CF=a", 0},
      {nullptr, {"-CFxa"}, "CF=a", 0},
      {nullptr, {"-CF::a"}, "CF=:a", 0},
      // Too short or unknown: ignored.
      {nullptr, {"-Co:5"}, "", 0},
      {nullptr, {"-Lo"}, "", 0},
      {nullptr, {"-Xyz:1"}, "", 0},
      {nullptr, {"-"}, "", 0},
      {nullptr, {"-CF:x", "-CF:y"}, "CF=y", 0},
  });
}

// Without digits the settings behave differently: MC and MD become 0, NC goes back to 3, while DC
// and Com keep what they had. That is why "-NC:5" followed by "-NC:x" shows no change but "-DC:7"
// followed by "-DC:abc" shows 7.
TEST(OptionsTest, NumberConversion) {
  // Values wrap modulo 65536: 70000 - 65536 = 4464, and the 30-digit number leaves 2770, its
  // negative 65536 - 2770 = 62766. The signed settings then read the upper half as negative, so
  // 32768 becomes -32768 for NC, and 65535 becomes -1 for DC, which is its default. "0x3F8" stops
  // at the 'x' and gives 0.
  CheckReads({
      {nullptr, {"-MC:-1"}, "MC=65535", 0},
      {nullptr, {"-MC:abc"}, "MC=0", 0},
      {nullptr, {"-MC:"}, "MC=0", 0},
      {nullptr, {"-MC: \t\r\n\v\f42"}, "MC=42", 0},
      {nullptr, {"-MC:+42"}, "MC=42", 0},
      {nullptr, {"-MC:42abc"}, "MC=42", 0},
      {nullptr, {"-MC:- 5"}, "MC=0", 0},
      {nullptr, {"-MC:--5"}, "MC=0", 0},
      {nullptr, {"-MC:65536"}, "MC=0", 0},
      {nullptr, {"-MC:65537"}, "MC=1", 0},
      // Modulo 65536, not clamped to the largest int.
      {nullptr, {"-MC:123456789012345678901234567890"}, "MC=2770", 0},
      {nullptr, {"-MC:-123456789012345678901234567890"}, "MC=62766", 0},
      {nullptr, {"-MD:-1"}, "MD=65535", 0},
      {nullptr, {"-MD:70000"}, "MD=4464", 0},
      {nullptr, {"-MD:x"}, "MD=0", 0},
      {nullptr, {"-NC:-1"}, "NC=-1", 0},
      {nullptr, {"-NC:32768"}, "NC=-32768", 0},
      {nullptr, {"-NC:5", "-NC:x"}, "", 0},
      {nullptr, {"-DC:7", "-DC:abc"}, "DC=7", 0},
      {nullptr, {"-DC:65535"}, "", 0},
      {nullptr, {"-Com:5", "-Com:abc"}, "Com=5", 0},
      {nullptr, {"-Com:-1"}, "Com=65535", 0},
      {nullptr, {"-Com:0x3F8"}, "", 0},
      // The number is read from the rest of TWNSWEEP: blanks are skipped.
      {"-MC: 100", {}, "MC=100", 0},
      {"-MC:-NDX", {}, "MC=0 NDX=Y", 0},
  });
  // A digit run far past any integer type stays defined.
  const std::string huge = "-MC:1" + std::string(1000, '0');
  // Both strings are named variables because the table keeps bare pointers from c_str(), which
  // must stay valid until CheckReads returns.
  const std::string hugeEnv = huge + " -NDX";
  // The number is 10 to the power 1000, a multiple of 65536, so the remainder is 0. The "-NDX"
  // behind it shows that the environment scan gets past the digits and goes on.
  CheckReads({
      {nullptr, {huge.c_str()}, "MC=0", 0},
      {hugeEnv.c_str(), {}, "MC=0 NDX=Y", 0},
  });
}

// The rows with '/' expect the reading for systems where '/' may begin a path: "x/NDX" applies
// nothing there, and "-DN:x/NDX" keeps the slash in the name.
TEST(OptionsTest, EnvironmentScan) {
  // In the row with "QWK-DIR" the value stops at "C:\QWK", and the rest is tried as an option
  // "DIR\DUPES.CRC", which matches no keyword. At the end of the text a bare "-CF" stores an empty
  // path and a bare "-MC" stores 0, but a bare "-DC" changes nothing.
  CheckReads({
      {"-NDX -DC:100", {}, "DC=100 NDX=Y", 0},
      {"-NDX,-NoK", {}, "NDX=Y NoK=Y", 0},
      {"-NDX-NoK", {}, "NDX=Y NoK=Y", 0},
      {"junk NDX -x", {}, "", 0},
      // A text value is a token.
      {"-Log:a b", {}, "Log=a", 0},
      {"-Log:a,b", {}, "Log=a", 0},
      {"-Log:a\tb", {}, "Log=a", 0},
      {"-CF:x -CF:y", {}, "CF=y", 0},
      // A '-' inside a value ends it and begins a further option.
      {"-CF:C:\\QWK-DIR\\DUPES.CRC", {}, "CF=C:\\QWK", 0},
      {"-DN:x-NDX", {}, "DN=x NDX=Y", 0},
      {"-CF:-NDX", {}, "CF= NDX=Y", 0},
      // '/' begins an option only at the start or after a delimiter.
      {"/NDX", {}, "NDX=Y", 0},
      {" /NDX", {}, "NDX=Y", 0},
      {",/NDX", {}, "NDX=Y", 0},
      {"\t/NDX", {}, "NDX=Y", 0},
      {"x/NDX", {}, "", 0},
      {"-DN:x/NDX", {}, "DN=x/NDX", 0},
      {"-CF:/var/spool/qwk/MSGSDUPE.CRC /NDX",
       {},
       "CF=/var/spool/qwk/MSGSDUPE.CRC NDX=Y",
       0},
      {"-CF:a,/NDX", {}, "CF=a NDX=Y", 0},
      // Options that end at the end of the text.
      {"-CF", {}, "CF=", 0},
      {"-CF:", {}, "CF=", 0},
      {"-MC", {}, "MC=0", 0},
      {"-DC", {}, "", 0},
      {"-", {}, "", 0},
      {"/", {}, "", 0},
      {"-NDX -", {}, "NDX=Y", 0},
      {"-NDX /", {}, "NDX=Y", 0},
  });
}

// After an option's '-' or '/' the scan moves to the keyword and then on by
// one, so the character after the '-' never begins an option: an even run
// of prefixes applies nothing, an odd run the option after it.
TEST(OptionsTest, EnvironmentDoubledPrefixes) {
  // Traced for "--NDX": the '-' at position 0 is tried with "-NDX", which is no keyword, and the
  // scan resumes at position 2, on the 'N', which is no prefix. For "---NDX" position 2 holds the
  // third '-', so NDX applies. In "-CF:--NDX" the '-' at position 4 ends the empty value and hides
  // the one at position 5.
  CheckReads({
      {"--NDX", {}, "", 0},
      {"---NDX", {}, "NDX=Y", 0},
      {"----NDX", {}, "", 0},
      {"/-NDX", {}, "", 0},
      {"-/NDX", {}, "", 0},
      {"//NDX", {}, "", 0},
      {"-/-NDX", {}, "NDX=Y", 0},
      {"-NoK --NDX", {}, "NoK=Y", 0},
      {"-NoK,--NDX,-DC:5", {}, "DC=5 NoK=Y", 0},
      {"-NDX--NoK", {}, "NDX=Y", 0},
      {"-CF:--NDX", {}, "CF=", 0},
      {"-MC:--5", {}, "MC=0", 0},
      {"--", {}, "", 0},
      {"-- -NDX", {}, "NDX=Y", 0},
  });
}

// Differs from the environment in that blanks, commas and '-' inside an argument are plain value
// text: "-NDX:-NoK" sets NDX alone, as a flag ignores what follows its keyword.
TEST(OptionsTest, CommandLine) {
  // Once "PKT" is the packet path, "/q/OTHER" counts as an unknown option, so the result is 1 and
  // not 2. A second plain argument is counted but leaves the path alone.
  CheckReads({
      {nullptr, {"PKT.QWK"}, "pkt=PKT.QWK", 1},
      {nullptr, {"PKT.QWK", "OTHER.QWK"}, "pkt=PKT.QWK", 2},
      {nullptr, {"-NDX", "PKT.QWK"}, "pkt=PKT.QWK NDX=Y", 1},
      // A leading '/' is the packet path until one is given.
      {nullptr,
       {"/var/spool/qwk/MESSAGES.DAT", "/NoK"},
       "pkt=/var/spool/qwk/MESSAGES.DAT NoK=Y",
       1},
      {nullptr, {"-NoK", "/q/PKT"}, "pkt=/q/PKT NoK=Y", 1},
      {nullptr, {"PKT", "/q/OTHER"}, "pkt=PKT", 1},
      // The value is the whole rest of the argument.
      {nullptr, {"-CF:C:\\QWK-DIR\\DUPES.CRC"}, "CF=C:\\QWK-DIR\\DUPES.CRC", 0},
      {nullptr, {"-DN:Blue Wave,2 /x"}, "DN=Blue Wave,2 /x", 0},
      {nullptr, {"-NDX:-NoK"}, "NDX=Y", 0},
      {nullptr, {"-CF"}, "CF=", 0},
      {nullptr, {"-MC"}, "MC=0", 0},
      {nullptr, {"-Com:5", "-Com"}, "Com=5", 0},
  });
}

// An option on the command line replaces the environment's value even when it has no digits:
// "-NC:5" then "-NC:x" ends at 3, the default. The CF row gives the same text to both sources; the
// environment stores the cut value "C:\QWK" and the command line then stores the full path.
TEST(OptionsTest, CommandLineOverridesEnvironment) {
  CheckReads({
      {"-NDX -DC:100", {"PKT.QWK", "-NoNDX"}, "pkt=PKT.QWK DC=100", 1},
      {"-NC:5", {}, "NC=5", 0},
      {"-NC:5", {"-NC:x"}, "", 0},
      {"-NoK", {"-Kill"}, "", 0},
      {"-FSL", {"-NoFSL"}, "", 0},
      {"-CF:C:\\QWK-DIR\\DUPES.CRC",
       {"-CF:C:\\QWK-DIR\\DUPES.CRC"},
       "CF=C:\\QWK-DIR\\DUPES.CRC",
       0},
      {"-Log:env.log", {"PKT"}, "pkt=PKT Log=env.log", 1},
  });
}

// The warnings of reading both sources, in the driver's order, exactly.
TEST(OptionsTest, Warnings) {
  // Expects the exact list, so a missing, extra or reordered warning fails the row. An empty list
  // asserts silence.
  struct Case {
    const char* env;
    std::vector<const char*> args;
    std::vector<std::string> warnings;
  };
  // A number is reported when the setting ends up different from what was typed, not when it is
  // out of range for the run: "-MC:0" and "-MD:65535" pass silently here and are refused by
  // ValidateSettings. The quoted text stops after the digits, so "-mc=70000xyz" is reported as
  // "-mc=70000". The advice for a doubled prefix keeps the last prefix typed: "-/NDX" becomes
  // "/NDX". "--help" hides no keyword and is reported as unknown.
  const Case cases[] = {
      {nullptr, {"PKT", "-NDX", "-MC:100", "-Log:x"}, {}},
      {nullptr, {"PKT", "-Foo"}, {"ignoring unknown option '-Foo'"}},
      {nullptr, {"PKT", "/Foo:a b"}, {"ignoring unknown option '/Foo:a b'"}},
      {nullptr, {"PKT", "--NDX"}, {"ignoring unknown option '--NDX'"}},
      {nullptr, {"PKT", "-"}, {"ignoring unknown option '-'"}},
      {nullptr, {"PKT", "-Foo", "-Foo"}, {"ignoring unknown option '-Foo'"}},
      {nullptr,
       {"PKT", "X", "/q/Y"},
       {"ignoring extra argument 'X' (the packet is 'PKT')",
        "ignoring unknown option '/q/Y'"}},
      {nullptr,
       {"pkt", "-NoK", "X", "Y"},
       {"ignoring extra argument 'X' (the packet is 'pkt')",
        "ignoring extra argument 'Y' (the packet is 'pkt')"}},
      // Numbers that do not fit their setting, and numbers without digits.
      {nullptr, {"-MD:65537"}, {"-MD:65537 is taken as 1"}},
      {nullptr, {"-MD:65535", "-MC:0", "-Com:65535"}, {}},
      {nullptr, {"-MC:-1"}, {"-MC:-1 is taken as 65535"}},
      {nullptr, {"-MC:-0"}, {}},
      {nullptr, {"-mc=70000xyz"}, {"-mc=70000 is taken as 4464"}},
      {nullptr, {"-NC:32767", "-NC:-32768", "-DC:-1"}, {}},
      {nullptr, {"-NC:32768"}, {"-NC:32768 is taken as -32768"}},
      {nullptr, {"-DC:65535"}, {"-DC:65535 is taken as -1"}},
      {nullptr, {"-DC:-32769"}, {"-DC:-32769 is taken as 32767"}},
      {nullptr, {"-Com:-1"}, {"-Com:-1 is taken as 65535"}},
      {nullptr,
       {"-MC:123456789012345678901234567890"},
       {"-MC:123456789012345678901234567890 is taken as 2770"}},
      {nullptr, {"-MC:abc"}, {"-MC:abc has no digits, so MC is 0"}},
      {nullptr, {"-MD"}, {"-MD has no digits, so MD is 0"}},
      {nullptr, {"-NC:x"}, {"-NC:x has no digits, so NC is 3"}},
      {nullptr, {"-DC:7", "-DC:abc"}, {"-DC:abc has no digits, so DC stays 7"}},
      {nullptr, {"-Com:"}, {"-Com: has no digits, so Com stays 0"}},
      // In TWNSWEEP an option is named up to the next delimiter.
      {"-Foo:a b", {}, {"ignoring unknown option '-Foo:a'"}},
      {"-Foo/bar,-Bar-NDX",
       {},
       {"ignoring unknown option '-Foo'", "ignoring unknown option '-Bar'"}},
      {"-CF:C:\\QWK-DIR\\DUPES.CRC",
       {},
       {"ignoring unknown option '-DIR\\DUPES.CRC'"}},
      {"-NDX -", {}, {"ignoring unknown option '-'"}},
      {"-MC: 70000 -NDX", {}, {"-MC: 70000 is taken as 4464"}},
      {"-MC:-NDX", {}, {"-MC: has no digits, so MC is 0"}},
      {"-DC:x,-NC:y",
       {},
       {"-DC:x has no digits, so DC stays -1",
        "-NC:y has no digits, so NC is 3"}},
      // A doubled prefix that hides an option, and one that hides none.
      {"--NDX", {}, {"ignoring '--NDX' in TWNSWEEP; write it as '-NDX'"}},
      {"-NoK,--ndxfiles",
       {},
       {"ignoring '--ndxfiles' in TWNSWEEP; write it as '-ndxfiles'"}},
      {"----NDX", {}, {"ignoring '----NDX' in TWNSWEEP; write it as '-NDX'"}},
      {"/-NDX", {}, {"ignoring '/-NDX' in TWNSWEEP; write it as '-NDX'"}},
      {"-/NDX", {}, {"ignoring '-/NDX' in TWNSWEEP; write it as '/NDX'"}},
      {"---NDX", {}, {}},
      {"--help", {}, {"ignoring unknown option '--help'"}},
      {"--", {}, {"ignoring unknown option '--'"}},
      {"-NDX--NoK", {}, {"ignoring '--NoK' in TWNSWEEP; write it as '-NoK'"}},
  };
  SetErrorSinkForTesting([](const char*, size_t) {});
  for (const Case& c : cases) {
    // Needed before every row: the list would otherwise still hold the warnings of the rows
    // before. A text given twice is listed once, as the "-Foo", "-Foo" row shows, so a repeat from
    // an earlier row could also go missing.
    ForgetWarnings();
    RunOptions options;
    ReadEnvironmentOptions(c.env, &options);
    // The count is ignored here, since CheckReads covers it.
    ReadCommandLine(static_cast<int>(c.args.size()), c.args.data(), &options);
    std::string tag =
        "env [" + std::string(c.env ? c.env : "(unset)") + "] args [";
    for (const char* arg : c.args) tag += std::string(arg) + "|";
    EXPECT_EQ(WarningsGiven(), c.warnings) << tag << "]";
  }
  SetErrorSinkForTesting(nullptr);
  ForgetWarnings();
}

// A text option without its value, followed by an argument that is not an
// option: that argument was meant as the value.
TEST(OptionsTest, ValuelessTextOption) {
  // The option is expected as typed, prefix and case included, but without its separator: "/log:"
  // is reported as "/log". That row puts the packet first, because a leading '/' would otherwise
  // be taken as the packet path.
  struct Case {
    std::vector<const char*> args;
    const char* option;  // "": none found
    const char* placeholder;
    const char* next;
  };
  // "-LogX" has no value because the 'X' is its separator, whereas "-Logfile" has the value "ile"
  // and so is not reported. "-MC" takes a number and "-NDX" is a flag, so neither claims the
  // argument after it.
  const Case cases[] = {
      {{"-Log", "MSGS.LOG", "MESSAGES.DAT"}, "-Log", "FILE", "MSGS.LOG"},
      {{"MESSAGES.DAT", "/log:", "MSGS.LOG"}, "/log", "FILE", "MSGS.LOG"},
      {{"-cf", "MSGS.CRC", "MESSAGES.DAT"}, "-cf", "FILE", "MSGS.CRC"},
      {{"MESSAGES.DAT", "-DN=", "Blue"}, "-DN", "NAME", "Blue"},
      {{"-LogX", "MESSAGES.DAT"}, "-Log", "FILE", "MESSAGES.DAT"},
      // The first one counts.
      {{"-CF", "A", "-Log", "B"}, "-CF", "FILE", "A"},
      // Not followed by a non-option argument, or given a value.
      {{"MESSAGES.DAT", "-Log"}, "", "", ""},
      {{"-Log", "-NDX", "MESSAGES.DAT"}, "", "", ""},
      {{"-Log:x", "MESSAGES.DAT"}, "", "", ""},
      {{"-Logfile", "MESSAGES.DAT"}, "", "", ""},
      {{"-MC", "MESSAGES.DAT"}, "", "", ""},
      {{"-NDX", "MESSAGES.DAT"}, "", "", ""},
  };
  SetErrorSinkForTesting([](const char*, size_t) {});
  for (const Case& c : cases) {
    RunOptions options;
    // Starts with empty strings, and an empty option means that none was found. The rows without a
    // finding therefore compare against "".
    ValuelessOption valueless;
    ReadCommandLine(static_cast<int>(c.args.size()), c.args.data(), &options,
                    &valueless);
    std::string tag;
    for (const char* arg : c.args) tag += std::string(arg) + "|";
    EXPECT_EQ(valueless.option, c.option) << tag;
    EXPECT_EQ(valueless.placeholder, c.placeholder) << tag;
    EXPECT_EQ(valueless.next, c.next) << tag;
  }
  SetErrorSinkForTesting(nullptr);
  ForgetWarnings();
}

// The rows where several checks would fail fix the order: valueless option, then tracking file,
// then log file. The last row differs in case alone and must pass, since paths that do not exist
// are compared byte by byte.
TEST(OptionsTest, InvocationCheckOrder) {
  struct Case {
    const char* packet;
    const char* crc;
    const char* log;
    bool valueless;
    InvocationCheck expected;
  };
  // Paths that do not exist: only the same bytes name the same file.
  const Case cases[] = {
      {"nodir/P", "nodir/C", "", false, InvocationCheck::kOk},
      {"nodir/P", "nodir/C", "nodir/L", false, InvocationCheck::kOk},
      {"nodir/P", "nodir/P", "", false, InvocationCheck::kPacketIsTrackingFile},
      {"nodir/P", "nodir/C", "nodir/P", false,
       InvocationCheck::kPacketIsLogFile},
      {"nodir/P", "nodir/P", "nodir/P", false,
       InvocationCheck::kPacketIsTrackingFile},
      {"nodir/P", "nodir/P", "", true, InvocationCheck::kValueless},
      {"nodir/p", "nodir/P", "", false, InvocationCheck::kOk},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.packetPath = c.packet;
    options.crcFilePath = c.crc;
    options.logPath = c.log;
    ValuelessOption valueless;
    // A non-empty option is what marks a finding; otherwise the struct stays as default-built.
    if (c.valueless) valueless = {"-Log", "FILE", "X"};
    EXPECT_EQ(CheckInvocation(options, valueless), c.expected)
        << c.packet << " " << c.crc << " " << c.log << " " << c.valueless;
  }
  // The message is made from the option and the placeholder. The argument that followed, here "x",
  // does not appear in it.
  EXPECT_EQ(
      InvocationCheckMessage(InvocationCheck::kValueless, {"/dn", "NAME", "x"}),
      "Option /dn needs its value after a colon, as in /dn:NAME");
}

// Each limit is tested on both sides, and rows with two faults fix which one is reported. The
// reader can leave values far outside the limits, such as MC 65535 from "-MC:-1", so they have to
// be caught here.
TEST(OptionsTest, Validation) {
  // The longest accepted path and the shortest refused one; each of the three paths is tried with
  // both lengths.
  const std::string path259(259, 'p');
  const std::string path260(260, 'p');
  struct Case {
    const char* name;
    uint16_t mc;
    int32_t md;
    std::string packet, log, crc, door;
    SettingsCheck expected;
  };
  const Case cases[] = {
      {"defaults", 32756, 24855, "", "", "MSGSDUPE.CRC", "",
       SettingsCheck::kOk},
      {"MC 31", 31, 1, "", "", "", "", SettingsCheck::kBadMc},
      {"MC 32", 32, 1, "", "", "", "", SettingsCheck::kOk},
      {"MC 32757", 32757, 1, "", "", "", "", SettingsCheck::kBadMc},
      {"MC 0", 0, 1, "", "", "", "", SettingsCheck::kBadMc},
      {"MC 65535", 65535, 1, "", "", "", "", SettingsCheck::kBadMc},
      {"MD 0", 100, 0, "", "", "", "", SettingsCheck::kBadMd},
      {"MD 1", 100, 1, "", "", "", "", SettingsCheck::kOk},
      {"MD 24856", 100, 24856, "", "", "", "", SettingsCheck::kBadMd},
      {"MD 50000", 100, 50000, "", "", "", "", SettingsCheck::kBadMd},
      {"MD 65535", 100, 65535, "", "", "", "", SettingsCheck::kBadMd},
      {"MC before MD", 31, 0, "", "", "", "", SettingsCheck::kBadMc},
      {"paths 259", 100, 1, path259, path259, path259, "", SettingsCheck::kOk},
      {"packet 260", 100, 1, path260, "", "", "", SettingsCheck::kPathTooLong},
      {"log 260", 100, 1, "", path260, "", "", SettingsCheck::kPathTooLong},
      {"crc 260", 100, 1, "", "", path260, "", SettingsCheck::kPathTooLong},
      {"door 19", 100, 1, "", "", "", std::string(19, 'd'), SettingsCheck::kOk},
      {"door 20", 100, 1, "", "", "", std::string(20, 'd'),
       SettingsCheck::kDoorTooLong},
      {"MD before length", 100, 0, path260, "", "", "", SettingsCheck::kBadMd},
      {"path before door", 100, 1, "", path260, "", std::string(20, 'd'),
       SettingsCheck::kPathTooLong},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.mc = c.mc;
    options.md = c.md;
    options.packetPath = c.packet;
    options.logPath = c.log;
    options.crcFilePath = c.crc;
    options.doorName = c.door;
    // A marker that no successful check in this table could produce: from the start time used
    // below, one day back is 999913600, and the default 24855 days reach back past 1970 and give
    // 0.
    options.cutoffTime = 12345;
    const SettingsCheck result = ValidateSettings(1000000000u, &options);
    EXPECT_EQ(result, c.expected) << c.name;
    // A refused setting must leave the marker in place. The value after a success is checked in
    // CutoffTime.
    if (result != SettingsCheck::kOk) {
      EXPECT_EQ(options.cutoffTime, 12345u) << c.name << ": cut-off set";
    }
  }
}

// The span is MD times 86400 seconds; 24855 days make 2147472000, and one more day would no longer
// fit a signed 32-bit number.
TEST(OptionsTest, CutoffTime) {
  struct Case {
    int32_t md;
    uint32_t start;
    uint32_t cutoff;
  };
  // A start of 100000 less two days, 172800, must give 0; plain unsigned subtraction would wrap to
  // 4294894496, a time in the far future. The rows above 2^31 fail if either side is treated as
  // signed.
  const Case cases[] = {
      {1, 1000000000u, 1000000000u - 86400u},
      {1, 86401u, 1u},
      {1, 86400u, 0u},  // span equal to the start time
      {1, 0u, 0u},
      {2, 100000u, 0u},  // span reaches back before 1970
      {24855, 2147471999u, 0u},
      {24855, 2147483647u, 11647u},
      // After January 2038 the start time is above 2^31.
      {1, 2147483653u, 2147397253u},
      {24855, 3000000000u, 852528000u},
      {1, 4294967295u, 4294880895u},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.md = c.md;
    // Asserted rather than expected, because the cut-off means nothing after a failed check. The
    // other settings stay at their defaults, which pass.
    ASSERT_EQ(ValidateSettings(c.start, &options), SettingsCheck::kOk)
        << "MD " << c.md << " start " << c.start;
    EXPECT_EQ(options.cutoffTime, c.cutoff)
        << "MD " << c.md << " start " << c.start;
  }
}

// These texts are what the user sees, so the limits in them have to change together with those in
// ValidateSettings.
TEST(OptionsTest, CheckMessages) {
  struct Case {
    SettingsCheck check;
    const char* message;
  };
  const Case cases[] = {
      {SettingsCheck::kOk, ""},
      {SettingsCheck::kBadMc,
       "Invalid number of CRC's to track. Must be 32-32756."},
      {SettingsCheck::kBadMd,
       "Invalid number of days to track. Must be 1-24855."},
      {SettingsCheck::kPathTooLong,
       "Path too long. Must be at most 259 characters."},
      {SettingsCheck::kDoorTooLong,
       "Door name too long. Must be at most 19 characters."},
  };
  for (const Case& c : cases) {
    // Compares the characters, not the pointers. For kOk it demands an empty string; a null
    // pointer would fail.
    EXPECT_STREQ(SettingsCheckMessage(c.check), c.message)
        << static_cast<int>(c.check);
  }
}

}  // namespace
}  // namespace twinsweep
