// End-to-end runs of twnsweep with -NDX: the index files of the packet's
// folder rebuilt from CONTROL.DAT's user name and the messages written.
//
// Each case runs the built binary in a fresh directory (so every remove-mode
// run starts a new tracking file) and compares the exit code, the console
// bytes and every index file byte for byte. An index entry is 5 bytes: the
// 1-based record number of the message's header (header offset / 128 + 1)
// as an MBF single, then the low byte of the conference number. In remove
// mode the record numbers count in the new message file, in keep mode in the
// packet as it stands.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/packet_builder.h"

namespace twinsweep::e2e {
namespace {

using testkit::AppendMessage;
using testkit::BuildControlDat;
using testkit::BuildMessagesDat;
using testkit::ControlDat;
using testkit::FillerText;
using testkit::kRecordSize;
using testkit::Message;
using testkit::TextMessage;
using testkit::UpperAscii;

constexpr char kNoControl[] =
    "CONTROL.DAT file not found. Unable to rebuild *.NDX files.";

// --- Console ---------------------------------------------------------------

struct Echo {
  std::string packet = kPacket;  // as typed; shown upper-cased
  int dc = -1;
  bool keep = false;
};

std::string EchoText(const Echo& echo) {
  std::string text =
      Line("QWK file to be processed  : " + UpperAscii(echo.packet));
  text += Line("CRC tracking file         : MSGSDUPE.CRC");
  if (echo.dc != -1) {
    text += Line("Conference to hold dupes  : " + std::to_string(echo.dc));
  }
  text += Line("Number of CRC's to track  : 32756");
  text += Line("Number of days to track   : 24855");
  text += Line("Rebuild .NDX files        : Yes");
  text += Line(std::string("Remove duplicate messages : ") +
               (echo.keep ? "No" : "Yes"));
  text += Line("");
  return text;
}

std::string Totals(int checked, int duplicates, bool keep) {
  return Lines({"", "Total messages checked    : " + std::to_string(checked),
                std::string(keep ? "Total duplicates found    : "
                                 : "Total duplicates purged   : ") +
                    std::to_string(duplicates),
                "Total processing time     : 0 seconds", ""});
}

// Without a frozen clock the progress texts and the processing time depend
// on the seconds the run straddles, so they are left out of the comparison.
void ExpectConsole(const ToolResult& result, const std::string& expected,
                   bool frozen) {
  std::string actual = MaskMemoryLine(result.console);
  std::string wanted = MaskedMemoryLine() + expected;
  if (!frozen) {
    actual = MaskProcessingTime(StripProgress(actual));
    wanted = MaskProcessingTime(StripProgress(wanted));
  }
  EXPECT_TRUE(SameBytes(wanted, actual)) << "console:\n"
                                         << Printable(actual) << "\nexpected:\n"
                                         << Printable(wanted);
}

ToolEnv Clock() {
  ToolEnv env;
  env.clock = ClockMode::kFrozen;
  return env;
}

// --- Files -------------------------------------------------------------------

// The tree after a run, without the tracking file and its hash file
// (which the duplicate tests check); the tracking file must be there all
// the same, and a hash file belong to it.
TreeSnapshot TreeAfterRun(const std::string& root,
                          const std::string& storeName = kTracking) {
  TreeSnapshot tree = SnapshotTree(root);
  EXPECT_TRUE(TakeOutHashFiles(&tree));
  EXPECT_EQ(tree.count(storeName), 1u) << "no tracking file " << storeName;
  tree.erase(storeName);
  return tree;
}

// True when path names nothing, not even a dangling symbolic link.
bool Gone(const std::string& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() ==
         std::filesystem::file_type::not_found;
}

// --- Index entries -------------------------------------------------------

// Bytes from hexadecimal text: "00 00 30 84 07".
std::string Hex(std::string_view text) {
  std::string bytes;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    value = value * 16 +
            static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      bytes += static_cast<char>(value);
      value = 0;
      digits = 0;
    }
  }
  return bytes;
}

// The entry of a record number below 2^24, from the MBF layout: exponent
// 129 + the position of the highest bit, the bits below it left-aligned in
// the 23-bit mantissa (bits 22..16 in the third byte, its bit 7 the sign).
std::string Entry(uint32_t record, uint8_t conference) {
  const int top = std::bit_width(record) - 1;
  const uint32_t mantissa = (record << (23 - top)) & 0x7FFFFFu;
  std::string bytes;
  bytes += static_cast<char>(mantissa & 0xFF);
  bytes += static_cast<char>((mantissa >> 8) & 0xFF);
  bytes += static_cast<char>((mantissa >> 16) & 0x7F);
  bytes += static_cast<char>(129 + top);
  bytes += static_cast<char>(conference);
  return bytes;
}

