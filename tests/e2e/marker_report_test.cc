// End-to-end runs of twnsweep over message files that bear the scan marker,
// and the end of every normal run: the totals, the activity log and the exit
// code. Every run has a clock frozen at a time of its own, so that the scan
// times written, the run times saved and the log's date line are known
// exactly, and so that runs on one tracking file follow each other in time
// (a run whose clock is not later than the last saved run is refused).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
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
using testkit::AppendRaw;
using testkit::BuildMessagesDat;
using testkit::BuildTrackingFile;
using testkit::EntryOf;
using testkit::FirstRecord;
using testkit::JudgedForm;
using testkit::kRecordSize;
using testkit::Message;
using testkit::MessageBytes;
using testkit::TextMessage;
using testkit::TrackingEntry;
using testkit::WithScanMarker;

constexpr char kCopying[] = "Copying already scanned portion to output";
constexpr char kLogFailed[] = "System error occured trying to open Log file";
constexpr char kSeparator[] = "*****************************************";

// A frozen clock: the time it stands at (in UTC), the same instant in
// seconds since 1970, and how the marker line shows it in UTC.
struct Clock {
  const char* when;
  uint32_t seconds;
  const char* shown;
};
constexpr Clock kRun1 = {"2026-12-24 08:00:00", 1798099200,
                         "Thursday December 24,2026 @08:00AM"};
constexpr Clock kRun2 = {"2026-12-24 13:30:00", 1798119000,
                         "Thursday December 24,2026 @01:30PM"};
constexpr Clock kRun3 = {"2026-12-25 00:15:00", 1798157700,
                         "Friday December 25,2026 @12:15AM"};

// The scan time of the marks made up by the tests, 1992-01-03 15:04:00 UTC.
constexpr uint32_t kOldScan = 694451040;
constexpr char kOldScanShown[] = "Friday January 03,1992 @03:04PM";

// Runs the tool in dir under a clock frozen at when, in the time zone tz
// when it is given (UTC otherwise).
ToolResult RunAt(const TempDir& dir, std::string_view when,
                 const std::vector<std::string>& args,
                 std::string_view tz = "") {
  ToolEnv env;
  env.clock = ClockMode::kFrozen;
  env.fakeTime = when;
  if (!tz.empty()) env.timeZone = tz;
  return RunTool(dir.path(), args, env);
}

// What the settings echo is expected to show.
struct Echo {
  std::string packet = kPacket;  // as typed; shown upper-cased
  std::optional<int> dc;
  std::string log;
  bool keep = false;
};

std::string EchoText(const Echo& echo) {
  std::string text =
      Line("QWK file to be processed  : " + testkit::UpperAscii(echo.packet));
  text += Line(std::string("CRC tracking file         : ") + kTracking);
  if (echo.dc) {
    text += Line("Conference to hold dupes  : " + std::to_string(*echo.dc));
  }
  text += Line("Number of CRC's to track  : 32756");
  text += Line("Number of days to track   : 24855");
  if (!echo.log.empty()) {
    text +=
        Line("Logfile                   : " + testkit::UpperAscii(echo.log));
  }
  text += Line("Rebuild .NDX files        : No");
  text += Line(std::string("Remove duplicate messages : ") +
               (echo.keep ? "No" : "Yes"));
  text += Line("");
  return text;
}

Echo KeepEcho() {
  Echo echo;
  echo.keep = true;
  return echo;
}

// The two lines of a marked file: when, and by which version.
std::string MarkerLines(std::string_view shown,
                        std::string_view version = "1.03") {
  return Line("Packet last scanned on " + std::string(shown)) +
         Line(" by Twinsweep version " + std::string(version)) + Line("");
}

// Checks how a run ended and what it showed after the memory line.
void ExpectRun(const ToolResult& result, int exitCode,
               const std::string& console) {
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, 0);
  ExpectErrorStream(result);
  EXPECT_EQ(result.exitCode, exitCode);
  std::string actual = MaskMemoryLine(result.console);
  std::string wanted = MaskedMemoryLine() + console;
  EXPECT_TRUE(SameBytes(wanted, actual)) << "console:\n"
                                         << Printable(actual) << "\nexpected:\n"
                                         << Printable(wanted);
}

