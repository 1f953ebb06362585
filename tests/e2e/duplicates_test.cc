// End-to-end runs of twnsweep that take duplicates out of packets: within
// one packet, across runs through the tracking file, and the tracking file's
// own life (its layout after a save, keep mode, wrong versions and damage,
// the clock guard, the table's capacity, ageing, the lock, key collisions).
//
// Every run has a frozen clock (the test build's, at a time of its own), so the
// console, the new packet with its scan marker and the tracking file can be
// compared byte for byte. The expected keys come from a CRC-16/XMODEM written
// here bit by bit, with the blank-before-0xE3 rule and the body preparation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/packet_builder.h"
#include "platform/bytes.h"

namespace twinsweep::e2e {
namespace {

using testkit::BuildMessagesDat;
using testkit::FirstRecord;
using testkit::kRecordSize;
using testkit::Message;
using testkit::MessageBytes;

constexpr char kBadVersion[] = "Incorrect CRC file version";
constexpr char kReadFailed[] =
    "System error occured trying to read in CRC table file";
constexpr char kClock1[] =
    "Your clock is not functioning properly. This must be corrected for this";
constexpr char kClock2[] = "software to run.";

// --- Clocks ----------------------------------------------------------------

// Seconds since 1970 of "YYYY-MM-DD HH:MM:SS" in UTC (the runs have TZ=UTC).
int64_t EpochOf(const std::string& when) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(when.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi,
                  &s) != 6) {
    ADD_FAILURE() << "bad time " << when;
    return 0;
  }
  const std::chrono::sys_days day =
      std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(mo)} /
      std::chrono::day{static_cast<unsigned>(d)};
  return int64_t{day.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 +
         s;
}

std::string TimeText(int64_t epoch) {
  const time_t t = static_cast<time_t>(epoch);
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Runs the tool in dir under a clock frozen at when; with noPauses, the
// test build of it, whose pauses (the lock's wait, keep mode's wait for a
// save in progress) return at once.
ToolResult RunAt(const TempDir& dir, const std::string& when,
                 const std::vector<std::string>& args, bool noPauses = false) {
  ToolEnv env;
  env.clock = ClockMode::kFrozen;
  env.fakeTime = when;
  if (noPauses) {
    env.extra = {"TWNSWEEP_TEST_NO_SLEEP=1"};
    return RunProgram(TestBuildPath(), dir.path(), args, env);
  }
  return RunTool(dir.path(), args, env);
}

// --- Keys, as a reader of the tracking file computes them -------------------

// CRC-16/XMODEM bit by bit, leaving out a blank that stands right before a
// 0xE3; after is the byte that follows the range.
uint16_t KeyCrcOf(std::string_view bytes, char after) {
  uint32_t crc = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char next = i + 1 < bytes.size() ? bytes[i + 1] : after;
    if (bytes[i] == ' ' && next == '\xE3') continue;
    crc ^= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
      crc &= 0xFFFF;
    }
  }
  return static_cast<uint16_t>(crc);
}

// The body key of a message's body records.
uint16_t BodyKeyOf(std::string body) {
  for (char& c : body) {
    if (c == '\0') c = ' ';
  }
  const size_t length = body.size();
  const size_t window = length > 384 ? length - 384 : 0;
  size_t keyLength = length;
  const size_t tear = body.find("\xE3---", window);
  if (tear != std::string::npos) {
    keyLength = tear;
  } else if (body.find("\xE3PCRelay:", window) != std::string::npos) {
    keyLength = length - kRecordSize;
  }
  while (keyLength > 0 &&
         (body[keyLength - 1] == ' ' || body[keyLength - 1] == '\t' ||
          body[keyLength - 1] == '\xE3')) {
    --keyLength;
  }
  const char after = keyLength < length ? body[keyLength] : '\0';
  return KeyCrcOf(std::string_view(body).substr(0, keyLength), after);
}