// The record number of the header at a file offset.
uint32_t RecordAt(size_t offset) {
  return static_cast<uint32_t>(offset / kRecordSize + 1);
}

// --- Messages ------------------------------------------------------------

// A message of bodyRecords body records of readable text.
Message Sized(int number, size_t bodyRecords, uint16_t conference,
              std::string to = "ALL") {
  Message message = TextMessage(number, conference, std::move(to));
  message.rawBody =
      FillerText(bodyRecords * kRecordSize, "msg " + std::to_string(number));
  return message;
}

// A header record whose block count field holds the given text, followed by
// no body records of its own.
Message HeaderWithCount(int number, std::string field, uint16_t conference) {
  Message message = TextMessage(number, conference);
  message.rawBody = "";
  message.rawBlockCount = std::move(field);
  return message;
}

// Another copy of a message: same body, addressee and conference.
Message CopyOf(Message message, int number) {
  message.number = number;
  message.logicalNumber = static_cast<uint16_t>(number);
  return message;
}

std::string ControlFor(std::string userName,
                       std::vector<std::pair<int, std::string>> conferences = {
                           {0, "Main"}}) {
  ControlDat control;
  control.userName = std::move(userName);
  control.conferences = std::move(conferences);
  return BuildControlDat(control);
}

// --- Runs ------------------------------------------------------------------

using IndexFiles = std::map<std::string, std::string>;

struct IndexCase {
  std::string name;
  std::string input;
  std::string control;               // CONTROL.DAT
  std::vector<std::string> options;  // after the packet and -NDX
  int dc = -1;                       // as the echo shows it
  int exitCode = 0;
  int checked = 0;
  int duplicates = 0;
  // Console between the first progress text and the totals.
  std::string removeLines;
  std::string keepLines;
  IndexFiles removeIndexes;
  IndexFiles keepIndexes;
  // Bytes of the input that the new message file leaves out: the dropped
  // duplicates.
  size_t droppedBytes = 0;
};

