// End-to-end runs of twnsweep: settings, start-up display, packet files and
// message framing, under the whole run (tracking file, duplicate decision,
// scan marker, totals). Each case runs the built binary in a fresh directory
// and compares the exit code, the console bytes (memory figure masked) and
// every file left in the directory, byte for byte: the new message file with
// its scan marker, and the tracking file MSGSDUPE.CRC, which every run that
// gets as far as loading it creates (empty when it was missing and the run
// saves nothing). Without a frozen clock the clock's bytes are masked: the
// progress texts, the processing time, the marker's scan time and the
// tracking file's run times.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/packet_builder.h"
#include "twinsweep_version.h"

namespace twinsweep::e2e {
namespace {

using testkit::AppendFillRecords;
using testkit::AppendMessage;
using testkit::AppendRaw;
using testkit::BuildControlDat;
using testkit::BuildMessagesDat;
using testkit::BuildTrackingFile;
using testkit::ControlDat;
using testkit::EntryOf;
using testkit::FillerText;
using testkit::FirstRecord;
using testkit::JudgedForm;
using testkit::kRecordSize;
using testkit::Message;
using testkit::MessageBytes;
using testkit::SplitMessages;
using testkit::TextMessage;
using testkit::TrackingEntry;
using testkit::UpperAscii;
using testkit::WithScanMarker;

constexpr char kTooShort[] = "No messages found to process";
constexpr char kOutputFailed[] =
    "System error occured trying to open output work file";
constexpr char kBadMc[] = "Invalid number of CRC's to track. Must be 32-32756.";
constexpr char kBadMd[] = "Invalid number of days to track. Must be 1-24855.";
constexpr char kPathTooLong[] =
    "Path too long. Must be at most 259 characters.";
constexpr char kDoorTooLong[] =
    "Door name too long. Must be at most 19 characters.";

// What the settings echo is expected to show.
struct Echo {
  std::string packet;  // as typed; shown upper-cased
  std::string crc = "MSGSDUPE.CRC";
  int dc = -1;
  std::string door;
  unsigned mc = 32756;
  unsigned md = 24855;
  std::string log;
  bool ndx = false;
  bool keep = false;
};

std::string EchoText(const Echo& echo) {
  std::string text =
      Line("QWK file to be processed  : " + UpperAscii(echo.packet));
  text += Line("CRC tracking file         : " + UpperAscii(echo.crc));
  if (echo.dc != -1) {
    text += Line("Conference to hold dupes  : " + std::to_string(echo.dc));
  }
  if (!echo.door.empty())
    text += Line("Door Name                 : " + echo.door);
  text += Line("Number of CRC's to track  : " + std::to_string(echo.mc));
  text += Line("Number of days to track   : " + std::to_string(echo.md));
  if (!echo.log.empty()) {
    text += Line("Logfile                   : " + UpperAscii(echo.log));
  }
  text += Line(std::string("Rebuild .NDX files        : ") +
               (echo.ndx ? "Yes" : "No"));
  text += Line(std::string("Remove duplicate messages : ") +
               (echo.keep ? "No" : "Yes"));
  text += Line("");
  return text;
}

std::string UsageText() {
  return Lines({
      "Usage: TWNSWEEP qwkfile [options]",
      "Options are:",
      " -Log: - Path/file of file to log activity to. Default: None.",
      " -CF:  - Path/file of file to maintain CRC's in. Default MSGSDUPE.CRC.",
      " -DC:  - Conference number to move duplicate messages to. Default: "
      "32756",
      " -DN:  - Name of the door being used",
      " -MC:  - Maximum number of CRC's to maintain. 32-32756. Default: 32756",
      " -MD:  - Maximum number of days to track CRC's. 1-24855. Default: "
      "24855",
      " -NC:  - Maximum number of conferences the same message may appear in",
      " -Com: - Comm. port to use. 0:local, 1:Com1, 2:Com2, nnnn:Address. "
      "Default 0.",
      " -FSL  - ComPort specifies a FOSSIL port to use.",
      " -NDX  - Rebuild the *.NDX files for use with an offline reader.",
      " -NoK  - Build the CRC table without removing duplicate messages.",
      "",
      " Note: Any option can also be set as the default by setting the "
      "TWNSWEEP",
      " environment variable following the same syntax as the command line.",
  });
}

// Compares the console with the expected bytes. Without a frozen clock the
// number of progress texts depends on the seconds the run straddles, so they
// are left out of the comparison, and so is the processing time.
void ExpectConsole(const ToolResult& result, const std::string& expected,
                   bool frozen) {
  std::string actual = MaskMemoryLine(result.console);
  std::string wanted = expected;
  if (!frozen) {
    actual = MaskProcessingTime(StripProgress(actual));
    wanted = MaskProcessingTime(StripProgress(wanted));
  }
  EXPECT_TRUE(SameBytes(wanted, actual)) << "console:\n"
                                         << Printable(actual) << "\nexpected:\n"
                                         << Printable(wanted);
}

// Compares the files left with the expected ones; without a frozen clock
// the scan time and the run times are masked on both sides. Where the
// expected files state no hash file, the one left is taken out: it must
// belong to its tracking file, its hashes being the duplicate tests' concern.
void ExpectTree(const TreeSnapshot& expected, const std::string& dir,
                bool frozen) {
  TreeSnapshot actual = SnapshotTree(dir);
  bool statesHashes = false;
  for (const auto& [name, bytes] : expected) {
    statesHashes = statesHashes || UpperAscii(name).ends_with(".CRX");
  }
  if (!statesHashes) {
    EXPECT_TRUE(TakeOutHashFiles(&actual));
  }
  if (frozen) {
    EXPECT_TRUE(SameTree(expected, actual));
  } else {
    EXPECT_TRUE(SameTree(MaskClockBytes(expected), MaskClockBytes(actual)));
  }
}

std::string WithDir(std::string text, const std::string& dir) {
  const std::string token = "{DIR}";
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token)) {
    text.replace(at, token.size(), dir);
  }
  return text;
}

// --- Messages for the fixtures --------------------------------------------

// A message of bodyRecords body records of readable text.
Message Sized(int number, size_t bodyRecords, uint16_t conference = 0) {
  Message message = TextMessage(number, conference);
  message.rawBody =
      FillerText(bodyRecords * kRecordSize, "msg " + std::to_string(number));
  return message;
}

// A header record whose block count field holds the given text, followed by
// no body records of its own.
Message HeaderWithCount(int number, std::string field,
                        uint16_t conference = 0) {
  Message message = TextMessage(number, conference);
  message.rawBody = "";
  message.rawBlockCount = std::move(field);
  return message;
}

