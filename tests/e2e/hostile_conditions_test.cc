// End-to-end runs of twnsweep under conditions set up to break it: a packet
// too large for its formats, two runs on one packet, folders that cannot be
// listed, links and FIFOs where files belong, signals in the middle of a
// run, index file names taken by other things, a packet path that is a
// symbolic link. Each case starts from the reproduction of the fault it
// guards against and checks the exit code, the run's lines, its diagnostic
// and every file the run may or may not touch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/archive_builder.h"
#include "fixtures/packet_builder.h"

namespace twinsweep::e2e {
namespace {

using testkit::BuildControlDat;
using testkit::BuildMessagesDat;
using testkit::ControlDat;
using testkit::FillerText;
using testkit::kRecordSize;
using testkit::Message;
using testkit::TextMessage;

constexpr char kTooLarge[] = "QWK packet is too large (2 GiB at most)";
constexpr char kBusy[] = "QWK packet is being processed by another run";

// Two messages to the user in conference 1, one in conference 2, and a
// repeat of the first: every file of a remove-mode run with -NDX changes.
std::string Packet() {
  return BuildMessagesDat({TextMessage(1, 1, kUser), TextMessage(2, 2),
                           TextMessage(3, 1, kUser), TextMessage(1, 1, kUser)});
}

std::string Control() {
  ControlDat control;
  control.userName = kUser;
  return BuildControlDat(control);
}

const std::string& FileOf(const TreeSnapshot& tree, const std::string& name) {
  static const std::string kNone = "<none>";
  auto it = tree.find(name);
  return it == tree.end() ? kNone : it->second;
}

// About half a megabyte, so that the new message file is written out in
// the middle of the scan (the writer holds 256 KiB): the first write is a
// step inside the scan. Every tenth message repeats the one before.
std::string LargePacket() {
  std::vector<Message> messages;
  for (int i = 0; i < 1000; ++i) {
    Message message = TextMessage(i % 10 == 9 ? i : i + 1, 1);
    message.rawBody = FillerText(
        3 * kRecordSize, "large " + std::to_string(i % 10 == 9 ? i - 1 : i));
    messages.push_back(message);
  }
  return BuildMessagesDat(messages);
}

// The test build's clock, frozen, and its hooks.
ToolEnv TestBuildEnv(std::vector<std::string> hooks = {}) {
  ToolEnv env;
  env.extra = {"TWNSWEEP_TEST_NOW=" + std::to_string(kFrozenSeconds)};
  env.extra.insert(env.extra.end(), hooks.begin(), hooks.end());
  return env;
}

constexpr uid_t kNobody = 65534;

// A copy of the binary that an unprivileged user may surely run, in a
// folder of its own (under root, which the user can enter).
std::string BinaryForNobody(const TempDir& root) {
  const std::string binary = root.File("twnsweep");
  std::error_code error;
  std::filesystem::copy_file(ToolPath(), binary, error);
  chmod(root.path().c_str(), 0755);
  chmod(binary.c_str(), 0755);
  return binary;
}

// Runs the binary as uid and gid 65534, without supplementary groups.
ToolResult RunAsNobody(const std::string& binary, const std::string& dir,
                       const std::vector<std::string>& args) {
  std::vector<std::string> line = {"--reuid=65534", "--regid=65534",
                                   "--clear-groups", binary};
  line.insert(line.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/setpriv", dir, line);
}

void ChangeOwnerTree(const std::string& root, uid_t uid) {
  std::error_code error;
  lchown(root.c_str(), uid, uid);
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator();
       it.increment(error)) {
    lchown(it->path().c_str(), uid, uid);
  }
}

// The files under prefix ("box/"), by their names below it.
TreeSnapshot Below(const TreeSnapshot& tree, const std::string& prefix) {
  TreeSnapshot below;
  for (const auto& [name, bytes] : tree) {
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size()) {
      below[name.substr(prefix.size())] = bytes;
    }
  }
  return below;
}

// The channel lines of a run hold lines, one after another; with atEnd,
// as its last lines.
testing::AssertionResult ShowsLines(const ToolResult& result,
                                    const std::vector<std::string>& lines,
                                    bool atEnd = true) {
  // The memory line ends in a bare LF: the channel's lines come after it.
  const std::string_view console = result.console;
  const std::vector<std::string> shown =
      ChannelLines(console.substr(console.find('\n') + 1));
  for (size_t at = 0; at + lines.size() <= shown.size(); ++at) {
    if ((!atEnd || at + lines.size() == shown.size()) &&
        std::equal(lines.begin(), lines.end(), shown.begin() + at)) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure() << "console:\n"
                                     << Printable(result.console);
}

// A file of size bytes that begins with a real packet and is a hole after
// it, as a packet of that size would look to the run's size test.
void MakeSparsePacket(const std::string& path, uint64_t size) {
  ASSERT_TRUE(testkit::WriteFileBytes(
      path, BuildMessagesDat({TextMessage(1, 1), TextMessage(2, 1)})));
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// A packet of 4 GiB came out of its second run short of the messages the
// first kept: the scan marker's 32-bit length wrapped. The run now refuses
// a message file of 2 GiB or more by its size, in both modes, and the
// backup that the recovery path would read as well, before it touches
// anything.
TEST(HostileConditionsTest, PacketOf2GiBOrMoreIsRefused) {
  constexpr uint64_t k2GiB = uint64_t{1} << 31;
  struct Case {
    const char* name;
    const char* file;  // the message file made, of size bytes
    uint64_t size;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> tail;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"2 GiB, remove mode",
       kPacket,
       k2GiB,
       {kPacket},
       4,
       {kTooLarge},
       "twnsweep: refusing packet 'MESSAGES.DAT': 2147483648 bytes, 2 GiB or "
       "more\n"},
      {"4 GiB, keep mode",
       kPacket,
       2 * k2GiB,
       {kPacket, "-NoK"},
       4,
       {kTooLarge},
       "twnsweep: refusing packet 'MESSAGES.DAT': 4294967296 bytes, 2 GiB or "
       "more\n"},
      {"a backup of 2 GiB read in place of a missing packet",
       kBackup,
       k2GiB,
       {kPacket},
       4,
       {kNotFound, kTooLarge},
       "twnsweep: refusing packet 'MESSAGES.BAK': 2147483648 bytes, 2 GiB or "
       "more\n"},
      // Its scan ends at the first record of the hole, a netstatus record.
      {"a byte less, keep mode",
       kPacket,
       k2GiB - 1,
       {kPacket, "-NoK"},
       0,
       {"Netstatus found. Stopping scan."},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeSparsePacket(dir.File(c.file), c.size);
    const TreeSnapshot before = SnapshotTree(dir.path());
    const ToolResult result = RunTool(dir.path(), c.args);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_TRUE(ShowsLines(result, c.tail, c.exitCode != 0));
    EXPECT_EQ(result.errors, c.diagnostic);
    TreeSnapshot after = SnapshotTree(dir.path());
    EXPECT_EQ(after[kTracking], "");
    after.erase(kTracking);
    EXPECT_TRUE(SameTree(before, after));
  }
}

// Two remove-mode runs on one packet, with tracking files of their own so
// that the tracking file's lock does not order them: the second used to
// delete the first one's temporary file and write its own, and the first
// then renamed the other's half-written file into place. Now a run holds
// its temporary file as long as it lives: the second run, started while
// the first is held in the middle of its scan, refuses and touches
// nothing, and the first goes on to its normal end. A temporary file that
// no live run holds (left by a run killed at the same point) is replaced.
TEST(HostileConditionsTest, TwoRemoveModeRunsOnOnePacket) {
  const std::string packet = LargePacket();
  TempDir reference;
  MakeTree(reference.path(), {{kPacket, packet}});
  ASSERT_EQ(
      RunProgram(TestBuildPath(), reference.path(), {kPacket}, TestBuildEnv())
          .exitCode,
      1);
  const TreeSnapshot whole = SnapshotTree(reference.path());

  {
    SCOPED_TRACE("the first run held in its scan");
    TempDir dir;
    MakeTree(dir.path(), {{kPacket, packet}});
    const std::string held = dir.path() + ".held";
    ToolResult first;
    std::thread firstRun([&] {
      first = RunProgram(TestBuildPath(), dir.path(), {kPacket},
                         TestBuildEnv({"TWNSWEEP_TEST_HOLD_AT=write:1",
                                       "TWNSWEEP_TEST_HELD=" + held}));
    });
    if (!AwaitHeld(held)) {
      unlink(held.c_str());
      firstRun.join();
      FAIL() << "the first run never reached its first write";
    }
    const TreeSnapshot during = SnapshotTree(dir.path());
    const ToolResult second =
        RunTool(dir.path(), {kPacket, "-CF:SECOND.CRC"}, TestBuildEnv());
    unlink(held.c_str());
    firstRun.join();
    ASSERT_EQ(during.count(kTemporary), 1u);

    ExpectRan(second);
    EXPECT_EQ(second.exitCode, 4);
    EXPECT_TRUE(ShowsLines(second, {kBusy}));
    EXPECT_EQ(second.errors,
              "twnsweep: cannot create new message file 'MESSAGES.NEW': "
              "another run is writing it\n");
    ExpectRan(first);
    EXPECT_EQ(first.exitCode, 1);
    TreeSnapshot after = SnapshotTree(dir.path());
    EXPECT_EQ(FileOf(after, "SECOND.CRC"), "");
    after.erase("SECOND.CRC");
    EXPECT_TRUE(SameTree(whole, after));
  }

  {
    SCOPED_TRACE("the first run killed in its scan");
    TempDir dir;
    MakeTree(dir.path(), {{kPacket, packet}});
    const ToolResult first =
        RunProgram(TestBuildPath(), dir.path(), {kPacket},
                   TestBuildEnv({"TWNSWEEP_TEST_KILL_AT=write:1"}));
    ASSERT_EQ(first.termSignal, SIGKILL);
    ASSERT_EQ(SnapshotTree(dir.path()).count(kTemporary), 1u);
    const ToolResult second =
        RunProgram(TestBuildPath(), dir.path(), {kPacket}, TestBuildEnv());
    ExpectRan(second);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(SameTree(whole, SnapshotTree(dir.path())));
  }
}

// The same on an archive, where the run's new files (the work folder's,
// and the new archive, which libzip makes under a name of its own and
// renames) carry no lock of their own: two remove-mode runs with tracking
// files of their own would have met in the work folder, the second
// emptying it under the first, or removing the first one's finished new
// archive as a killed run's. The first run holds the work folder's lock
// file until it ends: a second run started while the first stands stopped
// in its unpacking, or with its new archive written and not yet in place,
// refuses and touches nothing, and the first goes on to its normal end.
TEST(HostileConditionsTest, TwoRemoveModeRunsOnOneArchive) {
  const std::string archive = testkit::ArchiveBytes(
      testkit::Entries({{kPacket, LargePacket()}, {"CONTROL.DAT", Control()}}));
  ASSERT_FALSE(archive.empty());
  TempDir reference;
  MakeTree(reference.path(), {{kArchive, archive}});
  ASSERT_EQ(
      RunProgram(TestBuildPath(), reference.path(), {kArchive}, TestBuildEnv())
          .exitCode,
      1);
  const TreeSnapshot whole = SnapshotTree(reference.path());

  const struct {
    const char* name;
    const char* stopAt;
    const char* shows;  // a file the first run has made by then
  } stops[] = {
      {"stopped in its unpacking", "write:1", "ID.QWK.WORK/TWNSWEEP.LCK"},
      {"stopped with its new archive written", "sync:1", "ID.QWK.NEW"},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    TempDir dir;
    MakeTree(dir.path(), {{kArchive, archive}});
    const std::string held = dir.path() + ".held";
    ToolResult first;
    std::thread firstRun([&] {
      first = RunProgram(
          TestBuildPath(), dir.path(), {kArchive},
          TestBuildEnv({"TWNSWEEP_TEST_HOLD_AT=" + std::string(stop.stopAt),
                        "TWNSWEEP_TEST_HELD=" + held}));
    });
    if (!AwaitHeld(held)) {
      unlink(held.c_str());
      firstRun.join();
      FAIL() << "the first run never reached " << stop.stopAt;
    }
    const TreeSnapshot during = SnapshotTree(dir.path());
    EXPECT_EQ(during.count(stop.shows), 1u);

    const ToolResult second =
        RunTool(dir.path(), {kArchive, "-CF:SECOND.CRC"}, TestBuildEnv());
    TreeSnapshot afterSecond = SnapshotTree(dir.path());
    afterSecond.erase("SECOND.CRC");
    unlink(held.c_str());
    firstRun.join();

    ExpectRan(second);
    EXPECT_EQ(second.exitCode, 4);
    EXPECT_TRUE(ShowsLines(second, {kBusy}));
    EXPECT_EQ(second.errors,
              "twnsweep: cannot work in 'ID.QWK.WORK': another run is "
              "working there\n");
    EXPECT_TRUE(SameTree(during, afterSecond));
    ExpectRan(first);
    EXPECT_EQ(first.exitCode, 1);
    TreeSnapshot after = SnapshotTree(dir.path());
    EXPECT_EQ(FileOf(after, "SECOND.CRC"), "");
    after.erase("SECOND.CRC");
    EXPECT_TRUE(SameTree(whole, after));
  }
}

// In a folder that can be written but not listed, the old index files
// went unseen (the listing failure was ignored), and writing 001.NDX, a
// link to a file elsewhere, opened it with truncation and overwrote that
// file. Index files are now made anew under temporary names and renamed
// into place, never written through a link; the old ones are listed before
// the scan, and a folder that cannot be listed stops the run before it
// touches anything. Temporary index files that a killed run left (any
// letter case, links among them) are removed, never followed.
TEST(HostileConditionsTest, IndexFilesAreNeverWrittenThroughLinks) {
  SKIP_ON_WINDOWS("symbolic links");
  const std::string packet = Packet();
  const std::string victim = "a file elsewhere, not to be touched";
  const TreeSnapshot box = {
      {"pkt/MESSAGES.DAT", packet},
      {"pkt/CONTROL.DAT", Control()},
      {"victim.txt", victim},
      {"pkt/001.NDX", SymlinkMark("../victim.txt")},
      {"pkt/PERSONAL.NDX", SymlinkMark("../victim.txt")},
      {"pkt/007.NDX", "an old index file of a conference no message is in"},
      {"pkt/002.NDX.NEW", SymlinkMark("../victim.txt")},
      {"pkt/001.ndx.new", "left by a killed run"}};
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep mode" : "remove mode");
    std::vector<std::string> args = {"pkt/MESSAGES.DAT", "-NDX"};
    if (keep) args.push_back("-NoK");
    TempDir reference;
    MakeTree(reference.path(), {{"pkt/MESSAGES.DAT", packet},
                                {"pkt/CONTROL.DAT", Control()},
                                {"victim.txt", victim}});
    ASSERT_EQ(RunTool(reference.path(), args).exitCode, 1);

    TempDir dir;
    MakeTree(dir.path(), box);
    const ToolResult result = RunTool(dir.path(), args);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(SameTree(MaskClockBytes(SnapshotTree(reference.path())),
                         MaskClockBytes(SnapshotTree(dir.path()))));
  }

  SKIP_ON_WINDOWS("setpriv and POSIX permission bits");
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv, to run as an unprivileged user "
                    "in a folder it cannot list";
  }
  TempDir root;
  const std::string binary = BinaryForNobody(root);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "a folder not listed, keep mode"
                      : "a folder not listed, remove mode");
    const std::string dir = root.File(keep ? "keep" : "remove");
    MakeTree(dir, box);
    ChangeOwnerTree(dir, kNobody);
    ASSERT_EQ(chmod((dir + "/pkt").c_str(), 0333), 0);
    const TreeSnapshot before = SnapshotTree(dir);
    std::vector<std::string> args = {"pkt/MESSAGES.DAT", "-NDX"};
    if (keep) args.push_back("-NoK");
    const ToolResult result = RunAsNobody(binary, dir, args);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_TRUE(ShowsLines(
        result, {"System error occured trying to delete old index files"}));
    EXPECT_EQ(result.errors,
              "twnsweep: cannot list the old index files in 'pkt/': "
              "Permission denied\n");
    TreeSnapshot after = SnapshotTree(dir);
    EXPECT_EQ(FileOf(after, kTracking), "");
    after.erase(kTracking);
    EXPECT_TRUE(SameTree(before, after));
    chmod((dir + "/pkt").c_str(), 0755);
  }
}