// Runs a case in one mode: the folder holds the packet and CONTROL.DAT;
// afterwards it holds them (remove mode: the packet rewritten, its old
// contents as MESSAGES.BAK) and exactly the expected index files.
void RunIndexCase(const IndexCase& c, bool keep) {
  SCOPED_TRACE(c.name + (keep ? ", keep mode" : ", remove mode"));
  TempDir dir;
  TreeSnapshot before = {{kPacket, c.input}, {"CONTROL.DAT", c.control}};
  MakeTree(dir.path(), before);
  std::vector<std::string> args = {kPacket, "-NDX"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  if (keep) args.push_back("-NoK");
  ToolEnv env = Clock();
  ToolResult result = RunTool(dir.path(), args, env);
  ExpectRan(result);
  EXPECT_EQ(result.exitCode, c.exitCode);
  Echo echo;
  echo.dc = c.dc;
  echo.keep = keep;
  ExpectConsole(result,
                EchoText(echo) + Progress(2 * kRecordSize, c.input.size()) +
                    (keep ? c.keepLines : c.removeLines) +
                    Totals(c.checked, c.duplicates, keep),
                env.clock == ClockMode::kFrozen);

  TreeSnapshot after = TreeAfterRun(dir.path());
  TreeSnapshot expected = before;
  if (!keep) {
    expected[kBackup] = c.input;
    // The new message file's bytes are the framing tests' concern; its
    // length shows which records the entries count in.
    ASSERT_EQ(after.count(kPacket), 1u);
    EXPECT_EQ(after[kPacket].size(), c.input.size() - c.droppedBytes);
    after[kPacket] = c.input;
  }
  for (const auto& [name, bytes] : keep ? c.keepIndexes : c.removeIndexes) {
    expected[name] = bytes;
  }
  EXPECT_TRUE(SameTree(expected, after));
}

TEST(IndexTest, ConferenceAndPersonalEntries) {
  std::vector<IndexCase> cases;
  {
    // Header offsets in the packet and in the new file alike: 128, 384,
    // 640, 896 (three blocks), 1280, 1536, 1792, 2048, 2304. The user
    // name is in mixed case; a normal message's To field is matched as
    // upper-cased and with its NUL bytes made blanks.
    IndexCase c;
    c.name = "conference names and bytes";
    c.control = ControlFor("Test User", {{0, "Main"}, {4001, "Network"}});
    c.input = BuildMessagesDat({
        TextMessage(1, 300),
        TextMessage(2, 0xFFFF),
        TextMessage(3, 1000),
        Sized(4, 2, 4001),
        TextMessage(5, 7, "TEST USER"),
        TextMessage(6, 2049),  // not listed: its low byte, 1
        TextMessage(7, 7, "TEST  USER"),
        TextMessage(8, 7, std::string("test user") + std::string(16, '\0')),
        TextMessage(9, 5, " TEST USER"),
    });
    c.checked = 9;
    c.removeIndexes = {
        {"300.NDX", Hex("00 00 00 82 2C")},
        {"-01.NDX", Hex("00 00 00 83 FF")},
        {"1000.NDX", Hex("00 00 40 83 E8")},
        {"4001.NDX", Hex("00 00 00 84 A1")},
        {"007.NDX", Hex("00 00 30 84 07 "
                        "00 00 70 84 07 "
                        "00 00 08 85 07")},
        {"001.NDX", Hex("00 00 50 84 01")},
        {"005.NDX", Hex("00 00 18 85 05")},
        {"PERSONAL.NDX", Hex("00 00 30 84 07 "
                             "00 00 08 85 07")},
    };
    c.keepIndexes = c.removeIndexes;
    cases.push_back(c);
  }
  {
    // The copy at 384 is dropped: in the new file the third message moves
    // up to 384, in the packet it stays at 640.
    IndexCase c;
    c.name = "a dropped duplicate";
    c.control = ControlFor(kUser);
    Message first = TextMessage(1, 2, kUser);
    c.input = BuildMessagesDat({first, CopyOf(first, 2), TextMessage(3, 2)});
    c.checked = 3;
    c.duplicates = 1;
    c.exitCode = 1;
    c.droppedBytes = 2 * kRecordSize;
    c.removeIndexes = {
        {"002.NDX", Hex("00 00 00 82 02 "
                        "00 00 00 83 02")},
        {"PERSONAL.NDX", Hex("00 00 00 82 02")},
    };
    c.keepIndexes = {
        {"002.NDX", Hex("00 00 00 82 02 "
                        "00 00 40 83 02")},
        {"PERSONAL.NDX", Hex("00 00 00 82 02")},
    };
    cases.push_back(c);
  }
  {
    // Keep mode indexes the copy under conference 9 although the packet's
    // header still says 2.
    IndexCase c;
    c.name = "a duplicate moved to -DC:9";
    c.control = ControlFor(kUser, {{0, "Main"}, {9, "Dupes"}});
    c.options = {"-DC:9"};
    c.dc = 9;
    Message first = TextMessage(1, 2, kUser);
    c.input = BuildMessagesDat({first, CopyOf(first, 2), TextMessage(3, 2)});
    c.checked = 3;
    c.duplicates = 1;
    c.exitCode = 1;
    c.removeIndexes = {
        {"002.NDX", Hex("00 00 00 82 02 "
                        "00 00 40 83 02")},
        {"009.NDX", Hex("00 00 00 83 09")},
        {"PERSONAL.NDX", Hex("00 00 00 82 02 "
                             "00 00 00 83 09")},
    };
    c.keepIndexes = c.removeIndexes;
    cases.push_back(c);
  }
  {
    // Header offsets: 128; 384 (189 blocks, its To field as read, in
    // small letters); 24576 (300 blocks); 62976 (a header-only record);
    // 63104; 63360 (a door message); 63616 (a netstatus record); 63744.
    IndexCase c;
    c.name = "oversize, header-only, door and netstatus records";
    c.control = ControlFor("Test User", {{0, "Main"}, {4001, "Network"}});
    c.input = BuildMessagesDat({
        TextMessage(1, 3),
        Sized(2, 188, 3, "test user"),
        Sized(3, 299, 4001),
        HeaderWithCount(4, "1", 5),
        TextMessage(5, 5),
        TextMessage(6, 5, "QMAIL"),
        HeaderWithCount(7, "0", 5),
        TextMessage(8, 5, kUser),
    });
    c.checked = 3;
    c.removeLines = Lines({kOversize, kOversize, kNetstatusCopy});
    c.keepLines = Lines({kOversize, kOversize, kNetstatusStop});
    c.removeIndexes = {
        {"003.NDX", Hex("00 00 00 82 03 "
                        "00 00 00 83 03")},
        {"PERSONAL.NDX", Hex("00 00 00 83 03")},
        {"4001.NDX", Hex("00 00 41 88 A1")},
        {"005.NDX", Hex("00 00 77 89 05 "
                        "00 00 78 89 05")},
    };
    c.keepIndexes = c.removeIndexes;
    cases.push_back(c);
  }
  for (const IndexCase& c : cases) {
    RunIndexCase(c, false);
    RunIndexCase(c, true);
  }
}

// More conferences than index files kept open at once, visited in turn, and
// one index file of more entries than one file gathers in memory: every
// file holds its entries in scan order, as if each had been appended alone.
TEST(IndexTest, ManyConferencesAndEntries) {
  ASSERT_EQ(Entry(11, 7), Hex("00 00 30 84 07"));
  ASSERT_EQ(Entry(494, 5), Hex("00 00 77 89 05"));
  IndexCase c;
  c.name = "120 conferences, 1500 entries in one";
  c.control = ControlFor(kUser);
  std::vector<Message> messages;
  size_t offset = kRecordSize;
  for (int i = 0; i < 3000; ++i) {
    // Conference -1 (0xFFFF) among the 120 visited in turn.
    uint16_t conference =
        static_cast<uint16_t>(i % 2 == 0 ? 500 : (i / 2) % 120 - 1);
    Message message =
        TextMessage(i + 1, conference, i % 7 == 0 ? kUser : "ALL");
    char name[16];
    std::snprintf(name, sizeof name, "%03d.NDX",
                  static_cast<int16_t>(conference));
    std::string entry =
        Entry(RecordAt(offset), static_cast<uint8_t>(conference));
    c.removeIndexes[name] += entry;
    if (i % 7 == 0) c.removeIndexes["PERSONAL.NDX"] += entry;
    offset += 2 * kRecordSize;
    messages.push_back(message);
  }
  c.input = BuildMessagesDat(messages);
  ASSERT_EQ(offset, c.input.size());
  c.checked = 3000;
  c.keepIndexes = c.removeIndexes;
  RunIndexCase(c, false);
  RunIndexCase(c, true);
}

// The user name is CONTROL.DAT's seventh line, cut at 25 characters and
// blank-padded; without one, no message is personal.
TEST(IndexTest, UserNameFromControlDat) {
  struct Case {
    const char* name;
    std::string controlName;
    std::string control;
    std::vector<std::string> to;   // one message in conference 1 each
    std::vector<size_t> personal;  // indexes into to
    TreeSnapshot extra = {};       // more files in the folder
  };
  auto control = [](std::string userName, std::string lineEnd = "\r\n") {
    ControlDat c;
    c.userName = std::move(userName);
    c.conferences = {{1, "General"}};
    c.lineEnd = std::move(lineEnd);
    return BuildControlDat(c);
  };
  ControlDat longBoard;
  longBoard.bbsName = std::string(40, 'B');
  longBoard.city = "";
  longBoard.userName = "Pat Reader";
  const std::string sixLines =
      "Twinsweep Test BBS\r\nTestville, TK\r\n555-555-0100\r\nTEST SYSOP\r\n"
      "00000,TESTBBS\r\nPAT READER\r\n";
  const Case cases[] = {
      {"short name padded with blanks",
       "CONTROL.DAT",
       control("Pat"),
       {"PAT", "PAT R", "PATRICIA", "ALL"},
       {0}},
      {"name of 30 characters cut to 25",
       "CONTROL.DAT",
       control("Alexandrina Bartholomew-Smythe"),
       {"ALEXANDRINA BARTHOLOMEW-S", "ALEXANDRINA BARTHOLOMEW-"},
       {0}},
      {"name of exactly 25 characters",
       "CONTROL.DAT",
       control("Alexandrina Bartholomew-S"),
       {"ALEXANDRINA BARTHOLOMEW-S", "ALEXANDRINA BARTHOLOMEW"},
       {0}},
      {"blank seventh line: no PERSONAL.NDX",
       "CONTROL.DAT",
       control("   "),
       {"", "ALL"},
       {}},
      {"empty seventh line: no PERSONAL.NDX",
       "CONTROL.DAT",
       control(""),
       {"", "ALL"},
       {}},
      {"six lines only: no PERSONAL.NDX, not the last line read",
       "CONTROL.DAT",
       sixLines,
       {"PAT READER", ""},
       {}},
      {"six lines, the last without a line end",
       "CONTROL.DAT",
       sixLines.substr(0, sixLines.size() - 2),
       {"PAT READER", ""},
       {}},
      {"empty CONTROL.DAT", "CONTROL.DAT", "", {"", "ALL"}, {}},
      {"a NUL ends the seventh line",
       "CONTROL.DAT",
       control(std::string("PAT\0READER", 10)),
       {"PAT READER", "PAT"},
       {1}},
      {"CR LF line ends are no part of the name",
       "CONTROL.DAT",
       control("Pat Reader"),
       {"PAT READER", "PAT READER\r"},
       {0}},
      {"LF line ends",
       "CONTROL.DAT",
       control("Pat Reader", "\n"),
       {"PAT READER", "PAT READER\n"},
       {0}},
      {"a first line of 40 characters, an empty second line",
       "CONTROL.DAT",
       BuildControlDat(longBoard),
       {"PAT READER", std::string(25, 'B')},
       {0}},
      {"control.dat in small letters",
       "control.dat",
       control("Pat Reader"),
       {"PAT READER", "ALL"},
       {0}},
      {"Control.Dat in mixed letters",
       "Control.Dat",
       control("Pat Reader"),
       {"PAT READER", "ALL"},
       {0}},
      {"CONTROL.DAT before control.dat",
       "CONTROL.DAT",
       control("Pat Reader"),
       {"PAT READER", "SOMEONE ELSE"},
       {0},
       {{"control.dat", control("Someone Else")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> messages;
    IndexFiles indexes;
    for (size_t i = 0; i < c.to.size(); ++i) {
      messages.push_back(TextMessage(static_cast<int>(i + 1), 1, c.to[i]));
      std::string entry = Entry(static_cast<uint32_t>(2 + 2 * i), 1);
      indexes["001.NDX"] += entry;
      for (size_t p : c.personal) {
        if (p == i) indexes["PERSONAL.NDX"] += entry;
      }
    }
    const std::string input = BuildMessagesDat(messages);
    TempDir dir;
    TreeSnapshot before = c.extra;
    before[kPacket] = input;
    before[c.controlName] = c.control;
    MakeTree(dir.path(), before);
    ToolEnv env = Clock();
    ToolResult result = RunTool(dir.path(), {kPacket, "-NDX", "-NoK"}, env);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 0);
    Echo echo;
    echo.keep = true;
    ExpectConsole(result,
                  EchoText(echo) + Progress(2 * kRecordSize, input.size()) +
                      Totals(static_cast<int>(c.to.size()), 0, true),
                  env.clock == ClockMode::kFrozen);
    TreeSnapshot expected = before;
    for (const auto& [name, bytes] : indexes) expected[name] = bytes;
    EXPECT_TRUE(SameTree(expected, TreeAfterRun(dir.path())));
  }
}

// Without a readable CONTROL.DAT the run stops before any index file is
// deleted; in remove mode the packet keeps its name and contents.
TEST(IndexTest, ControlDatMissing) {
  const std::string input =
      BuildMessagesDat({TextMessage(1, 1, kUser), TextMessage(2, 2)});
  const TreeSnapshot old = {
      {"001.NDX", Hex("00 00 00 82 01")},
      {"PERSONAL.NDX", Hex("00 00 00 82 01")},
      {"other.ndx", "lower-case name"},
  };
  struct Case {
    const char* name;
    TreeSnapshot extra;
  };
  const Case cases[] = {
      {"no CONTROL.DAT", {}},
      {"CONTROL.DAT a directory", {{"CONTROL.DAT", kDirectoryMark}}},
      {"CONTROL.DAT.BAK is another file", {{"CONTROL.DAT.BAK", "x"}}},
  };
  for (const Case& c : cases) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (keep ? ", keep mode" : ", remove mode"));
      TempDir dir;
      TreeSnapshot before = old;
      before.insert(c.extra.begin(), c.extra.end());
      before[kPacket] = input;
      MakeTree(dir.path(), before);
      std::vector<std::string> args = {kPacket, "-NDX"};
      if (keep) args.push_back("-NoK");
      ToolEnv env = Clock();
      ToolResult result = RunTool(dir.path(), args, env);
      ExpectRan(result);
      EXPECT_EQ(result.exitCode, 4);
      Echo echo;
      echo.keep = keep;
      ExpectConsole(result, EchoText(echo) + Line(kNoControl),
                    env.clock == ClockMode::kFrozen);
      EXPECT_TRUE(SameTree(before, TreeAfterRun(dir.path())));
    }
  }
}