// The message as written after conference normalisation.
Message WithConference(Message message, uint16_t conference) {
  message.rawConference.reset();
  message.conference = conference;
  return message;
}

std::string Packet(const std::vector<Message>& messages) {
  return BuildMessagesDat(messages);
}

// A small packet of two messages in 640 bytes.
std::string SmallPacket() {
  return Packet({TextMessage(1, 0), TextMessage(2, 1)});
}

// --- What a run leaves -----------------------------------------------------

// A remove-mode run's new message file: the scan marker, with the frozen
// clock's time, over the first record of what it wrote.
std::string Marked(std::string_view written) {
  return WithScanMarker(written, kFrozenSeconds);
}

// The tracking file that a remove-mode run on a new store saves: its own
// date record (start time, no entry before it) and an entry for each
// message it judged new, in scan order. Each judged message is given as its
// header record and body as written.
std::string NewStore(const std::vector<std::string>& judged) {
  std::vector<TrackingEntry> entries;
  for (const std::string& message : judged) entries.push_back(EntryOf(message));
  return BuildTrackingFile({{kFrozenSeconds, 0}}, entries);
}
std::string NewStore(const std::vector<Message>& judged) {
  std::vector<std::string> bytes;
  for (const Message& message : judged) bytes.push_back(MessageBytes(message));
  return NewStore(bytes);
}

// --- Start-up display and settings ----------------------------------------

TEST(SpineTest, NoPacketPathShowsUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env;
  };
  const Case cases[] = {
      {"no arguments", {}, std::nullopt},
      {"no arguments, TWNSWEEP set", {}, "-NoK -DC:5 -Log:x.log"},
      {"options only", {"-NoK", "-NDX", "-DC:5"}, std::nullopt},
      {"options only, TWNSWEEP set", {"-MC:31"}, "-NDX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToolEnv env;
    env.twnsweep = c.env;
    ToolResult result = RunTool(dir.path(), c.args, env);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 2);
    ExpectConsole(result, MaskedMemoryLine() + UsageText(), true);
    EXPECT_TRUE(SameTree({}, SnapshotTree(dir.path())));
  }
}

// --help, -h, -? and --version as the only argument: the usage screen or
// the version on the console alone, LF line ends, exit code 0, TWNSWEEP not
// read (its -Com:999 would end a run with exit code 2). Anywhere else they
// are unknown options.
TEST(SpineTest, HelpAndVersion) {
  std::string help;
  for (const std::string& line : ChannelLines(UsageText())) {
    help += line + ConsoleLineEnd();
  }
  const std::string version =
      std::string("twnsweep ") + kTwinsweepVersion + ConsoleLineEnd() +
      "Copyright (c) The Twinsweep developers; released under the MIT "
      "License." +
      ConsoleLineEnd();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string console;  // memory line masked
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{"--help"}, 0, help, {}},
      {{"-h"}, 0, help, {}},
      {{"-?"}, 0, help, {}},
      {{"--version"}, 0, version, {}},
      {{"--HELP"},
       2,
       MaskedMemoryLine() + UsageText(),
       {"ignoring unknown option '--HELP'"}},
      {{"--help", "-NoK"},
       2,
       MaskedMemoryLine() + UsageText(),
       {"ignoring unknown option '--help'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " ..." : ""));
    for (const char* twnsweep : {"", "-Com:999 -Foo"}) {
      if (c.exitCode != 0 && *twnsweep != '\0') continue;
      TempDir dir;
      ToolEnv env;
      if (*twnsweep != '\0') env.twnsweep = twnsweep;
      ToolResult result = RunTool(dir.path(), c.args, env);
      ExpectRan(result, c.warnings);
      EXPECT_EQ(result.exitCode, c.exitCode);
      EXPECT_TRUE(SameBytes(c.console, MaskMemoryLine(result.console)))
          << Printable(result.console);
      EXPECT_TRUE(SameTree({}, SnapshotTree(dir.path())));
    }
  }
}

