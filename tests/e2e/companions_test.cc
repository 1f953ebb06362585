// End-to-end runs over packets that carry HEADERS.DAT and VOTING.DAT beside
// MESSAGES.DAT. Remove mode used to leave them as they were while it moved
// every message after a dropped one: their sections then pointed at other
// messages, or at none, and an importer took the wrong headers or rejected
// the messages, and lost the votes. Each section must now point at the new
// offset of its own record with the conference word that record was
// written with, a dropped message's sections must be gone, and nothing
// else may change; a run that leaves them alone (keep mode, another packet
// name, an older backup read) must leave them byte for byte and say so
// where it removed messages. A run cut off after its commit leaves new
// companion files that the next run puts in place before anything else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/companion_builder.h"
#include "fixtures/packet_builder.h"
#include "platform/bytes.h"

namespace twinsweep::e2e {
namespace {

using testkit::AppendMessage;
using testkit::AppendRaw;
using testkit::HeaderOffsets;
using testkit::kRecordSize;
using testkit::Message;
using testkit::SectionConferences;
using testkit::SplitSectionGroups;
using testkit::TextMessage;

constexpr mode_t kCompanionMode = 0640;

Message HeaderOnly(int number, uint16_t conference) {
  Message message = TextMessage(number, conference);
  message.rawBody = "";
  message.rawBlockCount = "1";
  return message;
}

// The packet of most cases, by the offsets of its header records, and
// where a remove-mode run with DC -1 puts them:
//   0x80    A, conference 1                        0x80
//   0x180   A again: dropped
//   0x280   B, 16 blocks, conference 2              0x180
//   0xa80   a poll, header-only, conference 2       0x980
//   0xb00   a vote, header-only, conference 2       0xa00
//   0xb80   C, conference word of two blanks and
//           message number 12: conference 12       0xa80
//   0xc80   D to QMAIL, conference 4001 (no
//           CONTROL.DAT: kept)                     0xb80
//   0xd80   C again: dropped
//   0xe80   E, 190 blocks, passed on, conference 3  0xc80
//   0x6d80  F, conference 3                        0x6b80
std::string Packet() {
  std::string packet = testkit::FirstRecord();
  const Message a = TextMessage(1, 1);
  Message b = TextMessage(2, 2);
  b.rawBody = testkit::FillerText(15 * kRecordSize, "B");
  Message c = TextMessage(5, 0);
  c.rawConference = "  ";
  c.rawNumber = "12";
  Message e = TextMessage(7, 3);
  e.rawBody = testkit::FillerText(189 * kRecordSize, "E");
  for (const Message& m :
       {a, a, b, HeaderOnly(3, 2), HeaderOnly(4, 2), c,
        TextMessage(6, 4001, "QMAIL"), c, e, TextMessage(8, 3)}) {
    AppendMessage(&packet, m);
  }
  return packet;
}

const std::vector<uint64_t> kPacketHeaders = {
    0x80, 0x180, 0x280, 0xa80, 0xb00, 0xb80, 0xc80, 0xd80, 0xe80, 0x6d80};

// A record of blanks with the given conference word.
std::string RawRecord(uint16_t conference) {
  std::string record(kRecordSize, ' ');
  EncodeLe16(reinterpret_cast<uint8_t*>(&record[123]), conference);
  return record;
}

// A packet that ends in a netstatus record:
//   0x80   A, conference 1                      0x80
//   0x180  A again: dropped
//   0x280  a netstatus record, conference 9      0x180
//   0x300  a record of conference word 77        0x200
//   0x380  a record of conference word 88        0x280
//   0x400  a piece of 60 bytes: no record
std::string NetstatusPacket() {
  std::string packet = testkit::FirstRecord();
  AppendMessage(&packet, TextMessage(1, 1));
  AppendMessage(&packet, TextMessage(1, 1));
  Message netstatus = HeaderOnly(9, 9);
  netstatus.rawBlockCount = "0";
  AppendMessage(&packet, netstatus);
  AppendRaw(&packet, RawRecord(77));
  AppendRaw(&packet, RawRecord(88));
  AppendRaw(&packet, std::string(60, 'x'));
  return packet;
}

std::string Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

// "[<offset in small hex>]" and LF.
std::string OffsetLine(uint64_t offset) {
  char line[24];
  std::snprintf(line, sizeof line, "[%llx]\n",
                static_cast<unsigned long long>(offset));
  return line;
}

// Every section of every group points at a header record of the packet,
// and each section's Conference number is that record's conference word.
testing::AssertionResult PointsAtItsRecords(std::string_view packet,
                                            std::string_view companion) {
  const std::vector<uint64_t> targets = testkit::SectionTargets(packet);
  for (const testkit::SectionGroup& group : SplitSectionGroups(companion)) {
    if (!group.offset) continue;
    const std::string line = OffsetLine(*group.offset);
    bool isTarget = false;
    for (uint64_t t : targets) isTarget = isTarget || t == *group.offset;
    if (!isTarget) {
      return testing::AssertionFailure() << line << " is no header record";
    }
    const uint16_t word = DecodeLe16(
        reinterpret_cast<const uint8_t*>(packet.data() + *group.offset + 123));
    for (const std::optional<uint32_t>& conference :
         SectionConferences(group.text)) {
      if (conference && *conference != word) {
        return testing::AssertionFailure()
               << line << " says conference " << *conference << ", its record "
               << word;
      }
    }
  }
  return testing::AssertionSuccess();
}

// The stem of a companion's name ("headers" of "headers.dat").
std::string Stem(const std::string& name) {
  return name.substr(0, name.size() - 4);
}

// A table of sections through whole remove-mode runs, the output byte for
// byte: which offsets move where, which sections go, and how each section's
// first Conference line gets its record's word.
TEST(CompanionsTest, SectionsThroughWholeRuns) {
  const std::string packet = Packet();
  ASSERT_EQ(HeaderOffsets(packet), kPacketHeaders);
  const std::string netstatus = NetstatusPacket();
  const std::string mib(1 << 20, 'm');
  const struct {
    const char* name;
    std::string file;  // the companion's name in the folder
    std::string in;
    std::string out;
    std::vector<std::string> args = {};
    const std::string* messages = nullptr;  // the packet (default: Packet())
  } cases[] = {
      {"offsets in either case and with leading zeros", "HEADERS.DAT",
       "[80]\nConference: 1\n[00000A80]\nConference: 2\n[b00]\nConference: "
       "2\n[0C80]\nConference: 4001\n[6D80]\nConference: 3\n",
       "[80]\nConference: 1\n[980]\nConference: 2\n[a00]\nConference: "
       "2\n[b80]\nConference: 4001\n[6b80]\nConference: 3\n"},
      {"[0], inside a body, beyond the end, a dropped message", "HEADERS.DAT",
       "[0]\nSubject: zero\n[100]\nSubject: A's body\n[1000]\nSubject: in "
       "B\n[ffffff80]\nSubject: beyond\n[180]\nSubject: the repeat\n[280]\n"
       "Conference: 2\n",
       "[180]\nConference: 2\n"},
      {"a named section first, and one after a dropped section", "HEADERS.DAT",
       "[vote:<first@x>]\nConference: 2\n[80]\n[poll:<p@x>]\nConference: "
       "1\n[d80]\n[vote:<gone@x>]\nConference: 12\n[e80]\nConference: 3\n",
       "[80]\n[poll:<p@x>]\nConference: 1\n[c80]\nConference: 3\n"},
      {"each section's first Conference line, a named section's too",
       "HEADERS.DAT",
       "[280]\nConference: 7\nConference: 8\n[vote:<v@x>]\nSubject: "
       "s\nConference: 9\n",
       "[180]\nConference: 2\nConference: 8\n[vote:<v@x>]\nSubject: "
       "s\nConference: 2\n"},
      {"the word as written: read from the number field, 4001 kept",
       "HEADERS.DAT", "[b80]\nConference: 0\n[c80]\nConference: 161\n",
       "[a80]\nConference: 12\n[b80]\nConference: 4001\n"},
      {"Conference = N", "HEADERS.DAT", "[80]\nConference \t=  99\n",
       "[80]\nConference \t=  1\n"},
      {"no Conference line", "HEADERS.DAT", "[a80]\nSubject: s\n",
       "[980]\nSubject: s\n"},
      {"CR LF and LF mixed, a last line without line end", "HEADERS.DAT",
       "[80]\r\nSubject: a\nConference: 9\r\n[280]\nConference: 9",
       "[80]\r\nSubject: a\nConference: 1\r\n[180]\nConference: 2"},
      {"NUL bytes", "HEADERS.DAT",
       std::string("[80]\nSubject: a\0b\n\0\nConference: 9\0\n", 33),
       std::string("[80]\nSubject: a\0b\n\0\nConference: 1\0\n", 33)},
      {"a line of 1 MiB", "HEADERS.DAT",
       "[80]\nX-Long: " + mib + "\nConference: 9\n[280]\n" + mib + "\n",
       "[80]\nX-Long: " + mib + "\nConference: 1\n[180]\n" + mib + "\n"},
      {"text before the first section", "HEADERS.DAT", "; list\r\n\r\n[80]\n",
       "; list\r\n\r\n[80]\n"},
      {"a vote pair between two removals", "VOTING.DAT",
       "[a80]\n[poll:<p@x>]\nMaxVotes = 1\nConference: 2\n\n[b00]\n[vote:<v@"
       "x>]\nIn-Reply-To: <p@x>\nConference: 2\n\n",
       "[980]\n[poll:<p@x>]\nMaxVotes = 1\nConference: 2\n\n[a00]\n[vote:<v@"
       "x>]\nIn-Reply-To: <p@x>\nConference: 2\n\n"},
      {"duplicates moved by DC",
       "VOTING.DAT",
       "[180]\nConference: 1\n[280]\nConference: 2\n[d80]\nConference: 12\n",
       "[180]\nConference: 5\n[280]\nConference: 2\n[d80]\nConference: 5\n",
       {"-DC:5"}},
      {"a negative DC",
       "HEADERS.DAT",
       "[180]\nConference: 1\n",
       "[180]\nConference: 65531\n",
       {"-DC:-5"}},
      {"names found in small letters", "headers.dat", "[2]\n[b00]\n",
       "[a00]\n"},
      {"a netstatus record and the whole records after it",
       "HEADERS.DAT",
       "[280]\nConference: 0\n[300]\nConference: 0\n[380]\nConference: "
       "0\n[3c0]\nConference: 0\n[400]\nConference: 0\n",
       "[180]\nConference: 9\n[200]\nConference: 77\n[280]\nConference: 88\n",
       {},
       &netstatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& messages = c.messages ? *c.messages : packet;
    TempDir dir;
    MakeTree(dir.path(), {{"MESSAGES.DAT", messages}, {c.file, c.in}});
    ASSERT_EQ(chmod(dir.File(c.file).c_str(), kCompanionMode), 0);
    std::vector<std::string> args = {"MESSAGES.DAT"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult result = RunTool(dir.path(), args);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 1) << Printable(result.console);

    TreeSnapshot after = SnapshotTree(dir.path());
    EXPECT_TRUE(TakeOutHashFiles(&after));
    const std::string newPacket = after["MESSAGES.DAT"];
    after.erase("MESSAGES.DAT");
    after.erase("MSGSDUPE.CRC");
    EXPECT_TRUE(SameTree({{"MESSAGES.BAK", messages},
                          {c.file, c.out},
                          {Stem(c.file) + ".BAK", c.in}},
                         after));
    EXPECT_TRUE(PointsAtItsRecords(newPacket, after[c.file]));
    // Windows keeps only whether a file is read-only: a writable one's new
    // file is made as any new file is.
    EXPECT_EQ(Mode(dir.File(c.file)), OnSystem("0640", "0644"));
  }
}

// A packet scanned before: the part its marker covers stays where it is,
// and so do its sections (one inside a body there goes, one at a record
// copied after a netstatus record stays); the messages added after it are
// judged, and an added repeat's section goes.
TEST(CompanionsTest, PacketResumedByItsScanMarker) {
  const std::string packet = Packet();
  const std::string netstatus = NetstatusPacket();
  for (const std::string* messages : {&packet, &netstatus}) {
    const bool plain = messages == &packet;
    SCOPED_TRACE(plain ? "messages" : "a netstatus record");
    TempDir dir;
    std::string headers;
    for (uint64_t offset : HeaderOffsets(*messages)) {
      headers += OffsetLine(offset) + "Conference: 0\n";
    }
    MakeTree(dir.path(),
             {{"MESSAGES.DAT", *messages}, {"HEADERS.DAT", headers}});
    ExpectRan(RunTool(dir.path(), {"MESSAGES.DAT"}));
    std::string scanned = testkit::ReadFileOrEmpty(dir.File("MESSAGES.DAT"));
    const std::string rewritten =
        testkit::ReadFileOrEmpty(dir.File("HEADERS.DAT"));
    ASSERT_TRUE(PointsAtItsRecords(scanned, rewritten));

    // 0x200: inside B's body, or the first record after the netstatus one.
    const std::string at200 = OffsetLine(0x200) + "X: 200\n";
    const uint64_t added = scanned.size();
    AppendMessage(&scanned, TextMessage(20, 6));
    AppendMessage(&scanned, TextMessage(20, 6));
    ASSERT_TRUE(testkit::WriteFileBytes(dir.File("MESSAGES.DAT"), scanned));
    ASSERT_TRUE(testkit::WriteFileBytes(
        dir.File("HEADERS.DAT"),
        rewritten + at200 + OffsetLine(added) + "Conference: 0\n" +
            OffsetLine(added + 256) + "Conference: 0\n"));
    const ToolResult again = RunTool(dir.path(), {"MESSAGES.DAT"});
    ExpectRan(again);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(SameBytes(rewritten + (plain ? "" : at200) + OffsetLine(added) +
                              "Conference: 6\n",
                          testkit::ReadFileOrEmpty(dir.File("HEADERS.DAT"))));
  }
}

// A folder's files without those a run reads and writes for its packet:
// the packet and its backup, the tracking file, the index files.
TreeSnapshot WithoutRunFiles(TreeSnapshot tree) {
  EXPECT_TRUE(TakeOutHashFiles(&tree));
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string& name = it->first;
    const bool runs =
        name == "MESSAGES.DAT" || name == "MESSAGES.BAK" || name == "PKT.DAT" ||
        name == "PKT.BAK" || name == "MSGSDUPE.CRC" ||
        (name.size() > 4 && name.compare(name.size() - 4, 4, ".NDX") == 0);
    it = runs ? tree.erase(it) : std::next(it);
  }
  return tree;
}

// Runs that leave the companion files alone: keep mode, with index files
// rebuilt or without; a packet of another name, whose folder's HEADERS.DAT
// and VOTING.DAT point into MESSAGES.DAT; the recovery path, where the
// packet is missing and an older backup is read. Nothing of them changes,
// nothing is made beside them, and a run that removed messages says it
// left them.
TEST(CompanionsTest, RunsThatLeaveThemAlone) {
  const std::string packet = Packet();
  const std::string headers = "[80]\nConference: 1\n[280]\nConference: 2\n";
  const std::string voting = "[a80]\n[poll:<p@x>]\nConference: 2\n";
  const std::string unique =
      testkit::BuildMessagesDat({TextMessage(1, 1), TextMessage(2, 2)});
  const std::string control = testkit::BuildControlDat(testkit::ControlDat());
  const struct {
    const char* name;
    TreeSnapshot before;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> warnings;
    const char* posixOnly = nullptr;  // what the case needs that POSIX has
  } cases[] = {
      {"keep mode",
       {{"MESSAGES.DAT", packet},
        {"HEADERS.DAT", headers},
        {"VOTING.DAT", voting}},
       {"MESSAGES.DAT", "-NoK"},
       1,
       {}},
      {"keep mode rebuilding the index files, a new file a run left beside",
       {{"MESSAGES.DAT", packet},
        {"CONTROL.DAT", control},
        {"HEADERS.DAT", headers},
        {"HEADERS.NEW", headers}},
       {"MESSAGES.DAT", "-NoK", "-NDX"},
       1,
       {}},
      {"another packet name",
       {{"PKT.DAT", packet}, {"headers.dat", headers}, {"VOTING.DAT", voting}},
       {"PKT.DAT"},
       1,
       {"headers.dat left as it was: it belongs to MESSAGES.DAT, not to the "
        "packet 'PKT.DAT'",
        "VOTING.DAT left as it was: it belongs to MESSAGES.DAT, not to the "
        "packet 'PKT.DAT'"}},
      {"another packet name, nothing removed",
       {{"PKT.DAT", unique}, {"HEADERS.DAT", headers}},
       {"PKT.DAT"},
       0,
       {}},
      {"a companion that is a symbolic link",
       {{"MESSAGES.DAT", packet},
        {"ELSEWHERE.TXT", headers},
        {"HEADERS.DAT", SymlinkMark("ELSEWHERE.TXT")}},
       {"MESSAGES.DAT"},
       1,
       {"HEADERS.DAT left as it was: it is a symbolic link, which is not "
        "followed, so its sections may point at the wrong messages"},
       "symbolic links"},
      {"the packet missing, its older backup read",
       {{"MESSAGES.BAK", packet}, {"HEADERS.DAT", headers}},
       {"MESSAGES.DAT"},
       1,
       {"HEADERS.DAT left as it was: the packet was missing and its backup "
        "'MESSAGES.BAK' was read, so its sections may point at the wrong "
        "messages"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.posixOnly != nullptr && TestingWindows()) {
      std::cout << "[ skipped  ] " << c.name << ": needs " << c.posixOnly
                << ", which Windows has not" << std::endl;
      continue;
    }
    TempDir dir;
    MakeTree(dir.path(), c.before);
    const ToolResult result = RunTool(dir.path(), c.args);
    ExpectRan(result, c.warnings);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_TRUE(SameTree(WithoutRunFiles(c.before),
                         WithoutRunFiles(SnapshotTree(dir.path()))));
  }
}

// The companion files of Packet(): a section for every header record, and
// the poll and the vote.
std::string AllHeaders(const std::string& packet) {
  std::string headers;
  for (uint64_t offset : HeaderOffsets(packet)) {
    headers += OffsetLine(offset) + "Conference: 0\n";
  }
  return headers;
}
constexpr char kVoting[] =
    "[a80]\n[poll:<p@x>]\nConference: 2\n[b00]\n[vote:<v@x>]\nConference: "
    "2\n";

// What a whole remove-mode run makes of Packet() and its companions.
struct WholeRun {
  std::string packet;  // the new one
  std::string headers;
  std::string voting;
};

WholeRun RunWhole() {
  WholeRun whole;
  TempDir dir;
  const std::string packet = Packet();
  MakeTree(dir.path(), {{"MESSAGES.DAT", packet},
                        {"HEADERS.DAT", AllHeaders(packet)},
                        {"VOTING.DAT", kVoting}});
  const ToolResult result = RunTool(dir.path(), {"MESSAGES.DAT"});
  ExpectRan(result);
  EXPECT_EQ(result.exitCode, 1);
  whole.packet = testkit::ReadFileOrEmpty(dir.File("MESSAGES.DAT"));
  whole.headers = testkit::ReadFileOrEmpty(dir.File("HEADERS.DAT"));
  whole.voting = testkit::ReadFileOrEmpty(dir.File("VOTING.DAT"));
  return whole;
}

// The names of a folder's files that a run makes for the moment only.
std::vector<std::string> LeftNewFiles(const TreeSnapshot& tree) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : tree) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".NEW") == 0) {
      names.push_back(name);
    }
  }
  return names;
}