// Old index files are every entry of the packet's folder whose name ends in
// ".NDX" in any letter case, does not begin with '.', and is a regular file
// or a symbolic link; nothing else is deleted. The packet lies in a folder
// below the working directory. (The Windows program meets no symbolic
// links: wine shows the files they name.)
TEST(IndexTest, OldIndexFilesReplaced) {
  const std::string input = BuildMessagesDat(
      {TextMessage(1, 0, kUser), TextMessage(2, 1), TextMessage(3, 0)});
  const IndexFiles fresh = {
      {"box/000.NDX", Hex("00 00 00 82 00 "
                          "00 00 40 83 00")},
      {"box/001.NDX", Hex("00 00 00 83 01")},
      {"box/PERSONAL.NDX", Hex("00 00 00 82 00")},
  };
  const TreeSnapshot survivors = {
      {"ROOT.NDX", "in the working directory, not the packet's folder"},
      {"target.txt", "the target of box/002.NDX"},
      {"targets", kDirectoryMark},
      {"targets/inside.NDX", "inside the target of box/004.NDX"},
      {"box", kDirectoryMark},
      {"box/X.DAT", "other extension"},
      {"box/NOTES.TXT", "other extension"},
      {"box/X.NDX", kDirectoryMark},
      {"box/X.NDX/003.NDX", "inside a directory named X.NDX"},
      {"box/.hidden.NDX", "a name beginning with a dot"},
      {"box/.NDX", "only the extension"},
      {"box/NDX", "no dot"},
      {"box/B.XNDX", "no dot before NDX"},
      {"box/A.NDX.OLD", "NDX not at the end"},
      {"box/CONTROL.DAT", ControlFor(kUser)},
  };
  const TreeSnapshot removed = {
      {"box/001.ndx", "old, small letters"},
      {"box/PERSONAL.Ndx", "old, mixed letters"},
      {"box/7.NDX", "old, a name the run does not write"},
      {"box/000.NDX", "old, a name the run writes again"},
      {"box/c.nDx", "old"},
  };
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep mode" : "remove mode");
    TempDir dir;
    TreeSnapshot before = survivors;
    before.insert(removed.begin(), removed.end());
    before["box/MESSAGES.DAT"] = input;
    MakeTree(dir.path(), before);
    const std::vector<const char*> links =
        TestingWindows() ? std::vector<const char*>{}
                         : std::vector<const char*>{
                               "box/002.NDX", "box/004.NDX", "box/005.NDX"};
    if (!links.empty()) {
      std::error_code error;
      std::filesystem::create_symlink("../target.txt", dir.File(links[0]),
                                      error);
      ASSERT_FALSE(error);
      std::filesystem::create_directory_symlink("../targets",
                                                dir.File(links[1]), error);
      ASSERT_FALSE(error);
      std::filesystem::create_symlink("nowhere", dir.File(links[2]), error);
      ASSERT_FALSE(error);
    }

    std::vector<std::string> args = {"box/MESSAGES.DAT", "-NDX"};
    if (keep) args.push_back("-NoK");
    ToolEnv env = Clock();
    ToolResult result = RunTool(dir.path(), args, env);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 0);
    Echo echo;
    echo.packet = "box/MESSAGES.DAT";
    echo.keep = keep;
    ExpectConsole(result,
                  EchoText(echo) + Progress(2 * kRecordSize, input.size()) +
                      Totals(3, 0, keep),
                  env.clock == ClockMode::kFrozen);

    for (const char* link : links) {
      EXPECT_TRUE(Gone(dir.File(link))) << link;
    }
    TreeSnapshot expected = survivors;
    expected["box/MESSAGES.DAT"] = input;
    if (!keep) expected["box/MESSAGES.BAK"] = input;
    expected.insert(fresh.begin(), fresh.end());
    TreeSnapshot after = TreeAfterRun(dir.path());
    // The new packet's first record carries the scan marker.
    if (!keep && after.count("box/MESSAGES.DAT") == 1) {
      EXPECT_EQ(after["box/MESSAGES.DAT"].size(), input.size());
      after["box/MESSAGES.DAT"] = input;
    }
    if (TestingWindows()) {
      // One name in any letter case: a new 001.NDX that replaced 001.ndx
      // may keep the old spelling (wine keeps it).
      auto upper = [](const TreeSnapshot& tree) {
        TreeSnapshot named;
        for (const auto& [name, bytes] : tree) {
          named[testkit::UpperAscii(name)] = bytes;
        }
        return named;
      };
      expected = upper(expected);
      after = upper(after);
    }
    EXPECT_TRUE(SameTree(expected, after));
  }
}

