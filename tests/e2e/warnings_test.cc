// The warnings of runs that go on: each on the error stream, at most once,
// as "twnsweep: warning: " and its text, while the console and the exit
// code stay what they would be without it. Every case runs beside a twin
// that differs from it only in what the warning is about, and the two
// consoles must be the same bytes (the memory figure, the progress texts
// and the processing time masked).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/packet_builder.h"

namespace twinsweep::e2e {
namespace {

using testkit::BuildControlDat;
using testkit::BuildMessagesDat;
using testkit::ControlDat;
using testkit::TextMessage;
using testkit::WriteFileBytes;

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

std::string Comparable(const ToolResult& result) {
  return MaskProcessingTime(StripProgress(MaskMemoryLine(result.console)));
}

struct Invocation {
  std::vector<std::string> args;
  std::optional<std::string> env = std::nullopt;
  // Changes to the folder (MESSAGES.DAT and CONTROL.DAT) before the run.
  std::function<void(const TempDir&)> setup = nullptr;
};

struct Case {
  const char* name;
  Invocation run;
  std::vector<std::string> warnings;
  int exitCode;
  Invocation twin;  // the same run without the cause of the warnings
};

ToolResult RunIn(const TempDir& dir, const Invocation& invocation) {
  WriteFileBytes(dir.File("MESSAGES.DAT"), Packet());
  WriteFileBytes(dir.File("CONTROL.DAT"), Control());
  if (invocation.setup) invocation.setup(dir);
  ToolEnv env;
  env.twnsweep = invocation.env;
  return RunTool(dir.path(), invocation.args, env);
}

void CheckCase(const Case& c) {
  SCOPED_TRACE(c.name);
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
  };
  for (const Case& c : cases) CheckCase(c);
}

}  // namespace
}  // namespace twinsweep::e2e