// Every row runs in a directory holding only PKT.DAT, a valid packet. Rows
// naming MESSAGES.DAT (missing) end after the echo at the missing packet
// (exit code 4), past the tracking file's load, which leaves it created and
// empty; rows naming PKT.DAT fail validation (exit code 2) and touch nothing.
// A tracking file path is given either relative or through /proc/self/cwd,
// an absolute path that leads into the run's directory: the directory's own
// name holds '-', which would begin an option inside TWNSWEEP.
TEST(SpineTest, SettingsEchoAndValidation) {
  std::string packet260 = ".//";
  for (int i = 0; i < 125; ++i) packet260 += "./";
  packet260 += "PKT.DAT";
  ASSERT_EQ(packet260.size(), 260u);
  const std::string x260(260, 'x');
  const std::string door19 = "MyDoorWithNineteen.";
  ASSERT_EQ(door19.size(), 19u);
  const std::string door20 = door19 + "!";
  const std::string missingTail = Lines({kNotFound, kOpenFailed});

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env;
    Echo echo;
    int exitCode;
    std::string tail;
    std::vector<std::string> warnings = {};
  };
  auto echo = [](std::string packet) {
    Echo e;
    e.packet = std::move(packet);
    return e;
  };
  auto with = [](Echo e, auto change) {
    change(e);
    return e;
  };
  const Case cases[] = {
      {"defaults",
       {"MESSAGES.DAT"},
       std::nullopt,
       echo("MESSAGES.DAT"),
       4,
       missingTail},
      {"NoK before the path",
       {"-NoK", "MESSAGES.DAT"},
       std::nullopt,
       with(echo("MESSAGES.DAT"), [](Echo& e) { e.keep = true; }),
       4,
       missingTail},
      {"NDX",
       {"MESSAGES.DAT", "-NDX"},
       std::nullopt,
       with(echo("MESSAGES.DAT"), [](Echo& e) { e.ndx = true; }),
       4,
       missingTail},
      {"DC",
       {"MESSAGES.DAT", "-DC:100"},
       std::nullopt,
       with(echo("MESSAGES.DAT"), [](Echo& e) { e.dc = 100; }),
       4,
       missingTail},
      {"DC -1 shows no line",
       {"MESSAGES.DAT", "-DC:7", "-DC:-1"},
       std::nullopt,
       echo("MESSAGES.DAT"),
       4,
       missingTail},
      {"DN kept as typed, 19 characters",
       {"MESSAGES.DAT", "-DN:" + door19},
       std::nullopt,
       with(echo("MESSAGES.DAT"), [&](Echo& e) { e.door = door19; }),
       4,
       missingTail},
      {"Log upper-cased, not created",
       {"MESSAGES.DAT", "-Log:act.log"},
       std::nullopt,
       with(echo("MESSAGES.DAT"), [](Echo& e) { e.log = "act.log"; }),
       4,
       missingTail},
      {"lower-case packet path shown upper-cased",
       {"messages.dat"},
       std::nullopt,
       echo("messages.dat"),
       4,
       missingTail},
      {"second non-option argument ignored",
       {"MESSAGES.DAT", "PKT.DAT"},
       std::nullopt,
       echo("MESSAGES.DAT"),
       4,
       missingTail,
       {"ignoring extra argument 'PKT.DAT' (the packet is 'MESSAGES.DAT')"}},
      // On Windows '/' begins an option wherever it stands, and ends a value.
      {"TWNSWEEP with '/' inside a value, overridden by the command line",
       {"MESSAGES.DAT", "-Kill"},
       OnSystem("-NoK -DC:7 -CF:/proc/self/cwd/msgsdupe.crc /NDX",
                "-NoK -DC:7 -CF:.\\msgsdupe.crc/NDX"),
       with(echo("MESSAGES.DAT"),
            [](Echo& e) {
              e.dc = 7;
              e.crc =
                  OnSystem("/proc/self/cwd/msgsdupe.crc", ".\\msgsdupe.crc");
              e.ndx = true;
            }),
       4,
       missingTail},
      // On POSIX a leading '/' begins the packet path.
      {"'/' before the packet path",
       {"/NDX", "MESSAGES.DAT"},
       std::nullopt,
       with(echo(OnSystem("/NDX", "MESSAGES.DAT")),
            [](Echo& e) { e.ndx = TestingWindows(); }),
       4,
       missingTail,
       TestingWindows()
           ? std::vector<std::string>{}
           : std::vector<
                 std::string>{"ignoring extra argument 'MESSAGES.DAT' (the "
                              "packet is '/NDX')"}},
      {"MC 31",
       {"PKT.DAT", "-MC:31"},
       std::nullopt,
       with(echo("PKT.DAT"), [](Echo& e) { e.mc = 31; }),
       2,
       Line(kBadMc)},
      {"MD 0",
       {"PKT.DAT", "-MD:0"},
       std::nullopt,
       with(echo("PKT.DAT"), [](Echo& e) { e.md = 0; }),
       2,
       Line(kBadMd)},
      {"MD -1 read as 65535",
       {"PKT.DAT", "-MD:-1"},
       std::nullopt,
       with(echo("PKT.DAT"), [](Echo& e) { e.md = 65535; }),
       2,
       Line(kBadMd),
       {"-MD:-1 is taken as 65535"}},
      {"MC checked before MD",
       {"PKT.DAT", "-MD:0", "-MC:31"},
       std::nullopt,
       with(echo("PKT.DAT"),
            [](Echo& e) {
              e.mc = 31;
              e.md = 0;
            }),
       2,
       Line(kBadMc)},
      {"MD checked before the path lengths",
       {packet260, "-MD:0"},
       std::nullopt,
       with(echo(packet260), [](Echo& e) { e.md = 0; }),
       2,
       Line(kBadMd)},
      {"packet path of 260 bytes",
       {packet260},
       std::nullopt,
       echo(packet260),
       2,
       Line(kPathTooLong)},
      {"log path of 260 bytes",
       {"PKT.DAT", "-Log:" + x260},
       std::nullopt,
       with(echo("PKT.DAT"), [&](Echo& e) { e.log = x260; }),
       2,
       Line(kPathTooLong)},
      {"CRC path of 260 bytes",
       {"PKT.DAT", "-CF:" + x260},
       std::nullopt,
       with(echo("PKT.DAT"), [&](Echo& e) { e.crc = x260; }),
       2,
       Line(kPathTooLong)},
      {"door name of 20 bytes",
       {"PKT.DAT", "-DN:" + door20},
       std::nullopt,
       with(echo("PKT.DAT"), [&](Echo& e) { e.door = door20; }),
       2,
       Line(kDoorTooLong)},
  };
  const std::string packet = SmallPacket();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TreeSnapshot before = {{"PKT.DAT", packet}};
    MakeTree(dir.path(), before);
    ToolEnv env;
    env.twnsweep = c.env;
    ToolResult result = RunTool(dir.path(), c.args, env);
    ExpectRan(result, c.warnings);
    EXPECT_EQ(result.exitCode, c.exitCode);
    ExpectConsole(result, MaskedMemoryLine() + EchoText(c.echo) + c.tail, true);
    TreeSnapshot after = before;
    if (c.exitCode == 4) {
      // The tracking file, in the run's directory, by its last path element.
      after[c.echo.crc.substr(c.echo.crc.find_last_of("/\\") + 1)] = "";
    }
    EXPECT_TRUE(SameTree(after, SnapshotTree(dir.path())));
  }
}

// --- Message framing -------------------------------------------------------

// The fixtures' messages are all distinct, so no run here meets a duplicate:
// every judged message is kept and gives the tracking file an entry.
struct ScanCase {
  std::string name;
  std::string input;
  std::string output;       // what remove mode writes, before the marker
  std::string removeLines;  // console after the progress text, remove mode
  std::string keepLines;    // the same, keep mode
  // The messages keyed and judged, in scan order, as written.
  std::vector<Message> judged;
  // Door messages: counted as checked, never keyed.
  uint32_t doors;
  std::string controlName = "";  // empty: no control file
  std::string control = "";
};

// Runs a case in both modes: remove mode leaves the new file, marked, under
// the packet's name, the input as MESSAGES.BAK and the judged messages'
// entries in the tracking file; keep mode leaves the packet as it was and the
// tracking file created empty. The only progress text with a frozen clock is
// the first header's.
void RunScanCase(const ScanCase& c) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(c.name + (keep ? ", keep mode" : ", remove mode"));
    TempDir dir;
    TreeSnapshot before = {{"MESSAGES.DAT", c.input}};
    if (!c.controlName.empty()) before[c.controlName] = c.control;
    MakeTree(dir.path(), before);

    std::vector<std::string> args = {"MESSAGES.DAT"};
    if (keep) args.push_back("-NoK");
    ToolEnv env;
    env.clock = ClockMode::kFrozen;
    ToolResult result = RunTool(dir.path(), args, env);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 0);
    Echo echo;
    echo.packet = "MESSAGES.DAT";
    echo.keep = keep;
    const uint32_t checked = static_cast<uint32_t>(c.judged.size()) + c.doors;
    ExpectConsole(result,
                  MaskedMemoryLine() + EchoText(echo) +
                      Progress(2 * kRecordSize, c.input.size()) +
                      (keep ? c.keepLines : c.removeLines) +
                      Totals(checked, 0, keep),
                  true);
    TreeSnapshot after = before;
    after[kTracking] = "";
    if (!keep) {
      after["MESSAGES.DAT"] = Marked(c.output);
      after["MESSAGES.BAK"] = c.input;
      after[kTracking] = NewStore(c.judged);
    }
    ExpectTree(after, dir.path(), true);
  }
}