// The files a run left in dir, the hash file taken out: it must belong to
// the tracking file beside it (its hashes are the duplicate tests' concern).
TreeSnapshot FilesLeft(const TempDir& dir) {
  TreeSnapshot tree = SnapshotTree(dir.path());
  EXPECT_TRUE(TakeOutHashFiles(&tree));
  return tree;
}

// --- Messages --------------------------------------------------------------

// A short normal message with a body of its own (no two numbers alike).

// Bytes of messages as they stand in an input.
std::string Raw(const std::vector<Message>& messages) {
  std::string bytes;
  for (const Message& message : messages) bytes += MessageBytes(message);
  return bytes;
}

// Bytes of messages as a scan writes the ones it judged and kept (the To
// field upper-cased).
std::string Kept(const std::vector<Message>& messages) {
  std::string bytes;
  for (const Message& message : messages) {
    bytes += JudgedForm(MessageBytes(message));
  }
  return bytes;
}

std::vector<TrackingEntry> EntriesOf(const std::vector<Message>& messages) {
  std::vector<TrackingEntry> entries;
  for (const Message& message : messages) entries.push_back(EntryOf(message));
  return entries;
}

// The first record of file with bytes 112 to 125 set: tag, version bytes
// (minor at 116, major at 117), scan time and scanned length.
std::string WithMark(std::string_view file, std::string_view tag, uint8_t minor,
                     uint8_t major, uint32_t scanTime, uint32_t scannedLength) {
  std::string marked = WithScanMarker(file, scanTime, scannedLength);
  marked.replace(testkit::kMarkerOffset, 4, tag.substr(0, 4));
  marked[116] = static_cast<char>(minor);
  marked[117] = static_cast<char>(major);
  return marked;
}

constexpr std::string_view kTag("Tws\0", 4);

// --- Rescanning a marked file ----------------------------------------------

// A remove-mode run over the file that an earlier run wrote copies it whole
// and judges nothing; the new file differs from its input in the scan time
// only. A keep-mode run over it shows the same two lines and leaves every
// file as it was.
TEST(MarkerTest, RescanOfItsOwnOutput) {
  const std::vector<Message> kept = {TextMessage(1, 0, "All"),
                                     TextMessage(2, 1, "All"),
                                     TextMessage(3, 0, "All")};
  const std::string input =
      BuildMessagesDat({TextMessage(1, 0, "All"), TextMessage(2, 1, "All"),
                        TextMessage(1, 0, "All"), TextMessage(3, 0, "All")});
  TempDir dir;
  MakeTree(dir.path(), {{kPacket, input}});

  // First run: the copy of message 1 goes; the new file gets the mark.
  const std::string written = FirstRecord() + Kept(kept);
  const std::string first = WithScanMarker(written, kRun1.seconds);
  ExpectRun(RunAt(dir, kRun1.when, {kPacket}), 1,
            EchoText({}) + Progress(2 * kRecordSize, input.size()) +
                Totals(4, 1, false));
  const std::string store1 =
      BuildTrackingFile({{kRun1.seconds, 0}}, EntriesOf(kept));
  EXPECT_TRUE(
      SameTree({{kPacket, first}, {kBackup, input}, {kTracking, store1}},
               FilesLeft(dir)));

  // Second run over that file, unchanged.
  ExpectRun(RunAt(dir, kRun2.when, {kPacket}), 0,
            EchoText({}) + MarkerLines(kRun1.shown) + Line(kCopying) +
                Totals(0, 0, false));
  std::string second;
  ASSERT_TRUE(testkit::ReadFileBytes(dir.File(kPacket), &second));
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (i >= 118 && i < 122) continue;
    ASSERT_EQ(second[i], first[i]) << "offset " << i;
  }
  EXPECT_TRUE(SameBytes(WithScanMarker(first, kRun2.seconds), second));
  const std::string store2 = BuildTrackingFile(
      {{kRun1.seconds, 0}, {kRun2.seconds, 3}}, EntriesOf(kept));
  const TreeSnapshot after2 = {
      {kPacket, second}, {kBackup, first}, {kTracking, store2}};
  EXPECT_TRUE(SameTree(after2, FilesLeft(dir)));

  // Keep mode over the marked file: the two lines, no copy, nothing judged.
  ExpectRun(
      RunAt(dir, kRun3.when, {kPacket, "-NoK"}), 0,
      EchoText(KeepEcho()) + MarkerLines(kRun2.shown) + Totals(0, 0, true));
  EXPECT_TRUE(SameTree(after2, FilesLeft(dir)));
}