// A run cut off after its commit point (the new packet in place) leaves
// its companions' new files beside their old ones; the next run puts them
// in place before it reads them, so that it rewrites the companions of the
// packet as it stands, not the old ones, which point at other messages.
// A new file beside the packet's new file is of a run that never committed:
// it goes, and the run starts from the old files.
TEST(CompanionsTest, NextRunPutsInPlaceWhatACutRunLeft) {
  const std::string packet = Packet();
  const std::string oldHeaders = AllHeaders(packet);
  const WholeRun whole = RunWhole();
  ASSERT_TRUE(PointsAtItsRecords(whole.packet, whole.headers));
  ASSERT_NE(whole.headers, oldHeaders);
  const TreeSnapshot committed = {{"MESSAGES.DAT", whole.packet},
                                  {"MESSAGES.BAK", packet}};
  auto with = [](TreeSnapshot tree, const TreeSnapshot& more) {
    for (const auto& [name, bytes] : more) tree[name] = bytes;
    return tree;
  };
  const struct {
    const char* name;
    TreeSnapshot before;
    TreeSnapshot companions;          // what the run must leave
    const char* posixOnly = nullptr;  // what the case needs that POSIX has
  } cases[] = {
      {"cut before the companions' renames",
       with(committed, {{"HEADERS.DAT", oldHeaders},
                        {"HEADERS.NEW", whole.headers},
                        {"VOTING.DAT", kVoting},
                        {"VOTING.NEW", whole.voting}}),
       {{"HEADERS.DAT", whole.headers}, {"VOTING.DAT", whole.voting}}},
      {"cut between the two companions",
       with(committed, {{"HEADERS.DAT", whole.headers},
                        {"HEADERS.BAK", oldHeaders},
                        {"VOTING.DAT", kVoting},
                        {"VOTING.NEW", whole.voting}}),
       {{"HEADERS.DAT", whole.headers}, {"VOTING.DAT", whole.voting}}},
      {"cut with the old file gone (renamed to its backup first)",
       with(committed,
            {{"HEADERS.BAK", oldHeaders}, {"HEADERS.NEW", whole.headers}}),
       {{"HEADERS.DAT", whole.headers}}},
      {"names in small letters",
       with(committed,
            {{"headers.dat", oldHeaders}, {"headers.NEW", whole.headers}}),
       {{"headers.dat", whole.headers}}},
      {"the packet's new file beside: no commit",
       {{"MESSAGES.DAT", packet},
        {"MESSAGES.NEW", "a piece of a new packet"},
        {"HEADERS.DAT", oldHeaders},
        {"HEADERS.NEW", "[80]\nConference: 1\n"},
        {"VOTING.DAT", kVoting}},
       {{"HEADERS.DAT", whole.headers}, {"VOTING.DAT", whole.voting}}},
      {"a name no run makes",
       with(committed,
            {{"HEADERS.DAT", whole.headers}, {"HEADERS.new", oldHeaders}}),
       {{"HEADERS.DAT", whole.headers}, {"HEADERS.new", oldHeaders}},
       "names told apart by their letter case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.posixOnly != nullptr && TestingWindows()) {
      std::cout << "[ skipped  ] " << c.name << ": needs " << c.posixOnly
                << ", which Windows has not" << std::endl;
      continue;
    }
    TempDir dir;
    MakeTree(dir.path(), c.before);
    const ToolResult result = RunTool(dir.path(), {"MESSAGES.DAT"});
    ExpectRan(result);
    const TreeSnapshot after = SnapshotTree(dir.path());
    EXPECT_TRUE(SameBytes(MaskScanTime(whole.packet),
                          MaskScanTime(after.at("MESSAGES.DAT"))));
    for (const auto& [name, bytes] : c.companions) {
      EXPECT_TRUE(SameBytes(bytes, after.count(name) ? after.at(name) : ""))
          << name;
    }
    EXPECT_EQ(LeftNewFiles(after), std::vector<std::string>());
  }

  // A run that fails leaves none of the new files it found beside the
  // packet's: one left standing would be taken for the rest of a commit
  // once the packet's new file is gone.
  if (TestingWindows()) {
    std::cout << "[ skipped  ] a run that fails: needs a disk that fills (a "
                 "file size limit), which Windows has not"
              << std::endl;
    return;
  }
  TempDir dir;
  MakeTree(dir.path(), {{"MESSAGES.DAT", packet},
                        {"MESSAGES.NEW", "a piece of a new packet"},
                        {"HEADERS.DAT", oldHeaders},
                        {"HEADERS.NEW", "[80]\nConference: 1\n"}});
  ToolEnv full;
  full.fileSizeLimit = 1000;
  const ToolResult failed = RunTool(dir.path(), {"MESSAGES.DAT"}, full);
  ExpectRan(failed);
  EXPECT_EQ(failed.exitCode, 5);
  EXPECT_TRUE(SameTree({{"HEADERS.DAT", oldHeaders}},
                       WithoutRunFiles(SnapshotTree(dir.path()))));
  EXPECT_EQ(testkit::ReadFileOrEmpty(dir.File("MESSAGES.DAT")), packet);
}