// A failure exit before the run commits its index files leaves the old
// index files as they were and none of its own, in both modes: the ones
// this run wrote would point into a message file that does not exist, or
// stand half written. RLIMIT_FSIZE makes a write fall short.
TEST(IndexTest, DiskFull) {
  SKIP_ON_WINDOWS("a disk that fills (a file size limit)");
  struct Case {
    const char* name;
    bool keep;
    std::vector<Message> messages;
    uint64_t limit;
  };
  std::vector<Message> small;  // about 120 KB, less than a write buffer
  std::vector<Message> large;  // about 490 KB
  for (int i = 1; i <= 60; ++i) {
    small.push_back(Sized(i, 15, static_cast<uint16_t>(1 + i % 2),
                          i % 5 == 0 ? kUser : "ALL"));
  }
  for (int i = 1; i <= 240; ++i) {
    large.push_back(Sized(i, 15, static_cast<uint16_t>(1 + i % 2),
                          i % 5 == 0 ? kUser : "ALL"));
  }
  // Keep mode writes no message file: 002.NDX outgrows the limit.
  std::vector<Message> manyInOne = {TextMessage(1, 1, kUser)};
  for (int i = 2; i <= 301; ++i) manyInOne.push_back(TextMessage(i, 2));
  std::vector<Case> cases = {
      {"remove mode, the message file's last write", false, small, 32768},
      {"remove mode, a write during the scan", false, large, 32768},
      {"remove mode, an index file and the message file", false, manyInOne,
       1024},
      {"keep mode, an index file", true, manyInOne, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = BuildMessagesDat(c.messages);
    ASSERT_GT(input.size(), c.limit);
    TempDir dir;
    TreeSnapshot before = {{kPacket, input},
                           {"CONTROL.DAT", ControlFor(kUser)},
                           {"009.NDX", "old, in place until the commit"}};
    MakeTree(dir.path(), before);
    std::vector<std::string> args = {kPacket, "-NDX"};
    if (c.keep) args.push_back("-NoK");
    ToolEnv env = Clock();
    env.fileSizeLimit = c.limit;
    ToolResult result = RunTool(dir.path(), args, env);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 5);
    Echo echo;
    echo.keep = c.keep;
    ExpectConsole(result,
                  EchoText(echo) + Progress(2 * kRecordSize, input.size()) +
                      Line(kDiskFull),
                  env.clock == ClockMode::kFrozen);
    EXPECT_TRUE(SameTree(before, TreeAfterRun(dir.path())));
    EXPECT_TRUE(Gone(dir.File(kTemporary)));
  }
}

