// The warnings of runs that go on: each on the error stream, at most once,
// as "twnsweep: warning: " and its text, while the console and the exit
// code stay what they would be without it. Every case runs beside a twin
// that differs from it only in what the warning is about, and the two
// consoles must be the same bytes (the memory figure, the progress texts
// and the processing time masked).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/archive_builder.h"
#include "fixtures/packet_builder.h"

namespace twinsweep::e2e {
namespace {

using testkit::BuildControlDat;
using testkit::BuildMessagesDat;
using testkit::ControlDat;
using testkit::TextMessage;
using testkit::WriteFileBytes;

// The file size limit of the log case: far above what a run writes to its
// other files.
constexpr uint64_t kLogLimit = 64 * 1024;

// Three messages in conferences 0 and 1, the third a repeat of the first.
std::string Packet() {
  return BuildMessagesDat(
      {TextMessage(1, 0), TextMessage(2, 1), TextMessage(1, 0)});
}

// A control file that lists conferences 0 and 1, or those and more.
std::string Control(std::vector<int> more = {}) {
  ControlDat control;
  control.conferences = {{0, "Main"}, {1, "Second"}};
  for (int number : more) {
    control.conferences.push_back({number, "More"});
  }
  return BuildControlDat(control);
}

// Forty new messages, and a tracking file of `loaded` entries that none of
// them matches (their To key differs), for a table of 64 entries: with 30
// loaded the 32 that go when it fills hold two of this run's, with 40 they
// are all loaded ones.
void ManyNewMessages(const TempDir& dir, int loaded) {
  std::vector<testkit::Message> messages;
  for (int i = 1; i <= 40; ++i) messages.push_back(TextMessage(i, 0));
  WriteFileBytes(dir.File("MESSAGES.DAT"), BuildMessagesDat(messages));
  const uint16_t otherTo =
      static_cast<uint16_t>(testkit::EntryOf(messages[0]).toCrc ^ 0xFFFF);
  std::vector<testkit::TrackingEntry> entries;
  for (int i = 0; i < loaded; ++i) {
    entries.push_back({static_cast<uint16_t>(i), otherTo, 0});
  }
  WriteFileBytes(dir.File("MSGSDUPE.CRC"),
                 testkit::BuildTrackingFile({{1000000000, 0}}, entries));
}

// Packs the folder's MESSAGES.DAT and CONTROL.DAT, with the members given,
// into ID.QWK in their place.
void PackArchive(const TempDir& dir,
                 std::vector<std::pair<std::string, std::string>> more) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"MESSAGES.DAT", testkit::ReadFileOrEmpty(dir.File("MESSAGES.DAT"))},
      {"CONTROL.DAT", testkit::ReadFileOrEmpty(dir.File("CONTROL.DAT"))}};
  files.insert(files.end(), more.begin(), more.end());
  ASSERT_TRUE(
      testkit::BuildArchive(dir.File("ID.QWK"), testkit::Entries(files)));
  unlink(dir.File("MESSAGES.DAT").c_str());
  unlink(dir.File("CONTROL.DAT").c_str());
}

std::string Comparable(const ToolResult& result) {
  return MaskProcessingTime(StripProgress(MaskMemoryLine(result.console)));
}

struct Invocation {
  std::vector<std::string> args;
  std::optional<std::string> env = std::nullopt;
  // Changes to the folder (MESSAGES.DAT and CONTROL.DAT) before the run.
  std::function<void(const TempDir&)> setup = nullptr;
  uint64_t fileSizeLimit = 0;  // RLIMIT_FSIZE of the run, 0: none
};

struct Case {
  const char* name;
  Invocation run;
  std::vector<std::string> warnings;
  int exitCode;
  Invocation twin;  // the same run without the cause of the warnings
  // What the case needs that only POSIX has, or null.
  const char* posixOnly = nullptr;
};

ToolResult RunIn(const TempDir& dir, const Invocation& invocation) {
  WriteFileBytes(dir.File("MESSAGES.DAT"), Packet());
  WriteFileBytes(dir.File("CONTROL.DAT"), Control());
  if (invocation.setup) invocation.setup(dir);
  ToolEnv env;
  env.twnsweep = invocation.env;
  env.fileSizeLimit = invocation.fileSizeLimit;
  return RunTool(dir.path(), invocation.args, env);
}

