// make_corpus DIR: writes the fuzz targets' seed inputs, a few small files
// per target, to DIR/<target>/ (made when missing). The repository's
// fuzz/corpus/ holds its output; after changing a seed, run
// `make_corpus fuzz/corpus` from the repository root.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fixtures/archive_builder.h"
#include "fixtures/packet_builder.h"
#include "run_input.h"

namespace {

namespace tk = twinsweep::testkit;
namespace fz = twinsweep::fuzz;

constexpr uint32_t kLongAgo = 1000000000;  // September 2001

std::string g_root;
int g_written = 0;
bool g_failed = false;

void Seed(const char* target, const std::string& name, std::string_view bytes) {
  const std::string folder = g_root + "/" + target;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!tk::WriteFileBytes(folder + "/" + name, bytes)) {
    std::fprintf(stderr, "make_corpus: cannot write %s/%s\n", folder.c_str(),
                 name.c_str());
    g_failed = true;
    return;
  }
  ++g_written;
}

tk::Message Text(int number, std::string to, std::string line,
                 uint16_t conference = 0) {
  tk::Message message;
  message.number = number;
  message.to = std::move(to);
  message.subject = "Seed " + std::to_string(number);
  message.lines = {std::move(line), "Second line of the message.", ""};
  message.conference = conference;
  return message;
}

// A string literal with its NUL bytes, without the terminator.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::string Packet(const std::vector<tk::Message>& messages) {
  return tk::BuildMessagesDat(messages);
}

// --- The whole run ---------------------------------------------------------

struct RunSeed {
  uint8_t options = 0;
  uint8_t files = fz::kControlFixed;
  int16_t nc = 3;
  int16_t dc = -1;
  uint16_t mc = 32756;
  uint16_t md = 24855;
  uint8_t door = 0;
  std::string control;
  std::string tracking;
  std::string packet;
};

void RunSeedFile(const std::string& name, const RunSeed& seed) {
  fz::RunInput input;
  input.options = seed.options;
  input.files = seed.files;
  input.nc = seed.nc;
  input.dc = seed.dc;
  input.mc = seed.mc;
  input.md = seed.md;
  input.door = seed.door;
  input.control = seed.control;
  input.tracking = seed.tracking;
  input.packet = seed.packet;
  Seed("fuzz_run", name, fz::EncodeRunInput(input));
}