// --- Packets of BBS software -------------------------------------------------

// The producer's own index files, rebuilt from its MESSAGES.DAT and
// CONTROL.DAT (user name in small letters, the To field in capitals).
TEST(IndexTest, RealPacketIndexesRebuiltAlike) {
  const std::string root =
      std::string(TWINSWEEP_REALDATA_DIR) + "/vision3-vision3";
  const std::string folder = FindPacketFolder(root);
  if (folder.empty()) GTEST_SKIP() << "no real packet under " << root;
  std::string packet;
  std::string control;
  IndexFiles producer;
  ASSERT_TRUE(testkit::ReadFileBytes(folder + "/MESSAGES.DAT", &packet));
  ASSERT_TRUE(testkit::ReadFileBytes(folder + "/CONTROL.DAT", &control));
  for (const char* name : {"001.NDX", "PERSONAL.NDX"}) {
    ASSERT_TRUE(testkit::ReadFileBytes(folder + "/" + name, &producer[name]))
        << name;
  }
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep mode" : "remove mode");
    TempDir dir;
    TreeSnapshot before = {{kPacket, packet}, {"CONTROL.DAT", control}};
    MakeTree(dir.path(), before);
    std::vector<std::string> args = {kPacket, "-NDX"};
    if (keep) args.push_back("-NoK");
    ToolResult result = RunTool(dir.path(), args, Clock());
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 0);
    TreeSnapshot after = TreeAfterRun(dir.path());
    for (const auto& [name, bytes] : producer) {
      ASSERT_EQ(after.count(name), 1u) << name;
      EXPECT_TRUE(SameBytes(bytes, after[name])) << name;
    }
  }
}