// Messages appended to a marked file after its scanned length are the only
// ones judged: a message learnt by the earlier run, and a repeat among the
// added ones, are duplicates; the scanned part is carried over unchanged.
TEST(MarkerTest, AppendedMessagesAloneAreJudged) {
  const std::string input =
      BuildMessagesDat({TextMessage(1, 0, "All"), TextMessage(2, 1, "All")});
  TempDir dir;
  MakeTree(dir.path(), {{kPacket, input}});
  ExpectRun(RunAt(dir, kRun1.when, {kPacket}), 0,
            EchoText({}) + Progress(2 * kRecordSize, input.size()) +
                Totals(2, 0, false));
  std::string scanned;
  ASSERT_TRUE(testkit::ReadFileBytes(dir.File(kPacket), &scanned));
  ASSERT_TRUE(
      SameBytes(WithScanMarker(FirstRecord() + Kept({TextMessage(1, 0, "All"),
                                                     TextMessage(2, 1, "All")}),
                               kRun1.seconds),
                scanned));
  const std::string store1 = BuildTrackingFile(
      {{kRun1.seconds, 0}},
      EntriesOf({TextMessage(1, 0, "All"), TextMessage(2, 1, "All")}));

  // Added: a new message, a copy of message 1 (learnt by the first run), a
  // copy of message 2 in another conference (the NC rule keeps it), another
  // new one, and a second copy of the first added message.
  const std::string grown =
      scanned + Raw({TextMessage(3, 0, "All"), TextMessage(1, 0, "All"),
                     TextMessage(2, 4, "All"), TextMessage(4, 2, "All"),
                     TextMessage(3, 0, "All")});
  ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kPacket), grown));
  const uint64_t firstAdded = scanned.size() + kRecordSize;

  // Keep mode judges the added messages the same way and writes nothing.
  const TreeSnapshot before = {
      {kPacket, grown}, {kBackup, input}, {kTracking, store1}};
  ExpectRun(RunAt(dir, kRun2.when, {kPacket, "-NoK"}), 1,
            EchoText(KeepEcho()) + MarkerLines(kRun1.shown) +
                Progress(firstAdded, grown.size()) + Totals(5, 2, true));
  EXPECT_TRUE(SameTree(before, FilesLeft(dir)));

  ExpectRun(RunAt(dir, kRun3.when, {kPacket}), 1,
            EchoText({}) + MarkerLines(kRun1.shown) + Line(kCopying) +
                Progress(firstAdded, grown.size()) + Totals(5, 2, false));
  const std::string rewritten =
      scanned + Kept({TextMessage(3, 0, "All"), TextMessage(2, 4, "All"),
                      TextMessage(4, 2, "All")});
  const std::string store3 = BuildTrackingFile(
      {{kRun1.seconds, 0}, {kRun3.seconds, 2}},
      EntriesOf({TextMessage(1, 0, "All"), TextMessage(2, 1, "All"),
                 TextMessage(3, 0, "All"), TextMessage(2, 4, "All"),
                 TextMessage(4, 2, "All")}));
  EXPECT_TRUE(SameTree({{kPacket, WithScanMarker(rewritten, kRun3.seconds)},
                        {kBackup, grown},
                        {kTracking, store3}},
                       FilesLeft(dir)));
}