void CheckCase(const Case& c) {
  SCOPED_TRACE(c.name);
  if (c.posixOnly != nullptr && TestingWindows()) {
    std::cout << "[ skipped  ] " << c.name << ": needs " << c.posixOnly
              << ", which Windows has not" << std::endl;
    return;
  }
  TempDir dir;
  TempDir twinDir;
  const ToolResult result = RunIn(dir, c.run);
  const ToolResult twin = RunIn(twinDir, c.twin);
  ExpectRan(result, c.warnings);
  ExpectRan(twin);
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_EQ(twin.exitCode, c.exitCode);
  EXPECT_TRUE(SameBytes(Comparable(twin), Comparable(result)))
      << "console:\n"
      << Printable(result.console) << "\nthe twin's:\n"
      << Printable(twin.console);
}

TEST(WarningsTest, EachWarningLeavesTheConsoleAsItWas) {
  const Case cases[] = {
      {"unknown option",
       {{"MESSAGES.DAT", "-Foo:bar"}},
       {"ignoring unknown option '-Foo:bar'"},
       1,
       {{"MESSAGES.DAT"}}},
      {"unknown options in TWNSWEEP, each once",
       {{"MESSAGES.DAT"}, "-NoK -Foo:bar,-Foo:bar -Zap"},
       {"ignoring unknown option '-Foo:bar'", "ignoring unknown option '-Zap'"},
       1,
       {{"MESSAGES.DAT"}, "-NoK"}},
      {"extra argument",
       {{"MESSAGES.DAT", "-NoK", "OTHER.DAT"}},
       {"ignoring extra argument 'OTHER.DAT' (the packet is 'MESSAGES.DAT')"},
       1,
       {{"MESSAGES.DAT", "-NoK"}}},
      {"number that does not fit",
       {{"MESSAGES.DAT", "-MD:65537"}},
       {"-MD:65537 is taken as 1"},
       1,
       {{"MESSAGES.DAT", "-MD:1"}}},
      {"number without digits",
       {{"MESSAGES.DAT", "-NC:5", "-NC:many"}},
       {"-NC:many has no digits, so NC is 3"},
       1,
       {{"MESSAGES.DAT"}}},
      {"doubled prefix in TWNSWEEP",
       {{"MESSAGES.DAT"}, "--NDX"},
       {"ignoring '--NDX' in TWNSWEEP; write it as '-NDX'"},
       1,
       {{"MESSAGES.DAT"}}},
      {"keep mode without a tracking file that can be made",
       {{"MESSAGES.DAT", "-NoK", "-CF:nodir/X.CRC"}},
       {"tracking file 'nodir/X.CRC' does not exist and cannot be created (" +
        OnSystem("No such file or directory", "Path not found") +
        "); keep mode goes on with an empty table"},
       1,
       {{"MESSAGES.DAT", "-NoK", "-CF:nodir/X.CRC"},
        std::nullopt,
        [](const TempDir& d) { mkdir(d.File("nodir").c_str(), 0755); }}},
      {"new messages that push this run's entries out of the table",
       {{"MESSAGES.DAT", "-MC:64"},
        std::nullopt,
        [](const TempDir& d) { ManyNewMessages(d, 30); }},
       {"the table holds 64 entries (-MC); this packet has more new messages"},
       0,
       {{"MESSAGES.DAT", "-MC:64"},
        std::nullopt,
        [](const TempDir& d) { ManyNewMessages(d, 40); }}},
      {"duplicates moved to a conference CONTROL.DAT does not list",
       {{"MESSAGES.DAT", "-DC:5"}},
       {"conference 5 of -DC is not listed in CONTROL.DAT, so readers may not "
        "show the duplicates moved there"},
       1,
       {{"MESSAGES.DAT", "-DC:5"},
        std::nullopt,
        [](const TempDir& d) {
          WriteFileBytes(d.File("CONTROL.DAT"), Control({5}));
        }}},
      {"duplicates moved, and no control file to list conferences",
       {{"MESSAGES.DAT", "-DC:5", "-NoK"},
        std::nullopt,
        [](const TempDir& d) { unlink(d.File("CONTROL.DAT").c_str()); }},
       {},
       1,
       {{"MESSAGES.DAT", "-DC:5", "-NoK"},
        std::nullopt,
        [](const TempDir& d) { unlink(d.File("CONTROL.DAT").c_str()); }}},
      {"duplicates dropped beside index files left as they were",
       {{"MESSAGES.DAT"},
        std::nullopt,
        [](const TempDir& d) { WriteFileBytes(d.File("000.ndx"), "12345"); }},
       {"index files left as they were now point at the wrong messages; use "
        "-NDX"},
       1,
       {{"MESSAGES.DAT"}}},
      {"duplicates moved beside index files left as they were",
       {{"MESSAGES.DAT", "-DC:1"},
        std::nullopt,
        [](const TempDir& d) {
          symlink("elsewhere", d.File("PERSONAL.NDX").c_str());
        }},
       {"index files left as they were now point at the wrong messages; use "
        "-NDX"},
       1,
       {{"MESSAGES.DAT", "-DC:1"}},
       "symbolic links"},
      {"duplicates dropped in an archive whose index files are left as "
       "they were",
       {{"ID.QWK"},
        std::nullopt,
        [](const TempDir& d) {
          PackArchive(d, {{"personal.ndx", "12345"}});
        }},
       {"index files left as they were now point at the wrong messages; use "
        "-NDX"},
       1,
       {{"ID.QWK"},
        std::nullopt,
        [](const TempDir& d) { PackArchive(d, {}); }}},
      {"index files in an archive, rebuilt",
       {{"ID.QWK", "-NDX"},
        std::nullopt,
        [](const TempDir& d) {
          PackArchive(d, {{"000.NDX", "12345"}});
        }},
       {},
       1,
       {{"ID.QWK", "-NDX"},
        std::nullopt,
        [](const TempDir& d) { PackArchive(d, {}); }}},
      {"index files beside the packet, rebuilt",
       {{"MESSAGES.DAT", "-NDX"},
        std::nullopt,
        [](const TempDir& d) { WriteFileBytes(d.File("000.NDX"), "12345"); }},
       {},
       1,
       {{"MESSAGES.DAT", "-NDX"}}},
      {"index files beside the packet, only read",
       {{"MESSAGES.DAT", "-NoK"},
        std::nullopt,
        [](const TempDir& d) { WriteFileBytes(d.File("000.NDX"), "12345"); }},
       {},
       1,
       {{"MESSAGES.DAT", "-NoK"}}},
      // A log already at the size limit the run may write stands in for a
      // full disk (a device such as /dev/full is no log file at all).
      {"log that cannot be written",
       {{"MESSAGES.DAT", "-Log:ACT.LOG"},
        std::nullopt,
        [](const TempDir& d) {
          WriteFileBytes(d.File("ACT.LOG"), std::string(kLogLimit, 'x'));
        },
        kLogLimit},
       {"cannot write log file 'ACT.LOG' (File too large); this run's entry "
        "is missing or cut short"},
       1,
       {{"MESSAGES.DAT", "-Log:ACT.LOG"}, std::nullopt, nullptr, kLogLimit},
       "a file size limit"},
  };
  for (const Case& c : cases) CheckCase(c);
}