// The To field as the new file holds it: a to z upper-cased, NUL to blank.
void NormaliseTo(std::string* header) {
  for (size_t i = 21; i < 46; ++i) {
    char& c = (*header)[i];
    if (c == '\0') c = ' ';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

struct Entry {
  uint16_t body;
  uint16_t to;
  uint16_t conference;
};

Entry ExpectedEntry(const Message& message) {
  const std::string bytes = MessageBytes(message);
  std::string header = bytes.substr(0, kRecordSize);
  NormaliseTo(&header);
  return {BodyKeyOf(bytes.substr(kRecordSize)),
          KeyCrcOf(std::string_view(header).substr(21, 25), header[46]),
          message.conference};
}

// --- Files as the tool writes them -------------------------------------------

void PutLe16(std::string* bytes, uint16_t value) {
  uint8_t b[2];
  EncodeLe16(b, value);
  bytes->push_back(static_cast<char>(b[0]));
  bytes->push_back(static_cast<char>(b[1]));
}

void PutLe32(std::string* bytes, uint32_t value) {
  uint8_t b[4];
  EncodeLe32(b, value);
  for (uint8_t byte : b) bytes->push_back(static_cast<char>(byte));
}

struct DateRec {
  int64_t runTime;
  uint16_t tableSize;
};

// A tracking file: version, N, the date records, M, then the body keys, the
// To keys and the conferences as three arrays.
std::string StoreBytes(const std::vector<DateRec>& dates,
                       const std::vector<Entry>& entries,
                       uint16_t version = 0x0100) {
  std::string bytes;
  PutLe16(&bytes, version);
  PutLe16(&bytes, static_cast<uint16_t>(dates.size()));
  for (const DateRec& date : dates) {
    PutLe32(&bytes, static_cast<uint32_t>(date.runTime));
    PutLe16(&bytes, date.tableSize);
  }
  PutLe16(&bytes, static_cast<uint16_t>(entries.size()));
  for (const Entry& e : entries) PutLe16(&bytes, e.body);
  for (const Entry& e : entries) PutLe16(&bytes, e.to);
  for (const Entry& e : entries) PutLe16(&bytes, e.conference);
  return bytes;
}

// A judged message as the new file holds it, optionally moved.
std::string WrittenForm(const Message& message,
                        std::optional<uint16_t> conference = std::nullopt) {
  std::string bytes = MessageBytes(message);
  NormaliseTo(&bytes);
  for (size_t i = kRecordSize; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') bytes[i] = ' ';
  }
  if (conference) {
    uint8_t word[2];
    EncodeLe16(word, *conference);
    bytes[123] = static_cast<char>(word[0]);
    bytes[124] = static_cast<char>(word[1]);
  }
  return bytes;
}

// The new message file: the producer's record with the scan marker, then
// the messages written.
std::string NewPacket(const std::string& messages, int64_t scanTime) {
  std::string file = FirstRecord() + messages;
  std::string marker("Tws\0\x03\x01", 6);
  PutLe32(&marker, static_cast<uint32_t>(scanTime));
  PutLe32(&marker, static_cast<uint32_t>(file.size()));
  file.replace(112, marker.size(), marker);
  return file;
}

// --- Messages ----------------------------------------------------------------

// Copies of one text: the same body, told apart by number and subject.
Message Same(int number, uint16_t conference = 0, std::string to = "ALL") {
  Message message;
  message.number = number;
  message.logicalNumber = static_cast<uint16_t>(number);
  message.conference = conference;
  message.to = std::move(to);
  message.subject = "Copy " + std::to_string(number);
  message.lines = {"The same words, copy after copy.", "Signed, the sender."};
  return message;
}

// A message with a body of its own.
Message Unique(int number, uint16_t conference = 0, std::string to = "ALL") {
  Message message = Same(number, conference, std::move(to));
  message.subject = "Unique " + std::to_string(number);
  message.lines = {"Message number " + std::to_string(number) + ".", "Bye."};
  return message;
}

Message WithBody(int number, std::string body) {
  Message message = Unique(number);
  message.rawBody = std::move(body);
  return message;
}

Message WithLines(int number, std::vector<std::string> lines) {
  Message message = Unique(number);
  message.lines = std::move(lines);
  return message;
}

// --- Runs
// ----------------------------------------------------------------------

struct Settings {
  int dc = -1;
  unsigned mc = 32756;
  unsigned md = 24855;
  int nc = 3;
  bool keep = false;
};

std::vector<std::string> ArgsOf(const Settings& s) {
  std::vector<std::string> args = {kPacket};
  if (s.dc != -1) args.push_back("-DC:" + std::to_string(s.dc));
  if (s.mc != 32756) args.push_back("-MC:" + std::to_string(s.mc));
  if (s.md != 24855) args.push_back("-MD:" + std::to_string(s.md));
  if (s.nc != 3) args.push_back("-NC:" + std::to_string(s.nc));
  if (s.keep) args.push_back("-NoK");
  return args;
}

std::string EchoText(const Settings& s) {
  std::string text =
      Lines({std::string("QWK file to be processed  : ") + kPacket,
             std::string("CRC tracking file         : ") + kTracking});
  if (s.dc != -1) {
    text += Lines({"Conference to hold dupes  : " + std::to_string(s.dc)});
  }
  text += Lines(
      {"Number of CRC's to track  : " + std::to_string(s.mc),
       "Number of days to track   : " + std::to_string(s.md),
       "Rebuild .NDX files        : No",
       std::string("Remove duplicate messages : ") + (s.keep ? "No" : "Yes"),
       ""});
  return text;
}

std::string TotalsLines(int checked, int duplicates, bool keep) {
  return Lines({"", "Total messages checked    : " + std::to_string(checked),
                std::string(keep ? "Total duplicates found    : "
                                 : "Total duplicates purged   : ") +
                    std::to_string(duplicates),
                "Total processing time     : 0 seconds", ""});
}

void ExpectConsole(const ToolResult& result, const std::string& expected) {
  EXPECT_TRUE(SameBytes(expected, MaskMemoryLine(result.console)))
      << "console:\n"
      << result.console;
}

// What becomes of a message in a run.
enum class Fate { kNew, kDropped, kMoved, kDoor };

struct Item {
  Message message;
  Fate fate;
};

std::vector<Item> AllNew(const std::vector<Message>& messages) {
  std::vector<Item> items;
  for (const Message& m : messages) items.push_back({m, Fate::kNew});
  return items;
}

// The entries that the new messages of items add to the table, in order.
std::vector<Entry> NewEntries(const std::vector<Item>& items) {
  std::vector<Entry> entries;
  for (const Item& item : items) {
    if (item.fate == Fate::kNew) entries.push_back(ExpectedEntry(item.message));
  }
  return entries;
}

std::vector<Entry> Concat(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The message hashes of the entries that the new messages of items add.
std::vector<uint64_t> NewHashes(const std::vector<Item>& items) {
  std::vector<uint64_t> hashes;
  for (const Item& item : items) {
    if (item.fate == Fate::kNew) {
      hashes.push_back(testkit::ReferenceMessageHash(item.message));
    }
  }
  return hashes;
}

std::vector<uint64_t> Concat(std::vector<uint64_t> a,
                             const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes the packet of items into dir, runs the tool at when and checks the
// exit code, the console and every file: the new packet and its backup in
// remove mode (the packet untouched in keep mode), the tracking file, which
// must then hold storeAfter, and the hash file: in keep mode as it was, in
// remove mode one that belongs to storeAfter, holding hashesAfter where the
// test states them.
void RunPacket(const TempDir& dir, const std::string& when, const Settings& s,
               const std::vector<Item>& items, const std::string& storeAfter,
               const std::vector<std::string>& warnings = {},
               const std::optional<std::vector<uint64_t>>& hashesAfter = {}) {
  const TreeSnapshot before = SnapshotTree(dir.path());
  std::vector<Message> messages;
  std::string written;
  int duplicates = 0;
  for (const Item& item : items) {
    messages.push_back(item.message);
    switch (item.fate) {
      case Fate::kNew:
        written += WrittenForm(item.message);
        break;
      case Fate::kDropped:
        ++duplicates;
        break;
      case Fate::kMoved:
        ++duplicates;
        written += WrittenForm(item.message, static_cast<uint16_t>(s.dc));
        break;
      case Fate::kDoor:
        written += MessageBytes(item.message);
        break;
    }
  }
  const std::string input = BuildMessagesDat(messages);
  std::remove(dir.File(kBackup).c_str());
  ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kPacket), input));

  ToolResult result = RunAt(dir, when, ArgsOf(s));
  ExpectRan(result, warnings);
  EXPECT_EQ(result.exitCode, duplicates != 0 ? 1 : 0);
  ExpectConsole(result, MaskedMemoryLine() + EchoText(s) +
                            Progress(2 * kRecordSize, input.size()) +
                            TotalsLines(static_cast<int>(items.size()),
                                        duplicates, s.keep));
  TreeSnapshot after = {{kTracking, storeAfter}};
  const TreeSnapshot actual = SnapshotTree(dir.path());
  if (s.keep) {
    after[kPacket] = input;
    if (before.count(kHashes) != 0) after[kHashes] = before.at(kHashes);
  } else {
    after[kPacket] = NewPacket(written, EpochOf(when));
    after[kBackup] = input;
    if (hashesAfter) {
      after[kHashes] = testkit::BuildHashFile(storeAfter, *hashesAfter);
    } else if (actual.count(kHashes) != 0) {
      EXPECT_TRUE(testkit::HashFileBelongs(actual.at(kHashes), storeAfter))
          << "a hash file that does not belong to the tracking file";
      after[kHashes] = actual.at(kHashes);
    }
  }
  EXPECT_TRUE(SameTree(after, actual));
}

// A run that must stop at the tracking file with the given lines and exit
// code 4, leaving every file as it was.
void RunRefused(const TempDir& dir, const std::string& when, const Settings& s,
                const std::string& lines, bool noPauses = false) {
  const TreeSnapshot before = SnapshotTree(dir.path());
  ToolResult result = RunAt(dir, when, ArgsOf(s), noPauses);
  ExpectRan(result);
  EXPECT_EQ(result.exitCode, 4);
  ExpectConsole(result, MaskedMemoryLine() + EchoText(s) + lines);
  EXPECT_TRUE(SameTree(before, SnapshotTree(dir.path())));
}

constexpr char kT0[] = "2026-12-23 10:00:00";

// --- Within one packet -----------------------------------------------------

TEST(DuplicatesTest, WithinOnePacket) {
  const std::string nulTo = std::string("john doe") + '\0';
  struct Case {
    const char* name;
    Settings settings;
    std::vector<Item> items;
  };
  std::vector<Case> cases = {
      {"exact repeat dropped",
       {},
       {{Same(1), Fate::kNew},
        {Unique(2), Fate::kNew},
        {Same(3), Fate::kDropped}}},
      // Had the moved copy added an entry in conference 5, the third message
      // would be an exact repeat of it.
      {"DC 5 moves repeats, adding no entry",
       {.dc = 5},
       {{Same(1, 0, "All"), Fate::kNew},
        {Same(2, 0, "All"), Fate::kMoved},
        {Same(3, 5, "All"), Fate::kNew},
        {Same(4, 0, "All"), Fate::kMoved}}},
      {"NC 3: the fourth conference is a duplicate",
       {},
       {{Same(1, 1), Fate::kNew},
        {Same(2, 2), Fate::kNew},
        {Same(3, 3), Fate::kNew},
        {Same(4, 4), Fate::kDropped}}},
      {"same body to other addressees kept",
       {},
       {{Same(1, 0, "ALL"), Fate::kNew},
        {Same(2, 0, "BOB"), Fate::kNew},
        {Same(3, 0, "CAROL"), Fate::kNew},
        {Same(4, 0, "BOB"), Fate::kDropped}}},
      {"To differing in a-z case or NUL against blank",
       {},
       {{Same(1, 0, "John Doe"), Fate::kNew},
        {Same(2, 0, "JOHN DOE"), Fate::kDropped},
        {Same(3, 0, nulTo), Fate::kDropped},
        {Same(4, 0, "REN\x82"), Fate::kNew},
        {Same(5, 0, "REN\x90"), Fate::kNew}}},
      {"NUL in a body is a blank",
       {},
       {{WithBody(1, std::string("Hello\0world\xE3", 12)), Fate::kNew},
        {WithBody(2, "Hello world\xE3"), Fate::kDropped}}},
      {"tear line and trailing blanks stay out of the body key",
       {},
       {{WithLines(1, {"Same body.", "--- Tagline one"}), Fate::kNew},
        {WithLines(2, {"Same body.", "--- Tagline two"}), Fate::kDropped},
        {WithLines(3, {"Same body.  \t"}), Fate::kDropped},
        {WithLines(4, {"Same body!"}), Fate::kNew}}},
  };
  for (int nc : {1, 0, -5}) {
    Settings s;
    s.nc = nc;
    cases.push_back({"NC 1, 0 or -5: a copy in any other conference",
                     s,
                     {{Same(1, 1), Fate::kNew}, {Same(2, 2), Fate::kDropped}}});
  }
  {
    Message door = WithBody(1, std::string("ADD 1\xE3\0DROP 2\xE3", 14));
    door.to = "qmail";
    Message again = door;
    again.number = 2;
    // Not a door: the name must stand at the start of the field.
    Message judged = Same(3, 0, "q mail");
    cases.push_back({"door messages repeated are all kept as read",
                     {},
                     {{door, Fate::kDoor},
                      {again, Fate::kDoor},
                      {door, Fate::kDoor},
                      {judged, Fate::kNew}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (NC " + std::to_string(c.settings.nc) +
                 ")");
    TempDir dir;
    RunPacket(dir, kT0, c.settings, c.items,
              StoreBytes({{EpochOf(kT0), 0}}, NewEntries(c.items)), {},
              NewHashes(c.items));
  }
}

// --- Across runs -------------------------------------------------------------

// Run 1 at a start time learns packet A; each second run starts from the
// files run 1 left, with packet B, which repeats some of A's messages.
TEST(DuplicatesTest, AcrossRunsThroughTheTrackingFile) {
  // The oracle against known CRC-16/XMODEM values and the blank rule.
  ASSERT_EQ(KeyCrcOf("abc", 0), 0x9DD6);
  ASSERT_EQ(KeyCrcOf("123456789", 0), 0x31C3);
  ASSERT_EQ(KeyCrcOf("a \xE3"
                     "b",
                     0),
            0xA55E);
  ASSERT_EQ(KeyCrcOf("a\xE3"
                     "b",
                     0),
            0xA55E);
  ASSERT_EQ(KeyCrcOf("a  \xE3"
                     "b",
                     0),
            0xA0A5);

  Message a3 = WithLines(
      3, {"Third text, its lines end in blanks.  ", "", "--- Tagline", "   "});
  a3.to = "Sysop";
  const std::vector<Message> a = {Unique(1), Unique(2, 4), a3};
  Message a1Elsewhere = Unique(1, 7);
  a1Elsewhere.number = 11;
  const std::vector<Item> b = {{Unique(2, 4), Fate::kDropped},
                               {Unique(5), Fate::kNew},
                               {a3, Fate::kDropped},
                               {a1Elsewhere, Fate::kNew}};
  Settings keep;
  keep.keep = true;

  // The second epoch lies past 2038-01-19, where signed 32-bit times turn
  // negative.
  for (const std::string t0 : {kT0, "2040-01-01 00:00:00"}) {
    SCOPED_TRACE(t0);
    const int64_t start = EpochOf(t0);
    const std::string t1 = TimeText(start + 5);
    const std::string store1 = StoreBytes({{start, 0}}, NewEntries(AllNew(a)));
    {
      SCOPED_TRACE("run 1");
      TempDir dir;
      RunPacket(dir, t0, {}, AllNew(a), store1, {}, NewHashes(AllNew(a)));
      std::string file = testkit::ReadFileOrEmpty(dir.File(kTracking));
      ASSERT_EQ(file.size(), 6u + 6u + 6u * 3u);
      EXPECT_EQ(file.substr(0, 4), std::string("\x00\x01\x01\x00", 4));
      EXPECT_EQ(DecodeLe32(reinterpret_cast<const uint8_t*>(file.data() + 4)),
                static_cast<uint32_t>(start));
    }
    const std::string packetB = BuildMessagesDat(
        {b[0].message, b[1].message, b[2].message, b[3].message});
    auto prepared = [&](TempDir& dir) {
      ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kTracking), store1));
      ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kPacket), packetB));
    };
    // The tracking file alone, as another program would have left it: the
    // loaded entries' hashes are unknown.
    const std::vector<uint64_t> unknown(a.size(), 0);
    {
      SCOPED_TRACE("run 2, remove mode, a second later");
      TempDir dir;
      prepared(dir);
      RunPacket(dir, t1, {}, b,
                StoreBytes({{start, 0}, {start + 5, 3}},
                           Concat(NewEntries(AllNew(a)), NewEntries(b))),
                {}, Concat(unknown, NewHashes(b)));
    }
    {
      SCOPED_TRACE("run 2, keep mode: the tracking file stays as it was");
      TempDir dir;
      prepared(dir);
      RunPacket(dir, t1, keep, b, store1);
    }
    {
      // Another node's run saved in this second: run 2 goes on, and its
      // entries join run 1's record.
      SCOPED_TRACE("clock guard: the same second joins the newest run");
      TempDir dir;
      prepared(dir);
      RunPacket(dir, t0, {}, b,
                StoreBytes({{start, 0}},
                           Concat(NewEntries(AllNew(a)), NewEntries(b))));
    }
    {
      SCOPED_TRACE("clock guard: the same second, keep mode");
      TempDir dir;
      prepared(dir);
      RunPacket(dir, t0, keep, b, store1);
    }
    const std::string clockLines = Lines({kClock1, kClock2});
    struct Refusal {
      const char* name;
      std::string when;
      Settings settings;
    };
    const Refusal refusals[] = {
        {"clock guard: a second earlier", TimeText(start - 1), {}},
        {"clock guard: a second earlier, keep mode", TimeText(start - 1), keep},
        {"clock guard: an hour earlier", TimeText(start - 3600), {}},
        {"clock guard: an hour earlier, keep mode", TimeText(start - 3600),
         keep},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.name);
      TempDir dir;
      prepared(dir);
      RunRefused(dir, r.when, r.settings, clockLines);
    }
  }
}

