// End-to-end fault tests of the built twnsweep: a disk that fills while the
// new message file, an index file, a companion file, the tracking file or a
// packet archive's files are written; the process killed just before each
// sync, rename and link of a remove-mode run (on a message file and on an
// archive) and before a spread of its writes, then run again, as a batch
// file would;
// folders and files the run may not read or write; directories standing
// where files belong.
//
// What every fault must leave: the run's own message and exit code, never a
// crash; every distinct message of the original packet in the packet or in
// its backup, the packet whole under its own name; a tracking file that
// loads, or that the next run refuses with its own message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/archive_builder.h"
#include "fixtures/companion_builder.h"
#include "fixtures/packet_builder.h"
#include "platform/bytes.h"

namespace twinsweep::e2e {
namespace {

using testkit::AppendRaw;
using testkit::BuildControlDat;
using testkit::ControlDat;
using testkit::FillerText;
using testkit::FirstRecord;
using testkit::kRecordSize;
using testkit::Message;
using testkit::MessageBytes;
using testkit::ReadFileOrEmpty;
using testkit::WriteFileBytes;

constexpr char kCrcOpen[] =
    "System error occured trying to open CRC table file";
constexpr char kCrcVersion[] = "Incorrect CRC file version";
constexpr char kCrcRead[] =
    "System error occured trying to read in CRC table file";
constexpr char kCrcWrite[] =
    "System error occured trying to write CRC table file";
constexpr char kQwkOpen[] = "System error occured trying to open QWK file";

// The backup's temporary name: the packet's second name until it takes the
// backup's.
constexpr char kBackupLink[] = "MESSAGES.BAK.NEW";
constexpr char kHashesNew[] = "MSGSDUPE.CRX.NEW";
constexpr char kControl[] = "CONTROL.DAT";

// kFrozenTime as seconds since 1970 (UTC, the children's time zone).
constexpr uint32_t kFrozenEpoch = 1798020000;
// A time before any real clock these tests run under (2001).
constexpr uint32_t kLongAgo = 1000000000;
constexpr uint64_t kPage = 4096;

// --- Running the binary ----------------------------------------------------

// "YYYY-MM-DD HH:MM:SS" of a time in UTC: a frozen clock's time
// (ToolEnv::fakeTime).
std::string ClockText(uint32_t epoch) {
  time_t seconds = static_cast<time_t>(epoch);
  struct tm broken;
  gmtime_r(&seconds, &broken);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &broken);
  return text;
}

struct Launch {
  std::string program;  // empty: the binary under test
  std::vector<std::string> args;
  std::string dir;                   // working directory
  std::optional<uint32_t> frozenAt;  // the clock frozen there; else real
  std::vector<std::string> env;      // more variables for the child
  // stdout goes here, stderr to ErrorsPath(consolePath).
  std::string consolePath;
};

struct Outcome {
  int exitCode = -1;   // -1 unless the process exited
  int termSignal = 0;  // the signal that ended it
  bool timedOut = false;
  std::string console;  // stdout bytes
  std::string errors;   // stderr bytes
};

// The fixed lines of the run are on stdout, a failure's reason on stderr:
// the two are kept apart, so that the last line of the console is the
// run's own.
std::string ErrorsPath(const std::string& consolePath) {
  return consolePath + ".errors";
}

// The program, its arguments and its environment, as RunProgram gives them
// (the frozen clock the test build's).
ChildCommand CommandOf(const Launch& launch) {
  ToolEnv env;
  if (launch.frozenAt) {
    env.clock = ClockMode::kFrozen;
    env.fakeTime = ClockText(*launch.frozenAt);
  }
  env.extra = launch.env;
  return CommandFor(launch.program.empty() ? ToolPath() : launch.program,
                    launch.args, env);
}

pid_t Spawn(const Launch& launch) {
  ChildCommand command = CommandOf(launch);
  std::vector<char*> argv;
  for (std::string& arg : command.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : command.env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string errorsPath = ErrorsPath(launch.consolePath);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out =
        open(launch.consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(launch.dir.c_str()) != 0) {
      _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Waits for the process (killing it after two minutes, which no run here
// comes near) and reads what it wrote.
Outcome Await(pid_t pid, const std::string& consolePath) {
  Outcome outcome;
  if (pid < 0) return outcome;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return outcome;
    if (std::chrono::steady_clock::now() > deadline) {
      outcome.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.termSignal = WTERMSIG(status);
  TakeWindowsKill(&outcome.exitCode, &outcome.termSignal);
  outcome.console = ReadFileOrEmpty(consolePath);
  outcome.errors = ReadFileOrEmpty(ErrorsPath(consolePath));
  return outcome;
}

Outcome RunToEnd(const Launch& launch) {
  return Await(Spawn(launch), launch.consolePath);
}

std::string LastLine(std::string_view console) {
  std::vector<std::string> lines = ChannelLines(console);
  return lines.empty() ? std::string() : lines.back();
}

std::string Describe(const Outcome& outcome) {
  return "exit code " + std::to_string(outcome.exitCode) + ", signal " +
         std::to_string(outcome.termSignal) +
         (outcome.timedOut ? ", timed out" : "") + ", console:\n" +
         StripProgress(outcome.console) + "\nerrors:\n" + outcome.errors;
}

// --- Files -----------------------------------------------------------------

uint64_t Pages(uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

void WriteTree(const std::string& root, const TreeSnapshot& tree) {
  std::error_code error;
  std::filesystem::create_directories(root, error);
  for (const auto& [name, bytes] : tree) {
    std::filesystem::path path = std::filesystem::path(root) / name;
    std::filesystem::create_directories(path.parent_path(), error);
    if (bytes == kDirectoryMark) {
      std::filesystem::create_directories(path, error);
    } else {
      ASSERT_TRUE(WriteFileBytes(path.string(), bytes)) << path;
    }
  }
}

std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// --- Packets ---------------------------------------------------------------

struct ParsedPacket {
  bool whole = true;  // whole records, every message inside the file
  std::vector<std::string_view> bodies;  // views into the parsed bytes
};

// Splits a message file of normal messages into their bodies.
ParsedPacket ParsePacket(std::string_view bytes) {
  ParsedPacket parsed;
  if (bytes.size() < kRecordSize || bytes.size() % kRecordSize != 0) {
    parsed.whole = false;
  }
  size_t at = kRecordSize;
  while (at + kRecordSize <= bytes.size()) {
    int blocks = BlockCount(bytes.substr(at, kRecordSize));
    size_t length = static_cast<size_t>(blocks) * kRecordSize;
    if (blocks < 2 || length > bytes.size() - at) {
      parsed.whole = false;
      break;
    }
    parsed.bodies.push_back(
        bytes.substr(at + kRecordSize, length - kRecordSize));
    at += length;
  }
  return parsed;
}

// Messages told apart by a 64-bit hash of their body: every body here is a
// text of its own, so equal hashes mean the same message.
using BodySet = std::unordered_set<size_t>;

BodySet DistinctBodies(std::string_view packet) {
  BodySet set;
  for (std::string_view body : ParsePacket(packet).bodies) {
    set.insert(std::hash<std::string_view>()(body));
  }
  return set;
}

const std::string& FileOf(const TreeSnapshot& tree, const std::string& name) {
  static const std::string kNone;
  auto it = tree.find(name);
  return it == tree.end() ? kNone : it->second;
}

// Every distinct message of the original is in the packet or its backup.
testing::AssertionResult NoMessageLost(const BodySet& original,
                                       const TreeSnapshot& after) {
  BodySet found = DistinctBodies(FileOf(after, kPacket));
  found.merge(DistinctBodies(FileOf(after, kBackup)));
  size_t missing = 0;
  for (size_t body : original) missing += found.count(body) == 0;
  if (missing == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << missing << " of " << original.size()
                                     << " distinct messages are in neither "
                                     << kPacket << " nor " << kBackup;
}

testing::AssertionResult PacketWhole(const TreeSnapshot& after) {
  auto it = after.find(kPacket);
  if (it == after.end()) {
    return testing::AssertionFailure() << "no file " << kPacket;
  }
  if (!ParsePacket(it->second).whole) {
    return testing::AssertionFailure()
           << kPacket << " is not a whole message file (" << it->second.size()
           << " bytes)";
  }
  return testing::AssertionSuccess();
}

struct PacketPlan {
  std::string tag;  // makes every text of this packet its own
  int count = 0;    // messages, repeats included
  int maxBodyRecords = 1;
  int repeatEvery = 0;  // every n-th message repeats an earlier one
  int conferences = 1;
  int firstConference = 0;
  int personalEvery = 0;  // every n-th message is to "TEST USER"
};

// A message file of distinct messages and exact repeats of earlier ones.
std::string MakePacket(const PacketPlan& plan, std::mt19937* random) {
  std::string file = FirstRecord();
  std::vector<std::string> distinct;
  for (int i = 0; i < plan.count; ++i) {
    if (plan.repeatEvery > 0 && i > 0 && i % plan.repeatEvery == 0) {
      std::uniform_int_distribution<size_t> pick(0, distinct.size() - 1);
      AppendRaw(&file, distinct[pick(*random)]);
      continue;
    }
    Message message;
    message.number = i + 1;
    message.to = plan.personalEvery > 0 && i % plan.personalEvery == 0
                     ? "Test User"
                     : "ALL";
    message.subject = plan.tag;
    message.conference =
        static_cast<uint16_t>(plan.firstConference + i % plan.conferences);
    std::uniform_int_distribution<int> records(1, plan.maxBodyRecords);
    message.rawBody =
        FillerText(static_cast<size_t>(records(*random)) * kRecordSize,
                   plan.tag + " message " + std::to_string(i));
    distinct.push_back(MessageBytes(message));
    AppendRaw(&file, distinct.back());
  }
  return file;
}

// Companion files for a packet: HEADERS.DAT with a section for every header
// record, each padded with `padding` bytes of a long header line, and
// VOTING.DAT with a poll section for every seventh.
struct Companions {
  std::string headers;
  std::string voting;
};

Companions MakeCompanions(std::string_view packet, size_t padding = 0) {
  Companions companions;
  int n = 0;
  for (uint64_t offset : testkit::HeaderOffsets(packet)) {
    char line[24];
    std::snprintf(line, sizeof line, "[%llx]\n",
                  static_cast<unsigned long long>(offset));
    companions.headers +=
        std::string(line) + "Message-ID: <" + std::to_string(n) + "@kill>\n" +
        (padding > 0 ? "X-Pad: " + std::string(padding, 'p') + "\n" : "") +
        "Conference: 0\n";
    if (n++ % 7 == 0) {
      companions.voting += std::string(line) + "[poll:<" + std::to_string(n) +
                           "@kill>]\nConference: 0\n\n";
    }
  }
  return companions;
}

// --- Archives --------------------------------------------------------------

constexpr char kArchiveNew[] = "ID.QWK.NEW";
constexpr char kArchiveBackup[] = "ID.QWK.BAK";
constexpr char kArchiveBackupLink[] = "ID.QWK.BAK.NEW";
constexpr char kWorkFolder[] = "ID.QWK.WORK";

// The members of an archive's bytes, by name; nothing when libzip cannot
// read it or a member does not unpack.
std::optional<std::map<std::string, std::string>> MembersOf(
    std::string_view bytes) {
  static const std::string scratch = testkit::MakeTempDir("faults-archive");
  const std::string path = scratch + "/A.ZIP";
  std::vector<testkit::MemberImage> images;
  if (!WriteFileBytes(path, bytes) || !testkit::ReadArchive(path, &images)) {
    return std::nullopt;
  }
  std::map<std::string, std::string> members;
  for (const testkit::MemberImage& image : images) {
    if (!image.readable) return std::nullopt;
    members[image.name] = image.data;
  }
  return members;
}

std::string MessagesOf(std::string_view archive) {
  const auto members = MembersOf(archive);
  if (!members || members->count(kPacket) == 0) return "";
  return members->at(kPacket);
}

// The tree without the work folder and what is in it.
TreeSnapshot WithoutWorkFolder(TreeSnapshot tree) {
  for (auto it = tree.begin(); it != tree.end();) {
    if (it->first == kWorkFolder ||
        it->first.rfind(std::string(kWorkFolder) + "/", 0) == 0) {
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  return tree;
}

// A whole archive under the archive's name, whose MESSAGES.DAT is a whole
// message file, and every distinct message of the original in it or in
// its backup.
testing::AssertionResult ArchiveWhole(const BodySet& original,
                                      const TreeSnapshot& after) {
  const auto members = MembersOf(FileOf(after, kArchive));
  if (!members || members->count(kPacket) == 0) {
    return testing::AssertionFailure() << "no whole archive under " << kArchive;
  }
  if (!ParsePacket(members->at(kPacket)).whole) {
    return testing::AssertionFailure() << "its MESSAGES.DAT is not whole";
  }
  BodySet found = DistinctBodies(members->at(kPacket));
  found.merge(DistinctBodies(MessagesOf(FileOf(after, kArchiveBackup))));
  for (size_t body : original) {
    if (found.count(body) == 0) {
      return testing::AssertionFailure()
             << "a message is in neither the archive nor its backup";
    }
  }
  return testing::AssertionSuccess();
}

// --- The tracking file -----------------------------------------------------

using KeyEntry = testkit::TrackingEntry;
using DateOnFile = testkit::TrackingDate;
using TrackingImage = testkit::TrackingContents;

std::string EncodeTracking(const TrackingImage& image) {
  return testkit::BuildTrackingFile(image.dates, image.entries);
}

std::optional<TrackingImage> DecodeTracking(std::string_view bytes) {
  return testkit::ParseTrackingFile(bytes);
}

// A tracking file of an earlier run, a day before the frozen clock unless
// told otherwise: one date record and entries of random keys in a
// conference no message here uses, so none matches.
std::string EarlierTracking(size_t entries, std::mt19937* random,
                            uint32_t runTime = kFrozenEpoch - 86400) {
  TrackingImage image;
  image.dates.push_back({runTime, 0});
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  for (size_t i = 0; i < entries; ++i) {
    image.entries.push_back({static_cast<uint16_t>(word(*random)),
                             static_cast<uint16_t>(word(*random)), 999});
  }
  return EncodeTracking(image);
}

// ==========================================================================
// A full disk.

// Runs the binary with the clock frozen at kFrozenTime in a fresh copy of
// `before` under work/tag and returns what it left there.
struct DiskRun {
  Outcome outcome;
  std::string dir;  // the files after the run, on an ordinary disk
  TreeSnapshot after;
};

DiskRun RunOnOrdinaryDisk(const std::string& work, const std::string& tag,
                          const TreeSnapshot& before,
                          const std::vector<std::string>& args,
                          uint64_t fileSizeLimit = 0) {
  DiskRun run;
  run.dir = work + "/" + tag;
  WriteTree(run.dir, before);
  if (fileSizeLimit != 0) {
    // The limit holds for every file the process writes, so its console
    // goes through a pipe here.
    ToolEnv env;
    env.clock = ClockMode::kFrozen;
    env.fileSizeLimit = fileSizeLimit;
    ToolResult result = RunTool(run.dir, args, env);
    run.outcome.exitCode = result.exitCode;
    run.outcome.termSignal = result.termSignal;
    run.outcome.timedOut = result.timedOut;
    run.outcome.console = result.console;
    run.outcome.errors = result.errors;
  } else {
    Launch launch;
    launch.args = args;
    launch.dir = run.dir;
    launch.frozenAt = kFrozenEpoch;
    launch.consolePath = work + "/" + tag + ".console";
    run.outcome = RunToEnd(launch);
  }
  run.after = SnapshotTree(run.dir);
  return run;
}

// The same on a tmpfs of diskBytes mounted in a private mount namespace;
// the files it leaves are copied out before the namespace, and the tmpfs
// with it, goes away.
DiskRun RunOnTmpfs(const std::string& work, const std::string& tag,
                   const TreeSnapshot& before,
                   const std::vector<std::string>& args, uint64_t diskBytes) {
  DiskRun run;
  const std::string source = work + "/" + tag + ".before";
  const std::string mountPoint = work + "/" + tag + ".mnt";
  const std::string console = work + "/" + tag + ".console";
  const std::string errors = ErrorsPath(console);
  const std::string status = work + "/" + tag + ".status";
  run.dir = work + "/" + tag;
  WriteTree(source, before);
  std::error_code error;
  std::filesystem::create_directories(mountPoint, error);
  std::filesystem::create_directories(run.dir, error);

  // The frozen clock's run, its settings in front of it.
  Launch frozen;
  frozen.args = args;
  frozen.frozenAt = kFrozenEpoch;
  const ChildCommand child = CommandOf(frozen);
  std::string command = "env ";
  for (const std::string& entry : child.env) {
    if (entry.rfind("TWNSWEEP_TEST_", 0) == 0) {
      command += ShellQuoted(entry) + " ";
    }
  }
  for (const std::string& arg : child.argv) command += ShellQuoted(arg) + " ";
  const std::string script =
      "mount -t tmpfs -o size=" + std::to_string(diskBytes / 1024) +
      "k tmpfs " + ShellQuoted(mountPoint) + " || exit 90\n" + "cp -a " +
      ShellQuoted(source + "/.") + " " + ShellQuoted(mountPoint) +
      " || exit 91\n" + "cd " + ShellQuoted(mountPoint) + " || exit 92\n" +
      command + " >" + ShellQuoted(console) + " 2>" + ShellQuoted(errors) +
      "\n" + "echo $? >" + ShellQuoted(status) + "\n" + "cd / && cp -a " +
      ShellQuoted(mountPoint + "/.") + " " + ShellQuoted(run.dir) +
      " || exit 93\n";
  Launch launch;
  launch.program = "/usr/bin/unshare";
  launch.args = {"-m", "/bin/sh", "-c", script};
  launch.dir = work;
  launch.consolePath = work + "/" + tag + ".shell";
  Outcome shell = RunToEnd(launch);
  EXPECT_EQ(shell.exitCode, 0)
      << "the tmpfs run itself failed: " << Describe(shell);
  int code = std::atoi(ReadFileOrEmpty(status).c_str());
  // The shell reports a fatal signal as 128 plus its number.
  if (code > 128) {
    run.outcome.termSignal = code - 128;
  } else {
    run.outcome.exitCode = code;
  }
  run.outcome.console = ReadFileOrEmpty(console);
  run.outcome.errors = ReadFileOrEmpty(errors);
  run.after = SnapshotTree(run.dir);
  return run;
}

bool CanMountTmpfs(const std::string& work) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) return false;
  const std::string probe = work + "/probe.mnt";
  std::error_code error;
  std::filesystem::create_directories(probe, error);
  Launch launch;
  launch.program = "/usr/bin/unshare";
  launch.args = {"-m", "/bin/sh", "-c",
                 "mount -t tmpfs -o size=16k tmpfs " + ShellQuoted(probe)};
  launch.dir = work;
  launch.consolePath = work + "/probe.console";
  return RunToEnd(launch).exitCode == 0;
}

// The run that follows a failed one, on an ordinary disk: it loads the
// tracking file and ends normally, and still every message is there.
void ExpectNextRunWorks(const DiskRun& failed, const BodySet& original,
                        const std::vector<std::string>& args) {
  SCOPED_TRACE("the next run");
  Launch launch;
  launch.args = args;
  launch.dir = failed.dir;
  launch.frozenAt = kFrozenEpoch + 60;
  launch.consolePath = failed.dir + ".next.console";
  Outcome next = RunToEnd(launch);
  EXPECT_TRUE(next.exitCode == 0 || next.exitCode == 1) << Describe(next);
  TreeSnapshot after = SnapshotTree(failed.dir);
  EXPECT_TRUE(PacketWhole(after));
  EXPECT_TRUE(NoMessageLost(original, after));
  EXPECT_EQ(after.count(kTemporary), 0u);
  EXPECT_TRUE(DecodeTracking(FileOf(after, kTracking)).has_value());
}

// The same for an archive: the next run leaves the new archive, whole, and
// the old one as its backup, the tracking file with the hash file that
// belongs to it, and nothing else of either run's.
void ExpectNextArchiveRunWorks(const DiskRun& failed, const BodySet& original) {
  SCOPED_TRACE("the next run");
  Launch launch;
  launch.args = {kArchive};
  launch.dir = failed.dir;
  launch.frozenAt = kFrozenEpoch + 60;
  launch.consolePath = failed.dir + ".next.console";
  Outcome next = RunToEnd(launch);
  EXPECT_TRUE(next.exitCode == 0 || next.exitCode == 1) << Describe(next);
  const TreeSnapshot after = SnapshotTree(failed.dir);
  EXPECT_TRUE(ArchiveWhole(original, after));
  std::vector<std::string> names;
  for (const auto& [name, bytes] : after) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{kArchive, kArchiveBackup,
                                             kTracking, kHashes}));
  EXPECT_TRUE(DecodeTracking(FileOf(after, kTracking)).has_value());
  EXPECT_TRUE(testkit::HashFileBelongs(FileOf(after, kHashes),
                                       FileOf(after, kTracking)))
      << "no hash file that belongs to the tracking file";
}

TreeSnapshot WithoutIndexFiles(TreeSnapshot tree) {
  for (auto it = tree.begin(); it != tree.end();) {
    if (it->first.size() > 4 &&
        it->first.compare(it->first.size() - 4, 4, ".NDX") == 0) {
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  return tree;
}

size_t IndexFileCount(const TreeSnapshot& tree) {
  return tree.size() - WithoutIndexFiles(tree).size();
}

// A full disk is made two ways: a tmpfs of a given size in a private mount
// namespace, where this process may mount one, and everywhere a file size
// limit on the run (RLIMIT_FSIZE, SIGXFSZ ignored, so that the write comes
// back short). Every case runs each way at hand.
TEST(FaultsTest, DiskFullWhileWriting) {
  SKIP_ON_WINDOWS("a disk that fills (a tmpfs, or a file size limit)");
  TempDir root;
  std::vector<bool> ways = {false};
  if (CanMountTmpfs(root.path())) {
    ways.push_back(true);
  } else {
    std::cout << "[ full disk ] mounting a tmpfs refused: a file size limit "
                 "only"
              << std::endl;
  }
  RecordProperty("full_disk",
                 ways.size() == 2 ? "RLIMIT_FSIZE and tmpfs" : "RLIMIT_FSIZE");
  for (const bool tmpfs : ways) {
    SCOPED_TRACE(tmpfs ? "a small tmpfs" : "a file size limit");
    const std::string work = root.File(tmpfs ? "tmpfs" : "limit");
    std::error_code error;
    std::filesystem::create_directories(work, error);
    ASSERT_FALSE(error) << work;
    auto runFull = [&](const std::string& tag, const TreeSnapshot& before,
                       const std::vector<std::string>& args, uint64_t diskBytes,
                       uint64_t fileSizeLimit) {
      return tmpfs ? RunOnTmpfs(work, tag, before, args, diskBytes)
                   : RunOnOrdinaryDisk(work, tag, before, args, fileSizeLimit);
    };
    std::mt19937 random(20261223);

    {
      SCOPED_TRACE("the new message file");
      // Larger than the writer's buffer, so that the disk can fill in the
      // scan as well as at the last write.
      const std::string packet =
          MakePacket({"Disk", 2000, 3, 10, 5, 0, 0}, &random);
      const TreeSnapshot before = {{kPacket, packet},
                                   {kBackup, "an older backup, left as it was"},
                                   {kTracking, EarlierTracking(100, &random)}};
      const DiskRun reference =
          RunOnOrdinaryDisk(work, "new-reference", before, {kPacket});
      ASSERT_EQ(reference.outcome.exitCode, 1) << Describe(reference.outcome);
      const uint64_t newLength = FileOf(reference.after, kPacket).size();
      ASSERT_GT(newLength, 2u * 256 * 1024);
      uint64_t others = 0;
      for (const auto& [name, bytes] : before) others += Pages(bytes.size());

      const struct {
        const char* tag;
        uint64_t diskBytes;
        uint64_t fileSizeLimit;
      } rows[] = {
          {"new-in-scan", others + Pages(newLength / 2), newLength / 2},
          {"new-at-end", others + Pages(newLength) - kPage, newLength - 64},
      };
      for (const auto& row : rows) {
        SCOPED_TRACE(row.tag);
        DiskRun run = runFull(row.tag, before, {kPacket}, row.diskBytes,
                              row.fileSizeLimit);
        EXPECT_EQ(run.outcome.exitCode, 5) << Describe(run.outcome);
        EXPECT_EQ(LastLine(run.outcome.console), kDiskFull);
        // The packet, the older backup and the tracking file as they were;
        // no temporary file.
        EXPECT_TRUE(SameTree(before, run.after));
        ExpectNextRunWorks(run, DistinctBodies(packet), {kPacket});
      }
    }

    {
      SCOPED_TRACE("an index file");
      // Sixty conferences: sixty index files, each taking a page of its own
      // on the tmpfs, while the new message file stays in the writer's
      // buffer until the index files are written.
      const std::string packet =
          MakePacket({"Index", 360, 1, 7, 60, 1, 9}, &random);
      ControlDat control;
      control.userName = "TEST USER";
      for (int c = 1; c <= 60; ++c) {
        control.conferences.push_back({c, "Conference " + std::to_string(c)});
      }
      const TreeSnapshot before = {{kPacket, packet},
                                   {kControl, BuildControlDat(control)},
                                   {kTracking, EarlierTracking(100, &random)}};
      const DiskRun reference =
          RunOnOrdinaryDisk(work, "ndx-reference", before, {kPacket});
      ASSERT_EQ(reference.outcome.exitCode, 1) << Describe(reference.outcome);
      const DiskRun indexed =
          RunOnOrdinaryDisk(work, "ndx-indexed", before, {kPacket, "-NDX"});
      ASSERT_EQ(indexed.outcome.exitCode, 1) << Describe(indexed.outcome);
      const size_t indexFiles = IndexFileCount(indexed.after);
      ASSERT_EQ(indexFiles, 61u);  // 60 conferences and PERSONAL.NDX
      ASSERT_LT(FileOf(reference.after, kPacket).size(), 256u * 1024);

      if (tmpfs) {
        SCOPED_TRACE("remove mode");
        // Room for everything the run writes without index files.
        const uint64_t disk = Pages(packet.size()) +
                              Pages(before.at(kControl).size()) +
                              Pages(FileOf(reference.after, kPacket).size()) +
                              Pages(FileOf(reference.after, kTracking).size());
        const uint64_t spare = disk - Pages(packet.size()) -
                               Pages(before.at(kControl).size()) -
                               Pages(before.at(kTracking).size());
        ASSERT_GT(indexFiles * kPage, spare);
        DiskRun plain = RunOnTmpfs(work, "ndx-plain", before, {kPacket}, disk);
        EXPECT_EQ(plain.outcome.exitCode, 1)
            << "without index files the run fits: " << Describe(plain.outcome);

        DiskRun run =
            RunOnTmpfs(work, "ndx-remove", before, {kPacket, "-NDX"}, disk);
        EXPECT_EQ(run.outcome.exitCode, 5) << Describe(run.outcome);
        EXPECT_EQ(LastLine(run.outcome.console), kDiskFull);
        // The index files written point into a file that never took the
        // packet's name: they are gone with it.
        EXPECT_TRUE(SameTree(before, run.after));
        ExpectNextRunWorks(run, DistinctBodies(packet), {kPacket, "-NDX"});
      } else {
        SCOPED_TRACE("remove mode");
        // Under a file size limit the new message file, larger than any index
        // file, meets the limit first; it is written out only after the index
        // files, so these are all on disk when the run fails, and must go
        // with the temporary file.
        const uint64_t newLength = FileOf(reference.after, kPacket).size();
        uint64_t largestIndex = 0;
        for (const auto& [name, bytes] : indexed.after) {
          if (WithoutIndexFiles({{name, bytes}}).empty()) {
            largestIndex = std::max<uint64_t>(largestIndex, bytes.size());
          }
        }
        const uint64_t limit = newLength / 2;
        ASSERT_GT(limit, largestIndex);
        DiskRun run = RunOnOrdinaryDisk(work, "ndx-remove", before,
                                        {kPacket, "-NDX"}, limit);
        EXPECT_EQ(run.outcome.exitCode, 5) << Describe(run.outcome);
        EXPECT_EQ(LastLine(run.outcome.console), kDiskFull);
        EXPECT_TRUE(SameTree(before, run.after));
        ExpectNextRunWorks(run, DistinctBodies(packet), {kPacket, "-NDX"});
      }

      {
        SCOPED_TRACE("keep mode");
        // Keep mode writes nothing but index files: eight pages of tmpfs
        // hold a few of them; a limit of 100 bytes stops PERSONAL.NDX, 35
        // entries of 5 bytes.
        const uint64_t disk = Pages(packet.size()) +
                              Pages(before.at(kControl).size()) +
                              Pages(before.at(kTracking).size()) + 8 * kPage;
        DiskRun run =
            runFull("ndx-keep", before, {kPacket, "-NDX", "-NoK"}, disk, 100);
        EXPECT_EQ(run.outcome.exitCode, 5) << Describe(run.outcome);
        EXPECT_EQ(LastLine(run.outcome.console), kDiskFull);
        // A keep-mode run that fails leaves none of its index files.
        EXPECT_TRUE(SameTree(before, run.after));
        ExpectNextRunWorks(run, DistinctBodies(packet), {kPacket, "-NoK"});
      }
    }

    {
      SCOPED_TRACE("a companion file");
      // A small packet and a large HEADERS.DAT: the new message file fits,
      // the new HEADERS.DAT does not.
      const std::string packet =
          MakePacket({"Companion", 60, 1, 10, 2, 0, 0}, &random);
      const Companions companions = MakeCompanions(packet, 16 * 1024);
      const TreeSnapshot before = {{kPacket, packet},
                                   {"HEADERS.DAT", companions.headers},
                                   {"VOTING.DAT", companions.voting},
                                   {kTracking, EarlierTracking(100, &random)}};
      const DiskRun reference =
          RunOnOrdinaryDisk(work, "companion-reference", before, {kPacket});
      ASSERT_EQ(reference.outcome.exitCode, 1) << Describe(reference.outcome);
      const uint64_t newPacket = FileOf(reference.after, kPacket).size();
      const uint64_t newHeaders = FileOf(reference.after, "HEADERS.DAT").size();
      ASSERT_GT(newHeaders, 4 * newPacket);
      uint64_t others = 0;
      for (const auto& [name, bytes] : before) others += Pages(bytes.size());
      DiskRun run = runFull("companion", before, {kPacket},
                            others + Pages(newPacket) + Pages(newHeaders / 2),
                            newHeaders / 2);
      EXPECT_EQ(run.outcome.exitCode, 5) << Describe(run.outcome);
      EXPECT_EQ(LastLine(run.outcome.console), kDiskFull);
      // The packet and its companions as they were; none of the new files.
      EXPECT_TRUE(SameTree(before, run.after));
      ExpectNextRunWorks(run, DistinctBodies(packet), {kPacket});
    }

    {
      SCOPED_TRACE("an archive");
      // A packet, and a member that does not shrink, twice its size: the
      // work files fit where the new archive, which copies that member,
      // does not.
      const std::string packet =
          MakePacket({"DiskArchive", 600, 3, 10, 3, 0, 0}, &random);
      std::string noise(2 * packet.size(), '\0');
      for (char& c : noise) c = static_cast<char>(random());
      std::vector<testkit::ArchiveEntry> entries =
          testkit::Entries({{kPacket, packet}, {"NOISE.BIN", noise}});
      entries[1].packing = testkit::Packing::kStored;
      const TreeSnapshot before = {{kArchive, testkit::ArchiveBytes(entries)},
                                   {kTracking, EarlierTracking(100, &random)}};
      const DiskRun reference =
          RunOnOrdinaryDisk(work, "archive-reference", before, {kArchive});
      ASSERT_EQ(reference.outcome.exitCode, 1) << Describe(reference.outcome);
      const uint64_t newArchive = FileOf(reference.after, kArchive).size();
      const uint64_t newPacket =
          MessagesOf(FileOf(reference.after, kArchive)).size();
      ASSERT_GT(newArchive, packet.size() + kPage);
      uint64_t others = 0;
      for (const auto& [name, bytes] : before) others += Pages(bytes.size());
      const struct {
        const char* tag;
        uint64_t diskBytes;
        uint64_t fileSizeLimit;  // 0: on a tmpfs only
      } rows[] = {
          {"archive-unpacked", others + Pages(packet.size() / 2),
           packet.size() / 2},
          {"archive-new-messages",
           others + Pages(packet.size()) + Pages(newPacket / 2), 0},
          {"archive-written",
           others + Pages(packet.size()) + Pages(newPacket) +
               Pages(newArchive / 2),
           packet.size() + kPage},
      };
      for (const auto& row : rows) {
        if (!tmpfs && row.fileSizeLimit == 0) continue;
        SCOPED_TRACE(row.tag);
        DiskRun run = runFull(row.tag, before, {kArchive}, row.diskBytes,
                              row.fileSizeLimit);
        EXPECT_EQ(run.outcome.exitCode, 5) << Describe(run.outcome);
        EXPECT_EQ(LastLine(run.outcome.console), kDiskFull);
        // The archive and the tracking file as they were; no work folder,
        // no new archive.
        EXPECT_TRUE(SameTree(before, run.after));
        ExpectNextArchiveRunWorks(run, DistinctBodies(packet));
      }
    }

    {
      SCOPED_TRACE("the tracking file");
      // A large earlier table whose file ends just short of a page, and a
      // packet small enough to stay under a file size limit of that file's
      // length: the new message file fits, the saved table does not.
      const std::string packet =
          MakePacket({"Save", 200, 1, 20, 4, 0, 0}, &random);
      const std::string oldTracking = EarlierTracking(20469, &random);
      ASSERT_EQ(oldTracking.size(), 29 * kPage + 4042);
      const TreeSnapshot before = {{kPacket, packet}, {kTracking, oldTracking}};
      const DiskRun reference =
          RunOnOrdinaryDisk(work, "crc-reference", before, {kPacket});
      ASSERT_EQ(reference.outcome.exitCode, 1) << Describe(reference.outcome);
      const std::string newPacket = FileOf(reference.after, kPacket);
      ASSERT_GT(Pages(FileOf(reference.after, kTracking).size()),
                Pages(oldTracking.size()));
      ASSERT_LT(newPacket.size(), oldTracking.size());

      // The save writes the hash file first, larger than the tracking file;
      // one that cannot be written goes, with a warning, and the tracking
      // file is saved without it, as it would be where it fits.
      const std::string& newTracking = FileOf(reference.after, kTracking);
      const std::string& newHashes = FileOf(reference.after, kHashes);
      ASSERT_TRUE(testkit::HashFileBelongs(newHashes, newTracking));
      ASSERT_GT(Pages(newHashes.size()), Pages(newTracking.size()));
      const uint64_t packets = Pages(packet.size()) + Pages(newPacket.size());
      const struct {
        const char* tag;
        uint64_t diskBytes;
        uint64_t fileSizeLimit;  // 0: a tmpfs alone can make the case
        bool saved;
      } rows[] = {
          {"crc-neither-fits", packets + Pages(oldTracking.size()),
           oldTracking.size(), false},
          {"crc-no-room-for-hashes", packets + Pages(newTracking.size()),
           newTracking.size(), true},
          // The hash file fits, and then the tracking file does not: it
          // gives way to the tracking file.
          {"crc-hashes-give-way",
           packets + Pages(oldTracking.size()) + Pages(newHashes.size()), 0,
           true},
      };
      for (const auto& row : rows) {
        if (!tmpfs && row.fileSizeLimit == 0) continue;
        SCOPED_TRACE(row.tag);
        DiskRun run = runFull(row.tag, before, {kPacket}, row.diskBytes,
                              row.fileSizeLimit);
        EXPECT_EQ(run.outcome.exitCode, row.saved ? 1 : 4)
            << Describe(run.outcome);
        EXPECT_NE(run.outcome.errors.find("twnsweep: warning: hash file '" +
                                          std::string(kHashes) +
                                          "' cannot be written ("),
                  std::string::npos)
            << Describe(run.outcome);
        if (!row.saved) {
          EXPECT_EQ(LastLine(run.outcome.console), kCrcWrite);
        }
        // The renames were done: the new packet is whole under the packet's
        // name, the old one is the backup; the save made sure of its space
        // before it changed anything, so a tracking file it could not save
        // is intact. No hash file is left, nor a piece of one.
        const TreeSnapshot expected = {
            {kPacket, newPacket},
            {kBackup, packet},
            {kTracking, row.saved ? newTracking : oldTracking}};
        EXPECT_TRUE(SameTree(expected, run.after));
        ExpectNextRunWorks(run, DistinctBodies(packet), {kPacket});
      }
    }
  }
}

// ==========================================================================
// Killed just before a file step, then run again.
//
// The test build of the program kills itself with SIGKILL just before the
// n-th write, sync, rename or link of its run. A whole run of a case counts
// the steps; then a fresh copy of the case is killed before every sync,
// every rename, every link and a spread of the writes. What each kill leaves is
// checked, and then what the next runs make of it, as a batch file would start
// them.

// The clock of the killed runs and of the whole run they are held against,
// so that their files can be compared byte for byte; the runs after a kill
// start later, as the clock guard wants.
constexpr uint32_t kKilledAt = kFrozenEpoch;
constexpr uint32_t kNextRunAt = kFrozenEpoch + 60;
constexpr uint32_t kFreshRunAt = kFrozenEpoch + 120;

// The steps of a run, as the test build counts them.
struct StepCounts {
  long write = 0;
  long sync = 0;
  long rename = 0;
  long link = 0;

  long Of(std::string_view kind) const {
    return kind == "sync" ? sync : kind == "rename" ? rename : link;
  }
};

std::optional<StepCounts> ReadStepCounts(const std::string& path) {
  StepCounts counts;
  if (std::sscanf(ReadFileOrEmpty(path).c_str(),
                  "write %ld sync %ld rename %ld link %ld", &counts.write,
                  &counts.sync, &counts.rename, &counts.link) != 4) {
    return std::nullopt;
  }
  return counts;
}

// Runs the test build in dir with its clock at `now`; extraEnv adds its
// other variables.
Outcome RunTestBuild(const std::string& dir,
                     const std::vector<std::string>& args, uint32_t now,
                     const std::vector<std::string>& extraEnv,
                     const std::string& consolePath) {
  Launch launch;
  launch.program = TWNSWEEP_TESTBUILD_BIN;
  launch.args = args;
  launch.dir = dir;
  launch.env = {"TWNSWEEP_TEST_NOW=" + std::to_string(now)};
  launch.env.insert(launch.env.end(), extraEnv.begin(), extraEnv.end());
  launch.consolePath = consolePath;
  return RunToEnd(launch);
}

// Where a remove-mode run stands in replacing its packet and saving its
// table, as its files show it; in the order a run goes through them.
enum class Stage {
  kWritingNew,     // the new message file begun, the rest as it was
  kNewComplete,    // the new message file whole beside the untouched packet
  kLinked,         // and the packet's second name made, under the backup's
                   // temporary name
  kBackedUp,       // the backup (the packet's second name) in place, the
                   // packet and the new file beside it as before
  kIndexesMoving,  // the new packet in place, the new index files taking
                   // their names, the old ones going
  kReplaced,       // the new packet and index files in place, the table not
                   // yet saved
  kSaving,         // the table being saved: its version reads 00 00
  kSaved,          // all as a whole run leaves it
};

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::kWritingNew:
      return "new message file being written";
    case Stage::kNewComplete:
      return "new message file complete, packet untouched";
    case Stage::kLinked:
      return "new message file complete, the packet linked to the backup's "
             "temporary name";
    case Stage::kBackedUp:
      return "backup in place, packet untouched, new file complete";
    case Stage::kIndexesMoving:
      return "new packet in place, index files not yet all in theirs";
    case Stage::kReplaced:
      return "new packet and index files in place, tracking file not yet "
             "saved";
    case Stage::kSaving:
      return "tracking file being saved";
    case Stage::kSaved:
      return "all saved";
  }
  return "?";
}

TreeSnapshot Without(TreeSnapshot tree, const std::string& name) {
  tree.erase(name);
  return tree;
}

TreeSnapshot WithoutHashFiles(TreeSnapshot tree) {
  tree.erase(kHashes);
  tree.erase(kHashesNew);
  return tree;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

// The new index files of a run under their temporary names, by the names
// they are to take.
TreeSnapshot IndexTempsOf(const TreeSnapshot& tree) {
  TreeSnapshot temps;
  for (const auto& [name, bytes] : tree) {
    if (EndsWith(name, ".NDX.NEW")) {
      temps[name.substr(0, name.size() - 4)] = bytes;
    }
  }
  return temps;
}

TreeSnapshot WithoutIndexTemps(TreeSnapshot tree) {
  for (const auto& [name, bytes] : IndexTempsOf(tree))
    tree.erase(name + ".NEW");
  return tree;
}

TreeSnapshot IndexFilesOf(const TreeSnapshot& tree) {
  TreeSnapshot indexes;
  const TreeSnapshot others = WithoutIndexFiles(tree);
  for (const auto& [name, bytes] : tree) {
    if (others.count(name) == 0) indexes[name] = bytes;
  }
  return indexes;
}

bool StartsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// How far the save of the tracking file had gone where a kill struck, as
// the files other than the hash files show it.
enum class SaveProgress {
  kNotBegun,        // the packet (or archive) not yet replaced
  kBegun,           // replaced, the tracking file as it was
  kTrackingSaving,  // the tracking file being saved: its version reads 00 00
  kTrackingSaved,   // the tracking file as a whole run leaves it
};

// The hash files a kill leaves, given the files before the run and those
// a whole run leaves: the new one under its temporary name, a piece of the
// whole run's, once the save has begun (whole once the tracking file is
// being saved); under the hash file's name the old one (or none) until the
// tracking file is saved, then the old or the whole run's. And above all
// no hash file belongs to a tracking file it was not written for: one
// whose fingerprint and count fit the tracking file left is the one saved
// with it.
testing::AssertionResult HashFilesFit(const TreeSnapshot& before,
                                      const TreeSnapshot& whole,
                                      const TreeSnapshot& left,
                                      SaveProgress save) {
  const std::string& fresh = FileOf(whole, kHashes);
  if (left.count(kHashesNew) != 0) {
    const std::string& temp = left.at(kHashesNew);
    if (save < SaveProgress::kBegun || !StartsWith(fresh, temp)) {
      return testing::AssertionFailure()
             << kHashesNew << " is no part of the whole run's " << kHashes;
    }
    if (save >= SaveProgress::kTrackingSaving && temp != fresh) {
      return testing::AssertionFailure()
             << kHashesNew << " is not whole while the tracking file is saved";
    }
  }
  const bool present = left.count(kHashes) != 0;
  const bool asOld = present == (before.count(kHashes) != 0) &&
                     FileOf(left, kHashes) == FileOf(before, kHashes);
  const bool asNew = present && FileOf(left, kHashes) == fresh;
  if (!asOld && !(asNew && save == SaveProgress::kTrackingSaved)) {
    return testing::AssertionFailure()
           << kHashes << " is neither the old hash file nor, once the "
           << "tracking file is saved, the new one";
  }
  const std::string& tracking = FileOf(left, kTracking);
  if (present && testkit::HashFileBelongs(left.at(kHashes), tracking) &&
      !(asOld && tracking == FileOf(before, kTracking)) &&
      !(asNew && tracking == FileOf(whole, kTracking))) {
    return testing::AssertionFailure()
           << kHashes << " fits a tracking file it was not written for";
  }
  return testing::AssertionSuccess();
}

// A case of the kill test: the files before the run, what a whole run
// leaves, and the distinct messages of the packet.
struct KillModel {
  TreeSnapshot before;
  TreeSnapshot whole;
  BodySet original;

  const std::string& OldPacket() const { return before.at(kPacket); }
  const std::string& NewPacket() const { return whole.at(kPacket); }

  // The files other than index files as they were, the tracking file
  // created empty where there was none.
  TreeSnapshot Unchanged() const {
    TreeSnapshot tree = WithoutIndexFiles(WithoutIndexTemps(before));
    tree[kTracking] = FileOf(before, kTracking);
    return tree;
  }

  // A piece of the new message file as it is written: a prefix of the whole
  // run's, its first record still the packet's until the scan marker is put
  // over it.
  bool PartOfNew(std::string_view temp) const {
    const std::string_view full = NewPacket();
    if (temp.size() > full.size()) return false;
    const size_t first = std::min(temp.size(), kRecordSize);
    const std::string_view head = temp.substr(0, first);
    return (head == full.substr(0, first) ||
            head == std::string_view(OldPacket()).substr(0, first)) &&
           temp.substr(first) == full.substr(first, temp.size() - first);
  }

  // The stage of the files other than index files and hash files; those
  // are checked apart (IndexFilesFit, HashFilesFit).
  std::optional<Stage> StageOf(const TreeSnapshot& left) const {
    const TreeSnapshot files =
        WithoutHashFiles(WithoutIndexFiles(WithoutIndexTemps(left)));
    const TreeSnapshot unchanged = WithoutHashFiles(Unchanged());
    if (files.count(kTemporary) != 0) {
      const std::string& temp = files.at(kTemporary);
      const TreeSnapshot rest = Without(files, kTemporary);
      if (temp == NewPacket()) {
        if (rest == unchanged) return Stage::kNewComplete;
        TreeSnapshot linked = unchanged;
        linked[kBackupLink] = OldPacket();
        if (rest == linked) return Stage::kLinked;
        TreeSnapshot backedUp = unchanged;
        backedUp[kBackup] = OldPacket();
        if (rest == backedUp) return Stage::kBackedUp;
        return std::nullopt;
      }
      if (rest == unchanged && PartOfNew(temp)) return Stage::kWritingNew;
      return std::nullopt;
    }
    const TreeSnapshot saved = WithoutHashFiles(WithoutIndexFiles(whole));
    if (Without(files, kTracking) != Without(saved, kTracking)) {
      return std::nullopt;
    }
    const std::string& tracking = FileOf(files, kTracking);
    const bool indexesInPlace =
        IndexTempsOf(left).empty() && IndexFilesOf(left) == IndexFilesOf(whole);
    if (!indexesInPlace) {
      return TrackingAsBefore(tracking)
                 ? std::optional<Stage>(Stage::kIndexesMoving)
                 : std::nullopt;
    }
    if (tracking == FileOf(saved, kTracking)) return Stage::kSaved;
    if (Saving(tracking)) return Stage::kSaving;
    if (TrackingAsBefore(tracking)) return Stage::kReplaced;
    return std::nullopt;
  }

  // The index files a kill leaves at a stage: the old ones as they were
  // until the new packet is in place; the new ones under their temporary
  // names, pieces of the whole run's (whole ones once the new message file
  // is complete), until each takes its name; the whole run's alone from
  // then on, the old ones that got no new one gone.
  testing::AssertionResult IndexFilesFit(const TreeSnapshot& left,
                                         Stage stage) const {
    const TreeSnapshot old = IndexFilesOf(before);
    const TreeSnapshot fresh = IndexFilesOf(whole);
    for (const auto& [name, bytes] : IndexTempsOf(left)) {
      if (fresh.count(name) == 0 || !StartsWith(fresh.at(name), bytes)) {
        return testing::AssertionFailure()
               << name << ".NEW is no part of the whole run's " << name;
      }
      if (stage >= Stage::kNewComplete && bytes != fresh.at(name)) {
        return testing::AssertionFailure() << name << ".NEW is not whole";
      }
    }
    for (const auto& [name, bytes] : IndexFilesOf(left)) {
      const bool asOld = old.count(name) != 0 && old.at(name) == bytes;
      const bool asNew = fresh.count(name) != 0 && fresh.at(name) == bytes &&
                         stage >= Stage::kIndexesMoving;
      if (!asOld && !asNew) {
        return testing::AssertionFailure()
               << name << " is neither the old index file nor the new one";
      }
    }
    if (stage < Stage::kIndexesMoving && !SameTree(old, IndexFilesOf(left))) {
      return testing::AssertionFailure()
             << "the old index files changed before the packet was replaced";
    }
    if (stage >= Stage::kIndexesMoving) {
      for (const auto& [name, bytes] : fresh) {
        if (FileOf(left, name) != bytes &&
            FileOf(IndexTempsOf(left), name) != bytes) {
          return testing::AssertionFailure()
                 << "the new " << name << " is neither in place nor beside it";
        }
      }
    }
    return testing::AssertionSuccess();
  }

  // The hash files a kill leaves at a stage (see the free HashFilesFit).
  testing::AssertionResult HashFilesFit(const TreeSnapshot& left,
                                        Stage stage) const {
    const SaveProgress save = stage < Stage::kReplaced ? SaveProgress::kNotBegun
                              : stage == Stage::kReplaced ? SaveProgress::kBegun
                              : stage == Stage::kSaving
                                  ? SaveProgress::kTrackingSaving
                                  : SaveProgress::kTrackingSaved;
    return twinsweep::e2e::HashFilesFit(before, whole, left, save);
  }

  // The tracking file as it was, or with the space for its save reserved
  // after it (zero bytes, which a load leaves alone).
  bool TrackingAsBefore(std::string_view tracking) const {
    const std::string& old = FileOf(before, kTracking);
    return StartsWith(tracking, old) &&
           tracking.find_first_not_of('\0', old.size()) ==
               std::string_view::npos;
  }

  // A tracking file whose version reads 00 00, as from the first changed
  // byte of a save until it is done.
  static bool Saving(std::string_view tracking) {
    return StartsWith(tracking, std::string_view("\0\0", 2));
  }
};

// What stands after the runs that follow a kill, whatever it hit: the
// packet of a whole run under its own name (its scan time aside), every
// message kept, no temporary file, a tracking file that loads, and index
// files that agree with the packet.
void ExpectAsAfterWholeRun(const KillModel& model, const TreeSnapshot& after) {
  EXPECT_TRUE(PacketWhole(after));
  EXPECT_TRUE(SameBytes(MaskScanTime(model.NewPacket()),
                        MaskScanTime(FileOf(after, kPacket))))
      << kPacket;
  EXPECT_TRUE(NoMessageLost(model.original, after));
  EXPECT_EQ(after.count(kTemporary), 0u);
  EXPECT_EQ(after.count(kBackupLink), 0u);
  EXPECT_TRUE(IndexTempsOf(after).empty());
  EXPECT_TRUE(DecodeTracking(FileOf(after, kTracking)).has_value());
  // The save puts a hash file beside the tracking file it saves.
  EXPECT_EQ(after.count(kHashesNew), 0u);
  EXPECT_TRUE(testkit::HashFileBelongs(FileOf(after, kHashes),
                                       FileOf(after, kTracking)))
      << "no hash file that belongs to the tracking file";
  EXPECT_TRUE(SameTree(IndexFilesOf(model.whole), IndexFilesOf(after)));
}

// The syncs, renames and links of a remove-mode run that writes the given
// index files (their names in the order the run takes them: conferences
// by their words, PERSONAL.NDX last), and what a kill just before each
// leaves. A run that takes one not listed here has a window this test does
// not know, and fails it.
struct Window {
  std::string kind;
  long n;
  std::string name;
  Stage stage;
};

std::vector<Window> RemoveModeWindows(const std::vector<std::string>& indexes) {
  const long k = static_cast<long>(indexes.size());
  std::vector<Window> windows;
  for (long i = 0; i < k; ++i) {
    windows.push_back({"sync", i + 1, "new " + indexes[i] + " under .NEW",
                       Stage::kWritingNew});
  }
  windows.push_back({"sync", k + 1, "new message file", Stage::kNewComplete});
  windows.push_back(
      {"link", 1, "packet -> backup's temporary name", Stage::kNewComplete});
  windows.push_back(
      {"rename", 1, "backup's temporary name -> backup", Stage::kLinked});
  windows.push_back({"rename", 2, "new file -> packet", Stage::kBackedUp});
  for (long i = 0; i < k; ++i) {
    windows.push_back({"rename", i + 3, "new " + indexes[i] + " -> its name",
                       Stage::kIndexesMoving});
  }
  windows.push_back({"sync", k + 2, "packet's folder", Stage::kReplaced});
  windows.push_back(
      {"sync", k + 3, "new hash file under .NEW", Stage::kReplaced});
  windows.push_back({"sync", k + 4,
                     "tracking file, new contents under version 00 00",
                     Stage::kSaving});
  windows.push_back(
      {"sync", k + 5, "tracking file, version put back", Stage::kSaved});
  windows.push_back(
      {"rename", k + 3, "new hash file -> its name", Stage::kSaved});
  windows.push_back({"sync", k + 6, "tracking file's folder", Stage::kSaved});
  return windows;
}

struct KillPoint {
  std::string kind;
  long n = 0;
  std::string name;
  std::optional<Stage> stage;  // what the kill must leave, where known
};

// Every sync, rename and link, and of the writes the first, the last and enough
// between them (all of them when there are few).
std::vector<KillPoint> KillPoints(const StepCounts& counts,
                                  const std::vector<Window>& windows) {
  std::vector<KillPoint> points;
  for (const auto& [kind, count] :
       {std::pair<std::string, long>{"sync", counts.sync},
        std::pair<std::string, long>{"rename", counts.rename},
        std::pair<std::string, long>{"link", counts.link}}) {
    for (long n = 1; n <= count; ++n) {
      const Window* window = nullptr;
      for (const Window& w : windows) {
        if (kind == w.kind && n == w.n) window = &w;
      }
      if (window == nullptr) {
        ADD_FAILURE() << "the run takes " << kind << " " << n
                      << ", a window this test does not know";
        continue;
      }
      points.push_back(
          {kind, n,
           "before " + kind + " " + std::to_string(n) + ": " + window->name,
           window->stage});
    }
  }
  for (const Window& w : windows) {
    if (w.n > counts.Of(w.kind)) {
      ADD_FAILURE() << "the run no longer takes " << w.kind << " " << w.n
                    << " (" << w.name << ")";
    }
  }
  constexpr long kWriteKills = 12;
  std::vector<long> writes;
  for (long i = 0; i < std::min(kWriteKills, counts.write); ++i) {
    const long n = counts.write <= kWriteKills
                       ? i + 1
                       : 1 + i * (counts.write - 1) / (kWriteKills - 1);
    if (writes.empty() || writes.back() != n) writes.push_back(n);
  }
  // The last change a run makes to any file is the save putting back the
  // tracking file's version: a kill just before it finds the save under
  // way, which shows that the save's writes are kill points too.
  for (long n : writes) {
    const bool last = n == counts.write;
    points.push_back(
        {"write", n,
         "before write " + std::to_string(n) + " of " +
             std::to_string(counts.write) +
             (last ? ": tracking file version" : ""),
         last ? std::optional<Stage>(Stage::kSaving) : std::nullopt});
  }
  return points;
}

void KillAtEveryWindow(const std::string& work, const TreeSnapshot& before,
                       const std::vector<std::string>& args) {
  KillModel model;
  model.before = before;
  model.original = DistinctBodies(model.OldPacket());

  const std::string whole = work + "/whole";
  WriteTree(whole, before);
  const std::string stepsPath = work + "/whole.steps";
  const Outcome wholeRun =
      RunTestBuild(whole, args, kKilledAt, {"TWNSWEEP_TEST_STEPS=" + stepsPath},
                   whole + ".console");
  ASSERT_EQ(wholeRun.exitCode, 1) << Describe(wholeRun);
  model.whole = SnapshotTree(whole);
  ASSERT_EQ(DistinctBodies(model.NewPacket()), model.original);
  const std::optional<StepCounts> counts = ReadStepCounts(stepsPath);
  ASSERT_TRUE(counts.has_value()) << ReadFileOrEmpty(stepsPath);

  std::optional<Stage> lastWriteStage;
  // The index files the run writes, in the order it syncs and renames them.
  std::vector<std::string> indexes;
  for (const auto& [name, bytes] : IndexFilesOf(model.whole)) {
    if (name != "PERSONAL.NDX") indexes.push_back(name);
  }
  std::sort(indexes.begin(), indexes.end(),
            [](const std::string& a, const std::string& b) {
              return static_cast<uint16_t>(std::atoi(a.c_str())) <
                     static_cast<uint16_t>(std::atoi(b.c_str()));
            });
  if (model.whole.count("PERSONAL.NDX") != 0) indexes.push_back("PERSONAL.NDX");

  for (const KillPoint& point :
       KillPoints(*counts, RemoveModeWindows(indexes))) {
    SCOPED_TRACE(point.name);
    const std::string dir =
        work + "/" + point.kind + "-" + std::to_string(point.n);
    WriteTree(dir, before);
    const Outcome killed = RunTestBuild(
        dir, args, kKilledAt,
        {"TWNSWEEP_TEST_KILL_AT=" + point.kind + ":" + std::to_string(point.n)},
        dir + ".killed.console");
    ASSERT_EQ(killed.termSignal, SIGKILL)
        << "the kill did not land: " << Describe(killed);

    const TreeSnapshot left = SnapshotTree(dir);
    const std::optional<Stage> stage = model.StageOf(left);
    ASSERT_TRUE(stage.has_value())
        << "the kill left files no stage of a run leaves";
    SCOPED_TRACE(std::string("left: ") + StageName(*stage));
    if (point.stage) {
      EXPECT_STREQ(StageName(*stage), StageName(*point.stage));
    } else {
      // Later writes find the run no earlier than before.
      if (lastWriteStage) {
        EXPECT_TRUE(*stage >= *lastWriteStage)
            << "an earlier write left: " << StageName(*lastWriteStage);
      }
      lastWriteStage = stage;
    }
    // Whatever the kill hit, a mail reader finds a whole packet under the
    // packet's name, the old or the new.
    EXPECT_TRUE(PacketWhole(left));
    EXPECT_TRUE(NoMessageLost(model.original, left));
    // An index file points into the packet under the packet's name: the
    // new ones take their names only after the new packet has taken its,
    // and the next run writes them anew (ExpectAsAfterWholeRun).
    EXPECT_TRUE(model.IndexFilesFit(left, *stage));
    EXPECT_TRUE(model.HashFilesFit(left, *stage));

    // The next run, as a batch file would start it. A tracking file caught
    // in its save is refused with its own message, touching nothing; the
    // way back is to remove it.
    Outcome next =
        RunTestBuild(dir, args, kNextRunAt, {}, dir + ".next.console");
    TreeSnapshot after = SnapshotTree(dir);
    if (KillModel::Saving(FileOf(left, kTracking))) {
      EXPECT_EQ(next.exitCode, 4) << Describe(next);
      EXPECT_EQ(LastLine(next.console), kCrcVersion) << Describe(next);
      EXPECT_TRUE(SameTree(left, after));
      ASSERT_EQ(unlink((dir + "/" + kTracking).c_str()), 0);
      next = RunTestBuild(dir, args, kFreshRunAt, {}, dir + ".fresh.console");
      after = SnapshotTree(dir);
    } else {
      const std::string& tracking = FileOf(left, kTracking);
      EXPECT_TRUE(DecodeTracking(tracking).has_value() ||
                  model.TrackingAsBefore(tracking))
          << "a tracking file that neither loads nor reads as being saved";
    }
    EXPECT_TRUE(next.exitCode == 0 || next.exitCode == 1) << Describe(next);
    ExpectAsAfterWholeRun(model, after);
  }
}

TEST(FaultsTest, KilledBeforeEachFileStepThenRunAgain) {
  std::mt19937 random(42);
  TempDir work;
  {
    SCOPED_TRACE("remove mode, an earlier tracking file and backup");
    // About a megabyte, so that the new message file goes out in several
    // pieces of the writer's buffer; a fifth of the messages repeats.
    // The earlier run left its hash file beside the tracking file.
    const std::string tracking = EarlierTracking(3000, &random);
    std::vector<uint64_t> hashes;
    for (int i = 0; i < 3000; ++i) hashes.push_back(random() | 1);
    const TreeSnapshot before = {
        {kPacket, MakePacket({"Kill", 3000, 3, 5, 4, 0, 0}, &random)},
        {kBackup, "an older backup"},
        {kTracking, tracking},
        {kHashes, testkit::BuildHashFile(tracking, hashes)}};
    KillAtEveryWindow(work.File("plain"), before, {kPacket});
  }
  {
    SCOPED_TRACE(
        "remove mode with index files, old ones among them, no tracking file "
        "yet");
    ControlDat control;
    control.userName = "TEST USER";
    for (int c = 1; c <= 20; ++c) {
      control.conferences.push_back({c, "Conference " + std::to_string(c)});
    }
    // 009.NDX gets a new file; 077.NDX, of a conference no message is in,
    // goes at the commit.
    const TreeSnapshot before = {
        {kPacket, MakePacket({"KillNdx", 600, 2, 6, 20, 1, 7}, &random)},
        {kControl, BuildControlDat(control)},
        {"009.NDX", "an old index file, replaced"},
        {"077.NDX", "an old index file, removed"}};
    KillAtEveryWindow(work.File("indexed"), before, {kPacket, "-NDX"});
  }
}

// The same with HEADERS.DAT and VOTING.DAT beside the packet, an older
// backup of HEADERS.DAT among them. After the packet's new file is synced
// come the companions' (sync 2 and 3); the packet's link and renames
// (link 1, renames 1 and 2, the commit point); then each companion's
// (links 2 and 3, renames 3 to 6), the folder's sync and the save (the
// hash file's new file, the tracking file, the hash file's rename and its
// folder's sync).
// Whatever a kill hits, each companion's name names a whole file that fits
// the packet under the packet's name: the old one beside the old packet;
// beside the new packet the new one, or the old one with the new one
// complete beside it for the next run to put in place. After the next
// runs, the files are those of a whole run and no new file is left.
struct CompanionWindow {
  std::string kind;
  long n;
  std::string name;
  bool committed;  // the new packet has taken its name
  int placed;      // companions in place, in the order HEADERS, VOTING
};

TEST(FaultsTest, KilledBeforeEachCompanionStepThenRunAgain) {
  std::mt19937 random(43);
  TempDir work;
  const std::string packet =
      MakePacket({"KillCompanion", 500, 2, 5, 3, 0, 0}, &random);
  const Companions companions = MakeCompanions(packet, 40);
  const TreeSnapshot before = {{kPacket, packet},
                               {"HEADERS.DAT", companions.headers},
                               {"HEADERS.BAK", "an older backup"},
                               {"VOTING.DAT", companions.voting},
                               {kTracking, EarlierTracking(500, &random)}};
  const std::vector<std::string> args = {kPacket};
  const char* const names[] = {"HEADERS", "VOTING"};
  const BodySet original = DistinctBodies(packet);

  const std::string wholeDir = work.File("whole");
  WriteTree(wholeDir, before);
  const std::string stepsPath = work.File("whole.steps");
  const Outcome wholeRun =
      RunTestBuild(wholeDir, args, kKilledAt,
                   {"TWNSWEEP_TEST_STEPS=" + stepsPath}, wholeDir + ".console");
  ASSERT_EQ(wholeRun.exitCode, 1) << Describe(wholeRun);
  const TreeSnapshot whole = SnapshotTree(wholeDir);
  for (const char* name : names) {
    ASSERT_NE(whole.at(std::string(name) + ".DAT"),
              before.at(std::string(name) + ".DAT"));
  }
  const std::optional<StepCounts> counts = ReadStepCounts(stepsPath);
  ASSERT_TRUE(counts.has_value()) << ReadFileOrEmpty(stepsPath);

  const std::vector<CompanionWindow> windows = {
      {"sync", 1, "new message file", false, 0},
      {"sync", 2, "HEADERS.NEW", false, 0},
      {"sync", 3, "VOTING.NEW", false, 0},
      {"link", 1, "packet -> backup's temporary name", false, 0},
      {"rename", 1, "backup's temporary name -> backup", false, 0},
      {"rename", 2, "new file -> packet", false, 0},
      {"link", 2, "HEADERS.DAT -> HEADERS.BAK.NEW", true, 0},
      {"rename", 3, "HEADERS.BAK.NEW -> HEADERS.BAK", true, 0},
      {"rename", 4, "HEADERS.NEW -> HEADERS.DAT", true, 0},
      {"link", 3, "VOTING.DAT -> VOTING.BAK.NEW", true, 1},
      {"rename", 5, "VOTING.BAK.NEW -> VOTING.BAK", true, 1},
      {"rename", 6, "VOTING.NEW -> VOTING.DAT", true, 1},
      {"sync", 4, "packet's folder", true, 2},
      {"sync", 5, "the hash file's new file", true, 2},
      {"sync", 6, "tracking file, new contents under version 00 00", true, 2},
      {"sync", 7, "tracking file, version put back", true, 2},
      {"rename", 7, "MSGSDUPE.CRX.NEW -> MSGSDUPE.CRX", true, 2},
      {"sync", 8, "the tracking file's folder", true, 2},
  };
  EXPECT_EQ(counts->sync, 8);
  EXPECT_EQ(counts->rename, 7);
  EXPECT_EQ(counts->link, 3);
  struct Point {
    std::string kind;
    long n;
    std::string name;
    const CompanionWindow* window;  // null: a write
  };
  std::vector<Point> points;
  for (const CompanionWindow& w : windows) {
    if (w.n <= counts->Of(w.kind)) {
      points.push_back({w.kind, w.n,
                        w.kind + " " + std::to_string(w.n) + ": " + w.name,
                        &w});
    }
  }
  constexpr long kWriteKills = 16;
  for (long i = 0; i < kWriteKills; ++i) {
    const long n = 1 + i * (counts->write - 1) / (kWriteKills - 1);
    points.push_back({"write", n, "write " + std::to_string(n), nullptr});
  }

  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    const std::string dir =
        work.File(point.kind + "-" + std::to_string(point.n));
    WriteTree(dir, before);
    const Outcome killed = RunTestBuild(
        dir, args, kKilledAt,
        {"TWNSWEEP_TEST_KILL_AT=" + point.kind + ":" + std::to_string(point.n)},
        dir + ".killed.console");
    ASSERT_EQ(killed.termSignal, SIGKILL)
        << "the kill did not land: " << Describe(killed);
    const TreeSnapshot left = SnapshotTree(dir);
    EXPECT_TRUE(PacketWhole(left));
    EXPECT_TRUE(NoMessageLost(original, left));
    const std::string& now = FileOf(left, kPacket);
    const bool committed = now == whole.at(kPacket);
    ASSERT_TRUE(committed || now == packet)
        << "the packet is neither the old one nor the new one";
    int placed = 0;
    for (const char* stem : names) {
      SCOPED_TRACE(stem);
      const std::string name = std::string(stem) + ".DAT";
      const std::string& old = before.at(name);
      const std::string& fresh = whole.at(name);
      const std::string& inPlace = FileOf(left, name);
      const auto next = left.find(std::string(stem) + ".NEW");
      if (!committed) {
        EXPECT_EQ(inPlace, old);
        // Being written, or complete, beside the old one.
        if (next != left.end()) {
          EXPECT_TRUE(StartsWith(fresh, next->second));
        }
        continue;
      }
      if (inPlace == fresh) {
        ++placed;
        EXPECT_EQ(next, left.end());
      } else {
        EXPECT_EQ(inPlace, old);
        ASSERT_NE(next, left.end()) << "the new one is gone";
        EXPECT_EQ(next->second, fresh);
      }
      const std::string& backup = FileOf(left, std::string(stem) + ".BAK");
      const std::string older = FileOf(before, std::string(stem) + ".BAK");
      EXPECT_TRUE(backup == older || backup == old);
    }
    if (point.window != nullptr) {
      EXPECT_EQ(committed, point.window->committed);
      EXPECT_EQ(placed, point.window->placed);
    }

    // The next runs, as a batch file would start them.
    Outcome next =
        RunTestBuild(dir, args, kNextRunAt, {}, dir + ".next.console");
    if (KillModel::Saving(FileOf(left, kTracking))) {
      EXPECT_EQ(next.exitCode, 4) << Describe(next);
      ASSERT_EQ(unlink((dir + "/" + kTracking).c_str()), 0);
      next = RunTestBuild(dir, args, kFreshRunAt, {}, dir + ".fresh.console");
    }
    EXPECT_TRUE(next.exitCode == 0 || next.exitCode == 1) << Describe(next);
    const TreeSnapshot after = SnapshotTree(dir);
    EXPECT_TRUE(SameBytes(MaskScanTime(whole.at(kPacket)),
                          MaskScanTime(FileOf(after, kPacket))));
    for (const char* stem : names) {
      const std::string name = std::string(stem) + ".DAT";
      EXPECT_TRUE(SameBytes(whole.at(name), FileOf(after, name))) << name;
    }
    for (const auto& [name, bytes] : after) {
      EXPECT_FALSE(EndsWith(name, ".NEW")) << name << " was left";
    }
  }
}

// ==========================================================================
// A packet that is an archive, killed just before each file step of its
// run. The run unpacks the archive into its work folder and writes its
// files there (renaming the index files into their names there, the first
// renames of the run); libzip writes the new archive (ID.QWK.NEW, through
// a file of its own) with none of the steps the test build counts; then
// come the new archive's sync and its folder's (syncs 1 and 2), the
// archive's link and renames (the commit point), the folder's sync and
// the save (the hash file's new file, the tracking file, the hash file's
// rename and its folder's sync). Whatever a kill hits, the archive's name
// names a whole archive, the old one or the new one, and every message is
// in it or in its backup; no hash file fits a tracking file it was not
// written for; the next runs leave what a whole run leaves, and nothing of
// the killed run's.

enum class ArchiveStage {
  kWorking,      // the archive and its older backup untouched
  kNewComplete,  // the new archive whole beside them
  kLinked,       // and the archive's second name made under the backup's
                 // temporary name
  kBackedUp,     // the backup (the old archive) in place, the new archive
                 // beside it
  kReplaced,     // the new archive in place, the table not yet saved
  kSaving,       // the table being saved: its version reads 00 00
  kSaved,        // all as a whole run leaves it
};

struct ArchiveWindow {
  std::string kind;
  long n;
  std::string name;
  ArchiveStage stage;
};

// The stage the files show, the work folder and the hash files aside
// (those are checked apart, HashFilesFit); nothing for files no stage of a
// run leaves.
std::optional<ArchiveStage> ArchiveStageOf(const TreeSnapshot& before,
                                           const TreeSnapshot& whole,
                                           const TreeSnapshot& left) {
  TreeSnapshot files = WithoutHashFiles(WithoutWorkFolder(left));
  TreeSnapshot unchanged = WithoutHashFiles(before);
  unchanged[kTracking] = FileOf(before, kTracking);
  const std::string& oldTracking = FileOf(before, kTracking);
  const auto trackingAsBefore = [&](std::string_view tracking) {
    return StartsWith(tracking, oldTracking) &&
           tracking.find_first_not_of('\0', oldTracking.size()) ==
               std::string_view::npos;
  };
  if (files.count(kArchiveNew) != 0) {
    if (files.at(kArchiveNew) != whole.at(kArchive)) return std::nullopt;
    files.erase(kArchiveNew);
    if (files == unchanged) return ArchiveStage::kNewComplete;
    TreeSnapshot linked = unchanged;
    linked[kArchiveBackupLink] = before.at(kArchive);
    if (files == linked) return ArchiveStage::kLinked;
    TreeSnapshot backedUp = unchanged;
    backedUp[kArchiveBackup] = before.at(kArchive);
    if (files == backedUp) return ArchiveStage::kBackedUp;
    return std::nullopt;
  }
  if (files == unchanged) return ArchiveStage::kWorking;
  if (Without(files, kTracking) !=
      Without(WithoutHashFiles(whole), kTracking)) {
    return std::nullopt;
  }
  const std::string& tracking = FileOf(files, kTracking);
  if (tracking == whole.at(kTracking)) return ArchiveStage::kSaved;
  if (KillModel::Saving(tracking)) return ArchiveStage::kSaving;
  if (trackingAsBefore(tracking)) return ArchiveStage::kReplaced;
  return std::nullopt;
}

// How far the save had gone at a stage, for HashFilesFit.
SaveProgress SaveProgressAt(ArchiveStage stage) {
  switch (stage) {
    case ArchiveStage::kReplaced:
      return SaveProgress::kBegun;
    case ArchiveStage::kSaving:
      return SaveProgress::kTrackingSaving;
    case ArchiveStage::kSaved:
      return SaveProgress::kTrackingSaved;
    default:
      return SaveProgress::kNotBegun;
  }
}

void KillArchiveRunAtEveryWindow(const std::string& work,
                                 const TreeSnapshot& before,
                                 const std::vector<std::string>& args) {
  const BodySet original = DistinctBodies(MessagesOf(before.at(kArchive)));
  ASSERT_FALSE(original.empty());
  const std::string wholeDir = work + "/whole";
  WriteTree(wholeDir, before);
  const std::string stepsPath = work + "/whole.steps";
  const Outcome wholeRun =
      RunTestBuild(wholeDir, args, kKilledAt,
                   {"TWNSWEEP_TEST_STEPS=" + stepsPath}, wholeDir + ".console");
  ASSERT_EQ(wholeRun.exitCode, 1) << Describe(wholeRun);
  const TreeSnapshot whole = SnapshotTree(wholeDir);
  ASSERT_EQ(whole.size(), 4u)
      << "the archive, its backup, the tracking file and its hash file";
  ASSERT_TRUE(testkit::HashFileBelongs(FileOf(whole, kHashes),
                                       FileOf(whole, kTracking)));
  const auto wholeMembers = MembersOf(whole.at(kArchive));
  ASSERT_TRUE(wholeMembers.has_value());
  const std::optional<StepCounts> counts = ReadStepCounts(stepsPath);
  ASSERT_TRUE(counts.has_value()) << ReadFileOrEmpty(stepsPath);

  // The index files the run wrote take their names in the work folder
  // first, one rename each.
  long indexes = 0;
  if (std::find(args.begin(), args.end(), "-NDX") != args.end()) {
    for (const auto& [name, bytes] : *wholeMembers) {
      indexes += EndsWith(name, ".NDX");
    }
  }
  std::vector<ArchiveWindow> windows;
  for (long i = 1; i <= indexes; ++i) {
    windows.push_back({"rename", i,
                       "an index file -> its name, in the work "
                       "folder",
                       ArchiveStage::kWorking});
  }
  const std::vector<ArchiveWindow> commit = {
      {"sync", 1, "the new archive", ArchiveStage::kNewComplete},
      {"sync", 2, "the archive's folder, new archive written",
       ArchiveStage::kNewComplete},
      {"link", 1, "archive -> backup's temporary name",
       ArchiveStage::kNewComplete},
      {"rename", indexes + 1, "backup's temporary name -> backup",
       ArchiveStage::kLinked},
      {"rename", indexes + 2, "new archive -> archive",
       ArchiveStage::kBackedUp},
      {"sync", 3, "the archive's folder, archive replaced",
       ArchiveStage::kReplaced},
      {"sync", 4, "the hash file's new file", ArchiveStage::kReplaced},
      {"sync", 5, "tracking file, new contents under version 00 00",
       ArchiveStage::kSaving},
      {"sync", 6, "tracking file, version put back", ArchiveStage::kSaved},
      {"rename", indexes + 3, "MSGSDUPE.CRX.NEW -> MSGSDUPE.CRX",
       ArchiveStage::kSaved},
      {"sync", 7, "the tracking file's folder", ArchiveStage::kSaved},
  };
  windows.insert(windows.end(), commit.begin(), commit.end());
  EXPECT_EQ(counts->sync, 7);
  EXPECT_EQ(counts->rename, indexes + 3);
  EXPECT_EQ(counts->link, 1);

  struct Point {
    std::string kind;
    long n;
    std::string name;
    std::optional<ArchiveStage> stage;  // none: a write
  };
  std::vector<Point> points;
  for (const ArchiveWindow& w : windows) {
    points.push_back({w.kind, w.n,
                      w.kind + " " + std::to_string(w.n) + ": " + w.name,
                      w.stage});
  }
  constexpr long kWriteKills = 12;
  for (long i = 0; i < kWriteKills; ++i) {
    const long n = 1 + i * (counts->write - 1) / (kWriteKills - 1);
    points.push_back({"write", n, "write " + std::to_string(n), std::nullopt});
  }

  std::optional<ArchiveStage> lastWriteStage;
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    const std::string dir =
        work + "/" + point.kind + "-" + std::to_string(point.n);
    WriteTree(dir, before);
    const Outcome killed = RunTestBuild(
        dir, args, kKilledAt,
        {"TWNSWEEP_TEST_KILL_AT=" + point.kind + ":" + std::to_string(point.n)},
        dir + ".killed.console");
    ASSERT_EQ(killed.termSignal, SIGKILL)
        << "the kill did not land: " << Describe(killed);
    const TreeSnapshot left = SnapshotTree(dir);
    const std::optional<ArchiveStage> stage =
        ArchiveStageOf(before, whole, left);
    ASSERT_TRUE(stage.has_value())
        << "the kill left files no stage of a run leaves";
    if (point.stage) {
      EXPECT_EQ(static_cast<int>(*stage), static_cast<int>(*point.stage));
    } else {
      if (lastWriteStage) {
        EXPECT_GE(*stage, *lastWriteStage);
      }
      lastWriteStage = stage;
    }
    EXPECT_TRUE(ArchiveWhole(original, left));
    EXPECT_TRUE(HashFilesFit(before, whole, left, SaveProgressAt(*stage)));

    // The next runs, as a batch file would start them.
    Outcome next =
        RunTestBuild(dir, args, kNextRunAt, {}, dir + ".next.console");
    if (KillModel::Saving(FileOf(left, kTracking))) {
      EXPECT_EQ(next.exitCode, 4) << Describe(next);
      EXPECT_TRUE(SameTree(left, SnapshotTree(dir)));
      ASSERT_EQ(unlink((dir + "/" + kTracking).c_str()), 0);
      next = RunTestBuild(dir, args, kFreshRunAt, {}, dir + ".fresh.console");
    }
    EXPECT_TRUE(next.exitCode == 0 || next.exitCode == 1) << Describe(next);
    const TreeSnapshot after = SnapshotTree(dir);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : after) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{kArchive, kArchiveBackup,
                                               kTracking, kHashes}));
    EXPECT_TRUE(ArchiveWhole(original, after));
    EXPECT_TRUE(DecodeTracking(FileOf(after, kTracking)).has_value());
    // The save puts a hash file beside the tracking file it saves.
    EXPECT_TRUE(testkit::HashFileBelongs(FileOf(after, kHashes),
                                         FileOf(after, kTracking)))
        << "no hash file that belongs to the tracking file";
    const auto members = MembersOf(FileOf(after, kArchive));
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(members->size(), wholeMembers->size());
    for (const auto& [name, bytes] : *wholeMembers) {
      const std::string& now = FileOf(*members, name);
      EXPECT_TRUE(name == kPacket
                      ? SameBytes(MaskScanTime(bytes), MaskScanTime(now))
                      : SameBytes(bytes, now))
          << name;
    }
  }
}

TEST(FaultsTest, ArchiveKilledBeforeEachFileStepThenRunAgain) {
  std::mt19937 random(44);
  TempDir work;
  const std::string packet =
      MakePacket({"KillArchive", 800, 2, 5, 6, 1, 3}, &random);
  const Companions companions = MakeCompanions(packet, 40);
  ControlDat control;
  control.userName = "TEST USER";
  for (int c = 1; c <= 6; ++c) {
    control.conferences.push_back({c, "Conference " + std::to_string(c)});
  }
  std::vector<testkit::ArchiveEntry> entries =
      testkit::Entries({{kPacket, packet},
                        {kControl, BuildControlDat(control)},
                        {"HEADERS.DAT", companions.headers},
                        {"VOTING.DAT", companions.voting},
                        {"DOOR.ID", "DOOR = Test\r\n"},
                        {"003.NDX", "an old index file, replaced"},
                        {"077.NDX", "an old index file, removed"}});
  const std::string archive = testkit::ArchiveBytes(entries);
  ASSERT_FALSE(archive.empty());
  const TreeSnapshot before = {{kArchive, archive},
                               {kArchiveBackup, "an older backup"},
                               {kTracking, EarlierTracking(500, &random)}};
  {
    SCOPED_TRACE("remove mode, the earlier run's hash file beside");
    std::vector<uint64_t> hashes;
    for (int i = 0; i < 500; ++i) hashes.push_back(random() | 1);
    TreeSnapshot withHashes = before;
    withHashes[kHashes] = testkit::BuildHashFile(before.at(kTracking), hashes);
    KillArchiveRunAtEveryWindow(work.File("plain"), withHashes, {kArchive});
  }
  {
    SCOPED_TRACE("remove mode with -NDX, no hash file yet");
    KillArchiveRunAtEveryWindow(work.File("indexed"), before,
                                {kArchive, "-NDX"});
  }
}

// ==========================================================================
// Folders and files the run may not read or write.

constexpr uid_t kNobody = 65534;

// A small packet with one repeat, for the cases that must end normally.
std::string SmallPacket() {
  Message one;
  one.lines = {"First message of the access tests."};
  Message two;
  two.number = 2;
  two.lines = {"Second message of the access tests."};
  std::string file = FirstRecord();
  AppendRaw(&file, MessageBytes(one));
  AppendRaw(&file, MessageBytes(two));
  AppendRaw(&file, MessageBytes(one));
  return file;
}

void ChangeOwnerTree(const std::string& root, uid_t uid) {
  std::error_code error;
  EXPECT_EQ(lchown(root.c_str(), uid, uid), 0) << root;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator();
       it.increment(error)) {
    EXPECT_EQ(lchown(it->path().c_str(), uid, uid), 0) << it->path();
  }
}

TEST(FaultsTest, FilesTheRunMayNotReadOrWrite) {
  SKIP_ON_WINDOWS("setpriv and POSIX permission bits");
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the cases as an unprivileged user";
  }
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is missing";
  }
  TempDir root;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  // A copy of the binary that the unprivileged user may surely run.
  const std::string binary = root.File("twnsweep");
  std::error_code error;
  ASSERT_TRUE(std::filesystem::copy_file(ToolPath(), binary, error)) << error;
  ASSERT_EQ(chmod(binary.c_str(), 0755), 0);

  std::mt19937 random(7);
  const std::string packet = SmallPacket();
  const std::string tracking = EarlierTracking(10, &random, kLongAgo);
  ControlDat control;
  const std::string controlDat = BuildControlDat(control);

  // The packet is pkt/MESSAGES.DAT, the tracking file crc/MSGSDUPE.CRC,
  // both owned by the unprivileged user; the modes are set last.
  const std::vector<std::string> remove = {"pkt/MESSAGES.DAT",
                                           "-CF:crc/MSGSDUPE.CRC"};
  const std::vector<std::string> keep = {"pkt/MESSAGES.DAT",
                                         "-CF:crc/MSGSDUPE.CRC", "-NoK"};
  const std::vector<std::string> keepIndexed = {
      "pkt/MESSAGES.DAT", "-CF:crc/MSGSDUPE.CRC", "-NoK", "-NDX"};
  const struct {
    const char* name;
    std::vector<std::string> args;
    mode_t packetFolder;
    mode_t packetFile;
    mode_t trackingFolder;
    mode_t trackingFile;  // 0 with no tracking file at all
    int exitCode;
    const char* lastLine;  // nullptr: the totals of a normal end
    // pkt/HEADERS.DAT with these permission bits; none without.
    std::optional<mode_t> headersFile = std::nullopt;
  } cases[] = {
      {"packet folder without any access, remove mode", remove, 0, 0644, 0755,
       0644, 4, kQwkOpen},
      {"packet folder without any access, keep mode", keep, 0, 0644, 0755, 0644,
       4, kQwkOpen},
      {"packet folder not writable, remove mode", remove, 0555, 0644, 0755,
       0644, 4, kWorkFile},
      {"packet folder not writable, keep mode", keep, 0555, 0644, 0755, 0644, 1,
       nullptr},
      {"packet folder not writable, keep mode with index files", keepIndexed,
       0555, 0644, 0755, 0644, 4,
       "System error occured trying to create 000.NDX"},
      {"packet file unreadable, remove mode", remove, 0755, 0, 0755, 0644, 4,
       kQwkOpen},
      {"packet file unreadable, keep mode", keep, 0755, 0, 0755, 0644, 4,
       kQwkOpen},
      {"read-only tracking file, keep mode", keep, 0755, 0644, 0755, 0444, 1,
       nullptr},
      {"read-only tracking file, remove mode", remove, 0755, 0644, 0755, 0444,
       4, kCrcOpen},
      {"tracking file missing in a folder not writable, keep mode", keep, 0755,
       0644, 0555, 0, 1, nullptr},
      {"tracking file missing in a folder not writable, remove mode", remove,
       0755, 0644, 0555, 0, 4, kCrcOpen},
      {"companion file unreadable, remove mode", remove, 0755, 0644, 0755, 0644,
       4, "System error occured trying to read HEADERS.DAT", 0},
      {"companion file unreadable, keep mode", keep, 0755, 0644, 0755, 0644, 1,
       nullptr, 0},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root.File("case" + std::to_string(index++));
    TreeSnapshot tree = {{"pkt/MESSAGES.DAT", packet},
                         {"pkt/CONTROL.DAT", controlDat},
                         {"crc", kDirectoryMark}};
    if (c.trackingFile != 0) tree["crc/MSGSDUPE.CRC"] = tracking;
    if (c.headersFile) tree["pkt/HEADERS.DAT"] = "[80]\nConference: 0\n";
    WriteTree(dir, tree);
    ChangeOwnerTree(dir, kNobody);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "/pkt/MESSAGES.DAT").c_str(), c.packetFile), 0);
    if (c.trackingFile != 0) {
      ASSERT_EQ(chmod((dir + "/crc/MSGSDUPE.CRC").c_str(), c.trackingFile), 0);
    }
    if (c.headersFile) {
      ASSERT_EQ(chmod((dir + "/pkt/HEADERS.DAT").c_str(), *c.headersFile), 0);
    }
    ASSERT_EQ(chmod((dir + "/pkt").c_str(), c.packetFolder), 0);
    ASSERT_EQ(chmod((dir + "/crc").c_str(), c.trackingFolder), 0);
    const TreeSnapshot before = SnapshotTree(dir);

    Launch launch;
    launch.program = "/usr/bin/setpriv";
    launch.args = {"--reuid=65534", "--regid=65534", "--clear-groups", binary};
    launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
    launch.dir = dir;
    launch.consolePath = dir + ".console";
    Outcome outcome = RunToEnd(launch);

    EXPECT_EQ(outcome.exitCode, c.exitCode) << Describe(outcome);
    if (c.lastLine != nullptr) {
      EXPECT_EQ(LastLine(outcome.console), c.lastLine) << Describe(outcome);
    }
    // Nothing changed, also where the run ended normally in keep mode.
    EXPECT_TRUE(SameTree(before, SnapshotTree(dir)));
    chmod((dir + "/pkt").c_str(), 0755);
    chmod((dir + "/crc").c_str(), 0755);
  }

  // A tracking file that may be written in a folder that takes no new
  // files: the save can make no new hash file, and the folder keeps the old
  // one, which no longer fits the tracking file saved without it.
  SCOPED_TRACE("tracking folder not writable, remove mode");
  const std::string dir = root.File("hashes");
  const std::string oldHashes =
      testkit::BuildHashFile(tracking, std::vector<uint64_t>(10, 7));
  WriteTree(dir, {{"pkt/MESSAGES.DAT", packet},
                  {"crc/MSGSDUPE.CRC", tracking},
                  {"crc/MSGSDUPE.CRX", oldHashes}});
  ChangeOwnerTree(dir, kNobody);
  ASSERT_EQ(chmod((dir + "/crc").c_str(), 0555), 0);
  Launch launch;
  launch.program = "/usr/bin/setpriv";
  launch.args = {"--reuid=65534", "--regid=65534", "--clear-groups", binary};
  launch.args.insert(launch.args.end(), remove.begin(), remove.end());
  launch.dir = dir;
  launch.consolePath = dir + ".console";
  const Outcome outcome = RunToEnd(launch);
  chmod((dir + "/crc").c_str(), 0755);
  EXPECT_EQ(outcome.exitCode, 1) << Describe(outcome);
  EXPECT_EQ(outcome.errors,
            "twnsweep: warning: hash file 'crc/MSGSDUPE.CRX' cannot be written "
            "(Permission denied); the tracking file is saved without one\n");
  const TreeSnapshot after = SnapshotTree(dir);
  const std::string& saved = FileOf(after, "crc/MSGSDUPE.CRC");
  ASSERT_TRUE(DecodeTracking(saved).has_value());
  EXPECT_NE(saved, tracking);
  EXPECT_EQ(FileOf(after, "crc/MSGSDUPE.CRX"), oldHashes);
  EXPECT_FALSE(testkit::HashFileBelongs(oldHashes, saved));
  EXPECT_EQ(after.count("crc/MSGSDUPE.CRX.NEW"), 0u);
}