TEST(SpineTest, BlockCountClasses) {
  std::vector<ScanCase> cases;
  {
    // Door messages keep their To field and NUL bytes as read.
    Message door = TextMessage(3, 0, "qmail config");
    door.rawBody = std::string("ADD 1\xE3") + '\0' + "DROP 2\xE3";
    std::string input =
        Packet({TextMessage(1, 0), Sized(2, 187), door, TextMessage(4, 2)});
    cases.push_back({"2 and 188 blocks, a door message",
                     input,
                     input,
                     "",
                     "",
                     {TextMessage(1, 0), Sized(2, 187), TextMessage(4, 2)},
                     1});
  }
  {
    std::string input =
        Packet({TextMessage(1, 0), HeaderWithCount(2, "1"), TextMessage(3, 0),
                HeaderWithCount(4, "1"), TextMessage(5, 0)});
    cases.push_back({"header-only records passed on silently",
                     input,
                     input,
                     "",
                     "",
                     {TextMessage(1, 0), TextMessage(3, 0), TextMessage(5, 0)},
                     0});
  }
  {
    std::string input = Packet(
        {TextMessage(1, 0), Sized(2, 188), Sized(3, 253), TextMessage(4, 0)});
    std::string lines = Lines({kOversize, kOversize});
    cases.push_back({"189 and 254 blocks are oversize",
                     input,
                     input,
                     lines,
                     lines,
                     {TextMessage(1, 0), TextMessage(4, 0)},
                     0});
  }
  {
    std::string input =
        Packet({TextMessage(1, 0), Sized(2, 299), TextMessage(3, 0)});
    cases.push_back({"300 blocks wholly inside the input",
                     input,
                     input,
                     Line(kOversize),
                     Line(kOversize),
                     {TextMessage(1, 0), TextMessage(3, 0)},
                     0});
  }
  {
    std::string input = Packet({TextMessage(1, 0), Sized(2, 254)});
    cases.push_back({"255 blocks ending exactly at the end of the input",
                     input,
                     input,
                     Line(kOversize),
                     Line(kOversize),
                     {TextMessage(1, 0)},
                     0});
  }
  {
    std::string input = Packet({TextMessage(1, 0), HeaderWithCount(2, "255")});
    AppendFillRecords(&input, 253);
    cases.push_back({"255 blocks running past the end: netstatus",
                     input,
                     input,
                     Line(kNetstatusCopy),
                     Line(kNetstatusStop),
                     {TextMessage(1, 0)},
                     0});
  }
  {
    // Nothing after the netstatus record is read as a header: the oversize
    // message keeps its conference word and shows no line.
    auto build = [](uint16_t netstatusConference) {
      std::string file = Packet({TextMessage(1, 0)});
      AppendMessage(&file, HeaderWithCount(2, "0", netstatusConference));
      AppendMessage(&file, Sized(3, 188, 1025));
      return file;
    };
    std::string input = build(1025);
    AppendRaw(&input, "a trailing piece");
    // A control file that lists conferences, 1025 not among them: the
    // netstatus record's word is cut to its low byte.
    ControlDat control;
    control.conferences = {{0, "Main"}};
    cases.push_back({"block count 0: netstatus, remainder copied",
                     input,
                     build(1),
                     Line(kNetstatusCopy),
                     Line(kNetstatusStop),
                     {TextMessage(1, 0)},
                     0,
                     "CONTROL.DAT",
                     BuildControlDat(control)});
  }
  for (const char* field : {"      ", "999", "-5", "ABC"}) {
    std::string input = Packet({HeaderWithCount(1, field), TextMessage(2, 0)});
    cases.push_back(
        {std::string("netstatus at the first header, field '") + field + "'",
         input,
         input,
         Line(kNetstatusCopy),
         Line(kNetstatusStop),
         {},
         0});
  }
  {
    std::string input = Packet({TextMessage(1, 0), Sized(2, 3)});
    std::string output = input;
    AppendRaw(&input, std::string(100, 'T'));
    cases.push_back({"trailing piece shorter than a record dropped",
                     input,
                     output,
                     "",
                     "",
                     {TextMessage(1, 0), Sized(2, 3)},
                     0});
  }
  {
    // Declared 5 blocks; 2 whole body records and 50 bytes follow.
    Message cut = Sized(2, 4);
    std::string full = Packet({TextMessage(1, 0), cut});
    std::string input = full.substr(0, full.size() - 2 * kRecordSize + 50);
    std::string output = input + std::string(2 * kRecordSize - 50, ' ');
    Message filled = cut;
    filled.rawBody = output.substr(output.size() - 4 * kRecordSize);
    cases.push_back({"body cut short filled with blanks",
                     input,
                     output,
                     "",
                     "",
                     {TextMessage(1, 0), filled},
                     0});
  }
  for (const ScanCase& c : cases) RunScanCase(c);
}