// A clock that lost its time (before 1980, before 1970 too) is refused in
// both modes at the clock guard's place: a missing tracking file is still
// created empty by the load, and nothing else is written. Such a time
// stored would read as one near 2106 and stop every later run.
TEST(DuplicatesTest, ClockBefore1980) {
  const std::string store = StoreBytes({{EpochOf("1990-05-01 12:00:00"), 0}},
                                       NewEntries(AllNew({Unique(1)})));
  Settings keep;
  keep.keep = true;
  struct Case {
    const char* name;
    const char* when;
    Settings settings;
    bool haveStore;
  } cases[] = {
      {"a second before 1980, no tracking file",
       "1979-12-31 23:59:59",
       {},
       false},
      {"a second before 1980, no tracking file, keep mode",
       "1979-12-31 23:59:59", keep, false},
      {"before 1970", "1969-12-31 23:59:59", {}, true},
      {"before 1970, keep mode", "1969-12-31 23:59:59", keep, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.haveStore) {
      ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kTracking), store));
    }
    ASSERT_TRUE(testkit::WriteFileBytes(
        dir.File(kPacket), BuildMessagesDat({Unique(1), Unique(2)})));
    TreeSnapshot expected = SnapshotTree(dir.path());
    expected[kTracking] = c.haveStore ? store : "";
    ToolResult result = RunAt(dir, c.when, ArgsOf(c.settings));
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 4);
    ExpectConsole(result, MaskedMemoryLine() + EchoText(c.settings) +
                              Lines({kClock1, kClock2}));
    EXPECT_TRUE(SameTree(expected, SnapshotTree(dir.path())));
  }
  SCOPED_TRACE("1980-01-01 00:00:00 itself goes on");
  TempDir dir;
  const std::vector<Item> items = AllNew({Unique(1), Unique(2)});
  RunPacket(
      dir, "1980-01-01 00:00:00", {}, items,
      StoreBytes({{EpochOf("1980-01-01 00:00:00"), 0}}, NewEntries(items)));
}