// A companion that cannot take its place after the packet's commit (its
// backup's name is a folder) is a warning, and its new file stays; runs
// then stop before they touch anything until it can, and the first that
// can puts it in place.
TEST(CompanionsTest, CompanionThatCannotTakeItsPlace) {
  const std::string packet = Packet();
  const std::string oldHeaders = AllHeaders(packet);
  const WholeRun whole = RunWhole();
  TempDir dir;
  MakeTree(dir.path(), {{"MESSAGES.DAT", packet},
                        {"HEADERS.DAT", oldHeaders},
                        {"HEADERS.BAK/KEEP", "a file"},
                        {"VOTING.DAT", kVoting}});
  const ToolResult first = RunTool(dir.path(), {"MESSAGES.DAT"});
  ExpectRan(first,
            {"cannot put 'HEADERS.NEW' in place of 'HEADERS.DAT' (cannot back "
             "up 'HEADERS.DAT' as 'HEADERS.BAK': " +
             OnSystem("Is a directory", "Access denied") +
             "); the next remove-mode run on the packet puts it there"});
  EXPECT_EQ(first.exitCode, 1);
  TreeSnapshot left = SnapshotTree(dir.path());
  EXPECT_EQ(left["HEADERS.DAT"], oldHeaders);
  EXPECT_EQ(left["HEADERS.NEW"], whole.headers);
  EXPECT_EQ(left["VOTING.DAT"], whole.voting);

  const ToolResult refused = RunTool(dir.path(), {"MESSAGES.DAT"});
  ExpectRan(refused);
  EXPECT_EQ(refused.exitCode, 4);
  EXPECT_EQ(ChannelLines(refused.console).back(),
            "System error occured trying to create backup file");
  EXPECT_EQ(refused.errors,
            "twnsweep: cannot back up 'HEADERS.DAT' as 'HEADERS.BAK': " +
                OnSystem("Is a directory", "Access denied") + "\n");
  EXPECT_TRUE(SameTree(left, SnapshotTree(dir.path())));

  std::error_code error;
  std::filesystem::remove_all(dir.File("HEADERS.BAK"), error);
  const ToolResult next = RunTool(dir.path(), {"MESSAGES.DAT"});
  ExpectRan(next);
  EXPECT_EQ(next.exitCode, 0);
  const TreeSnapshot after = SnapshotTree(dir.path());
  EXPECT_TRUE(SameBytes(whole.headers, after.at("HEADERS.DAT")));
  EXPECT_EQ(LeftNewFiles(after), std::vector<std::string>());
}