TEST(SpineTest, ConferenceNormalisation) {
  std::vector<ScanCase> cases;
  {
    Message blank12 = TextMessage(1, 0);
    blank12.rawConference = "  ";
    blank12.rawNumber = "  12   ";
    Message blankNumber = TextMessage(2, 0);
    blankNumber.rawConference = "  ";
    blankNumber.rawNumber = "       ";
    Message blank12345 = TextMessage(3, 0);
    blank12345.rawConference = "  ";
    blank12345.rawNumber = "12345";
    Message door = TextMessage(11, 1030, "QMAIL");
    std::vector<Message> in = {blank12,
                               blankNumber,
                               blank12345,
                               TextMessage(4, 1025),
                               TextMessage(5, 1023),
                               TextMessage(6, 0x8001),
                               TextMessage(7, 4001),
                               TextMessage(8, 1024),
                               HeaderWithCount(9, "1", 1025),
                               Sized(10, 188, 2049),
                               door};
    // Every header record is normalised, whatever it starts. A control
    // file that lists conferences, none of these, cuts the numbers of 1024
    // and above to their low byte.
    std::vector<Message> cut = {WithConference(blank12, 12),
                                blankNumber,
                                WithConference(blank12345, 1234),
                                TextMessage(4, 1),
                                TextMessage(5, 1023),
                                TextMessage(6, 0x8001),
                                TextMessage(7, 161),
                                TextMessage(8, 0),
                                HeaderWithCount(9, "1", 1),
                                Sized(10, 188, 1),
                                TextMessage(11, 6, "QMAIL")};
    // Without a control file, or with one that lists none, they stay (a
    // hub's packets number their conferences 2001, 4001, ...).
    std::vector<Message> kept = {WithConference(blank12, 12),
                                 blankNumber,
                                 WithConference(blank12345, 1234),
                                 TextMessage(4, 1025),
                                 TextMessage(5, 1023),
                                 TextMessage(6, 0x8001),
                                 TextMessage(7, 4001),
                                 TextMessage(8, 1024),
                                 HeaderWithCount(9, "1", 1025),
                                 Sized(10, 188, 2049),
                                 door};
    // All but the header-only record, the oversize message and the door
    // message are judged.
    std::vector<Message> cutJudged(cut.begin(), cut.begin() + 8);
    std::vector<Message> keptJudged(kept.begin(), kept.begin() + 8);
    ControlDat mainOnly;
    mainOnly.conferences = {{0, "Main"}};
    ControlDat none;  // its count line says -1: no conference
    cases.push_back({"CONTROL.DAT lists conference 0 only", Packet(in),
                     Packet(cut), Line(kOversize), Line(kOversize), cutJudged,
                     1, "CONTROL.DAT", BuildControlDat(mainOnly)});
    cases.push_back({"without CONTROL.DAT", Packet(in), Packet(kept),
                     Line(kOversize), Line(kOversize), keptJudged, 1});
    cases.push_back({"CONTROL.DAT that lists no conference", Packet(in),
                     Packet(kept), Line(kOversize), Line(kOversize), keptJudged,
                     1, "CONTROL.DAT", BuildControlDat(none)});
  }
  ControlDat control;
  control.conferences = {{0, "Main"}, {2001, "Local"}, {4001, "Network"}};
  std::string in =
      Packet({TextMessage(1, 4001), TextMessage(2, 2001), TextMessage(3, 4002),
              TextMessage(4, 1025), TextMessage(5, 0)});
  const std::vector<Message> judged = {
      TextMessage(1, 4001), TextMessage(2, 2001), TextMessage(3, 162),
      TextMessage(4, 1), TextMessage(5, 0)};
  std::string out = Packet(judged);
  cases.push_back({"CONTROL.DAT lists 2001 and 4001", in, out, "", "", judged,
                   0, "CONTROL.DAT", BuildControlDat(control)});
  control.lineEnd = "\n";
  cases.push_back({"control.dat in small letters, LF line ends", in, out, "",
                   "", judged, 0, "control.dat", BuildControlDat(control)});
  for (const ScanCase& c : cases) RunScanCase(c);
}

TEST(SpineTest, ProgressShownOnceWithFrozenClock) {
  std::vector<Message> messages;
  for (int i = 1; i <= 20; ++i) messages.push_back(Sized(i, 7));
  std::string input = Packet(messages);
  TempDir dir;
  MakeTree(dir.path(), {{"MESSAGES.DAT", input}});
  ToolEnv env;
  env.clock = ClockMode::kFrozen;
  ToolResult result = RunTool(dir.path(), {"MESSAGES.DAT"}, env);
  ExpectRan(result);
  EXPECT_EQ(result.exitCode, 0);
  Echo echo;
  echo.packet = "MESSAGES.DAT";
  // 256 * 100 / 20608: the first header ends at offset 256.
  ExpectConsole(result,
                MaskedMemoryLine() + EchoText(echo) + "1% complete\r" +
                    Totals(20, 0, false),
                true);
  ExpectTree({{"MESSAGES.DAT", Marked(input)},
              {"MESSAGES.BAK", input},
              {kTracking, NewStore(messages)}},
             dir.path(), true);
}

// A clock that moves on by two seconds at every reading shows the progress
// text at every header. The last header lies beyond 42 MB, where the figure
// wraps in 32-bit arithmetic. The clock's other bytes (processing time, scan
// time, run time) depend on how often it is read, so they are masked.
TEST(SpineTest, ProgressFigureAtEveryHeader) {
  const size_t bigRecords = 336000;
  std::string input = Packet({TextMessage(1, 0)});
  AppendMessage(&input, HeaderWithCount(2, std::to_string(bigRecords)));
  AppendFillRecords(&input, bigRecords - 1);
  const uint64_t lastHeader = input.size();
  AppendMessage(&input, TextMessage(3, 0));
  ASSERT_GT((lastHeader + kRecordSize) * 100, uint64_t{1} << 32);

  TempDir dir;
  ASSERT_TRUE(testkit::WriteFileBytes(dir.File("MESSAGES.DAT"), input));
  ToolEnv env;
  env.clock = ClockMode::kStepping;
  ToolResult result = RunTool(dir.path(), {"MESSAGES.DAT"}, env);
  ExpectRan(result);
  EXPECT_EQ(result.exitCode, 0);
  Echo echo;
  echo.packet = "MESSAGES.DAT";
  ToolResult masked = result;
  masked.console = MaskProcessingTime(result.console);
  ExpectConsole(masked,
                MaskedMemoryLine() + EchoText(echo) +
                    Progress(2 * kRecordSize, input.size()) +
                    Progress(3 * kRecordSize, input.size()) + Line(kOversize) +
                    Progress(lastHeader + kRecordSize, input.size()) +
                    Totals(2, 0, false, "#"),
                true);
  EXPECT_EQ(Progress(lastHeader + kRecordSize, input.size()), "99% complete\r");
  // The files are compared one by one: a snapshot of the tree would hold
  // several copies of 43 MB.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"MESSAGES.BAK", "MESSAGES.DAT",
                                             kTracking, "MSGSDUPE.CRX"}));
  std::string output;
  ASSERT_TRUE(testkit::ReadFileBytes(dir.File("MESSAGES.DAT"), &output));
  EXPECT_TRUE(SameBytes(MaskScanTime(Marked(input)), MaskScanTime(output)));
  output.clear();
  ASSERT_TRUE(testkit::ReadFileBytes(dir.File("MESSAGES.BAK"), &output));
  EXPECT_TRUE(SameBytes(input, output));
  EXPECT_TRUE(SameBytes(
      MaskRunTimes(
          NewStore(std::vector<Message>{TextMessage(1, 0), TextMessage(3, 0)})),
      MaskRunTimes(testkit::ReadFileOrEmpty(dir.File(kTracking)))));
}

// --- Packet files: backup, temporary file and failures --------------------

struct FileCase {
  const char* name;
  TreeSnapshot before;
  std::vector<std::string> args;  // "{DIR}" stands for the directory
  Echo echo;                      // packet path likewise
  int exitCode;
  std::string tail;    // console after the echo, as with a frozen clock
  TreeSnapshot after;  // a remove-mode new file with the frozen clock's marker
};