// ==========================================================================
// Directories where files belong.

TEST(FaultsTest, DirectoriesWhereFilesBelong) {
  std::mt19937 random(8);
  const std::string packet = SmallPacket();
  const std::string tracking = EarlierTracking(10, &random, kLongAgo);
  const std::string inside = "a file inside the directory";
  const struct {
    const char* name;
    TreeSnapshot before;
    std::vector<std::string> args;
    const char* lastLine;
  } cases[] = {
      {"tracking file a directory, remove mode",
       {{kPacket, packet},
        {kTracking, kDirectoryMark},
        {std::string(kTracking) + "/x", inside}},
       {kPacket},
       kCrcOpen},
      {"tracking file a directory, keep mode",
       {{kPacket, packet},
        {kTracking, kDirectoryMark},
        {std::string(kTracking) + "/x", inside}},
       {kPacket, "-NoK"},
       kCrcOpen},
      {"packet path a directory, remove mode",
       {{kPacket, kDirectoryMark},
        {std::string(kPacket) + "/x", inside},
        {kTracking, tracking}},
       {kPacket},
       kQwkOpen},
      {"packet path a directory, keep mode",
       {{kPacket, kDirectoryMark},
        {std::string(kPacket) + "/x", inside},
        {kTracking, tracking}},
       {kPacket, "-NoK"},
       kQwkOpen},
      {"backup name a directory, remove mode",
       {{kPacket, packet},
        {kBackup, kDirectoryMark},
        {std::string(kBackup) + "/x", inside},
        {kTracking, tracking}},
       {kPacket},
       kBackupFailed},
      {"temporary name a directory, remove mode",
       {{kPacket, packet},
        {kTemporary, kDirectoryMark},
        {std::string(kTemporary) + "/x", inside},
        {kTracking, tracking}},
       {kPacket},
       kWorkFile},
  };
  TempDir root;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root.File("case" + std::to_string(index++));
    WriteTree(dir, c.before);
    Launch launch;
    launch.args = c.args;
    launch.dir = dir;
    launch.consolePath = dir + ".console";
    Outcome outcome = RunToEnd(launch);
    EXPECT_EQ(outcome.exitCode, 4) << Describe(outcome);
    EXPECT_EQ(LastLine(outcome.console), c.lastLine) << Describe(outcome);
    EXPECT_TRUE(SameTree(c.before, SnapshotTree(dir)));
  }
}

}  // namespace
}  // namespace twinsweep::e2e