// A scan that stopped at a netstatus record marks the whole file, remainder
// included: a later run skips or copies all of it and judges only what was
// added after it.
TEST(MarkerTest, NetstatusRemainderIsCoveredByTheMark) {
  Message netstatus = TextMessage(90, 0, "All");
  netstatus.rawBody = "";
  netstatus.rawBlockCount = "0";
  std::string input =
      BuildMessagesDat({TextMessage(1, 0, "All"), TextMessage(2, 0, "All")});
  AppendMessage(&input, netstatus);
  // Behind the netstatus record: a message never judged, and a repeat of
  // message 1 that is not counted either.
  AppendMessage(&input, TextMessage(4, 0, "All"));
  AppendMessage(&input, TextMessage(1, 0, "All"));
  const std::string remainder =
      MessageBytes(netstatus) +
      Raw({TextMessage(4, 0, "All"), TextMessage(1, 0, "All")});

  TempDir dir;
  MakeTree(dir.path(), {{kPacket, input}});
  ExpectRun(RunAt(dir, kRun1.when, {kPacket}), 0,
            EchoText({}) + Progress(2 * kRecordSize, input.size()) +
                Line(kNetstatusCopy) + Totals(2, 0, false));
  const std::string scanned = WithScanMarker(
      FirstRecord() +
          Kept({TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}) +
          remainder,
      kRun1.seconds);
  const std::string store1 = BuildTrackingFile(
      {{kRun1.seconds, 0}},
      EntriesOf({TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}));
  const TreeSnapshot after1 = {
      {kPacket, scanned}, {kBackup, input}, {kTracking, store1}};
  EXPECT_TRUE(SameTree(after1, FilesLeft(dir)));

  // Keep mode skips the whole file.
  ExpectRun(
      RunAt(dir, kRun2.when, {kPacket, "-NoK"}), 0,
      EchoText(KeepEcho()) + MarkerLines(kRun1.shown) + Totals(0, 0, true));
  EXPECT_TRUE(SameTree(after1, FilesLeft(dir)));

  // Added after the remainder: a new message, a copy of message 2, and a
  // copy of the message that stood behind the netstatus record (never
  // learnt, so new).
  const std::string grown =
      scanned + Raw({TextMessage(5, 0, "All"), TextMessage(2, 0, "All"),
                     TextMessage(4, 0, "All")});
  ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kPacket), grown));
  ExpectRun(RunAt(dir, kRun3.when, {kPacket}), 1,
            EchoText({}) + MarkerLines(kRun1.shown) + Line(kCopying) +
                Progress(scanned.size() + kRecordSize, grown.size()) +
                Totals(3, 1, false));
  const std::string store3 = BuildTrackingFile(
      {{kRun1.seconds, 0}, {kRun3.seconds, 2}},
      EntriesOf({TextMessage(1, 0, "All"), TextMessage(2, 0, "All"),
                 TextMessage(5, 0, "All"), TextMessage(4, 0, "All")}));
  EXPECT_TRUE(SameTree(
      {{kPacket, WithScanMarker(scanned + Kept({TextMessage(5, 0, "All"),
                                                TextMessage(4, 0, "All")}),
                                kRun3.seconds)},
       {kBackup, grown},
       {kTracking, store3}},
      FilesLeft(dir)));
}

// --- Marks made up by hand ---------------------------------------------------

// Three messages, the third a copy of the first: a scan of all three counts
// three messages and one duplicate.
std::vector<Message> ThreeWithRepeat() {
  return {TextMessage(1, 0, "All"), TextMessage(2, 0, "All"),
          TextMessage(1, 0, "All")};
}

// Bytes 112 to 125 that are not exactly "Tws" and a byte 0 bear no mark, even
// with a scanned length that would pass over every message: the file is
// scanned from record 1, and a remove-mode run writes its own mark over those
// bytes.
TEST(MarkerTest, ATagThatIsNotExactIsNoMark) {
  const std::string body = Raw(ThreeWithRepeat());
  const std::string plain = FirstRecord() + body;
  const std::string kept = FirstRecord() + Kept({TextMessage(1, 0, "All"),
                                                 TextMessage(2, 0, "All")});
  const std::string_view tags[] = {
      std::string_view("Tws ", 4),  // a blank at offset 115
      std::string_view("TWS\0", 4), std::string_view("tws\0", 4),
      std::string_view("tWs\0", 4), std::string_view("Tws\x01", 4),
  };
  for (std::string_view tag : tags) {
    const std::string input = WithMark(plain, tag, 0x03, 0x01, kOldScan,
                                       static_cast<uint32_t>(plain.size()));
    for (bool keep : {false, true}) {
      SCOPED_TRACE(Printable(tag) + (keep ? ", keep mode" : ", remove mode"));
      TempDir dir;
      MakeTree(dir.path(), {{kPacket, input}});
      std::vector<std::string> args = {kPacket};
      if (keep) args.push_back("-NoK");
      Echo echo;
      echo.keep = keep;
      ExpectRun(RunAt(dir, kRun1.when, args), 1,
                EchoText(echo) + Progress(2 * kRecordSize, input.size()) +
                    Totals(3, 1, keep));
      TreeSnapshot after = {{kPacket, input}, {kTracking, ""}};
      if (!keep) {
        // The input's first record with its bytes 112..125 replaced.
        std::string written =
            input.substr(0, kRecordSize) + kept.substr(kRecordSize);
        after[kPacket] = WithScanMarker(written, kRun1.seconds);
        after[kBackup] = input;
        after[kTracking] = BuildTrackingFile(
            {{kRun1.seconds, 0}},
            EntriesOf({TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}));
      }
      EXPECT_TRUE(SameTree(after, FilesLeft(dir)));
    }
  }
}