TEST(SpineTest, PacketFiles) {
  const std::string p = SmallPacket();
  const std::string pCrc =
      NewStore(std::vector<Message>{TextMessage(1, 0), TextMessage(2, 1)});
  const std::string progress = Progress(2 * kRecordSize, p.size());
  const std::string removeTail = progress + Totals(2, 0, false);
  const std::string keepTail = progress + Totals(2, 0, true);
  const std::string junk = "left over from an earlier run";
  std::string p384 = Packet({TextMessage(1, 0)});
  ASSERT_EQ(p384.size(), 384u);
  const std::string p383 = p384.substr(0, 383);
  // A backup from an earlier run with a conference word to normalise (two
  // blanks: the number comes from the message-number field).
  Message blank12 = TextMessage(1, 0);
  blank12.rawConference = "  ";
  blank12.rawNumber = "  12   ";
  const std::string bak = Packet({blank12, TextMessage(2, 3)});
  const std::vector<Message> bakJudged = {WithConference(blank12, 12),
                                          TextMessage(2, 3)};
  const std::string bakOut = Packet(bakJudged);
  std::string longPath;
  for (int i = 0; i < 126; ++i) longPath += "./";
  longPath += "PKT.DAT";
  const std::string dirMark = kDirectoryMark;

  auto echoOf = [](std::string packet, bool keep = false) {
    Echo e;
    e.packet = std::move(packet);
    e.keep = keep;
    return e;
  };
  const FileCase cases[] = {
      {"remove mode: backup and new file",
       {{"MESSAGES.DAT", p}},
       {"MESSAGES.DAT"},
       echoOf("MESSAGES.DAT"),
       0,
       removeTail,
       {{"MESSAGES.DAT", Marked(p)}, {"MESSAGES.BAK", p}, {kTracking, pCrc}}},
      {"older backup replaced",
       {{"MESSAGES.DAT", p}, {"MESSAGES.BAK", junk}},
       {"MESSAGES.DAT"},
       echoOf("MESSAGES.DAT"),
       0,
       removeTail,
       {{"MESSAGES.DAT", Marked(p)}, {"MESSAGES.BAK", p}, {kTracking, pCrc}}},
      {"stale temporary file replaced",
       {{"MESSAGES.DAT", p}, {"MESSAGES.NEW", junk}},
       {"MESSAGES.DAT"},
       echoOf("MESSAGES.DAT"),
       0,
       removeTail,
       {{"MESSAGES.DAT", Marked(p)}, {"MESSAGES.BAK", p}, {kTracking, pCrc}}},
      {"keep mode touches nothing",
       {{"MESSAGES.DAT", p}, {"MESSAGES.BAK", junk}},
       {"MESSAGES.DAT", "-NoK"},
       echoOf("MESSAGES.DAT", true),
       0,
       keepTail,
       {{"MESSAGES.DAT", p}, {"MESSAGES.BAK", junk}, {kTracking, ""}}},
      {"lower-case packet path opened as typed",
       {{"messages.dat", p}},
       {"messages.dat"},
       echoOf("messages.dat"),
       0,
       removeTail,
       {{"messages.dat", Marked(p)}, {"messages.BAK", p}, {kTracking, pCrc}}},
      {"folder prefix and the last extension",
       {{"in.box/msgs.x.dat", p}},
       {"in.box/msgs.x.dat"},
       echoOf("in.box/msgs.x.dat"),
       0,
       removeTail,
       {{"in.box", dirMark},
        {"in.box/msgs.x.dat", Marked(p)},
        {"in.box/msgs.x.BAK", p},
        {kTracking, pCrc}}},
      {"no extension, a dot in the folder",
       {{"in.box/messages", p}},
       {"in.box/messages"},
       echoOf("in.box/messages"),
       0,
       removeTail,
       {{"in.box", dirMark},
        {"in.box/messages", Marked(p)},
        {"in.box/messages.BAK", p},
        {kTracking, pCrc}}},
      {"absolute packet path",
       {{"MESSAGES.DAT", p}},
       {"{DIR}/MESSAGES.DAT"},
       echoOf("{DIR}/MESSAGES.DAT"),
       0,
       removeTail,
       {{"MESSAGES.DAT", Marked(p)}, {"MESSAGES.BAK", p}, {kTracking, pCrc}}},
      {"absolute packet path, then /NoK",
       {{"MESSAGES.DAT", p}},
       {"{DIR}/MESSAGES.DAT", "/NoK"},
       echoOf("{DIR}/MESSAGES.DAT", true),
       0,
       keepTail,
       {{"MESSAGES.DAT", p}, {kTracking, ""}}},
      {"packet path of 259 bytes, backup name not cut",
       {{"PKT.DAT", p}},
       {longPath},
       echoOf(longPath),
       0,
       removeTail,
       {{"PKT.DAT", Marked(p)}, {"PKT.BAK", p}, {kTracking, pCrc}}},
      {"packet missing, backup of an earlier run scanned",
       {{"MESSAGES.BAK", bak}},
       {"MESSAGES.DAT"},
       echoOf("MESSAGES.DAT"),
       0,
       Line(kNotFound) + Progress(2 * kRecordSize, bak.size()) +
           Totals(2, 0, false),
       {{"MESSAGES.DAT", Marked(bakOut)},
        {"MESSAGES.BAK", bak},
        {kTracking, NewStore(bakJudged)}}},
      {"packet missing, remove mode",
       {},
       {"MESSAGES.DAT"},
       echoOf("MESSAGES.DAT"),
       4,
       Lines({kNotFound, kOpenFailed}),
       {{kTracking, ""}}},
      {"packet missing, keep mode, a backup present",
       {{"MESSAGES.BAK", bak}},
       {"MESSAGES.DAT", "-NoK"},
       echoOf("MESSAGES.DAT", true),
       4,
       Lines({kNotFound, kOpenFailed}),
       {{"MESSAGES.BAK", bak}, {kTracking, ""}}},
      {"packet path a directory, remove mode",
       {{"MESSAGES.DAT", dirMark}},
       {"MESSAGES.DAT"},
       echoOf("MESSAGES.DAT"),
       4,
       Lines({kNotFound, kOpenFailed}),
       {{"MESSAGES.DAT", dirMark}, {kTracking, ""}}},
      {"packet path a directory, keep mode",
       {{"MESSAGES.DAT", dirMark}},
       {"MESSAGES.DAT", "-NoK"},
       echoOf("MESSAGES.DAT", true),
       4,
       Lines({kNotFound, kOpenFailed}),
       {{"MESSAGES.DAT", dirMark}, {kTracking, ""}}},
      {"383 bytes, remove mode",
       {{"MESSAGES.DAT", p383}},
       {"MESSAGES.DAT"},
       echoOf("MESSAGES.DAT"),
       4,
       Line(kTooShort),
       {{"MESSAGES.DAT", p383}, {kTracking, ""}}},
      {"383 bytes, keep mode",
       {{"MESSAGES.DAT", p383}},
       {"MESSAGES.DAT", "-NoK"},
       echoOf("MESSAGES.DAT", true),
       4,
       Line(kTooShort),
       {{"MESSAGES.DAT", p383}, {kTracking, ""}}},
      {"384 bytes scanned",
       {{"MESSAGES.DAT", p384}},
       {"MESSAGES.DAT"},
       echoOf("MESSAGES.DAT"),
       0,
       Progress(2 * kRecordSize, 384) + Totals(1, 0, false),
       {{"MESSAGES.DAT", Marked(p384)},
        {"MESSAGES.BAK", p384},
        {kTracking, NewStore(std::vector<Message>{TextMessage(1, 0)})}}},
      {"temporary file cannot be created",
       {{"MESSAGES.DAT", p}, {"MESSAGES.NEW", dirMark}},
       {"MESSAGES.DAT"},
       echoOf("MESSAGES.DAT"),
       4,
       Line(kOutputFailed),
       {{"MESSAGES.DAT", p}, {"MESSAGES.NEW", dirMark}, {kTracking, ""}}},
      {"packet named like its backup",
       {{"PKT.BAK", p}},
       {"PKT.BAK"},
       echoOf("PKT.BAK"),
       4,
       Line(kBackupFailed),
       {{"PKT.BAK", p}, {kTracking, ""}}},
      {"packet named like its temporary file",
       {{"PKT.NEW", p}},
       {"PKT.NEW"},
       echoOf("PKT.NEW"),
       4,
       Line(kBackupFailed),
       {{"PKT.NEW", p}, {kTracking, ""}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeTree(dir.path(), c.before);
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
      args.push_back(WithDir(arg, ProgramPath(dir.path())));
    Echo echo = c.echo;
    echo.packet = WithDir(echo.packet, ProgramPath(dir.path()));
    ToolEnv env;
    env.clock = ClockMode::kFrozen;
    ToolResult result = RunTool(dir.path(), args, env);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, c.exitCode);
    ExpectConsole(result, MaskedMemoryLine() + EchoText(echo) + c.tail, true);
    ExpectTree(c.after, dir.path(), true);
  }
}

// Windows keeps no permission bits, only whether a file is read-only (which
// wine shows as no write bit at all).
TEST(SpineTest, NewPacketKeepsPermissionBits) {
  const std::string p = SmallPacket();
  TempDir dir;
  MakeTree(dir.path(), {{"MESSAGES.DAT", p}});
  const mode_t mode = TestingWindows() ? 0444 : 0640;
  ASSERT_EQ(chmod(dir.File("MESSAGES.DAT").c_str(), mode), 0);
  ToolResult result = RunTool(dir.path(), {"MESSAGES.DAT"});
  ExpectRan(result);
  EXPECT_EQ(result.exitCode, 0);
  struct stat info;
  ASSERT_EQ(stat(dir.File("MESSAGES.DAT").c_str(), &info), 0);
  const mode_t kept = TestingWindows() ? 0222 : 07777;
  EXPECT_EQ(info.st_mode & kept, mode & kept);
}

// A file size limit below the packet's size makes the writes of the new file
// come back short.
TEST(SpineTest, DiskFullLeavesThePacket) {
  SKIP_ON_WINDOWS("a disk that fills (a file size limit)");
  std::vector<Message> messages;
  for (int i = 1; i <= 60; ++i) messages.push_back(Sized(i, 15));
  const std::string input = Packet(messages);
  ASSERT_GT(input.size(), 100000u);
  TempDir dir;
  MakeTree(dir.path(), {{"MESSAGES.DAT", input}});
  ToolEnv env;
  env.fileSizeLimit = 32768;
  ToolResult result = RunTool(dir.path(), {"MESSAGES.DAT"}, env);
  ExpectRan(result);
  EXPECT_EQ(result.exitCode, 5);
  Echo echo;
  echo.packet = "MESSAGES.DAT";
  ExpectConsole(result, MaskedMemoryLine() + EchoText(echo) + Line(kDiskFull),
                false);
  // The tracking file was created at its load and is never saved.
  EXPECT_TRUE(SameTree({{"MESSAGES.DAT", input}, {kTracking, ""}},
                       SnapshotTree(dir.path())));
}

// --- The bundled sample packet ---------------------------------------------

std::string MakeSamplePath() {
#ifdef MAKE_SAMPLE_BIN
  return MAKE_SAMPLE_BIN;
#else
  return (std::filesystem::path(ToolPath()).parent_path() / "make_sample")
      .string();
#endif
}

TEST(SpineTest, BundledSampleIsMakeSampleOutput) {
  const std::string tool = MakeSamplePath();
  ASSERT_TRUE(std::filesystem::exists(tool))
      << tool << " is missing: build the make_sample target";
  TempDir dir;
  ToolResult made = RunProgram(tool, dir.path(), {dir.path()});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
  const std::string sampleDir = std::string(TWINSWEEP_SOURCE_DIR) + "/sample";
  EXPECT_TRUE(SameTree(SnapshotTree(dir.path()), SnapshotTree(sampleDir)))
      << "sample/ differs from make_sample's output; rerun make_sample "
      << sampleDir;
}

// The sample packet as a newcomer runs it. Its ten messages: 1 to 6 are
// distinct (5 to the QMAIL door); 7, 8 and 10 repeat 1, 2 and 4 but for
// their message numbers, so their keys and conferences are the same and
// they are dropped; 9 is 4 cross-posted to another conference, which NC 3
// lets stand. Keep mode counts the same three and changes nothing.
TEST(SpineTest, SampleDropsItsRepeats) {
  const std::string sampleDir = std::string(TWINSWEEP_SOURCE_DIR) + "/sample";
  const TreeSnapshot sample = SnapshotTree(sampleDir);
  ASSERT_EQ(sample.count("MESSAGES.DAT"), 1u);
  ASSERT_EQ(sample.count("CONTROL.DAT"), 1u);
  const std::string& packet = sample.at("MESSAGES.DAT");
  const std::vector<std::string> messages = SplitMessages(packet);
  ASSERT_EQ(messages.size(), 10u);

  auto same = [](const TrackingEntry& a, const TrackingEntry& b) {
    return a.bodyCrc == b.bodyCrc && a.toCrc == b.toCrc &&
           a.conference == b.conference;
  };
  const std::pair<size_t, size_t> repeats[] = {{6, 0}, {7, 1}, {9, 3}};
  for (auto [repeat, original] : repeats) {
    SCOPED_TRACE("message " + std::to_string(repeat + 1));
    EXPECT_TRUE(same(EntryOf(messages[repeat]), EntryOf(messages[original])));
    EXPECT_NE(messages[repeat], messages[original]);
  }
  const TrackingEntry crossPost = EntryOf(messages[8]);
  const TrackingEntry forSale = EntryOf(messages[3]);
  EXPECT_EQ(crossPost.bodyCrc, forSale.bodyCrc);
  EXPECT_EQ(crossPost.toCrc, forSale.toCrc);
  EXPECT_NE(crossPost.conference, forSale.conference);

  std::string written = packet.substr(0, kRecordSize);
  std::vector<std::string> judged;
  const size_t kept[] = {0, 1, 2, 3, 4, 5, 8};
  for (size_t i : kept) {
    if (i == 4) {
      written += messages[i];  // the door message, as read
      continue;
    }
    judged.push_back(JudgedForm(messages[i]));
    written += judged.back();
  }

  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep mode" : "remove mode");
    TempDir dir;
    MakeTree(dir.path(), sample);
    std::vector<std::string> args = {"MESSAGES.DAT"};
    if (keep) args.push_back("-NoK");
    ToolResult result = RunTool(dir.path(), args);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 1);
    Echo echo;
    echo.packet = "MESSAGES.DAT";
    echo.keep = keep;
    ExpectConsole(result,
                  MaskedMemoryLine() + EchoText(echo) + Totals(10, 3, keep),
                  false);
    TreeSnapshot after = sample;
    after[kTracking] = "";
    if (!keep) {
      after["MESSAGES.DAT"] = Marked(written);
      after["MESSAGES.BAK"] = packet;
      after[kTracking] = NewStore(judged);
    }
    ExpectTree(after, dir.path(), false);
  }
}