void RunSeeds() {
  const tk::Message a = Text(1, "ALL", "First message of the seed packet.");
  const tk::Message b = Text(2, "Test User", "A reply to the user.", 1);
  const tk::Message c = Text(3, "SYSOP", "Third message, another text.", 2);
  const std::string normal = Packet({a, b, c});

  RunSeed seed;
  seed.packet = normal;
  RunSeedFile("normal-remove", seed);
  seed.options = fz::kOptionKeep;
  RunSeedFile("normal-keep", seed);

  // An exact repeat, and the same message in three further conferences:
  // the copy in the fourth is a duplicate with NC 3.
  tk::Message a1 = a, a2 = a, a3 = a;
  a1.conference = 1;
  a2.conference = 2;
  a3.conference = 3;
  const std::string duplicates = Packet({a, b, a, a1, a2, a3, b});
  seed = RunSeed();
  seed.packet = duplicates;
  RunSeedFile("duplicates-remove", seed);
  seed.options = fz::kOptionKeep | fz::kOptionNc;
  seed.nc = 1;
  RunSeedFile("duplicates-keep-nc1", seed);
  seed.options = fz::kOptionDc | fz::kOptionNc | fz::kOptionMd;
  seed.dc = 7;
  seed.nc = -5;
  seed.md = 1;
  RunSeedFile("duplicates-moved-dc", seed);

  // Door messages, repeated: never duplicates.
  tk::Message door1 = Text(4, "QMAIL", "Door request.");
  tk::Message door2 = Text(5, "qmail config", "Door request.");
  tk::Message door3 = Text(6, "MyDoor", "Own door request.");
  seed = RunSeed();
  seed.options = fz::kOptionDn;
  seed.door = 1;  // MYDOOR
  seed.packet = Packet({door1, door2, door1, door3, door3, a});
  RunSeedFile("door-messages", seed);

  // A message of 188 body records, too large to key, then a normal one.
  tk::Message big;
  big.number = 7;
  big.rawBody = tk::FillerText(188 * tk::kRecordSize, "big");
  seed = RunSeed();
  seed.packet = Packet({big, a, a});
  RunSeedFile("oversize", seed);
  // A block count of 200 with the input ending inside the message.
  tk::Message cut = Text(8, "ALL", "Cut short.");
  cut.rawBlockCount = "200";
  seed.packet = Packet({a, cut});
  seed.options = fz::kOptionKeep;
  RunSeedFile("oversize-cut-short", seed);

  // Header-only records (block count 1) between messages.
  tk::Message vote;
  vote.number = 9;
  vote.rawBody = "";
  vote.rawBlockCount = "1";
  seed = RunSeed();
  seed.packet = Packet({a, vote, b, vote, a});
  RunSeedFile("header-only", seed);

  // A netstatus record (blank block count) ends the scan; what follows is
  // copied unjudged.
  tk::Message status = Text(10, "NETSTATUS", "Status.");
  status.rawBlockCount = "";
  seed = RunSeed();
  seed.packet = Packet({a, status, a, b});
  RunSeedFile("netstatus-remove", seed);
  status.rawBlockCount = "0";
  seed.options = fz::kOptionKeep;
  seed.packet = Packet({a, b, status, a});
  RunSeedFile("netstatus-keep", seed);

  // A first record marked by an earlier scan that covered message a; b and
  // a repeat of a were added later.
  const std::string scanned = Packet({a});
  std::string marked = tk::WithScanMarker(
      scanned, kLongAgo, static_cast<uint32_t>(scanned.size()));
  tk::AppendMessage(&marked, b);
  tk::AppendMessage(&marked, a);
  seed = RunSeed();
  seed.packet = marked;
  RunSeedFile("marked-first-record", seed);
  seed.options = fz::kOptionKeep;
  RunSeedFile("marked-first-record-keep", seed);

  // A tracking file that knows a from an earlier run: a is a duplicate.
  seed = RunSeed();
  seed.files = fz::kControlFixed | fz::kTrackingGiven;
  seed.tracking = tk::BuildTrackingFile({{kLongAgo, 0}}, {tk::EntryOf(a)});
  seed.packet = Packet({b, a, c});
  RunSeedFile("tracking-known", seed);
  seed.tracking = tk::BuildTrackingFile({{kLongAgo, 0}}, {tk::EntryOf(a)});
  seed.tracking[0] = '\x01';  // version 01 01
  RunSeedFile("tracking-wrong-version", seed);
  seed.tracking =
      tk::BuildTrackingFile({{kLongAgo, 0}}, {tk::EntryOf(a), tk::EntryOf(b)});
  seed.tracking.resize(seed.tracking.size() - 1);
  seed.options = fz::kOptionKeep;
  RunSeedFile("tracking-short", seed);

  // A packet too short to hold a message.
  seed = RunSeed();
  seed.packet = Packet({a}).substr(0, 300);
  RunSeedFile("packet-too-short", seed);

  // A trailing piece, and a body cut short by the end of the input.
  seed = RunSeed();
  tk::Message two = Text(11, "ALL", "Two records.");
  two.rawBody = tk::FillerText(2 * tk::kRecordSize, "two");
  seed.packet = Packet({a, b, two});
  seed.packet.resize(seed.packet.size() - 100);
  RunSeedFile("body-cut-short", seed);
  seed.packet = Packet({a, b});
  tk::AppendRaw(&seed.packet, "trailing piece");
  RunSeedFile("trailing-piece", seed);

  // Index rebuilding: the fixed CONTROL.DAT (user TEST USER, conferences 0,
  // 1, 2 and 1025), a blank conference word taken from the number field.
  tk::Message personal = Text(12, "test user", "For the user.", 1025);
  tk::Message blankConference = Text(34, "ALL", "Conference from number.");
  blankConference.rawConference = "  ";
  tk::Message wide = Text(13, "ALL", "Conference 1030 narrows.", 1030);
  seed = RunSeed();
  seed.options = fz::kOptionNdx;
  seed.packet = Packet({a, personal, blankConference, wide, b, door1});
  RunSeedFile("ndx-fixed-control", seed);
  seed.options = fz::kOptionNdx | fz::kOptionKeep;
  RunSeedFile("ndx-fixed-control-keep", seed);
  seed.files = fz::kControlNone;
  seed.options = fz::kOptionNdx;
  RunSeedFile("ndx-no-control", seed);
  tk::ControlDat control;
  control.userName = "SOMEONE ELSE WITH A NAME LONGER THAN 25";
  control.conferences = {{0, "Main"}, {5, "Five"}, {1030, "Wide"}};
  control.lineEnd = "\n";
  seed.files = fz::kControlGiven;
  seed.control = tk::BuildControlDat(control);
  RunSeedFile("ndx-control-given", seed);

  // More conferences than the index writer keeps open at once, twice over,
  // a negative conference, and duplicates moved to conference 300.
  std::vector<tk::Message> spread;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 40; ++k) {
      spread.push_back(Text(200 + 40 * round + k,
                            k % 5 == 0 ? "TEST USER" : "ALL",
                            "Conference " + std::to_string(k) + ", round " +
                                std::to_string(round),
                            static_cast<uint16_t>(k)));
    }
  }
  spread.push_back(Text(300, "ALL", "Conference -1.", 0xFFFF));
  spread.push_back(spread.front());
  seed = RunSeed();
  seed.options = fz::kOptionNdx | fz::kOptionDc;
  seed.dc = 300;
  seed.packet = Packet(spread);
  RunSeedFile("ndx-many-conferences", seed);

  // A small table: 45 different messages fill MC 40, the 32 oldest go, and
  // the first message is new again.
  std::vector<tk::Message> many;
  for (int i = 0; i < 45; ++i) {
    many.push_back(Text(100 + i, "ALL", "Message number " + std::to_string(i)));
  }
  many.push_back(many.front());
  seed = RunSeed();
  seed.options = fz::kOptionMc;
  seed.mc = 40;
  seed.packet = Packet(many);
  RunSeedFile("small-table", seed);

  // Bodies that end in a tear line or a PCRelay line.
  tk::Message tear = Text(14, "ALL", "Body with a tear line.");
  tear.lines.push_back("---");
  tear.lines.push_back(" * Origin: somewhere");
  tk::Message tear2 = tear;
  tear2.lines.back() = " * Origin: elsewhere";
  tk::Message relay = Text(15, "ALL", "Relayed.");
  relay.lines.push_back("PCRelay:NODE -> somewhere");
  seed = RunSeed();
  seed.packet = Packet({tear, tear2, relay, relay});
  RunSeedFile("tear-and-relay", seed);

  // HEADERS.DAT and VOTING.DAT made from the packet: duplicates dropped
  // and moved, votes between them, a netstatus record, a marked packet.
  seed = RunSeed();
  seed.files = fz::kControlNone | fz::kCompanionsMade;
  seed.packet = Packet({a, vote, a, big, b, vote, b, status, a});
  RunSeedFile("companions-remove", seed);
  seed.options = fz::kOptionDc;
  seed.dc = -5;
  RunSeedFile("companions-moved-dc", seed);
  seed.options = fz::kOptionKeep | fz::kOptionNdx;
  seed.files = fz::kControlFixed | fz::kCompanionsMade;
  RunSeedFile("companions-keep", seed);
  seed = RunSeed();
  seed.files = fz::kControlFixed | fz::kCompanionsMade;
  seed.packet = marked;
  RunSeedFile("companions-marked", seed);

  // The same files packed into an archive, which the run is given.
  seed = RunSeed();
  seed.files = fz::kControlFixed | fz::kCompanionsMade | fz::kPacked;
  seed.packet = Packet({a, vote, a, b, personal, b, status, a});
  RunSeedFile("packed-remove", seed);
  seed.options = fz::kOptionNdx | fz::kOptionDc;
  seed.dc = 7;
  RunSeedFile("packed-ndx-moved-dc", seed);
  seed.options = fz::kOptionKeep | fz::kOptionNdx;
  RunSeedFile("packed-keep", seed);
  seed = RunSeed();
  seed.files = fz::kControlNone | fz::kPacked;
  seed.options = fz::kOptionNdx;
  seed.packet = normal;
  RunSeedFile("packed-ndx-no-control", seed);
  seed.options = 0;
  seed.packet = marked;
  RunSeedFile("packed-marked", seed);

  // Settings the run refuses: MC 31, a door name of 20 characters.
  seed = RunSeed();
  seed.options = fz::kOptionMc;
  seed.mc = 31;
  seed.packet = normal;
  RunSeedFile("bad-mc", seed);
  seed.options = fz::kOptionDn;
  seed.door = 5;
  RunSeedFile("door-name-too-long", seed);
}