// The mark is trusted as it stands. A scanned length beyond the end of the
// input copies (remove mode) or skips (keep mode) all of it; one of 128 or
// less copies nothing in remove mode; the length is unsigned. Records copied
// or skipped are not learnt: a copy of a message in the copied part is new.
TEST(MarkerTest, ScannedLengthAsItStands) {
  const std::string plain = FirstRecord() + Raw(ThreeWithRepeat());
  const uint32_t length = static_cast<uint32_t>(plain.size());
  const uint32_t afterFirst = static_cast<uint32_t>(3 * kRecordSize);
  const std::string keptAll = FirstRecord() + Kept({TextMessage(1, 0, "All"),
                                                    TextMessage(2, 0, "All")});
  // Judged from record 1: three messages, one duplicate.
  const std::string fromStart =
      Progress(2 * kRecordSize, plain.size()) + Totals(3, 1, false);
  const std::string fromStartKeep =
      Progress(2 * kRecordSize, plain.size()) + Totals(3, 1, true);

  struct Case {
    const char* name;
    std::string input;
    bool keep;
    std::string tail;  // console after the two marker lines
    int exitCode;
    std::string written;  // remove mode: the new file before its mark
    std::vector<Message> learnt;
  };
  std::string withPiece =
      WithMark(plain, kTag, 0x03, 0x01, kOldScan, length + 1280);
  AppendRaw(&withPiece, std::string(50, 'x'));
  const Case cases[] = {
      {"beyond the end, remove mode",
       WithMark(plain, kTag, 0x03, 0x01, kOldScan, length + 1280),
       false,
       Line(kCopying) + Totals(0, 0, false),
       0,
       plain,
       {}},
      {"beyond the end, keep mode",
       WithMark(plain, kTag, 0x03, 0x01, kOldScan, length + 1280),
       true,
       Totals(0, 0, true),
       0,
       "",
       {}},
      {"beyond the end of an input with a trailing piece, remove mode",
       withPiece,
       false,
       Line(kCopying) + Totals(0, 0, false),
       0,
       plain,
       {}},
      {"beyond the end of an input with a trailing piece, keep mode",
       withPiece,
       true,
       Totals(0, 0, true),
       0,
       "",
       {}},
      {"0xFFFFFFFF, remove mode",
       WithMark(plain, kTag, 0x03, 0x01, kOldScan, 0xFFFFFFFFu),
       false,
       Line(kCopying) + Totals(0, 0, false),
       0,
       plain,
       {}},
      {"0xFFFFFFFF, keep mode",
       WithMark(plain, kTag, 0x03, 0x01, kOldScan, 0xFFFFFFFFu),
       true,
       Totals(0, 0, true),
       0,
       "",
       {}},
      {"0, remove mode",
       WithMark(plain, kTag, 0x03, 0x01, kOldScan, 0),
       false,
       Line(kCopying) + fromStart,
       1,
       keptAll,
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}},
      {"100, remove mode",
       WithMark(plain, kTag, 0x03, 0x01, kOldScan, 100),
       false,
       Line(kCopying) + fromStart,
       1,
       keptAll,
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}},
      {"128, remove mode",
       WithMark(plain, kTag, 0x03, 0x01, kOldScan, 128),
       false,
       Line(kCopying) + fromStart,
       1,
       keptAll,
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}},
      {"128, keep mode",
       WithMark(plain, kTag, 0x03, 0x01, kOldScan, 128),
       true,
       fromStartKeep,
       1,
       "",
       {}},
      {"after the first message, remove mode",
       WithMark(plain, kTag, 0x03, 0x01, kOldScan, afterFirst),
       false,
       Line(kCopying) + Progress(afterFirst + kRecordSize, plain.size()) +
           Totals(2, 0, false),
       0,
       FirstRecord() + Raw({TextMessage(1, 0, "All")}) +
           Kept({TextMessage(2, 0, "All"), TextMessage(1, 0, "All")}),
       {TextMessage(2, 0, "All"), TextMessage(1, 0, "All")}},
      {"after the first message, keep mode",
       WithMark(plain, kTag, 0x03, 0x01, kOldScan, afterFirst),
       true,
       Progress(afterFirst + kRecordSize, plain.size()) + Totals(2, 0, true),
       0,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeTree(dir.path(), {{kPacket, c.input}});
    std::vector<std::string> args = {kPacket};
    if (c.keep) args.push_back("-NoK");
    Echo echo;
    echo.keep = c.keep;
    ExpectRun(RunAt(dir, kRun1.when, args), c.exitCode,
              EchoText(echo) + MarkerLines(kOldScanShown) + c.tail);
    TreeSnapshot after = {{kPacket, c.input}, {kTracking, ""}};
    if (!c.keep) {
      // The written part with the input's first record, under a new mark
      // whose length is the new file's.
      std::string written =
          c.input.substr(0, kRecordSize) + c.written.substr(kRecordSize);
      after[kPacket] = WithScanMarker(written, kRun1.seconds);
      after[kBackup] = c.input;
      after[kTracking] =
          BuildTrackingFile({{kRun1.seconds, 0}}, EntriesOf(c.learnt));
    }
    EXPECT_TRUE(SameTree(after, FilesLeft(dir)));
  }
}