// SIGTERM, SIGHUP or SIGINT (a door that hangs up on its child) left the
// temporary file and partial index files, with the old index files already
// deleted. These signals now end the run as a failure does, exit code 4:
// noted before the commit (in the scan, or after it), the packet, the old
// backup and the old index files are as they were and none of the run's
// files is left; one that comes during the commit waits until the new files
// are in place and the tracking file is saved, and the run then ends, its
// work done but for the totals and the log. The test build raises the
// signal just before the given step.
TEST(HostileConditionsTest, StopSignalsEndTheRunAsAFailureDoes) {
  SKIP_ON_WINDOWS("signals raised by number");
  const TreeSnapshot before = {{kPacket, LargePacket()},
                               {"CONTROL.DAT", Control()},
                               {kBackup, "an older backup"},
                               {"001.NDX", "old, of conference 1"},
                               {"005.NDX", "old, of a conference not in it"}};
  constexpr char kNothingCommitted[] =
      "nothing was committed: the packet and its index files are as they "
      "were";
  constexpr char kCommitted[] =
      "its files were already committed; only the totals and the log are "
      "missing";
  struct Case {
    const char* name;
    bool keep;
    const char* raiseAt;
    const char* diagnostic;
    bool committed;
  };
  // Remove mode's steps with one index file: sync 1 the index file, sync 2
  // the new message file, link 1 the backup, renames 1 to 3, sync 3 the
  // folder, syncs 4 and 5 the tracking file.
  const Case cases[] = {
      {"SIGTERM in the scan", false, "write:1:TERM", "SIGTERM", false},
      {"SIGHUP after the scan", false, "sync:1:HUP", "SIGHUP", false},
      {"SIGINT as the commit begins", false, "link:1:INT", "SIGINT", true},
      {"SIGTERM in the tracking file's save", false, "sync:4:TERM", "SIGTERM",
       true},
      {"SIGTERM in a keep-mode run", true, "write:1:TERM", "SIGTERM", false},
      {"SIGHUP in keep mode's commit", true, "rename:1:HUP", "SIGHUP", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {kPacket, "-NDX"};
    if (c.keep) args.push_back("-NoK");
    TempDir dir;
    MakeTree(dir.path(), before);
    const TreeSnapshot made = SnapshotTree(dir.path());
    const ToolResult result = RunProgram(
        TestBuildPath(), dir.path(), args,
        TestBuildEnv({std::string("TWNSWEEP_TEST_RAISE_AT=") + c.raiseAt}));
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_TRUE(ShowsLines(result, {"Run interrupted by a signal"}));
    EXPECT_EQ(result.errors,
              std::string("twnsweep: stopped by ") + c.diagnostic + ": " +
                  (c.committed ? kCommitted : kNothingCommitted) + "\n");
    TreeSnapshot after = SnapshotTree(dir.path());
    if (!c.committed) {
      EXPECT_EQ(FileOf(after, kTracking), "");
      after.erase(kTracking);
      EXPECT_TRUE(SameTree(made, after));
      continue;
    }
    TempDir reference;
    MakeTree(reference.path(), before);
    ASSERT_EQ(
        RunProgram(TestBuildPath(), reference.path(), args, TestBuildEnv())
            .exitCode,
        1);
    EXPECT_TRUE(SameTree(SnapshotTree(reference.path()), after));
  }
}

// A FIFO named like an index file, or a -Log path naming a FIFO, blocked
// the run forever (the log at the very end, after everything was written).
// Every file the run writes must now be a regular file or absent, and no
// open waits: an index file's name taken by a FIFO stops the run before
// anything changes (exit code 4), a log that is no regular file is a
// warning and the run's outcome stands, and a FIFO under a name of the
// run's own (a temporary file) is replaced. Each run has 20 seconds.
TEST(HostileConditionsTest, FifosNeverBlockARun) {
  SKIP_ON_WINDOWS("FIFOs");
  const TreeSnapshot packet = {{"pkt/MESSAGES.DAT", Packet()},
                               {"pkt/CONTROL.DAT", Control()}};
  struct Case {
    const char* name;
    TreeSnapshot fifos;  // added to the packet's folder
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> tail;  // for a failure: its lines
    std::string errors;
  };
  const Case cases[] = {
      {"an index file's name, remove mode",
       {{"pkt/001.NDX", kFifoMark}},
       {"pkt/MESSAGES.DAT", "-NDX"},
       4,
       {"System error occured trying to create 001.NDX"},
       "twnsweep: cannot create index file 'pkt/001.NDX': not a regular "
       "file\n"},
      {"an index file's name, keep mode",
       {{"pkt/PERSONAL.NDX", kFifoMark}},
       {"pkt/MESSAGES.DAT", "-NDX", "-NoK"},
       4,
       {"System error occured trying to create PERSONAL.NDX"},
       "twnsweep: cannot create index file 'pkt/PERSONAL.NDX': not a regular "
       "file\n"},
      {"the log",
       {{"pkt/LOG", kFifoMark}},
       {"pkt/MESSAGES.DAT", "-Log:pkt/LOG"},
       1,
       {},
       "twnsweep: warning: log file 'pkt/LOG' is not a regular file: no "
       "entry written\n"},
      {"the temporary names",
       {{"pkt/MESSAGES.NEW", kFifoMark}, {"pkt/002.NDX.NEW", kFifoMark}},
       {"pkt/MESSAGES.DAT", "-NDX"},
       1,
       {},
       ""},
      {"CONTROL.DAT",
       {{"pkt/CONTROL.DAT", kFifoMark}},
       {"pkt/MESSAGES.DAT", "-NDX"},
       4,
       {"CONTROL.DAT file not found. Unable to rebuild *.NDX files."},
       "twnsweep: cannot rebuild the index files in 'pkt/': no readable "
       "CONTROL.DAT there\n"},
      {"the packet",
       {{"pkt/MESSAGES.DAT", kFifoMark}},
       {"pkt/MESSAGES.DAT", "-NoK"},
       4,
       {kNotFound, kOpenFailed},
       "twnsweep: cannot open packet 'pkt/MESSAGES.DAT': not a regular "
       "file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TreeSnapshot before = packet;
    for (const auto& [name, mark] : c.fifos) before[name] = mark;
    MakeTree(dir.path(), before);
    const TreeSnapshot made = SnapshotTree(dir.path());
    ToolEnv env;
    env.timeoutSeconds = 20;
    const ToolResult result = RunTool(dir.path(), c.args, env);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.errors, c.errors);
    TreeSnapshot after = SnapshotTree(dir.path());
    after.erase(kTracking);
    if (c.exitCode == 4) {
      EXPECT_TRUE(ShowsLines(result, c.tail));
      EXPECT_TRUE(SameTree(made, after));
      continue;
    }
    // As a run without the FIFOs leaves the folder, with the log's FIFO as
    // it was.
    TempDir reference;
    MakeTree(reference.path(), packet);
    std::vector<std::string> args = c.args;
    if (args.back().rfind("-Log:", 0) == 0) args.pop_back();
    ASSERT_EQ(RunTool(reference.path(), args).exitCode, c.exitCode);
    TreeSnapshot expected = SnapshotTree(reference.path());
    expected.erase(kTracking);
    if (c.fifos.count("pkt/LOG") != 0) expected["pkt/LOG"] = kFifoMark;
    EXPECT_TRUE(SameTree(MaskClockBytes(expected), MaskClockBytes(after)));
  }
}

// "Error, disk full" (exit code 5) was shown for failures that are no full
// disk: an index file's name taken by a folder, say. Only a short write,
// ENOSPC, EDQUOT and EFBIG are a full disk now; an index file that cannot
// be made otherwise has a line naming it, exit code 4, at the run's first
// entry for it, and the folder stays as it was, old index files and all.
// (A folder that may not be written, in keep mode: the faults test's
// FilesTheRunMayNotReadOrWrite.)
TEST(HostileConditionsTest, ANameTakenIsNoFullDisk) {
  const TreeSnapshot packet = {{"pkt/MESSAGES.DAT", Packet()},
                               {"pkt/CONTROL.DAT", Control()},
                               {"pkt/PERSONAL.NDX", "old, to stay"}};
  struct Case {
    const char* name;
    const char* taken;  // a folder made under this name
    const char* line;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"an index file's name", "pkt/002.NDX",
       "System error occured trying to create 002.NDX",
       "twnsweep: cannot create index file 'pkt/002.NDX': not a regular "
       "file\n"},
      {"an index file's temporary name", "pkt/001.NDX.NEW",
       "System error occured trying to create 001.NDX",
       "twnsweep: cannot create index file 'pkt/001.NDX.NEW': File exists\n"},
  };
  for (const Case& c : cases) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (keep ? ", keep mode" : ""));
      TempDir dir;
      TreeSnapshot before = packet;
      before[c.taken] = kDirectoryMark;
      before[std::string(c.taken) + "/inside"] = "a file in the folder";
      MakeTree(dir.path(), before);
      const TreeSnapshot made = SnapshotTree(dir.path());
      std::vector<std::string> args = {"pkt/MESSAGES.DAT", "-NDX"};
      if (keep) args.push_back("-NoK");
      const ToolResult result = RunTool(dir.path(), args);
      ExpectRan(result);
      EXPECT_EQ(result.exitCode, 4);
      EXPECT_TRUE(ShowsLines(result, {c.line}));
      EXPECT_EQ(result.errors, c.diagnostic);
      TreeSnapshot after = SnapshotTree(dir.path());
      after.erase(kTracking);
      EXPECT_TRUE(SameTree(made, after));
    }
  }
}