// --- The tracking file -----------------------------------------------------

// The hash file beside the tracking file: none, as given, or as given with
// the tracking file's fingerprint put in (fuzz_tracking_file.cc).
enum class HashSeed : char { kNone = 0, kAsGiven = 1, kFitted = 2 };

void TrackingSeed(const std::string& name, uint16_t mc, std::string_view file,
                  HashSeed mode = HashSeed::kNone,
                  std::string_view hashFile = "") {
  std::string bytes;
  bytes.push_back(static_cast<char>(mc & 0xFF));
  bytes.push_back(static_cast<char>(mc >> 8));
  bytes.push_back(static_cast<char>(mode));
  bytes.push_back(static_cast<char>(hashFile.size() & 0xFF));
  bytes.push_back(static_cast<char>(hashFile.size() >> 8));
  bytes += hashFile;
  bytes += file;
  Seed("fuzz_tracking_file", name, bytes);
}

std::vector<uint64_t> Hashes(uint64_t n) {
  std::vector<uint64_t> hashes;
  for (uint64_t i = 0; i < n; ++i) {
    hashes.push_back(i % 5 == 0 ? 0 : 0x0123456789ABCDEFull * (i + 1));
  }
  return hashes;
}

std::vector<tk::TrackingEntry> Entries(int n) {
  std::vector<tk::TrackingEntry> entries;
  for (int i = 0; i < n; ++i) {
    entries.push_back({static_cast<uint16_t>(0x1000 + i),
                       static_cast<uint16_t>(0x2000 + i),
                       static_cast<uint16_t>(i % 4)});
  }
  return entries;
}