TEST(DuplicatesTest, KeepModeOnAMissingFileLeavesAnEmptyOne) {
  Settings keep;
  keep.keep = true;
  TempDir dir;
  RunPacket(dir, kT0, keep, {{Same(1), Fate::kNew}, {Same(2), Fate::kDropped}},
            "");
}

// --- Files the load refuses
// ----------------------------------------------------

TEST(DuplicatesTest, RefusedTrackingFiles) {
  const int64_t start = EpochOf(kT0);
  const std::vector<Entry> entries = NewEntries(AllNew({Unique(1), Unique(2)}));
  const std::string good = StoreBytes({{start - 60, 0}}, entries);
  std::string cutInDates = StoreBytes({{start - 60, 0}, {start - 30, 2}}, {});
  cutInDates.resize(4 + 6);
  struct Case {
    const char* name;
    std::string file;
    std::string line;
  };
  const Case cases[] = {
      {"version 01 01", StoreBytes({{start - 60, 0}}, entries, 0x0101),
       kBadVersion},
      {"version 00 00, a save cut short",
       StoreBytes({{start - 60, 0}}, entries, 0x0000), kBadVersion},
      {"text", "Hello, world\r\n", kBadVersion},
      {"third array one word short", good.substr(0, good.size() - 2),
       kReadFailed},
      {"M stated, no arrays", good.substr(0, 4 + 6 + 2), kReadFailed},
      {"ends inside the date records", cutInDates, kReadFailed},
  };
  for (const Case& c : cases) {
    for (bool keepMode : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (keepMode ? ", keep mode" : ""));
      TempDir dir;
      ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kTracking), c.file));
      ASSERT_TRUE(testkit::WriteFileBytes(
          dir.File(kPacket), BuildMessagesDat({Unique(1), Unique(3)})));
      Settings s;
      s.keep = keepMode;
      // Without pauses: keep mode reads a file caught in a save for ten
      // seconds before it refuses it.
      RunRefused(dir, kT0, s, Lines({c.line}), /*noPauses=*/true);
    }
  }
}

