// End-to-end fault tests of the built twnsweep: a disk that fills while the
// new message file, an index file or the tracking file is written; the
// process killed at random points of a long remove-mode run and then run
// again, as a batch file would; folders and files the run may not read or
// write; directories standing where files belong.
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

constexpr char kDiskFull[] = "Error, disk full";
constexpr char kCrcOpen[] =
    "System error occured trying to open CRC table file";
constexpr char kCrcVersion[] = "Incorrect CRC file version";
constexpr char kCrcRead[] =
    "System error occured trying to read in CRC table file";
constexpr char kCrcWrite[] =
    "System error occured trying to write CRC table file";
constexpr char kQwkOpen[] = "System error occured trying to open QWK file";
constexpr char kWorkFile[] =
    "System error occured trying to open output work file";
constexpr char kBackupFailed[] =
    "System error occured trying to create backup file";

constexpr char kPacket[] = "MESSAGES.DAT";
constexpr char kBackup[] = "MESSAGES.BAK";
constexpr char kTemporary[] = "MESSAGES.NEW";
constexpr char kTracking[] = "MSGSDUPE.CRC";
constexpr char kControl[] = "CONTROL.DAT";

// kFrozenTime as seconds since 1970 (UTC, the children's time zone).
constexpr uint32_t kFrozenEpoch = 1798020000;
// A time before any real clock these tests run under (2001).
constexpr uint32_t kLongAgo = 1000000000;
constexpr uint64_t kPage = 4096;

// --- Running the binary ----------------------------------------------------

// "YYYY-MM-DD HH:MM:SS" of a time in UTC: a FAKETIME value that freezes the
// clock there.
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
  std::string consolePath;           // stdout and stderr go here
};

struct Outcome {
  int exitCode = -1;   // -1 unless the process exited
  int termSignal = 0;  // the signal that ended it
  bool timedOut = false;
  std::string console;
};

std::vector<std::string> ChildEnvironment(const Launch& launch) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  if (launch.frozenAt) {
    env.push_back("LD_PRELOAD=" + FaketimeLibrary());
    env.push_back("FAKETIME=" + ClockText(*launch.frozenAt));
  }
  // A sanitizer build keeps its settings, and must accept the preload.
  std::string asan;
  if (const char* value = getenv("ASAN_OPTIONS")) asan = value;
  env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") +
                "verify_asan_link_order=0");
  for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  return env;
}