void TrackingSeeds() {
  // The capacity is 32 + the first word modulo 32725: 0 gives 32.
  TrackingSeed("empty", 0, "");
  TrackingSeed("one-byte", 100, std::string(1, '\0'));
  const std::string valid =
      tk::BuildTrackingFile({{kLongAgo, 0}, {kLongAgo + 86400, 2}}, Entries(3));
  TrackingSeed("valid", 1000, valid);
  TrackingSeed("valid-cut-short", 1000, valid.substr(0, valid.size() - 1));
  TrackingSeed("cut-in-dates", 1000, valid.substr(0, 8));
  std::string wrong = valid;
  wrong[0] = '\x01';  // version 01 01
  TrackingSeed("wrong-version", 1000, wrong);
  std::string saving = valid;
  saving[1] = '\0';  // version 00 00
  TrackingSeed("save-in-progress", 1000, saving);
  // More entries than a table of 40 can hold: the newest 39 stay.
  TrackingSeed(
      "beyond-capacity", 8,
      tk::BuildTrackingFile({{kLongAgo, 10}, {kLongAgo + 1, 45}}, Entries(50)));
  TrackingSeed("table-size-beyond", 1000,
               tk::BuildTrackingFile({{kLongAgo, 100}}, Entries(3)));
  TrackingSeed("future-run", 1000,
               tk::BuildTrackingFile({{0xFFFFFFFF, 0}}, Entries(1)));
  // 10,918 records are more than a history holds.
  TrackingSeed("too-many-dates", 1000, Bytes("\x00\x01\xA6\x2A"));
  // The most a history holds on file: a save drops the oldest.
  std::vector<tk::TrackingDate> dates;
  for (uint32_t d = 0; d < 10917; ++d) dates.push_back({kLongAgo + d, 0});
  TrackingSeed("full-history", 1000, tk::BuildTrackingFile(dates, Entries(2)));

  // Hash files: one that belongs, one whose fingerprint the target fits,
  // the hashes of entries the load skips, and damaged ones.
  const std::string hashes = tk::BuildHashFile(valid, Hashes(3));
  TrackingSeed("hashes", 1000, valid, HashSeed::kAsGiven, hashes);
  TrackingSeed("hashes-fitted", 1000, valid, HashSeed::kFitted,
               tk::BuildHashFile("", Hashes(3)));
  const std::string many =
      tk::BuildTrackingFile({{kLongAgo, 10}, {kLongAgo + 1, 45}}, Entries(50));
  TrackingSeed("hashes-beyond-capacity", 8, many, HashSeed::kAsGiven,
               tk::BuildHashFile(many, Hashes(50)));
  TrackingSeed("hashes-cut-short", 1000, valid, HashSeed::kAsGiven,
               hashes.substr(0, hashes.size() - 1));
  TrackingSeed("hashes-of-another-file", 1000, valid, HashSeed::kAsGiven,
               tk::BuildHashFile(many, Hashes(3)));
}