// Keep mode in a folder the user may not write to, run as uid 65534: the
// packet and the folder as they were, the console as in a folder it may
// write to (where the run leaves an empty tracking file).
TEST(WarningsTest, KeepModeInAFolderItMayNotWrite) {
  SKIP_ON_WINDOWS("setpriv and POSIX permission bits");
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run as an unprivileged user";
  }
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is missing";
  }
  TempDir root;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  const std::string binary = root.File("twnsweep");
  std::error_code error;
  ASSERT_TRUE(std::filesystem::copy_file(ToolPath(), binary, error)) << error;
  ASSERT_EQ(chmod(binary.c_str(), 0755), 0);

  ToolResult results[2];
  for (int writable = 0; writable < 2; ++writable) {
    const std::string dir = root.File(writable ? "writable" : "read-only");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(dir + "/MESSAGES.DAT", Packet()));
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((dir + "/MESSAGES.DAT").c_str(), 65534, 65534), 0);
    if (!writable) {
      ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    }
    const TreeSnapshot before = SnapshotTree(dir);
    results[writable] =
        RunProgram("/usr/bin/setpriv", dir,
                   {"--reuid=65534", "--regid=65534", "--clear-groups", binary,
                    "MESSAGES.DAT", "-NoK"});
    TreeSnapshot after = before;
    if (writable) after["MSGSDUPE.CRC"] = "";
    EXPECT_TRUE(SameTree(after, SnapshotTree(dir))) << dir;
    chmod(dir.c_str(), 0755);
  }
  ExpectRan(results[0],
            {"tracking file 'MSGSDUPE.CRC' does not exist and cannot be "
             "created (Permission denied); keep mode goes on with an empty "
             "table"});
  ExpectRan(results[1]);
  EXPECT_EQ(results[0].exitCode, 1);
  EXPECT_EQ(results[1].exitCode, 1);
  EXPECT_TRUE(SameBytes(Comparable(results[1]), Comparable(results[0])))
      << Printable(results[0].console);
}

}  // namespace
}  // namespace twinsweep::e2e