pid_t Spawn(const Launch& launch) {
  std::vector<std::string> argvText = {
      launch.program.empty() ? std::string(ToolPath()) : launch.program};
  argvText.insert(argvText.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = ChildEnvironment(launch);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out =
        open(launch.consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The error stream apart: a failure adds its diagnostic there.
    int err = open((launch.consolePath + ".err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  if (WIFSIGNALED(status)) {
    outcome.termSignal = WTERMSIG(status);
    // A preloaded libfaketime names a semaphore and a shared memory object
    // after its process and removes them at exit; a process killed leaves
    // them behind, and a later faketime of the same pid would fail on them.
    const std::string id = std::to_string(pid);
    unlink(("/dev/shm/sem.faketime_sem_" + id).c_str());
    unlink(("/dev/shm/faketime_shm_" + id).c_str());
  }
  outcome.console = ReadFileOrEmpty(consolePath);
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
         StripProgress(outcome.console);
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
  const std::string status = work + "/" + tag + ".status";
  run.dir = work + "/" + tag;
  WriteTree(source, before);
  std::error_code error;
  std::filesystem::create_directories(mountPoint, error);
  std::filesystem::create_directories(run.dir, error);

  std::string command = "LD_PRELOAD=" + ShellQuoted(FaketimeLibrary()) +
                        " FAKETIME=" + ShellQuoted(ClockText(kFrozenEpoch)) +
                        " " + ShellQuoted(ToolPath());
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  const std::string script =
      "mount -t tmpfs -o size=" + std::to_string(diskBytes / 1024) +
      "k tmpfs " + ShellQuoted(mountPoint) + " || exit 90\n" + "cp -a " +
      ShellQuoted(source + "/.") + " " + ShellQuoted(mountPoint) +
      " || exit 91\n" + "cd " + ShellQuoted(mountPoint) + " || exit 92\n" +
      command + " >" + ShellQuoted(console) + " 2>" +
      ShellQuoted(console + ".err") + "\n" + "echo $? >" + ShellQuoted(status) +
      "\n" + "cd / && cp -a " + ShellQuoted(mountPoint + "/.") + " " +
      ShellQuoted(run.dir) + " || exit 93\n";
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

TEST(FaultsTest, DiskFullWhileWriting) {
  if (FaketimeLibrary().empty() || !HaveFaketime()) {
    GTEST_SKIP() << "faketime is needed to freeze the clock";
  }
  TempDir work;
  const bool tmpfs = CanMountTmpfs(work.path());
  std::cout << "[ full disk ] simulated with "
            << (tmpfs ? "a small tmpfs in a private mount namespace"
                      : "RLIMIT_FSIZE, SIGXFSZ ignored (mounting refused)")
            << std::endl;
  RecordProperty("full_disk", tmpfs ? "tmpfs" : "RLIMIT_FSIZE");
  auto runFull = [&](const std::string& tag, const TreeSnapshot& before,
                     const std::vector<std::string>& args, uint64_t diskBytes,
                     uint64_t fileSizeLimit) {
    return tmpfs ? RunOnTmpfs(work.path(), tag, before, args, diskBytes)
                 : RunOnOrdinaryDisk(work.path(), tag, before, args,
                                     fileSizeLimit);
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
        RunOnOrdinaryDisk(work.path(), "new-reference", before, {kPacket});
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
      DiskRun run =
          runFull(row.tag, before, {kPacket}, row.diskBytes, row.fileSizeLimit);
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
        RunOnOrdinaryDisk(work.path(), "ndx-reference", before, {kPacket});
    ASSERT_EQ(reference.outcome.exitCode, 1) << Describe(reference.outcome);
    const DiskRun indexed = RunOnOrdinaryDisk(work.path(), "ndx-indexed",
                                              before, {kPacket, "-NDX"});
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
      DiskRun plain =
          RunOnTmpfs(work.path(), "ndx-plain", before, {kPacket}, disk);
      EXPECT_EQ(plain.outcome.exitCode, 1)
          << "without index files the run fits: " << Describe(plain.outcome);

      DiskRun run = RunOnTmpfs(work.path(), "ndx-remove", before,
                               {kPacket, "-NDX"}, disk);
      EXPECT_EQ(run.outcome.exitCode, 5) << Describe(run.outcome);
      EXPECT_EQ(LastLine(run.outcome.console), kDiskFull);
      // The index files written point into a file that never took the
      // packet's name: they are gone with it.
      EXPECT_TRUE(SameTree(before, run.after));
      ExpectNextRunWorks(run, DistinctBodies(packet), {kPacket, "-NDX"});
    } else {
      std::cout << "[ full disk ] an index file in remove mode: not "
                   "reachable under RLIMIT_FSIZE (the new message file "
                   "meets the limit first)"
                << std::endl;
    }

    {
      SCOPED_TRACE("keep mode");
      // Keep mode writes nothing but index files: eight pages of tmpfs
      // hold a few of them; a limit of 100 bytes (faketime's own files need
      // some) stops PERSONAL.NDX, 35 entries of 5 bytes.
      const uint64_t disk = Pages(packet.size()) +
                            Pages(before.at(kControl).size()) +
                            Pages(before.at(kTracking).size()) + 8 * kPage;
      DiskRun run =
          runFull("ndx-keep", before, {kPacket, "-NDX", "-NoK"}, disk, 100);
      EXPECT_EQ(run.outcome.exitCode, 5) << Describe(run.outcome);
      EXPECT_EQ(LastLine(run.outcome.console), kDiskFull);
      // Keep mode's index files point into the unchanged packet and stay.
      EXPECT_TRUE(SameTree(before, WithoutIndexFiles(run.after)));
      ExpectNextRunWorks(run, DistinctBodies(packet), {kPacket, "-NoK"});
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
        RunOnOrdinaryDisk(work.path(), "crc-reference", before, {kPacket});
    ASSERT_EQ(reference.outcome.exitCode, 1) << Describe(reference.outcome);
    const std::string newPacket = FileOf(reference.after, kPacket);
    ASSERT_GT(Pages(FileOf(reference.after, kTracking).size()),
              Pages(oldTracking.size()));
    ASSERT_LT(newPacket.size(), oldTracking.size());

    const uint64_t disk = Pages(packet.size()) + Pages(newPacket.size()) +
                          Pages(oldTracking.size());
    DiskRun run = runFull("crc", before, {kPacket}, disk, oldTracking.size());
    EXPECT_EQ(run.outcome.exitCode, 4) << Describe(run.outcome);
    EXPECT_EQ(LastLine(run.outcome.console), kCrcWrite);
    // The renames were done: the new packet is whole under the packet's
    // name, the old one is the backup; the save made sure of its space
    // before it changed anything, so the old tracking file is intact.
    const TreeSnapshot expected = {
        {kPacket, newPacket}, {kBackup, packet}, {kTracking, oldTracking}};
    EXPECT_TRUE(SameTree(expected, run.after));
    ExpectNextRunWorks(run, DistinctBodies(packet), {kPacket});
  }
}

// ==========================================================================
// Killed at random points, then run again.

TEST(FaultsTest, KilledAtRandomPointsThenRunAgain) {
  if (FaketimeLibrary().empty()) {
    GTEST_SKIP() << "libfaketime is needed to freeze the clock";
  }
  std::mt19937 random(42);
  // 20,000 messages (about 5 MiB), a fifth of them exact repeats; and a
  // tracking file of an earlier run, so that the save has work to do as well.
  const std::string packet =
      MakePacket({"Kill", 20000, 2, 5, 10, 0, 0}, &random);
  const BodySet original = DistinctBodies(packet);
  ASSERT_EQ(original.size(), 16001u);
  const std::string tracking = EarlierTracking(5000, &random);
  const TreeSnapshot before = {{kPacket, packet}, {kTracking, tracking}};
  TempDir work;
  const std::vector<std::string> args = {kPacket};

  auto launchIn = [&](const std::string& dir, uint32_t at,
                      const std::string& console) {
    Launch launch;
    launch.args = args;
    launch.dir = dir;
    launch.frozenAt = at;
    launch.consolePath = console;
    return launch;
  };

  // Whole runs first: they must keep every distinct message, and they give
  // the time over which the kills are spread (the median of three).
  std::vector<int64_t> wholeTimes;
  for (int w = 0; w < 3; ++w) {
    const std::string whole = work.File("whole" + std::to_string(w));
    WriteTree(whole, before);
    auto start = std::chrono::steady_clock::now();
    Outcome first = RunToEnd(launchIn(whole, kFrozenEpoch, whole + ".console"));
    wholeTimes.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
    ASSERT_EQ(first.exitCode, 1) << Describe(first);
    ASSERT_EQ(DistinctBodies(ReadFileOrEmpty(whole + "/" + kPacket)), original);
  }
  std::sort(wholeTimes.begin(), wholeTimes.end());
  const int64_t runTime = wholeTimes[1];
  std::cout << "[ kill ] a whole run takes " << runTime / 1000 << " ms"
            << std::endl;

  // Two thirds of the kills anywhere in the run, the rest in its last
  // quarter: the fsync of the new file, the renames and the save, short
  // as they are, are where a kill does the most harm.
  constexpr int kIterations = 30;
  std::map<std::string, int> killedWhere;
  std::map<std::string, int> rerunEnded;
  std::uniform_int_distribution<int64_t> anywhere(0, runTime);
  std::uniform_int_distribution<int64_t> nearTheEnd(runTime * 3 / 4, runTime);
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    const std::string dir = work.File("kill" + std::to_string(i));
    WriteTree(dir, before);
    // Every iteration at later clock seconds; the re-run later still.
    const uint32_t at = kFrozenEpoch + 100 + 10 * static_cast<uint32_t>(i);

    pid_t pid = Spawn(launchIn(dir, at, dir + ".killed.console"));
    ASSERT_GT(pid, 0);
    const int64_t delay =
        i < kIterations * 2 / 3 ? anywhere(random) : nearTheEnd(random);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    kill(pid, SIGKILL);
    Outcome killed = Await(pid, dir + ".killed.console");
    // A run that was done before the kill came ended as a run does.
    EXPECT_TRUE(killed.termSignal == SIGKILL || killed.exitCode == 1)
        << Describe(killed);

    TreeSnapshot left = SnapshotTree(dir);
    const std::string& leftTracking = FileOf(left, kTracking);
    std::string where;
    if (killed.termSignal != SIGKILL) {
      where = "after the end";
    } else if (leftTracking.size() >= 2 && leftTracking[0] == 0 &&
               leftTracking[1] == 0) {
      where = "in the save";
    } else if (FileOf(left, kPacket) != packet) {
      where = leftTracking == tracking ? "after the renames" : "after the save";
    } else if (left.count(kTemporary) != 0) {
      where = "with the new file begun";
    } else {
      where = "before the new file";
    }
    ++killedWhere[where];
    EXPECT_TRUE(NoMessageLost(original, left)) << "killed " << where;

    Outcome rerun = RunToEnd(launchIn(dir, at + 5, dir + ".rerun.console"));
    TreeSnapshot after = SnapshotTree(dir);
    const std::string last = LastLine(rerun.console);
    EXPECT_EQ(rerun.termSignal, 0) << Describe(rerun);
    if (rerun.exitCode == 0 || rerun.exitCode == 1) {
      ++rerunEnded["normally"];
      EXPECT_TRUE(PacketWhole(after)) << "killed " << where;
      EXPECT_EQ(after.count(kTemporary), 0u) << "killed " << where;
      EXPECT_TRUE(DecodeTracking(FileOf(after, kTracking)).has_value())
          << "killed " << where;
    } else {
      ++rerunEnded["refused: " + last];
      EXPECT_EQ(rerun.exitCode, 4) << Describe(rerun);
      EXPECT_TRUE(last == kCrcVersion || last == kCrcRead)
          << "killed " << where << ": " << Describe(rerun);
      if (last == kCrcVersion) {
        // What a save shows until it is complete.
        EXPECT_EQ(FileOf(after, kTracking).substr(0, 2), std::string(2, '\0'));
      }
      // A refused run touches nothing.
      EXPECT_TRUE(SameTree(left, after));
      // The way back: without the tracking file the next run builds it
      // anew.
      ASSERT_EQ(unlink((dir + "/" + kTracking).c_str()), 0);
      Outcome fresh = RunToEnd(launchIn(dir, at + 7, dir + ".fresh.console"));
      EXPECT_TRUE(fresh.exitCode == 0 || fresh.exitCode == 1)
          << Describe(fresh);
      after = SnapshotTree(dir);
      EXPECT_TRUE(PacketWhole(after));
      EXPECT_TRUE(DecodeTracking(FileOf(after, kTracking)).has_value());
    }
    EXPECT_TRUE(NoMessageLost(original, after)) << "killed " << where;
  }
  for (const auto& [where, count] : killedWhere) {
    std::cout << "[ kill ] killed " << where << ": " << count << std::endl;
  }
  for (const auto& [how, count] : rerunEnded) {
    std::cout << "[ kill ] re-run ended " << how << ": " << count << std::endl;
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
       0555, 0644, 0755, 0644, 5, kDiskFull},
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
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root.File("case" + std::to_string(index++));
    TreeSnapshot tree = {{"pkt/MESSAGES.DAT", packet},
                         {"pkt/CONTROL.DAT", controlDat},
                         {"crc", kDirectoryMark}};
    if (c.trackingFile != 0) tree["crc/MSGSDUPE.CRC"] = tracking;
    WriteTree(dir, tree);
    ChangeOwnerTree(dir, kNobody);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "/pkt/MESSAGES.DAT").c_str(), c.packetFile), 0);
    if (c.trackingFile != 0) {
      ASSERT_EQ(chmod((dir + "/crc/MSGSDUPE.CRC").c_str(), c.trackingFile), 0);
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