size_t OffsetSections(std::string_view companion) {
  size_t n = 0;
  for (const testkit::SectionGroup& group : SplitSectionGroups(companion)) {
    n += group.offset ? 1 : 0;
  }
  return n;
}

// The two real packets with companion files, every twentieth message (the
// one message of the small one) repeated right after itself and its
// sections copied for the repeat. Dropping the repeats must give back the
// packet's own HEADERS.DAT and VOTING.DAT byte for byte: every kept message
// and vote has exactly the section it had, at its new offset, and no
// dropped message keeps one; and every section's Conference is the word
// of the header it points at. Moving the repeats (DC) instead keeps every
// section, the repeats' with the DC conference.
TEST(CompanionsTest, RealPacketsWithMessagesRepeated) {
  const struct {
    const char* packet;
    int every;
    std::vector<std::string> companions;
    const char* dc;  // a conference its CONTROL.DAT lists
  } packets[] = {
      {"synchronet321-hispamsx", 20, {"HEADERS.DAT", "VOTING.DAT"}, "-DC:1002"},
      {"vision3-testbbs", 1, {"HEADERS.DAT"}, "-DC:0"},
  };
  for (const auto& p : packets) {
    SCOPED_TRACE(p.packet);
    const std::string root =
        std::string(TWINSWEEP_REALDATA_DIR) + "/" + p.packet;
    const std::string folder = FindPacketFolder(root);
    if (folder.empty()) GTEST_SKIP() << "no real packet under " << root;
    std::string messages;
    std::string control;
    ASSERT_TRUE(testkit::ReadFileBytes(folder + "/MESSAGES.DAT", &messages));
    ASSERT_TRUE(testkit::ReadFileBytes(folder + "/CONTROL.DAT", &control));
    std::vector<std::string> companions;
    for (const std::string& name : p.companions) {
      companions.emplace_back();
      ASSERT_TRUE(
          testkit::ReadFileBytes(folder + "/" + name, &companions.back()));
    }
    const testkit::RepeatedPacket repeated =
        testkit::RepeatMessages(messages, companions, p.every);
    ASSERT_GT(repeated.repeats, 0u);
    TreeSnapshot before = {{"MESSAGES.DAT", repeated.messages},
                           {"CONTROL.DAT", control}};
    for (size_t i = 0; i < p.companions.size(); ++i) {
      before[p.companions[i]] = repeated.companions[i];
    }
    for (const char* dc : {"", p.dc}) {
      SCOPED_TRACE(*dc ? dc : "repeats dropped");
      TempDir dir;
      MakeTree(dir.path(), before);
      std::vector<std::string> args = {"MESSAGES.DAT"};
      if (*dc) args.push_back(dc);
      const ToolResult result = RunTool(dir.path(), args);
      ExpectRan(result);
      EXPECT_EQ(result.exitCode, 1);
      const TreeSnapshot after = SnapshotTree(dir.path());
      const std::string& packet = after.at("MESSAGES.DAT");
      for (size_t i = 0; i < p.companions.size(); ++i) {
        const std::string& name = p.companions[i];
        SCOPED_TRACE(name);
        const std::string& out = after.at(name);
        EXPECT_TRUE(PointsAtItsRecords(packet, out));
        EXPECT_EQ(after.at(Stem(name) + ".BAK"), repeated.companions[i]);
        if (*dc == '\0') {
          EXPECT_TRUE(SameBytes(companions[i], out));
          EXPECT_EQ(OffsetSections(out), OffsetSections(companions[i]));
        } else {
          EXPECT_EQ(OffsetSections(out),
                    OffsetSections(repeated.companions[i]));
        }
      }
    }
  }
}

}  // namespace
}  // namespace twinsweep::e2e