// The two marker lines: the scan time in local time with the C locale's
// names, and the version bytes, the major one as a signed byte in
// hexadecimal, the minor one as two hexadecimal digits.
TEST(MarkerTest, MarkerLines) {
  struct Case {
    const char* name;
    uint8_t minor;
    uint8_t major;
    uint32_t scanTime;
    const char* tz;
    const char* shown;
    const char* version;
  };
  const Case cases[] = {
      {"this program's mark", 0x03, 0x01, kOldScan, "", kOldScanShown, "1.03"},
      {"minor 0x0a", 0x0a, 0x01, kOldScan, "", kOldScanShown, "1.0a"},
      {"major 0x80", 0x00, 0x80, kOldScan, "", kOldScanShown, "ffffff80.00"},
      {"major 0x7f, minor 0xff", 0xff, 0x7f, kOldScan, "", kOldScanShown,
       "7f.ff"},
      {"version 0.00", 0x00, 0x00, kOldScan, "", kOldScanShown, "0.00"},
      {"major 0x10", 0x05, 0x10, kOldScan, "", kOldScanShown, "10.05"},
      {"midnight", 0x03, 0x01, 694396800, "", "Friday January 03,1992 @12:00AM",
       "1.03"},
      {"noon", 0x03, 0x01, 710251259, "", "Saturday July 04,1992 @12:00PM",
       "1.03"},
      {"after 2038, read unsigned", 0x03, 0x01, 2214088200u, "",
       "Wednesday February 29,2040 @12:30AM", "1.03"},
      {"local time of TZ=EST5", 0x03, 0x01, kOldScan, "EST5",
       "Friday January 03,1992 @10:04AM", "1.03"},
  };
  const std::string plain = FirstRecord() + Raw(ThreeWithRepeat());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input =
        WithMark(plain, kTag, c.minor, c.major, c.scanTime,
                 static_cast<uint32_t>(plain.size()));
    TempDir dir;
    MakeTree(dir.path(), {{kPacket, input}});
    ExpectRun(RunAt(dir, kRun1.when, {kPacket, "-NoK"}, c.tz), 0,
              EchoText(KeepEcho()) + MarkerLines(c.shown, c.version) +
                  Totals(0, 0, true));
    EXPECT_TRUE(SameTree({{kPacket, input}, {kTracking, ""}}, FilesLeft(dir)));
  }
}

// --- Totals, activity log and exit code ------------------------------------

// One entry of the activity log.
std::string LogEntry(std::string_view date, std::string_view packet,
                     int checked, int duplicates, bool keep) {
  return Line(kSeparator) + Line("Twinsweep run on " + std::string(date)) +
         Line("  QWK file " + std::string(packet) + " processed") +
         Line("    Total messages checked   : " + std::to_string(checked)) +
         Line(std::string(keep ? "    Total duplicates found   : "
                               : "    Total duplicates purged  : ") +
              std::to_string(duplicates)) +
         Line("    Total processing time    : 0 seconds");
}