// --- The table's capacity --------------------------------------------------

// With MC 32 the 32nd append empties the table, so a repeat of message 1 as
// message 33 is new again, and the run says the table was too small; with
// MC 33 it is still known.
TEST(DuplicatesTest, FullTableDropsItsOldest32) {
  std::vector<Item> items;
  for (int i = 1; i <= 32; ++i) items.push_back({Unique(i), Fate::kNew});
  Message repeat = Unique(1);
  repeat.number = 33;
  for (unsigned mc : {32u, 33u}) {
    SCOPED_TRACE("MC " + std::to_string(mc));
    Settings s;
    s.mc = mc;
    std::vector<Item> run = items;
    run.push_back({repeat, mc == 32 ? Fate::kNew : Fate::kDropped});
    std::vector<Entry> entries = NewEntries(run);
    if (mc == 32) entries.erase(entries.begin(), entries.begin() + 32);
    TempDir dir;
    std::vector<std::string> warnings;
    if (mc == 32) {
      warnings = {
          "the table holds 32 entries (-MC); this packet has more new "
          "messages"};
    }
    RunPacket(dir, kT0, s, run, StoreBytes({{EpochOf(kT0), 0}}, entries),
              warnings);
  }
}

// --- Ageing
// ---------------------------------------------------------------------