// A packet path that is a symbolic link: the link used to become the
// backup and a regular file took its name, so the packet it pointed to
// never changed. The run now follows the chain of links (each text read
// from its own link's folder, at most 40 links) and works on the file at
// its end, in that file's folder: its backup, its CONTROL.DAT and index
// files beside it, as a run on that file itself; the links stay as they
// were, and the settings echo and the log show the path as typed.
TEST(HostileConditionsTest, PacketPathThatIsASymbolicLink) {
  SKIP_ON_WINDOWS("symbolic links");
  const std::string packet = Packet();
  const TreeSnapshot store = {{"store/PACKET.DAT", packet},
                              {"store/CONTROL.DAT", Control()}};
  // The link to follow, made in the case's folder, named by its text.
  struct Case {
    const char* name;
    TreeSnapshot links;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a link to the packet, remove mode",
       {{"MESSAGES.DAT", SymlinkMark("store/PACKET.DAT")}},
       {"MESSAGES.DAT", "-NDX"}},
      {"a link to the packet, keep mode",
       {{"MESSAGES.DAT", SymlinkMark("store/PACKET.DAT")}},
       {"MESSAGES.DAT", "-NDX", "-NoK"}},
      {"two links, each text relative to its own folder",
       {{"in/MESSAGES.DAT", SymlinkMark("../hops/HOP.DAT")},
        {"hops/HOP.DAT", SymlinkMark("../store/PACKET.DAT")}},
       {"in/MESSAGES.DAT", "-NDX"}},
      {"an absolute link text",
       {{"MESSAGES.DAT", SymlinkMark("{DIR}/store/PACKET.DAT")}},
       {"MESSAGES.DAT", "-NDX"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool keep = c.args.back() == "-NoK";
    TempDir reference;
    MakeTree(reference.path(), store);
    std::vector<std::string> args = c.args;
    args[0] = "store/PACKET.DAT";
    const ToolResult plain = RunTool(reference.path(), args);
    ASSERT_EQ(plain.exitCode, 1) << Printable(plain.console);

    TempDir dir;
    TreeSnapshot links;
    for (auto [name, mark] : c.links) {
      const size_t at = mark.find("{DIR}");
      if (at != std::string::npos) mark.replace(at, 5, dir.path());
      links[name] = mark;
    }
    MakeTree(dir.path(), store);
    MakeTree(dir.path(), links);
    args = c.args;
    args.push_back("-Log:act.log");
    const ToolResult result = RunTool(dir.path(), args);
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(ShowsLines(
        result,
        {"QWK file to be processed  : " + testkit::UpperAscii(c.args[0])},
        false));
    const TreeSnapshot after = SnapshotTree(dir.path());
    EXPECT_NE(testkit::ReadFileOrEmpty(dir.File("act.log"))
                  .find("  QWK file " + testkit::UpperAscii(c.args[0]) +
                        " processed\r\n"),
              std::string::npos);
    for (const auto& [name, mark] : links) {
      EXPECT_EQ(FileOf(after, name), mark) << name;
    }
    EXPECT_TRUE(SameTree(
        MaskClockBytes(Below(SnapshotTree(reference.path()), "store/")),
        MaskClockBytes(Below(after, "store/"))));
    EXPECT_EQ(Below(after, "store/").count("PACKET.BAK"), keep ? 0u : 1u);
  }

  {
    SCOPED_TRACE("chains of 40 and 41 links");
    TempDir dir;
    MakeTree(dir.path(), store);
    TreeSnapshot chain = {{"L0.DAT", SymlinkMark("store/PACKET.DAT")}};
    for (int i = 1; i <= 40; ++i) {
      chain["L" + std::to_string(i) + ".DAT"] =
          SymlinkMark("L" + std::to_string(i - 1) + ".DAT");
    }
    MakeTree(dir.path(), chain);
    ToolResult result = RunTool(dir.path(), {"L39.DAT", "-NoK"});
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 1) << Printable(result.console);
    result = RunTool(dir.path(), {"L40.DAT", "-NoK"});
    ExpectRan(result);
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_TRUE(ShowsLines(result, {kNotFound, kOpenFailed}));
    EXPECT_EQ(result.errors,
              "twnsweep: cannot open packet 'L40.DAT': Too many levels of "
              "symbolic links\n");
  }
}

}  // namespace
}  // namespace twinsweep::e2e