// The totals and the log entry in each mode, with and without duplicates,
// and the exit code they give.
TEST(ReportTest, TotalsLogEntryAndExitCode) {
  const std::string clean =
      BuildMessagesDat({TextMessage(1, 0, "All"), TextMessage(2, 0, "All"),
                        TextMessage(3, 1, "All")});
  const std::string repeats = BuildMessagesDat(ThreeWithRepeat());
  Message moved = TextMessage(1, 0, "All");
  moved.conference = 5;

  struct Case {
    const char* name;
    std::string packetArg;  // as typed
    std::string input;
    std::vector<std::string> options;
    const char* when;
    uint32_t seconds;
    std::string logName;  // the file the log is written to, "" for none
    Echo echo;
    int checked;
    int duplicates;
    int exitCode;
    std::string logDate;
    std::vector<Message> kept;  // remove mode: the new file's messages
    std::vector<Message> learnt;
  };
  auto echoOf = [](std::string packet, std::string log, bool keep,
                   std::optional<int> dc = std::nullopt) {
    Echo echo;
    echo.packet = std::move(packet);
    echo.log = std::move(log);
    echo.keep = keep;
    echo.dc = dc;
    return echo;
  };
  const Case cases[] = {
      {"remove mode, no duplicate, lower-case packet path",
       "pkt/messages.dat",
       clean,
       {"-Log:act.log"},
       "2001-01-03 09:05:00",
       978512700,
       "act.log",
       echoOf("pkt/messages.dat", "act.log", false),
       3,
       0,
       0,
       "01/03/01 at 09:05",
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All"),
        TextMessage(3, 1, "All")},
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All"),
        TextMessage(3, 1, "All")}},
      {"remove mode, a duplicate purged, year 2000",
       "pkt/messages.dat",
       repeats,
       {"-Log:Act.Log"},
       "2000-12-31 23:59:00",
       978307140,
       "Act.Log",
       echoOf("pkt/messages.dat", "Act.Log", false),
       3,
       1,
       1,
       "12/31/00 at 23:59",
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All")},
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}},
      {"remove mode, a duplicate moved to conference 5",
       "pkt/messages.dat",
       repeats,
       {"-DC:5", "-Log:act.log"},
       "2001-01-03 09:05:00",
       978512700,
       "act.log",
       echoOf("pkt/messages.dat", "act.log", false, 5),
       3,
       1,
       1,
       "01/03/01 at 09:05",
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All"), moved},
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}},
      {"keep mode, no duplicate",
       "pkt/messages.dat",
       clean,
       {"-NoK", "-Log:act.log"},
       "2001-01-03 09:05:00",
       978512700,
       "act.log",
       echoOf("pkt/messages.dat", "act.log", true),
       3,
       0,
       0,
       "01/03/01 at 09:05",
       {},
       {}},
      {"keep mode, a duplicate found",
       "pkt/messages.dat",
       repeats,
       {"-NoK", "-Log:act.log"},
       "2026-12-24 08:00:00",
       1798099200,
       "act.log",
       echoOf("pkt/messages.dat", "act.log", true),
       3,
       1,
       1,
       "12/24/26 at 08:00",
       {},
       {}},
      {"remove mode, no log path",
       "pkt/messages.dat",
       repeats,
       {},
       "2001-01-03 09:05:00",
       978512700,
       "",
       echoOf("pkt/messages.dat", "", false),
       3,
       1,
       1,
       "",
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All")},
       {TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}},
      {"keep mode, no log path",
       "pkt/messages.dat",
       clean,
       {"-NoK"},
       "2001-01-03 09:05:00",
       978512700,
       "",
       echoOf("pkt/messages.dat", "", true),
       3,
       0,
       0,
       "",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool keep = c.echo.keep;
    TempDir dir;
    MakeTree(dir.path(), {{"pkt/messages.dat", c.input}});
    std::vector<std::string> args = {c.packetArg};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ExpectRun(RunAt(dir, c.when, args), c.exitCode,
              EchoText(c.echo) + Progress(2 * kRecordSize, c.input.size()) +
                  Totals(static_cast<uint32_t>(c.checked),
                         static_cast<uint32_t>(c.duplicates), keep));
    TreeSnapshot after = {{"pkt", kDirectoryMark},
                          {"pkt/messages.dat", c.input},
                          {kTracking, ""}};
    if (!keep) {
      after["pkt/messages.dat"] =
          WithScanMarker(FirstRecord() + Kept(c.kept), c.seconds);
      after["pkt/messages.BAK"] = c.input;
      after[kTracking] =
          BuildTrackingFile({{c.seconds, 0}}, EntriesOf(c.learnt));
    }
    if (!c.logName.empty()) {
      after[c.logName] = LogEntry(c.logDate, "PKT/MESSAGES.DAT", c.checked,
                                  c.duplicates, keep);
    }
    EXPECT_TRUE(SameTree(after, FilesLeft(dir)));
  }
}