// --- Options ---------------------------------------------------------------

void OptionsSeed(const std::string& name, const std::string& environment,
                 const std::vector<std::string>& args) {
  std::string bytes = environment;
  for (const std::string& arg : args) {
    bytes.push_back('\0');
    bytes += arg;
  }
  Seed("fuzz_options", name, bytes);
}

void OptionsSeeds() {
  OptionsSeed("nothing", "", {});
  OptionsSeed("env-and-line", "-NDX -DC:100", {"PKT.QWK", "-NoNDX"});
  OptionsSeed("nc-reset", "-NC:5", {"PKT.QWK", "-NC:x"});
  OptionsSeed("env-path-dash", "-CF:C:\\QWK-DIR\\DUPES.CRC,/Log:/var/log/t",
              {"/abs/MESSAGES.DAT", "/NDX", "-CF:C:\\QWK-DIR\\DUPES.CRC"});
  OptionsSeed("prefixes", "-ndx-NoKill",
              {"-Logfile:X", "-NDXFILES", "-NoKill", "two", "three"});
  OptionsSeed("numbers", "-MC:32 -MD:24855 -Com:1016",
              {"P", "-MC:-1", "-MD:0", "-DC:abc", "-NC:+7", "-Com:0x3F8"});
  OptionsSeed("limits", "-MC:32756",
              {"P", "-MC:32757", "-MD:65535", "-MD:99999999999"});
  OptionsSeed("fossil", "-FSL -Com:1", {"P", "-NoFSL", "-FSL"});
  OptionsSeed("bare-keywords", "-Log", {"", "-CF", "-DN", "-", "/"});
  OptionsSeed("long-values", "-DN:" + std::string(19, 'D'),
              {std::string(260, 'p'), "-DN:" + std::string(20, 'd'),
               "-Log:" + std::string(259, 'l')});
}

// --- CONTROL.DAT -----------------------------------------------------------