// --- A packet of today's BBS software --------------------------------------

// True when the To field begins with one of the built-in door names, in any
// letter case.
bool ToBuiltInDoor(std::string_view header) {
  const std::string to = UpperAscii(header.substr(21, 25));
  for (std::string_view door :
       {"QMAIL", "MARKMAIL", "TOMCAT", "QWIKER", "ROSEMAIL", "PCRELAY"}) {
    if (to.compare(0, door.size(), door) == 0) return true;
  }
  return false;
}

// The packet holds header-only vote records, a message of 659 blocks and
// conference numbers above 1024 that its CONTROL.DAT lists; all are passed
// on as they are. It also holds three messages whose body key and To key
// equal those of an earlier message in the same conference although their
// texts differ, and two whose keys equal those of a message in another
// conference (one a cross-post, one another text), which NC 3 lets stand.
// None of them is a duplicate: remove mode keeps every one of the 1,880
// messages, and the new file differs from the packet only in its scan marker
// and in the judged messages' To fields, upper-cased.
TEST(SpineTest, RealPacketKeepsEveryMessage) {
  const std::string root =
      std::string(TWINSWEEP_REALDATA_DIR) + "/synchronet321-hispamsx";
  const std::string folder = FindPacketFolder(root);
  if (folder.empty()) GTEST_SKIP() << "no real packet under " << root;
  std::string packet;
  std::string control;
  ASSERT_TRUE(testkit::ReadFileBytes(folder + "/MESSAGES.DAT", &packet));
  ASSERT_TRUE(testkit::ReadFileBytes(folder + "/CONTROL.DAT", &control));

  // What the run is to make of it, message by message.
  const std::vector<std::string> messages = SplitMessages(packet);
  std::string written = packet.substr(0, kRecordSize);
  std::vector<std::string> judged;
  size_t headerOnly = 0;
  size_t oversize = 0;
  for (const std::string& message : messages) {
    const size_t blocks = message.size() / kRecordSize;
    if (blocks == 1) {
      ++headerOnly;
      written += message;
    } else if (blocks > 188) {
      ++oversize;
      written += message;
    } else {
      ASSERT_FALSE(ToBuiltInDoor(message));
      judged.push_back(JudgedForm(message));
      written += judged.back();
    }
  }
  ASSERT_EQ(written.size(), packet.size()) << "the packet is not all messages";
  ASSERT_EQ(headerOnly, 157u);
  ASSERT_EQ(oversize, 1u);
  ASSERT_EQ(judged.size(), 1879u);
  ASSERT_NE(written, packet);  // some To fields are in small letters

  // The key collisions that the run must see through.
  std::vector<TrackingEntry> entries;
  std::vector<uint64_t> hashes;
  size_t sameConference = 0;
  size_t otherConference = 0;
  for (const std::string& message : judged) {
    TrackingEntry entry = EntryOf(message);
    bool same = false;
    bool other = false;
    for (const TrackingEntry& earlier : entries) {
      if (earlier.bodyCrc != entry.bodyCrc || earlier.toCrc != entry.toCrc) {
        continue;
      }
      (earlier.conference == entry.conference ? same : other) = true;
    }
    sameConference += same ? 1 : 0;
    otherConference += other && !same ? 1 : 0;
    entries.push_back(entry);
    hashes.push_back(testkit::ReferenceMessageHash(message));
  }
  ASSERT_EQ(sameConference, 3u);
  ASSERT_EQ(otherConference, 2u);

  const TreeSnapshot before = {{"MESSAGES.DAT", packet},
                               {"CONTROL.DAT", control}};
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep mode" : "remove mode");
    TempDir dir;
    MakeTree(dir.path(), before);
    std::vector<std::string> args = {"MESSAGES.DAT"};
    if (keep) args.push_back("-NoK");
    ToolResult result = RunTool(dir.path(), args);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 0);
    Echo echo;
    echo.packet = "MESSAGES.DAT";
    echo.keep = keep;
    ExpectConsole(result,
                  MaskedMemoryLine() + EchoText(echo) + Line(kOversize) +
                      Totals(1879, 0, keep),
                  false);
    TreeSnapshot after = before;
    after[kTracking] = "";
    if (!keep) {
      after["MESSAGES.DAT"] = Marked(written);
      after["MESSAGES.BAK"] = packet;
      after[kTracking] = BuildTrackingFile({{kFrozenSeconds, 0}}, entries);
      after["MSGSDUPE.CRX"] = testkit::BuildHashFile(after[kTracking], hashes);
    }
    ExpectTree(after, dir.path(), false);
  }
}

}  // namespace
}  // namespace twinsweep::e2e