// An existing log keeps every byte it held; each run's entry follows.
TEST(ReportTest, ExistingLogGrows) {
  const std::string earlier =
      "Written by hand\r\nlast line without an end, and a LF line\nend";
  const std::string input = BuildMessagesDat(ThreeWithRepeat());
  TempDir dir;
  MakeTree(dir.path(), {{kPacket, input}, {"act.log", earlier}});
  Echo echo;
  echo.log = "act.log";
  ExpectRun(RunAt(dir, "2001-01-03 09:05:00", {kPacket, "-Log:act.log"}), 1,
            EchoText(echo) + Progress(2 * kRecordSize, input.size()) +
                Totals(3, 1, false));
  std::string log;
  ASSERT_TRUE(testkit::ReadFileBytes(dir.File("act.log"), &log));
  const std::string first =
      earlier + LogEntry("01/03/01 at 09:05", kPacket, 3, 1, false);
  EXPECT_TRUE(SameBytes(first, log));

  // A keep-mode run over the marked file logs its own entry.
  echo.keep = true;
  ExpectRun(
      RunAt(dir, "2001-01-04 17:45:00", {kPacket, "-Log:act.log", "-NoK"}), 0,
      EchoText(echo) + MarkerLines("Wednesday January 03,2001 @09:05AM") +
          Totals(0, 0, true));
  ASSERT_TRUE(testkit::ReadFileBytes(dir.File("act.log"), &log));
  EXPECT_TRUE(SameBytes(
      first + LogEntry("01/04/01 at 17:45", kPacket, 0, 0, true), log));
}

// A log that cannot be opened: the totals first, then the message, exit code
// 4 in place of 0 or 1; everything else is done (remove mode: the new file
// under the packet's name, the backup, the tracking file saved).
TEST(ReportTest, LogThatCannotBeOpened) {
  const std::string input = BuildMessagesDat(ThreeWithRepeat());
  const std::string written = WithScanMarker(
      FirstRecord() +
          Kept({TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}),
      kRun1.seconds);
  const std::string store = BuildTrackingFile(
      {{kRun1.seconds, 0}},
      EntriesOf({TextMessage(1, 0, "All"), TextMessage(2, 0, "All")}));
  struct Case {
    const char* name;
    std::string log;
    bool keep;
  };
  const Case cases[] = {
      {"missing directory, remove mode", "nodir/act.log", false},
      {"missing directory, keep mode", "nodir/act.log", true},
      {"log path names a directory, remove mode", "logs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TreeSnapshot before = {{kPacket, input}, {"logs", kDirectoryMark}};
    MakeTree(dir.path(), before);
    std::vector<std::string> args = {kPacket, "-Log:" + c.log};
    if (c.keep) args.push_back("-NoK");
    Echo echo;
    echo.log = c.log;
    echo.keep = c.keep;
    ExpectRun(RunAt(dir, kRun1.when, args), 4,
              EchoText(echo) + Progress(2 * kRecordSize, input.size()) +
                  Totals(3, 1, c.keep) + Line(kLogFailed));
    TreeSnapshot after = before;
    if (c.keep) {
      after[kTracking] = "";
    } else {
      after[kPacket] = written;
      after[kBackup] = input;
      after[kTracking] = store;
    }
    EXPECT_TRUE(SameTree(after, FilesLeft(dir)));
  }
}

}  // namespace
}  // namespace twinsweep::e2e