// A packet of today's BBS software: conference numbers above 1024 that its
// CONTROL.DAT lists, header-only vote records and a message of 659 blocks.
// Its producer writes 0 as every entry's conference byte; the record numbers
// of the rebuilt files are the producer's, the 659-block message's included.
TEST(IndexTest, RealPacketRecordNumbersRebuiltAlike) {
  const std::string root =
      std::string(TWINSWEEP_REALDATA_DIR) + "/synchronet321-hispamsx";
  const std::string folder = FindPacketFolder(root);
  if (folder.empty()) GTEST_SKIP() << "no real packet under " << root;
  std::string packet;
  std::string control;
  ASSERT_TRUE(testkit::ReadFileBytes(folder + "/MESSAGES.DAT", &packet));
  ASSERT_TRUE(testkit::ReadFileBytes(folder + "/CONTROL.DAT", &control));
  IndexFiles expected;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".NDX") continue;
    std::string bytes;
    ASSERT_TRUE(testkit::ReadFileBytes(entry.path().string(), &bytes));
    const int conference = std::atoi(name.c_str());
    for (size_t at = 4; at < bytes.size(); at += 5) {
      bytes[at] = static_cast<char>(conference & 0xFF);
    }
    expected[name] = bytes;
  }
  ASSERT_EQ(expected.count("4017.NDX"), 1u);
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep mode" : "remove mode");
    TempDir dir;
    MakeTree(dir.path(), {{kPacket, packet}, {"CONTROL.DAT", control}});
    std::vector<std::string> args = {kPacket, "-NDX"};
    if (keep) args.push_back("-NoK");
    ToolResult result = RunTool(dir.path(), args, Clock());
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 0);
    TreeSnapshot after = TreeAfterRun(dir.path());
    IndexFiles rebuilt;
    for (const auto& [name, bytes] : after) {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".NDX") {
        rebuilt[name] = bytes;
      }
    }
    EXPECT_TRUE(SameTree(expected, rebuilt));
    // The 659-block message's header is record 14821.
    EXPECT_NE(rebuilt["4017.NDX"].find(Entry(14821, 4017 & 0xFF)),
              std::string::npos);
  }
}

}  // namespace
}  // namespace twinsweep::e2e