// MD 7, runs at days 0, 3, 9, 12 and 13. The day-12 save has its cut-off at
// day 5: the day-3 record decides and the entries that existed when it began
// (those of day 0) go; day 3's own entries stay.
TEST(DuplicatesTest, AgeingForgetsWholeRuns) {
  const int64_t day0 = EpochOf(kT0);
  auto day = [&](int n) { return day0 + int64_t{n} * 86400; };
  Settings s;
  s.md = 7;
  const Message a1 = Unique(1), a2 = Unique(2), b1 = Unique(3), c1 = Unique(4),
                d1 = Unique(5);
  const Entry ea1 = ExpectedEntry(a1), ea2 = ExpectedEntry(a2),
              eb1 = ExpectedEntry(b1), ec1 = ExpectedEntry(c1),
              ed1 = ExpectedEntry(d1);
  struct Step {
    int day;
    std::vector<Item> items;
    std::vector<DateRec> dates;
    std::vector<Entry> entries;
  };
  const Step steps[] = {
      {0, AllNew({a1, a2}), {{day(0), 0}}, {ea1, ea2}},
      {3, AllNew({b1}), {{day(0), 0}, {day(3), 2}}, {ea1, ea2, eb1}},
      // Day 0's entries are more than 7 days old, but no later run is older
      // than the cut-off (day 2) yet: a1 is still known.
      {9,
       {{c1, Fate::kNew}, {a1, Fate::kDropped}},
       {{day(0), 0}, {day(3), 2}, {day(9), 3}},
       {ea1, ea2, eb1, ec1}},
      {12,
       AllNew({d1}),
       {{day(0), 0}, {day(3), 0}, {day(9), 1}, {day(12), 2}},
       {eb1, ec1, ed1}},
      {13,
       {{a1, Fate::kNew}, {b1, Fate::kDropped}},
       {{day(0), 0}, {day(3), 0}, {day(9), 1}, {day(12), 2}, {day(13), 3}},
       {eb1, ec1, ed1, ea1}},
  };
  TempDir dir;
  for (const Step& step : steps) {
    SCOPED_TRACE("day " + std::to_string(step.day));
    RunPacket(dir, TimeText(day(step.day)), s, step.items,
              StoreBytes(step.dates, step.entries));
    if (HasFailure()) return;  // later steps build on this one
  }
}

// --- The lock --------------------------------------------------------------

