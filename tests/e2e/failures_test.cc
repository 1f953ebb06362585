// Every way a run fails, with its two lines: the fixed line (or lines) on
// the console that doors and batch files match, and the diagnostic on the
// error stream that tells a person what went wrong, where and why. Each
// case also checks the exit code and that nothing beside the packet
// changed but what the failure allows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/archive_builder.h"
#include "fixtures/packet_builder.h"

namespace twinsweep::e2e {
namespace {

using testkit::BuildControlDat;
using testkit::BuildMessagesDat;
using testkit::BuildTrackingFile;
using testkit::ControlDat;
using testkit::TextMessage;
using testkit::WriteFileBytes;

// The tail check compares just the end of the console, so this last line of the help stands for
// the whole text, and lines above it can change without touching the case.
constexpr char kUsageLast[] =
    " environment variable following the same syntax as the command line.";
// One sentence spread over two console lines: this one stops at "this" and kClock2 carries it on.
// Both clock cases expect the pair in this order, each line with its own CR LF.
constexpr char kClock1[] =
    "Your clock is not functioning properly. This must be corrected for this";
constexpr char kClock2[] = "software to run.";
// The table's tracking file dates are counted from here: kNow - 100 is 09:58:20 and kNow + 3600 is
// 11:00:00, the times the diagnostics must then show. It is also the default clock of the test
// build's cases.
constexpr uint32_t kNow = kFrozenSeconds;  // 2026-12-23 10:00:00 UTC

// Two messages that do not count as duplicates of each other: the case with the log in a missing
// folder expects totals of 2 checked and 0 duplicates from them. The bytes number at least 383,
// since two cases cut them to that length.
std::string Packet() {
  return BuildMessagesDat({TextMessage(1, 1), TextMessage(2, 1)});
}

// ID.QWK of the packet, CONTROL.DAT and the members given, in the folder.
void PutArchive(const TempDir& dir, std::vector<testkit::ArchiveEntry> more,
                bool withPacket = true) {
  // The function returns void because gtest's ASSERT macros need that; a failed one leaves this
  // function alone, not the test that called it.
  std::vector<testkit::ArchiveEntry> entries;
  // With withPacket false neither MESSAGES.DAT nor CONTROL.DAT goes in, so a case can supply its
  // own MESSAGES.DAT without a second member of that name, or build an archive that lacks one of
  // the two.
  if (withPacket) {
    entries =
        testkit::Entries({{"MESSAGES.DAT", Packet()},
                          {"CONTROL.DAT", BuildControlDat(ControlDat())}});
  }
  // The case's members come after the packet, so MESSAGES.DAT stays the first member. The crafting
  // cases rely on that: WithFirstMemberField changes the first member, and their diagnostics name
  // MESSAGES.DAT.
  entries.insert(entries.end(), more.begin(), more.end());
  ASSERT_TRUE(testkit::BuildArchive(dir.File("ID.QWK"), entries));
}

// The same archive's bytes, crafted.
void PutArchiveBytes(const TempDir& dir,
                     std::string (*craft)(std::string bytes)) {
  // Builds a good archive, reads it back, and writes what craft makes of it over the same file.
  // craft is a plain function pointer, so the lambdas passed here must not capture anything.
  PutArchive(dir, {});
  std::string bytes;
  ASSERT_TRUE(testkit::ReadFileBytes(dir.File("ID.QWK"), &bytes));
  ASSERT_TRUE(WriteFileBytes(dir.File("ID.QWK"), craft(bytes)));
}

// The data is the packet whatever the name, so DOOR.ID holds packet bytes too; the cases turn on
// the member's name and its encryption, not on what it contains.
testkit::ArchiveEntry EncryptedEntry(const char* name) {
  testkit::ArchiveEntry entry;
  entry.name = name;
  entry.data = Packet();
  entry.encryption = testkit::Encryption::kPkware;
  return entry;
}

// The fixed line shared by the archive cases that cannot be read for different reasons; there the
// diagnostic alone tells the reasons apart.
constexpr char kArchiveRead[] =
    "System error occured trying to read the QWK archive";

// Holds a lock on a file from this process, as another run would: the
// tracking file's (bytes 2 and 3), or a whole file (length 0), the lock a
// run holds on its temporary file.
class LockHolder {
 public:
  // Failure is not reported from here: the caller must check locked() before it starts the run.
  // The defaults cover bytes 2 and 3, the tracking file's lock; 0 and 0 cover a whole file.
  explicit LockHolder(const std::string& path, off_t start = 2,
                      off_t length = 2) {
    // The file is not created, so the case's setup must have made it first. It is opened for
    // writing as well because a write lock needs a descriptor that can write.
    fd_ = open(path.c_str(), O_RDWR);
    struct flock lock;
    // Open file description locks require l_pid to be 0, which this clearing sees to; the fields
    // that matter are set below.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    // A length of 0 reaches from the start to the end of the file however long it grows, so it
    // covers an empty lock file as well.
    lock.l_len = length;
    // F_OFD_SETLK does not wait: a lock held elsewhere makes it fail at once. The lock belongs to
    // this open file description and not to the process, so it survives when the test opens and
    // closes the same file for a snapshot, which would drop a classic fcntl lock.
    locked_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  // Closing the descriptor gives the lock up, so the object must live until the run has ended.
  ~LockHolder() {
    if (fd_ >= 0) close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  // Stays -1 when the file could not be opened, and the destructor then has nothing to close.
  int fd_ = -1;
  bool locked_ = false;
};

// One row of the table. Most rows are positional initializers, so the order of the fields is part
// of their meaning: a row that sets fileSizeLimit first passes false, false for testBuild and
// holdLock. A new field belongs at the end with a default; rows that need just a late field name
// their fields instead.
struct Case {
  std::string name;
  // Puts what the case needs into the folder (a packet is there already,
  // unless the case removes it).
  std::function<void(const TempDir&)> setup;
  // Relative names here resolve in the case's own folder, which is the run's working directory.
  std::vector<std::string> args;
  // In the table 2 goes with a refused command line, 3 with a history too long for memory, 5 with
  // a full disk, and 4 with the rest.
  int exitCode;
  // The console's last bytes: the fixed lines, each with its line end.
  std::string tail;
  // Compared as a whole, not as a tail: the error stream must be the warnings, this text and one
  // LF, with nothing before or after.
  std::string diagnostic;  // without its line end
  // now and raiseAt reach the program only when this is set, so a case that uses either must set
  // it too.
  bool testBuild = false;  // run the test build (frozen clock, no sleeps)
  // Locks bytes 2 and 3 of MSGSDUPE.CRC during the run; setup has to write that file, since
  // LockHolder does not create it.
  bool holdLock = false;
  // In bytes, for each file the run writes and not for their sum; 0 means no limit. A value other
  // than 0 also makes the case skip on Windows.
  uint64_t fileSizeLimit = 0;
  // Leaves out the comparison of the folder before and after, which would fail because the packet
  // and its backup have rightly changed.
  bool workDone = false;  // the failure comes after the packet was rewritten
  // Warnings on the error stream before the diagnostic.
  std::vector<std::string> warnings = {};
  // Seconds since 1970, handed over in decimal. The case of a clock before 1980 takes 315532799,
  // one second short of 1980-01-01 00:00:00 UTC, so it tests the very edge.
  int64_t now = kNow;  // the test build's clock
  // A file (made by setup) that this process holds whole while the run goes.
  std::string heldFile = "";
  // The test build raises a signal at this step (KIND:N:SIGNAL).
  std::string raiseAt = "";
  // What the case needs that only POSIX has, or null.
  const char* posixOnly = nullptr;
};

// Builds a table of failures, adds one row for each foreign packer, and runs the rows one by one,
// each in a fresh folder. A row checks the exit code, the end of the console, the whole error
// stream and, unless the work was done, that the folder is unchanged. To add a failure, add a row;
// the loop needs no change.
TEST(FailuresTest, EveryFailureHasItsLineAndItsDiagnostic) {
  const std::string packet = Packet();
  // 300 characters, over the limit of 259 that the message states.
  std::string tooLong(300, 'P');
  // A tracking file whose stated number of run dates is one that does not fit. It starts as an
  // empty history and has its count overwritten.
  std::string manyDates = BuildTrackingFile({}, {});
  // The count of dates is a little-endian word at bytes 2 and 3: 10918 is 0x2AA6, so A6 goes here
  // and 2A into the next byte.
  manyDates[2] = static_cast<char>(10918 & 0xFF);
  manyDates[3] = static_cast<char>(10918 >> 8);
  // 6 bytes for each of the 10918 dates and 2 more, 65510 zero bytes, so that the file is as long
  // as its count says. Without them the run could fail for a short file instead of a long history.
  manyDates.append(6 * 10918 + 2, '\0');
  // Keeps the first 17 bytes of a file with one date and three entries: 4 for the version and the
  // date count, 6 for the date, 2 for the entry count, and 5 of the table. The counts are whole
  // and the table ends too early, which is the failure wanted.
  const std::string shortArray =
      BuildTrackingFile({{kNow - 100, 0}}, {{1, 2, 3}})
          .substr(0, 4 + 6 + 2 + 5);

  // The setups that capture by reference use packet, manyDates and shortArray, which are locals of
  // this test and outlive the loop that calls them.
  std::vector<Case> cases = {
      {"no packet named",
       [](const TempDir&) {},
       {},
       2,
       Line(kUsageLast),
       "twnsweep: no QWK packet named"},
      {"comm port that does not exist",
       [](const TempDir&) {},
       {"MESSAGES.DAT", "-Com:999"},
       2,
       "Specified comm. port does not exist" + ConsoleLineEnd(),
       "twnsweep: cannot use comm port '999': no serial device answers to it"},
      {"MC out of range",
       [](const TempDir&) {},
       {"MESSAGES.DAT", "-MC:10"},
       2,
       Line("Invalid number of CRC's to track. Must be 32-32756."),
       "twnsweep: invalid -MC: 10 is outside 32 to 32756"},
      {"MD out of range",
       [](const TempDir&) {},
       {"MESSAGES.DAT", "-MD:0"},
       2,
       Line("Invalid number of days to track. Must be 1-24855."),
       "twnsweep: invalid -MD: 0 is outside 1 to 24855"},
      {"path too long",
       [](const TempDir&) {},
       {tooLong},
       2,
       Line("Path too long. Must be at most 259 characters."),
       "twnsweep: invalid path: a path is longer than 259 characters"},
      {"door name too long",
       [](const TempDir&) {},
       {"MESSAGES.DAT", "-DN:ABCDEFGHIJKLMNOPQRST"},
       2,
       Line("Door name too long. Must be at most 19 characters."),
       "twnsweep: invalid -DN: the door name is longer than 19 characters"},
      {"text option without its value, the value an argument apart",
       [](const TempDir& d) {
         // As -Log has no value, MSGS.LOG is taken for the packet and MESSAGES.DAT becomes the
         // extra argument, hence the warning. The log exists so that the folder comparison can
         // show it was left alone.
         WriteFileBytes(d.File("MSGS.LOG"), "a log\r\n");
       },
       {"-Log", "MSGS.LOG", "MESSAGES.DAT"},
       2,
       Line("Option -Log needs its value after a colon, as in -Log:FILE"),
       "twnsweep: invalid -Log: it has no value, and 'MSGS.LOG' after it is "
       "an argument of its own",
       false,
       false,
       0,
       false,
       {"ignoring extra argument 'MESSAGES.DAT' (the packet is 'MSGS.LOG')"}},
      {"tracking file option without its value, as typed",
       [](const TempDir&) {},
       {"-cf:", "MESSAGES.DAT"},
       2,
       Line("Option -cf needs its value after a colon, as in -cf:FILE"),
       "twnsweep: invalid -cf: it has no value, and 'MESSAGES.DAT' after it "
       "is an argument of its own"},
      {"door name option without its value",
       [](const TempDir&) {},
       {"MESSAGES.DAT", "-dn", "BlueWave"},
       2,
       Line("Option -dn needs its value after a colon, as in -dn:NAME"),
       "twnsweep: invalid -dn: it has no value, and 'BlueWave' after it is "
       "an argument of its own",
       false,
       false,
       0,
       false,
       {"ignoring extra argument 'BlueWave' (the packet is 'MESSAGES.DAT')"}},
      {"packet path the tracking file's",
       [&](const TempDir& d) {
         // The command line has no -CF, and the tracking file then has this name, so naming it as
         // the packet makes one file serve as both.
         WriteFileBytes(d.File("MSGSDUPE.CRC"), BuildTrackingFile({}, {}));
       },
       {"MSGSDUPE.CRC"},
       2,
       Line("The packet path names the tracking file"),
       "twnsweep: refusing packet 'MSGSDUPE.CRC': it is the same file as the "
       "tracking file 'MSGSDUPE.CRC'"},
      {"packet and tracking file one file under two paths",
       [](const TempDir&) {},
       {"./MESSAGES.DAT", "-CF:MESSAGES.DAT"},
       2,
       Line("The packet path names the tracking file"),
       "twnsweep: refusing packet './MESSAGES.DAT': it is the same file as "
       "the tracking file 'MESSAGES.DAT'"},
      {"packet path the log file's",
       [](const TempDir&) {},
       {"MESSAGES.DAT", "-Log:MESSAGES.DAT"},
       2,
       Line("The packet path names the log file"),
       "twnsweep: refusing packet 'MESSAGES.DAT': it is the same file as the "
       "log file 'MESSAGES.DAT'"},
      {"log file a hard link to the packet",
       [](const TempDir& d) {
         // The two names have nothing in common as text, so the case passes only if the program
         // compares the files themselves and not their paths.
         ASSERT_EQ(
             link(d.File("MESSAGES.DAT").c_str(), d.File("ACT.LOG").c_str()),
             0);
       },
       {"MESSAGES.DAT", "-Log:ACT.LOG"},
       2,
       Line("The packet path names the log file"),
       "twnsweep: refusing packet 'MESSAGES.DAT': it is the same file as the "
       "log file 'ACT.LOG'"},
      {"tracking file in a missing folder",
       [](const TempDir&) {},
       {"MESSAGES.DAT", "-CF:nodir/X.CRC"},
       4,
       Line("System error occured trying to open CRC table file"),
       "twnsweep: cannot open tracking file 'nodir/X.CRC': " +
           OnSystem("No such file or directory", "Path not found")},
      {"tracking file of another version",
       [](const TempDir& d) {
         // Two bytes are the whole file: the version word must be refused before the counts, which
         // are not there, are read.
         WriteFileBytes(d.File("MSGSDUPE.CRC"), "\x01\x01");
       },
       {"MESSAGES.DAT"},
       4,
       Line("Incorrect CRC file version"),
       "twnsweep: cannot load tracking file 'MSGSDUPE.CRC': its version word "
       "reads 01 01, not 00 01"},
      {"tracking file cut off in a save",
       [](const TempDir& d) {
         std::string cut = BuildTrackingFile({{kNow - 100, 0}}, {});
         // Just the version word is cleared; the date behind it stays good. 00 00 is thus told
         // apart from the 01 01 of the case before, with the same console line but another
         // diagnostic.
         cut[0] = cut[1] = '\0';
         WriteFileBytes(d.File("MSGSDUPE.CRC"), cut);
       },
       {"MESSAGES.DAT", "-NoK"},
       4,
       Line("Incorrect CRC file version"),
       "twnsweep: cannot load tracking file 'MSGSDUPE.CRC': its version word "
       "reads 00 00: a save was cut off",
       // Keep mode reads such a file for ten seconds of pauses first.
       /*testBuild=*/true},
      {"tracking file locked by another run",
       [](const TempDir& d) {
         // The file has to be there and well formed, so that the lock is the one thing in the
         // run's way; the loop takes the lock after this setup.
         WriteFileBytes(d.File("MSGSDUPE.CRC"), BuildTrackingFile({}, {}));
       },
       {"MESSAGES.DAT"},
       4,
       Line("Error locking CRC file"),
       "twnsweep: cannot lock tracking file 'MSGSDUPE.CRC': another run holds "
       "the lock",
       /*testBuild=*/true,
       /*holdLock=*/true},
      {"history too long",
       [&](const TempDir& d) {
         WriteFileBytes(d.File("MSGSDUPE.CRC"), manyDates);
       },
       {"MESSAGES.DAT"},
       3,
       Line("Insufficient memory for date array."),
       "twnsweep: cannot load tracking file 'MSGSDUPE.CRC': its history holds "
       "10918 run dates, more than fit"},
      {"table shorter than its count",
       [&](const TempDir& d) {
         WriteFileBytes(d.File("MSGSDUPE.CRC"), shortArray);
       },
       {"MESSAGES.DAT"},
       4,
       Line("System error occured trying to read in CRC table file"),
       "twnsweep: cannot read tracking file 'MSGSDUPE.CRC': the file ends "
       "before its counts say"},
      {"clock set back",
       [](const TempDir& d) {
         // An hour after the clock, so the diagnostic can state both times exactly: 11:00:00 for
         // the newest run and 10:00:00 for the clock, which the test build holds still.
         WriteFileBytes(d.File("MSGSDUPE.CRC"),
                        BuildTrackingFile({{kNow + 3600, 0}}, {}));
       },
       {"MESSAGES.DAT"},
       4,
       Line(kClock1) + Line(kClock2),
       "twnsweep: refusing tracking file 'MSGSDUPE.CRC': its newest run "
       "started 2026-12-23 11:00:00 UTC, later than the clock reads, "
       "2026-12-23 10:00:00 UTC (is the clock set back?)",
       /*testBuild=*/true},
      {"clock before 1980",
       [](const TempDir&) {},
       {"MESSAGES.DAT"},
       4,
       Line(kClock1) + Line(kClock2),
       "twnsweep: refusing tracking file 'MSGSDUPE.CRC': the clock reads "
       "1979-12-31 23:59:59 UTC, before 1980 (is the clock set?)",
       /*testBuild=*/true,
       false,
       0,
       false,
       {},
       /*now=*/315532799},
      {"packet missing",
       [](const TempDir& d) { unlink(d.File("MESSAGES.DAT").c_str()); },
       {"MESSAGES.DAT", "-NoK"},
       4,
       Line("QWK packet to process not found.") +
           Line("System error occured trying to open QWK file"),
       "twnsweep: cannot open packet 'MESSAGES.DAT': " +
           OnSystem("No such file or directory", "File not found")},
      {"packet missing, no backup either",
       [](const TempDir& d) { unlink(d.File("MESSAGES.DAT").c_str()); },
       {"MESSAGES.DAT"},
       4,
       Line("QWK packet to process not found.") +
           Line("System error occured trying to open QWK file"),
       "twnsweep: cannot open packet 'MESSAGES.BAK': " +
           OnSystem("No such file or directory", "File not found")},
      {"packet path a folder",
       [](const TempDir& d) { mkdir(d.File("DIR.DAT").c_str(), 0755); },
       {"DIR.DAT"},
       4,
       Line("QWK packet to process not found.") +
           Line("System error occured trying to open QWK file"),
       "twnsweep: cannot open packet 'DIR.DAT': not a regular file"},
      {"packet named like its backup",
       [&](const TempDir& d) { WriteFileBytes(d.File("PKT.BAK"), packet); },
       {"PKT.BAK"},
       4,
       Line("System error occured trying to create backup file"),
       "twnsweep: cannot back up packet 'PKT.BAK': its backup name is its own "
       "name"},
      {"packet too short",
       [&](const TempDir& d) {
         // Three records of 128 bytes are 384, so 383 is one byte short of the least that can be
         // scanned.
         WriteFileBytes(d.File("MESSAGES.DAT"), packet.substr(0, 383));
       },
       {"MESSAGES.DAT"},
       4,
       Line("No messages found to process"),
       "twnsweep: nothing to scan in 'MESSAGES.DAT': 383 bytes, less than "
       "three records"},
      {"packet of 2 GiB",
       [](const TempDir& d) {
         // Exactly 2147483648 bytes, the first size refused. The file grows as a hole and takes
         // next to no disk space, and the snapshots note its size and first record instead of
         // reading it. off_t{1} keeps the shift out of int, where it would overflow.
         ASSERT_EQ(truncate(d.File("MESSAGES.DAT").c_str(), off_t{1} << 31), 0);
       },
       {"MESSAGES.DAT"},
       4,
       Line("QWK packet is too large (2 GiB at most)"),
       "twnsweep: refusing packet 'MESSAGES.DAT': 2147483648 bytes, 2 GiB or "
       "more"},
      {"temporary name taken by a folder",
       [](const TempDir& d) { mkdir(d.File("MESSAGES.NEW").c_str(), 0755); },
       {"MESSAGES.DAT"},
       4,
       Line("System error occured trying to open output work file"),
       "twnsweep: cannot create new message file 'MESSAGES.NEW': File exists"},
      {.name = "temporary file held by a live run",
       .setup =
           [](const TempDir& d) {
             // The text is not a packet on purpose: the folder comparison afterwards shows whether
             // the run wrote over a file that another holds.
             WriteFileBytes(d.File("MESSAGES.NEW"), "another run's");
           },
       .args = {"MESSAGES.DAT"},
       .exitCode = 4,
       .tail = Line("QWK packet is being processed by another run"),
       .diagnostic = "twnsweep: cannot create new message file "
                     "'MESSAGES.NEW': another run is writing it",
       .heldFile = "MESSAGES.NEW"},
      {"companion's new name taken by a folder",
       [](const TempDir& d) {
         WriteFileBytes(d.File("HEADERS.DAT"), "[80]\n");
         // A folder under this name makes the creation fail after the packet's own new file had
         // its turn, so the comparison also proves that no MESSAGES.NEW stays behind.
         mkdir(d.File("HEADERS.NEW").c_str(), 0755);
       },
       {"MESSAGES.DAT"},
       4,
       Line("System error occured trying to create HEADERS.NEW"),
       "twnsweep: cannot create companion file 'HEADERS.NEW': File exists"},
      {.name = "companion's new file left by a run still putting it in place",
       .setup =
           [](const TempDir& d) {
             // The letters differ in case from the usual HEADERS.DAT, so the case also covers
             // finding a companion by name in any case; the diagnostic must show the name as it is
             // on disk, except on Windows.
             WriteFileBytes(d.File("headers.dat"), "[80]\n");
             WriteFileBytes(d.File("headers.NEW"), "[80]\n");
           },
       .args = {"MESSAGES.DAT"},
       .exitCode = 4,
       .tail = Line("QWK packet is being processed by another run"),
       // Windows finds the name in the letters it was looked for in.
       .diagnostic = "twnsweep: cannot put in place '" +
                     OnSystem("headers.NEW", "HEADERS.NEW") +
                     "': another run is writing it",
       .heldFile = "headers.NEW"},
      {"companion's new file left by a cut run, its backup name a folder",
       [](const TempDir& d) {
         WriteFileBytes(d.File("VOTING.DAT"), "[80]\n");
         WriteFileBytes(d.File("VOTING.NEW"), "[80]\n");
         mkdir(d.File("VOTING.BAK").c_str(), 0755);
         // A file inside keeps the folder from being removed as an empty one, so the backup name
         // stays taken.
         WriteFileBytes(d.File("VOTING.BAK/KEEP"), "x");
       },
       {"MESSAGES.DAT"},
       4,
       Line("System error occured trying to create backup file"),
       "twnsweep: cannot back up 'VOTING.DAT' as 'VOTING.BAK': " +
           OnSystem("Is a directory", "Access denied")},
      {"offset map's work file name taken by a folder",
       [](const TempDir& d) {
         // More header records than the map holds in memory.
         std::string many = testkit::FirstRecord();
         // A message of a header alone: its block count of 1 covers just the header record, and
         // the body is empty.
         testkit::Message vote = TextMessage(1, 1);
         vote.rawBody = "";
         vote.rawBlockCount = "1";
         // 8200 such headers push the map past what it keeps in memory, so it needs its work file,
         // whose name the folder made below takes.
         for (int i = 0; i < 8200; ++i) testkit::AppendMessage(&many, vote);
         testkit::AppendMessage(&many, TextMessage(2, 1));
         WriteFileBytes(d.File("MESSAGES.DAT"), many);
         WriteFileBytes(d.File("HEADERS.DAT"), "[80]\n");
         mkdir(d.File("MESSAGES.MAP.NEW").c_str(), 0755);
       },
       {"MESSAGES.DAT"},
       4,
       Line("System error occured trying to create MESSAGES.MAP.NEW"),
       "twnsweep: cannot create offset map 'MESSAGES.MAP.NEW': File exists"},
      {"disk full in a companion's new file",
       [](const TempDir& d) {
         // 2006 bytes, over the limit of 1000. The packet's new file stays under that limit, so
         // the write that fails is the companion's, as the diagnostic says.
         WriteFileBytes(d.File("HEADERS.DAT"),
                        std::string(2000, 'x') + "\n[80]\n");
       },
       {"MESSAGES.DAT"},
       5,
       Line("Error, disk full"),
       "twnsweep: cannot write 'HEADERS.NEW': File too large",
       false,
       false,
       /*fileSizeLimit=*/1000},
      {"index file name taken by a folder",
       [](const TempDir& d) {
         // Without a CONTROL.DAT the run would stop earlier, with the line for -NDX that has no
         // CONTROL.DAT, and would not reach the index file.
         WriteFileBytes(d.File("CONTROL.DAT"), BuildControlDat(ControlDat()));
         mkdir(d.File("001.NDX").c_str(), 0755);
       },
       {"MESSAGES.DAT", "-NDX"},
       4,
       Line("System error occured trying to create 001.NDX"),
       "twnsweep: cannot create index file '001.NDX': not a regular file"},
      {"temporary index file name taken by a folder",
       [](const TempDir& d) {
         WriteFileBytes(d.File("CONTROL.DAT"), BuildControlDat(ControlDat()));
         // Takes the temporary name where the case before took the final one. The console line is
         // the same for both and names 001.NDX; the diagnostic names the file that really failed.
         mkdir(d.File("001.NDX.NEW").c_str(), 0755);
       },
       {"MESSAGES.DAT", "-NDX", "-NoK"},
       4,
       Line("System error occured trying to create 001.NDX"),
       "twnsweep: cannot create index file '001.NDX.NEW': File exists"},
      {.name = "stopped by a signal",
       .setup = [](const TempDir&) {},
       .args = {"MESSAGES.DAT"},
       .exitCode = 4,
       .tail = Line("Run interrupted by a signal"),
       .diagnostic = "twnsweep: stopped by SIGTERM: nothing was committed: "
                     "the packet and its index files are as they were",
       .testBuild = true,
       .raiseAt = "write:1:TERM",
       .posixOnly = "a signal raised by number"},
      {"CONTROL.DAT missing with -NDX",
       [](const TempDir&) {},
       {"MESSAGES.DAT", "-NDX"},
       4,
       Line("CONTROL.DAT file not found. Unable to rebuild *.NDX files."),
       "twnsweep: cannot rebuild the index files in '.': no readable "
       "CONTROL.DAT there"},
      {"disk full",
       [](const TempDir&) {},
       {"MESSAGES.DAT"},
       5,
       Line("Error, disk full"),
       "twnsweep: cannot write 'MESSAGES.NEW': File too large",
       false,
       false,
       /*fileSizeLimit=*/200},
      {"backup name taken by a folder",
       [](const TempDir& d) {
         mkdir(d.File("MESSAGES.BAK").c_str(), 0755);
         WriteFileBytes(d.File("MESSAGES.BAK/KEEP"), "x");
       },
       {"MESSAGES.DAT"},
       4,
       Line("System error occured trying to create backup file"),
       "twnsweep: cannot back up 'MESSAGES.DAT' as 'MESSAGES.BAK': " +
           OnSystem("Is a directory", "Access denied")},
      {"log in a missing folder",
       [](const TempDir&) {},
       {"MESSAGES.DAT", "-Log:nodir/act.log"},
       4,
       Totals(2, 0, false) +
           Line("System error occured trying to open Log file"),
       "twnsweep: cannot open log file 'nodir/act.log': " +
           OnSystem("No such file or directory", "Path not found"),
       false,
       false,
       0,
       /*workDone=*/true},
      {"archive cut short",
       [](const TempDir& d) {
         // A ZIP file's directory stands at its end, so the first 200 bytes alone no longer read
         // as an archive.
         PutArchiveBytes(d, [](std::string b) { return b.substr(0, 200); });
       },
       {"ID.QWK"},
       4,
       Line(kArchiveRead),
       "twnsweep: cannot read QWK archive 'ID.QWK': Not a zip archive"},
      {"archive member whose CRC does not check out",
       [](const TempDir& d) {
         // The data are untouched and just the stated CRC is wrong, so the error can show only
         // once the member has been unpacked.
         PutArchiveBytes(d, [](std::string b) {
           return testkit::WithFirstMemberField(
               std::move(b), testkit::HeaderField::kCrc, 0x12345678);
         });
       },
       {"ID.QWK"},
       4,
       Line(kArchiveRead),
       "twnsweep: cannot read member 'MESSAGES.DAT' of QWK archive 'ID.QWK': "
       "CRC error"},
      {"archive member longer than its stated size",
       [](const TempDir& d) {
         // The packet is longer than 300 bytes, so unpacking must stop when the data pass the
         // stated size rather than trust it.
         PutArchiveBytes(d, [](std::string b) {
           return testkit::WithFirstMemberField(
               std::move(b), testkit::HeaderField::kSize, 300);
         });
       },
       {"ID.QWK"},
       4,
       Line(kArchiveRead),
       "twnsweep: cannot read member 'MESSAGES.DAT' of QWK archive 'ID.QWK': "
       "its data run past the 300 bytes the archive states"},
      {"archive member of a method that cannot be read",
       [](const TempDir& d) {
         PutArchiveBytes(d, [](std::string b) {
           return testkit::WithFirstMemberField(
               std::move(b), testkit::HeaderField::kMethod, 98);
         });
       },
       {"ID.QWK"},
       4,
       Line(kArchiveRead),
       "twnsweep: cannot read member 'MESSAGES.DAT' of QWK archive 'ID.QWK': "
       "Compression method not supported"},
      {"archive MESSAGES.DAT stated as 2 GiB",
       [](const TempDir& d) {
         // Just the stated size is 2147483648; the archive itself is small. The refusal therefore
         // comes from the archive's own figures, without unpacking.
         PutArchiveBytes(d, [](std::string b) {
           return testkit::WithFirstMemberField(
               std::move(b), testkit::HeaderField::kSize, 0x80000000u);
         });
       },
       {"ID.QWK"},
       4,
       Line("QWK packet is too large (2 GiB at most)"),
       "twnsweep: refusing packet MESSAGES.DAT of 'ID.QWK': 2147483648 bytes, "
       "2 GiB or more"},
      {"archive MESSAGES.DAT too short",
       [](const TempDir& d) {
         // The packet is left out of the archive so that the short MESSAGES.DAT is the one member,
         // again one byte under three records.
         PutArchive(
             d, testkit::Entries({{"MESSAGES.DAT", Packet().substr(0, 383)}}),
             false);
       },
       {"ID.QWK"},
       4,
       Line("No messages found to process"),
       "twnsweep: nothing to scan in MESSAGES.DAT of 'ID.QWK': 383 bytes, "
       "less than three records"},
      {"archive with names that differ only in case",
       [](const TempDir& d) {
         // Here the usual packet stays in, and the second member clashes with it: on a file system
         // that ignores letter case the two would unpack to one file.
         PutArchive(d, testkit::Entries({{"messages.dat", Packet()}}));
       },
       {"ID.QWK"},
       4,
       Line(kArchiveRead),
       "twnsweep: cannot read QWK archive 'ID.QWK': members 'MESSAGES.DAT' and "
       "'messages.dat' differ only in case"},
      {"archive without MESSAGES.DAT at its root",
       [](const TempDir& d) {
         // The one MESSAGES.DAT in the archive lies in a folder. A loose MESSAGES.DAT is in the
         // test's folder too, and must not be taken in its place.
         PutArchive(d, testkit::Entries({{"PKT/MESSAGES.DAT", Packet()}}),
                    false);
       },
       {"ID.QWK", "-NoK"},
       4,
       Line("No MESSAGES.DAT in the QWK archive"),
       "twnsweep: cannot read QWK archive 'ID.QWK': no member MESSAGES.DAT at "
       "its root"},
      {"archive whose MESSAGES.DAT is encrypted",
       [](const TempDir& d) {
         PutArchive(d, {EncryptedEntry("MESSAGES.DAT")}, false);
       },
       {"ID.QWK", "-NoK"},
       4,
       Line("The QWK archive is encrypted"),
       "twnsweep: cannot read member 'MESSAGES.DAT' of QWK archive 'ID.QWK': "
       "it is encrypted"},
      {"archive with an encrypted member to copy",
       [](const TempDir& d) { PutArchive(d, {EncryptedEntry("DOOR.ID")}); },
       {"ID.QWK"},
       4,
       Line("The QWK archive is encrypted"),
       "twnsweep: cannot copy member 'DOOR.ID' of QWK archive 'ID.QWK': it is "
       "encrypted, and could not be copied as it is"},
      {"archive behind a program",
       [](const TempDir& d) {
         PutArchive(d, {});
         // 512 bytes, "MZ" and 510 zeros, go before the archive, so its directory is still at the
         // end but its first member is no longer at the start.
         WriteFileBytes(d.File("ID.EXE"),
                        "MZ" + std::string(510, '\0') +
                            testkit::ReadFileOrEmpty(d.File("ID.QWK")));
         // Removed last, since the line above reads it; ID.EXE is then the one archive in the
         // folder.
         unlink(d.File("ID.QWK").c_str());
       },
       {"ID.EXE"},
       4,
       Line("The packet is a self-extracting or prefixed archive; unpack it "
            "first"),
       "twnsweep: cannot process packet 'ID.EXE': it ends in a ZIP archive's "
       "central directory but does not begin with the archive's first "
       "member"},
      {.name = "archive another run is working on",
       .setup =
           [](const TempDir& d) {
             PutArchive(d, {});
             mkdir(d.File("ID.QWK.WORK").c_str(), 0700);
             // An empty file is enough: the loop locks it whole, and the lock is what marks the
             // work folder as in use.
             WriteFileBytes(d.File("ID.QWK.WORK/TWNSWEEP.LCK"), "");
           },
       .args = {"ID.QWK"},
       .exitCode = 4,
       .tail = Line("QWK packet is being processed by another run"),
       .diagnostic = "twnsweep: cannot work in 'ID.QWK.WORK': another run is "
                     "working there",
       .heldFile = "ID.QWK.WORK/TWNSWEEP.LCK"},
      {"archive without CONTROL.DAT, -NDX",
       [](const TempDir& d) {
         PutArchive(d, testkit::Entries({{"MESSAGES.DAT", Packet()}}), false);
       },
       {"ID.QWK", "-NDX"},
       4,
       Line("CONTROL.DAT file not found. Unable to rebuild *.NDX files."),
       "twnsweep: cannot rebuild the index files of 'ID.QWK': no readable "
       "CONTROL.DAT at its root"},
      {"archive whose backup name is taken by a folder",
       [](const TempDir& d) {
         PutArchive(d, {});
         mkdir(d.File("ID.QWK.BAK").c_str(), 0755);
         WriteFileBytes(d.File("ID.QWK.BAK/KEEP"), "x");
       },
       {"ID.QWK"},
       4,
       Line("System error occured trying to create backup file"),
       "twnsweep: cannot back up 'ID.QWK' as 'ID.QWK.BAK': " +
           OnSystem("Is a directory", "Access denied")},
      {"disk full while an archive is unpacked",
       [](const TempDir& d) { PutArchive(d, {}); },
       {"ID.QWK"},
       5,
       Line("Error, disk full"),
       "twnsweep: cannot write 'ID.QWK.WORK/MESSAGES.DAT': File too large",
       false,
       false,
       /*fileSizeLimit=*/200},
      {"disk full while the new archive is written",
       [](const TempDir& d) {
         // A member that does not shrink, larger than the limit.
         std::string noise(6000, '\0');
         // A fixed seed gives the same bytes at every run. uint32_t wraps at 2^32 by definition,
         // and the top byte is taken because the low bits of such a generator repeat soon. The
         // first step gives 1103527590, whose top byte is 65.
         uint32_t state = 1;
         for (char& c : noise) {
           state = state * 1103515245u + 12345u;
           c = static_cast<char>(state >> 24);
         }
         testkit::ArchiveEntry entry;
         entry.name = "NOISE.BIN";
         entry.data = noise;
         // Stored, the 6000 bytes keep their size, so the new archive must pass the limit of 4096
         // while the unpacked MESSAGES.DAT stays below it. The limit binds the child alone, so
         // building the archive here is not affected.
         entry.packing = testkit::Packing::kStored;
         PutArchive(d, {entry});
       },
       {"ID.QWK"},
       5,
       Line("Error, disk full"),
       "twnsweep: cannot write new archive 'ID.QWK.NEW': Seek error: File "
       "too large",
       false,
       false,
       /*fileSizeLimit=*/4096},
  };

  // Other packers' files, each told by its signature.
  static const struct {
    const char* name;
    // Where the signature stands from the start of the file: 2 for LHA, 20 for ZOO, 0 for the
    // others.
    size_t offset;
    // A std::string so that a signature can hold a zero byte, as xz's sixth does, which is why its
    // length is given. That literal is also split after \xFD, because a hexadecimal escape would
    // take the 7 behind it as one more digit.
    std::string signature;
  } kPackers[] = {
      {"ARJ", 0, "\x60\xEA"},
      {"LHA", 2, "-lh5-"},
      {"RAR", 0, "Rar!\x1A\x07"},
      {"7-Zip", 0, std::string("7z\xBC\xAF\x27\x1C", 6)},
      {"ZOO", 20, "\xDC\xA7\xC4\xFD"},
      {"gzip", 0, "\x1F\x8B"},
      {"bzip2", 0, "BZh"},
      {"xz", 0,
       std::string("\xFD"
                   "7zXZ\0",
                   6)},
      {"zstd", 0, "\x28\xB5\x2F\xFD"},
  };
  for (const auto& packer : kPackers) {
    const std::string name = packer.name;
    std::string bytes(400, ' ');
    // Replaces as many bytes as it puts in, so the file stays 400 bytes long: for LHA, bytes 2 to
    // 6 become "-lh5-" and the rest stay blanks.
    bytes.replace(packer.offset, packer.signature.size(), packer.signature);
    // The setup runs after this loop has ended, so it copies bytes; a reference would outlive the
    // string it refers to.
    Case c{
        "packed with " + name,
        [bytes](const TempDir& d) { WriteFileBytes(d.File("ID.QWK"), bytes); },
        {"ID.QWK"},
        4,
        Line("The packet is packed with " + name + "; unpack it first"),
        "twnsweep: cannot process packet 'ID.QWK': it begins with the "
        "signature of " +
            name};
    cases.push_back(c);
  }

  for (const Case& c : cases) {
    // Puts the case's name into the message of any check that fails in this round.
    SCOPED_TRACE(c.name);
    // A file size limit runs out as a full disk on POSIX alone.
    const char* posixOnly =
        c.fileSizeLimit != 0 ? "a file size limit" : c.posixOnly;
    if (posixOnly != nullptr && TestingWindows()) {
      std::cout << "[ skipped  ] " << c.name << ": needs " << posixOnly
                << ", which Windows has not" << std::endl;
      // Goes on to the next case: GTEST_SKIP would end the whole test and leave the remaining
      // cases unrun.
      continue;
    }
    TempDir dir;
    // Written before setup, so that a case can remove, replace, link or lengthen it.
    WriteFileBytes(dir.File("MESSAGES.DAT"), packet);
    c.setup(dir);
    // Taken after setup and before the run, so what the case itself put there counts as the state
    // to be kept.
    const TreeSnapshot before = SnapshotTree(dir.path());

    ToolEnv env;
    env.fileSizeLimit = c.fileSizeLimit;
    if (c.testBuild) {
      // The time goes in through the hook's variable, not through env.clock, because a case can
      // set a time of its own. Without sleeps the cases that retry a lock or a cut-off save end at
      // once.
      env.extra = {"TWNSWEEP_TEST_NOW=" + std::to_string(c.now),
                   "TWNSWEEP_TEST_NO_SLEEP=1"};
      if (!c.raiseAt.empty()) {
        env.extra.push_back("TWNSWEEP_TEST_RAISE_AT=" + c.raiseAt);
      }
    }
    std::optional<LockHolder> lock;
    if (c.holdLock) {
      // Declared after dir, the holders are destroyed before it: the lock lasts through the run
      // and the second snapshot, and the descriptor is closed before the folder is removed.
      lock.emplace(dir.File("MSGSDUPE.CRC"));
      ASSERT_TRUE(lock->locked());
    }
    std::optional<LockHolder> held;
    if (!c.heldFile.empty()) {
      // Start 0 and length 0 lock the whole file, in place of the tracking file's two bytes.
      held.emplace(dir.File(c.heldFile), 0, 0);
      ASSERT_TRUE(held->locked());
    }
    const ToolResult result =
        c.testBuild ? RunProgram(TestBuildPath(), dir.path(), c.args, env)
                    : RunTool(dir.path(), c.args, env);

    EXPECT_FALSE(result.timedOut);
    // This holds for the case stopped by SIGTERM too: the program must catch the signal, clean up
    // and exit with 4 by itself.
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitCode, c.exitCode);
    // The case with the log in a missing folder has totals in its tail and runs on the real clock,
    // so its seconds can differ from the 0 expected. Masking both sides turns the figure into "#".
    const std::string console = MaskProcessingTime(result.console);
    const std::string tail = MaskProcessingTime(c.tail);
    // The size is checked first because the subtraction is unsigned: a console shorter than the
    // tail would wrap to a huge offset and make compare throw.
    EXPECT_TRUE(
        console.size() >= tail.size() &&
        console.compare(console.size() - tail.size(), tail.size(), tail) == 0)
        << "console:\n"
        << Printable(result.console) << "\nexpected it to end in:\n"
        << Printable(c.tail);
    EXPECT_EQ(result.errors, WarningLines(c.warnings) + c.diagnostic + "\n");

    // A failed run leaves the folder as it was, but for the tracking file a
    // load creates.
    if (c.workDone) continue;
    TreeSnapshot after = SnapshotTree(dir.path());
    // The tracking file is taken out of both sides, whether setup wrote it or the run did, so its
    // bytes are not checked here. Erasing a name that is not there does nothing.
    after.erase("MSGSDUPE.CRC");
    TreeSnapshot expected = before;
    expected.erase("MSGSDUPE.CRC");
    // Compares names as well as bytes, so a temporary file, a backup or a work folder left behind
    // fails the case just as a changed packet does.
    EXPECT_TRUE(SameTree(expected, after));
  }
}

}  // namespace
}  // namespace twinsweep::e2e