void ControlSeeds() {
  tk::ControlDat control;
  control.conferences = {{0, "Main"}, {1, "Net"}, {1025, "Wide"}};
  Seed("fuzz_control_file", "normal", tk::BuildControlDat(control));
  control.lineEnd = "\n";
  control.userName = "A NAME OF THIRTY CHARACTERS..";
  Seed("fuzz_control_file", "lf-long-name", tk::BuildControlDat(control));
  control.userName = "    ";
  control.lineEnd = "\r\n";
  Seed("fuzz_control_file", "blank-name", tk::BuildControlDat(control));
  Seed("fuzz_control_file", "six-lines", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n");
  Seed("fuzz_control_file", "nul-in-name",
       Bytes("1\n2\n3\n4\n5\n6\nAB\0CD\n8\n9\n10\n0\n7\nSeven\n"));
  Seed("fuzz_control_file", "count-wraps",
       "1\n2\n3\n4\n5\n6\nUSER\n8\n9\n10\n32767\n1\nOne\n");
  Seed("fuzz_control_file", "numbers",
       "1\n2\n3\n4\n5\n6\nUSER\n8\n9\n10\n 3\n  -1\nNeg\n+65537\nBig\nx\n"
       "None\n70000\nWrap\n");
  Seed("fuzz_control_file", "cr-only", "1\r2\r3\r4\r5\r6\rUSER\r8\r");
}

// --- HEADERS.DAT and VOTING.DAT ---------------------------------------------

struct CompanionRecord {
  uint8_t blocks;  // 1 to 8
  bool dropped;
  uint16_t conference;
};

// The target's input: buffers of 16 + bufferByte bytes, the map's buffer
// (capacityByte), the records, the whole records of a remainder after them
// (even, 0 to 6), then the text.
void CompanionSeed(const std::string& name, uint8_t bufferByte,
                   uint8_t capacityByte,
                   const std::vector<CompanionRecord>& records,
                   uint8_t remainder, std::string_view text) {
  std::string input;
  input += static_cast<char>(bufferByte);
  input += static_cast<char>(capacityByte);
  input += static_cast<char>(records.size() | static_cast<size_t>(remainder / 2)
                                                  << 6);
  for (const CompanionRecord& record : records) {
    input +=
        static_cast<char>((record.blocks - 1) | (record.dropped ? 0x80 : 0));
    input += static_cast<char>(record.conference & 0xFF);
    input += static_cast<char>(record.conference >> 8);
  }
  input += text;
  Seed("fuzz_companion_rewrite", name, input);
}

void CompanionSeeds() {
  // Old offsets 80, 100 (dropped), 280, 300, 380 (dropped), 400; the
  // remainder from 480 on.
  const std::vector<CompanionRecord> records = {
      {2, false, 4001}, {4, true, 4001}, {1, false, 209},
      {1, false, 7},    {1, true, 2001}, {2, false, 65535}};
  CompanionSeed("headers", 0xF0, 0x80, records, 0,
                "[80]\nUtf8 = false\nMessage-ID: <1@bbs>\nConference: 4001\n"
                "[100]\nSubject: dropped\nConference: 4001\n"
                "[00000280]\r\nSubject: [moved] up\r\nConference = 4001\r\n"
                "[400]\nTo: All\n");
  CompanionSeed("voting", 0xF0, 0x80, records, 0,
                "[280]\n[poll:<2@bbs>]\nPollAnswer0 = Yes\nConference: 4001\n\n"
                "[300]\n[vote:<3@bbs>]\nVotes = 0x1\nConference: 4001\n\n"
                "[380]\n[vote:<4@bbs>]\nConference: 4001\n");
  CompanionSeed("preamble-and-named-first", 0, 0x80, records, 0,
                "Text first\r\n[vote:<0@bbs>]\nConference: 1\n[80]\n"
                "Conference: 2\nConference: 3");
  CompanionSeed("offsets-out-of-order", 1, 2, records, 0,
                "[400]\nA\n[80]\nB\n[FFFFFF80]\nC\n[0]\nD\n[180]\nE\n"
                "[280]\nF\n[ABC]\n[8g]\n[000000080]\n");
  CompanionSeed("remainder", 4, 3, records, 6,
                "[400]\nConference: 1\n[480]\nConference: 2\n[490]\nX\n"
                "[500]\n[vote:<5@bbs>]\nConference: -3\n[700]\n");
  CompanionSeed("conference-forms", 0, 0x80, records, 0,
                Bytes("[80]\nConference:\t-\n[vote:<a>]\nConference :  +12x\n"
                      "Conference: 9\n[280]\nconference: 1\nConference 2\n"
                      "Conference=\n[300]\nConference: \x00\xff\n"));
  CompanionSeed("long-lines", 0, 1, records, 2,
                "[" + std::string(300, 'x') + "]\r\nConference: 1\n[80]\n" +
                    "Conference:" + std::string(200, ' ') + "12\n[vote:" +
                    std::string(250, 'v') + "]\r\nConference: 2\n[100]\n" +
                    std::string(400, 'y') + "\n[" + std::string(100, 'z'));
}

// --- Packet archives --------------------------------------------------------

void ArchiveSeed(const std::string& name, std::string_view bytes) {
  if (bytes.empty()) {
    std::fprintf(stderr, "make_corpus: cannot build the archive %s\n",
                 name.c_str());
    g_failed = true;
    return;
  }
  Seed("fuzz_archive", name, bytes);
}

void ArchiveSeeds() {
  const tk::Message a = Text(1, "ALL", "First message of the seed packet.");
  const tk::Message b = Text(2, "SYSOP", "Second message.", 1);
  const std::string messages = Packet({a, b});
  tk::ControlDat control;
  control.conferences = {{0, "Main"}, {1, "Net"}};
  const std::string controlDat = tk::BuildControlDat(control);

  ArchiveSeed("deflated",
              tk::ArchiveBytes(tk::Entries({{"MESSAGES.DAT", messages},
                                            {"CONTROL.DAT", controlDat},
                                            {"000.NDX", Bytes("\0\0\0\x82\0")},
                                            {"DOOR.ID", "DOOR = SEED\r\n"}})));
  std::vector<tk::ArchiveEntry> stored =
      tk::Entries({{"CONTROL.DAT", controlDat}, {"MESSAGES.DAT", messages}});
  for (tk::ArchiveEntry& entry : stored) entry.packing = tk::Packing::kStored;
  ArchiveSeed("stored", tk::ArchiveBytes(stored));
  std::vector<tk::ArchiveEntry> dressed =
      tk::Entries({{"messages.dat", messages},
                   {"Headers.Dat", "[1]\n"},
                   {"voting.dat", ""}});
  dressed[0].comment = "member comment";
  dressed[0].opsys = 0;  // MS-DOS
  dressed[0].attributes = 0x20;
  dressed[1].extra = {{0x5455, Bytes("\x01\0\0\0\0")}};
  ArchiveSeed("comments-and-extra-fields",
              tk::ArchiveBytes(dressed, "archive comment"));
  ArchiveSeed("sub-folders",
              tk::ArchiveBytes(tk::Entries({{"SUB/MESSAGES.DAT", messages},
                                            {"SUB/", ""},
                                            {"MESSAGES.DAT", messages},
                                            {"../x", "x"}})));
  ArchiveSeed("case-clash",
              tk::ArchiveBytes(tk::Entries(
                  {{"MESSAGES.DAT", messages}, {"Messages.Dat", messages}})));
  ArchiveSeed("no-messages",
              tk::ArchiveBytes(tk::Entries({{"CONTROL.DAT", controlDat}})));
  ArchiveSeed("empty", Bytes("PK\5\6") + std::string(18, '\0'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 2;
  }
  g_root = argv[1];
  RunSeeds();
  TrackingSeeds();
  OptionsSeeds();
  ControlSeeds();
  CompanionSeeds();
  ArchiveSeeds();
  if (g_failed) return 1;
  std::printf("make_corpus: %d seeds written to %s\n", g_written,
              g_root.c_str());
  return 0;
}