// Another process holding bytes 2 and 3 of the tracking file with a classic
// fcntl write lock, as a second instance of the tool would. It lets go after
// holdSeconds, first writing replacement over the file when given, or, with
// holdSeconds 0, when the object goes.
class LockHolder {
 public:
  LockHolder(const std::string& path, unsigned holdSeconds,
             std::optional<std::string> replacement) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(release_, O_CLOEXEC) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release_[1]);
      int fd = open(path.c_str(), O_RDWR);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 2;
      lock.l_len = 2;
      char state = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'L' : 'F';
      if (write(ready[1], &state, 1) != 1 || state != 'L') _exit(1);
      if (holdSeconds > 0) {
        sleep(holdSeconds);
      } else {
        char c;
        while (read(release_[0], &c, 1) < 0 && errno == EINTR) {
        }
      }
      if (replacement) {
        if (pwrite(fd, replacement->data(), replacement->size(), 0) !=
                static_cast<ssize_t>(replacement->size()) ||
            ftruncate(fd, static_cast<off_t>(replacement->size())) != 0) {
          _exit(1);
        }
      }
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    release_[0] = -1;
    char state = 'F';
    if (pid_ > 0 && read(ready[0], &state, 1) == 1 && state == 'L') {
      locked_ = true;
    }
    close(ready[0]);
  }
  ~LockHolder() { Finish(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }

  // Lets go (when holding until told) and waits for the process; true when
  // it ended cleanly.
  bool Finish() {
    if (release_[1] >= 0) {
      close(release_[1]);
      release_[1] = -1;
    }
    if (pid_ <= 0) return false;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool locked_ = false;
};

TEST(DuplicatesTest, LockContention) {
  const int64_t start = EpochOf(kT0);
  const std::string t1 = TimeText(start + 5);
  const Message a1 = Unique(1), a2 = Unique(2), b1 = Unique(3);
  const std::vector<Entry> held = NewEntries(AllNew({a1, a2}));
  const std::string store1 = StoreBytes({{start, 0}}, held);
  const std::vector<Item> b = {{a1, Fate::kDropped}, {b1, Fate::kNew}};
  {
    // The pauses return at once: the concurrency test counts them.
    SCOPED_TRACE(
        "held throughout: ten seconds of tries, then the lock message");
    TempDir dir;
    ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kTracking), store1));
    ASSERT_TRUE(
        testkit::WriteFileBytes(dir.File(kPacket), BuildMessagesDat({a1, b1})));
    LockHolder holder(dir.File(kTracking), 0, std::nullopt);
    ASSERT_TRUE(holder.locked());
    RunRefused(dir, t1, {}, Lines({kLockFailed}), /*noPauses=*/true);
    SCOPED_TRACE("keep mode takes no lock and reads the file");
    Settings keep;
    keep.keep = true;
    RunPacket(dir, t1, keep, b, store1);
    EXPECT_TRUE(holder.Finish());
  }
  {
    SCOPED_TRACE("released after 2 seconds: loads what the holder saved");
    TempDir dir;
    ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kTracking), ""));
    LockHolder holder(dir.File(kTracking), 2, store1);
    ASSERT_TRUE(holder.locked());
    RunPacket(
        dir, t1, {}, b,
        StoreBytes({{start, 0}, {start + 5, 2}}, Concat(held, NewEntries(b))));
    EXPECT_TRUE(holder.Finish());
  }
}

// --- Key collisions ----------------------------------------------------------