namespace twinsweep::e2e {
namespace {

using testkit::ReadFileBytes;
using testkit::ReadFileOrEmpty;
using testkit::WriteFileBytes;

// A packet scanned before keeps all its messages in the rebuilt index: the
// copied (remove mode) or skipped (keep mode) part is framed for its
// entries, though none of it is judged again.
TEST(IndexTest, RescannedPacketKeepsItsEntries) {
  std::vector<Message> messages = {TextMessage(1, 0),
                                   TextMessage(2, 7, "test user"),
                                   Sized(3, 200, 7), TextMessage(4, 300)};
  Message headerOnly = HeaderWithCount(5, "1", 7);
  headerOnly.rawBody = "";
  messages.push_back(headerOnly);
  messages.push_back(TextMessage(6, 0));

  TempDir dir;
  WriteFileBytes(dir.path() + "/" + kPacket, BuildMessagesDat(messages));
  WriteFileBytes(dir.path() + "/CONTROL.DAT", ControlFor("TEST USER"));
  ToolResult first =
      RunTool(dir.path(), {kPacket, "-NDX", "-CF:a.crc"}, Clock());
  ExpectRan(first);
  ASSERT_EQ(first.exitCode, 0) << first.console;
  IndexFiles rebuilt;
  for (const char* name : {"000.NDX", "007.NDX", "300.NDX", "PERSONAL.NDX"}) {
    ASSERT_TRUE(ReadFileBytes(dir.path() + "/" + name, &rebuilt[name])) << name;
  }

  struct Rerun {
    const char* name;
    std::vector<std::string> args;
  } reruns[] = {
      {"remove mode", {kPacket, "-NDX", "-CF:b.crc"}},
      {"keep mode", {kPacket, "-NDX", "-NoK", "-CF:c.crc"}},
  };
  for (const Rerun& rerun : reruns) {
    SCOPED_TRACE(rerun.name);
    ToolResult result = RunTool(dir.path(), rerun.args, Clock());
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 0) << result.console;
    EXPECT_NE(result.console.find("Packet last scanned on "),
              std::string::npos);
    EXPECT_NE(result.console.find("Total messages checked    : 0\r\n"),
              std::string::npos);
    for (const auto& [name, bytes] : rebuilt) {
      EXPECT_EQ(Hex(ReadFileOrEmpty(dir.path() + "/" + name)), Hex(bytes))
          << name;
    }
  }
}

}  // namespace
}  // namespace twinsweep::e2e
