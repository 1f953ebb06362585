// The Windows program beside this build's own: on the bundled sample and on
// the real packets beside the repository, run after run in the same folder,
// both show the same console bytes and leave the same files (the new
// packet, its backup, the index files, the tracking file, the log), but for
// the memory line, which ends in CR LF on Windows, and its figure. Both run
// as their test builds, their clocks frozen at the same times. File names
// are compared as Windows compares them, in any letter case: a new 000.NDX
// that replaced a packet's 000.ndx keeps the old spelling under wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/packet_builder.h"

namespace twinsweep::e2e {
namespace {

// The console with its memory line, ending in lineEnd, taken off; a console
// that does not begin with one is returned with a mark that fails any
// comparison.
std::string AfterMemoryLine(std::string_view console,
                            std::string_view lineEnd) {
  const std::string_view prefix = kMemoryPrefix;
  size_t end = prefix.size();
  while (end < console.size() && console[end] >= '0' && console[end] <= '9') {
    ++end;
  }
  const std::string suffix = "Kb" + std::string(lineEnd);
  if (console.substr(0, prefix.size()) != prefix || end == prefix.size() ||
      console.substr(end, suffix.size()) != suffix) {
    return "<no memory line ending in " + Printable(lineEnd) + "> " +
           std::string(console);
  }
  return std::string(console.substr(end + suffix.size()));
}

TreeSnapshot UpperNames(const TreeSnapshot& tree) {
  TreeSnapshot upper;
  for (const auto& [name, bytes] : tree) {
    upper[testkit::UpperAscii(name)] = bytes;
  }
  return upper;
}

struct Packet {
  std::string name;
  std::string folder;      // its files, copied for each program
  std::string packetFile;  // the message file's name there
};

// The sample, and every real packet's folder that holds a message file.
std::vector<Packet> Packets() {
  std::vector<Packet> packets = {{"sample",
                                  std::string(TWINSWEEP_SOURCE_DIR) + "/sample",
                                  "MESSAGES.DAT"}};
  std::error_code error;
  for (auto it =
           std::filesystem::directory_iterator(TWINSWEEP_REALDATA_DIR, error);
       !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    const std::filesystem::path folder = it->path() / "extracted";
    std::error_code inner;
    for (auto file = std::filesystem::directory_iterator(folder, inner);
         !inner && file != std::filesystem::directory_iterator();
         file.increment(inner)) {
      const std::string name = file->path().filename().string();
      if (testkit::UpperAscii(name) == "MESSAGES.DAT") {
        packets.push_back(
            {it->path().filename().string(), folder.string(), name});
      }
    }
  }
  return packets;
}

TEST(WindowsTest, SampleAndRealPacketsAsOnLinux) {
  if (!TestingWindows()) {
    GTEST_SKIP() << "compares the Windows program (TWINSWEEP_E2E_PROGRAM) "
                    "with this build's";
  }
  for (const Packet& packet : Packets()) {
    SCOPED_TRACE(packet.name);
    const TreeSnapshot original = SnapshotTree(packet.folder);
    TempDir posix;
    TempDir windows;
    MakeTree(posix.path(), original);
    MakeTree(windows.path(), original);
    const struct {
      const char* name;
      std::vector<std::string> args;
      const char* when;
    } runs[] = {
        {"indexes and a log",
         {packet.packetFile, "-NDX", "-Log:ACT.LOG"},
         "2026-12-23 10:00:00"},
        {"the same packet again",
         {packet.packetFile, "-NDX", "-Log:ACT.LOG"},
         "2026-12-23 11:30:00"},
        {"keep mode, duplicates moved",
         {packet.packetFile, "-NoK", "-DC:5", "-Log:ACT.LOG"},
         "2026-12-24 09:15:00"},
    };
    for (const auto& run : runs) {
      SCOPED_TRACE(run.name);
      ToolEnv env;
      env.clock = ClockMode::kFrozen;
      env.fakeTime = run.when;
      const ToolResult onPosix =
          RunProgram(TWNSWEEP_TESTBUILD_BIN, posix.path(), run.args, env);
      const ToolResult onWindows = RunTool(windows.path(), run.args, env);
      EXPECT_EQ(onWindows.exitCode, onPosix.exitCode);
      EXPECT_EQ(onWindows.errors, onPosix.errors);
      EXPECT_TRUE(SameBytes(AfterMemoryLine(onPosix.console, "\n"),
                            AfterMemoryLine(onWindows.console, "\r\n")))
          << "Windows console:\n"
          << Printable(onWindows.console);
      EXPECT_TRUE(SameTree(UpperNames(SnapshotTree(posix.path())),
                           UpperNames(SnapshotTree(windows.path()))));
    }
  }
}

// Paths as Windows reads them: a drive's current folder, '\' between
// folders, names in any letter case, devices. A path that names the same
// files as a POSIX one leaves the files its POSIX twin leaves on Linux; the
// others end as the open of a file of that name fails.
TEST(WindowsTest, PathsAsWindowsReadsThem) {
  if (!TestingWindows()) {
    GTEST_SKIP() << "Windows' paths, for the Windows program "
                    "(TWINSWEEP_E2E_PROGRAM)";
  }
  const TreeSnapshot sample =
      SnapshotTree(std::string(TWINSWEEP_SOURCE_DIR) + "/sample");
  TreeSnapshot inFolder;
  for (const auto& [name, bytes] : sample) inFolder["sub/" + name] = bytes;
  inFolder["sub"] = kDirectoryMark;

  // Runs on the same files as their POSIX twins.
  const struct {
    const char* name;
    const TreeSnapshot* before;
    std::vector<std::string> args;
    std::vector<std::string> posixArgs;
  } twins[] = {
      {"a drive's current folder",
       &sample,
       {"Z:MESSAGES.DAT", "-NDX", "-CF:Z:X.CRC"},
       {"MESSAGES.DAT", "-NDX", "-CF:X.CRC"}},
      {"'\\' between folders",
       &inFolder,
       {"sub\\MESSAGES.DAT", "-NDX", "-CF:sub\\X.CRC"},
       {"sub/MESSAGES.DAT", "-NDX", "-CF:sub/X.CRC"}},
      {"'/' an option before the packet",
       &sample,
       {"/NDX", "MESSAGES.DAT", "/DC:2"},
       {"-NDX", "MESSAGES.DAT", "-DC:2"}},
  };
  for (const auto& c : twins) {
    SCOPED_TRACE(c.name);
    TempDir posix;
    TempDir windows;
    MakeTree(posix.path(), *c.before);
    MakeTree(windows.path(), *c.before);
    ToolEnv env;
    env.clock = ClockMode::kFrozen;
    const ToolResult onPosix =
        RunProgram(TWNSWEEP_TESTBUILD_BIN, posix.path(), c.posixArgs, env);
    const ToolResult onWindows = RunTool(windows.path(), c.args, env);
    ExpectRan(onWindows);
    EXPECT_EQ(onWindows.exitCode, 1);
    EXPECT_EQ(onPosix.exitCode, 1);
    EXPECT_TRUE(
        SameTree(SnapshotTree(posix.path()), SnapshotTree(windows.path())));
  }

  // Runs that fail, the folder left as it was but for the tracking file.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string lastLine;
    std::string diagnostic;
  } refused[] = {
      {"a device for the packet",
       {"NUL"},
       "System error occured trying to open QWK file",
       "twnsweep: cannot open packet 'NUL': not a regular file"},
      {"a device, with an extension, for the tracking file",
       {"MESSAGES.DAT", "-CF:nul.crc"},
       "System error occured trying to open CRC table file",
       "twnsweep: cannot open tracking file 'nul.crc': Invalid name"},
      {"a packet named as its backup in other letters",
       {"messages.bak"},
       "System error occured trying to create backup file",
       "twnsweep: cannot back up packet 'messages.bak': its backup name is its "
       "own name"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TreeSnapshot before = sample;
    before["messages.bak"] = sample.at("MESSAGES.DAT");
    MakeTree(dir.path(), before);
    const ToolResult result = RunTool(dir.path(), c.args);
    EXPECT_EQ(result.exitCode, 4);
    const std::vector<std::string> lines = ChannelLines(result.console);
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.lastLine);
    EXPECT_EQ(result.errors, c.diagnostic + "\n");
    TreeSnapshot after = SnapshotTree(dir.path());
    after.erase("MSGSDUPE.CRC");
    EXPECT_TRUE(SameTree(before, after));
  }

  // A log named as a device: the run's work is done, its entry refused.
  TempDir dir;
  MakeTree(dir.path(), sample);
  const ToolResult result = RunTool(dir.path(), {"MESSAGES.DAT", "-Log:CON"});
  EXPECT_EQ(result.exitCode, 4);
  const std::vector<std::string> lines = ChannelLines(result.console);
  EXPECT_EQ(lines.empty() ? "" : lines.back(),
            "System error occured trying to open Log file");
  EXPECT_EQ(result.errors,
            "twnsweep: cannot open log file 'CON': Invalid name\n");
}

}  // namespace
}  // namespace twinsweep::e2e