// Two different short bodies with the same body key (found by the test
// kit's search), to the same addressee in the same conference. Within one
// run the entry of the first carries its hash and the two are told apart.
// Across runs the hash file beside the tracking file carries the hashes:
// the second message is kept, while an exact repeat is still removed. Where
// the hash file does not belong to the tracking file (missing, stale,
// damaged), the first message is known by its keys alone and the second is
// its duplicate, as a tracking file without hashes always had it.
TEST(DuplicatesTest, CollidingKeys) {
  const auto [textA, textB] = testkit::CollidingLines("Probe");
  Message a = WithLines(1, {textA});
  Message b = WithLines(2, {textB});
  ASSERT_EQ(ExpectedEntry(a).body, ExpectedEntry(b).body);
  ASSERT_EQ(ExpectedEntry(a).to, ExpectedEntry(b).to);
  Message aAgain = a, bAgain = b;
  aAgain.subject = bAgain.subject = "Again";
  const Entry ea = ExpectedEntry(a), eb = ExpectedEntry(b);
  const uint64_t ha = testkit::ReferenceMessageHash(a);
  const uint64_t hb = testkit::ReferenceMessageHash(b);
  const int64_t start = EpochOf(kT0);
  const std::string t1 = TimeText(start + 5);
  {
    SCOPED_TRACE("one run: both kept, each copy still found");
    const std::vector<Item> items = {{a, Fate::kNew},
                                     {b, Fate::kNew},
                                     {bAgain, Fate::kDropped},
                                     {aAgain, Fate::kDropped}};
    TempDir dir;
    RunPacket(dir, kT0, {}, items, StoreBytes({{start, 0}}, NewEntries(items)),
              {}, NewHashes(items));
  }
  const std::string store1 = StoreBytes({{start, 0}}, {ea});
  const std::string hashes1 = testkit::BuildHashFile(store1, {ha});
  {
    SCOPED_TRACE("three runs: the hash file tells the second message apart");
    TempDir dir;
    RunPacket(dir, kT0, {}, AllNew({a}), store1, {}, {{ha}});
    Settings keep;
    keep.keep = true;
    RunPacket(dir, t1, keep, {{b, Fate::kNew}, {aAgain, Fate::kDropped}},
              store1);
    const std::string store2 =
        StoreBytes({{start, 0}, {start + 5, 1}}, {ea, eb});
    RunPacket(dir, t1, {}, {{b, Fate::kNew}, {aAgain, Fate::kDropped}}, store2,
              {}, {{ha, hb}});
    RunPacket(
        dir, TimeText(start + 10), {},
        {{bAgain, Fate::kDropped}, {aAgain, Fate::kDropped}},
        StoreBytes({{start, 0}, {start + 5, 1}, {start + 10, 2}}, {ea, eb}), {},
        {{ha, hb}});
  }
  {
    // With NC 1 one copy in any other conference makes a duplicate: the
    // other text is no copy.
    SCOPED_TRACE("NC 1: the other text in another conference is kept");
    TempDir dir;
    ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kTracking), store1));
    ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kHashes), hashes1));
    Message bOther = b, aOther = aAgain;
    bOther.conference = aOther.conference = 9;
    Settings nc1;
    nc1.nc = 1;
    RunPacket(
        dir, t1, nc1, {{bOther, Fate::kNew}, {aOther, Fate::kDropped}},
        StoreBytes({{start, 0}, {start + 5, 1}}, {ea, ExpectedEntry(bOther)}),
        {}, {{ha, testkit::ReferenceMessageHash(bOther)}});
  }
  // Another program (or an older release) saved the tracking file since the
  // hash file was written: the same entries, a history of its own.
  const std::string rewritten = StoreBytes({{start - 60, 0}}, {ea});
  std::string foreign = hashes1;
  foreign.replace(0, 8, "OTHRHASH");
  struct Case {
    const char* name;
    std::string tracking;
    std::optional<std::string> hashes;
  } cases[] = {
      {"no hash file: a tracking file of another program", store1,
       std::nullopt},
      {"stale: the tracking file rewritten since", rewritten, hashes1},
      {"truncated", store1, hashes1.substr(0, hashes1.size() - 1)},
      {"header only", store1, hashes1.substr(0, 24)},
      {"foreign", store1, foreign},
      {"one hash too many", store1, hashes1 + std::string(8, '\x01')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kTracking), c.tracking));
    if (c.hashes) {
      ASSERT_TRUE(testkit::WriteFileBytes(dir.File(kHashes), *c.hashes));
    }
    const std::vector<DateRec> dates = {
        {c.tracking == rewritten ? start - 60 : start, 0}, {start + 5, 1}};
    // The hash file the save writes in its place knows a's hash no more.
    RunPacket(dir, t1, {}, {{b, Fate::kDropped}, {aAgain, Fate::kDropped}},
              StoreBytes(dates, {ea}), {}, {{0}});
  }
}

// The oldest entries of a table larger than this run's capacity are left
// out with their hashes: the hashes stay with their entries.
TEST(DuplicatesTest, LoadSkipsTheOldestWithTheirHashes) {
  const auto [textA, textB] = testkit::CollidingLines("Skip probe");
  std::vector<Message> learnt;
  for (int i = 1; i <= 32; ++i) learnt.push_back(Unique(i));
  const Message a = WithLines(40, {textA});
  learnt.push_back(a);
  const int64_t start = EpochOf(kT0);
  TempDir dir;
  const std::vector<Item> first = AllNew(learnt);
  RunPacket(dir, kT0, {}, first, StoreBytes({{start, 0}}, NewEntries(first)),
            {}, NewHashes(first));

  // MC 33 keeps 32 of the 33 entries: the first message's goes. Repeats
  // come first, as the first new entry fills the table and its 32 oldest go.
  Settings s;
  s.mc = 33;
  Message u1 = Unique(1), u2 = Unique(2), aAgain = a;
  u1.subject = u2.subject = aAgain.subject = "Again";
  const Message b = WithLines(41, {textB});
  const std::vector<Item> second = {{u2, Fate::kDropped},
                                    {aAgain, Fate::kDropped},
                                    {b, Fate::kNew},
                                    {u1, Fate::kNew}};
  RunPacket(dir, TimeText(start + 5), s, second,
            StoreBytes({{start, 0}, {start + 5, 0}},
                       {ExpectedEntry(b), ExpectedEntry(u1)}),
            {}, NewHashes(second));
}

// A repeat of a long message within one run is removed: the hash that
// confirms it covers all of the body, not only its first page.
TEST(DuplicatesTest, LongRepeatInOneRunIsHashedWhole) {
  std::vector<std::string> lines;
  for (int i = 0; i < 150; ++i) {
    lines.push_back("Line " + std::to_string(i) +
                    " of a long message that runs past one page");
  }
  const Message longOne = WithLines(1, lines);
  ASSERT_GT(testkit::BodyBytes(longOne).size(), 4096u);
  Message again = longOne;
  again.subject = "Again";
  const std::vector<Item> items = {
      {longOne, Fate::kNew}, {Unique(2), Fate::kNew}, {again, Fate::kDropped}};
  TempDir dir;
  RunPacket(dir, kT0, {}, items,
            StoreBytes({{EpochOf(kT0), 0}}, NewEntries(items)));
}

}  // namespace
}  // namespace twinsweep::e2e
