/*
 * Checks the bytes that the output channel's write functions send to the console. The fixture
 * swaps the console's sink for Capture, which collects them in g_console, and each table case
 * makes its writes and compares the result. The channel is never opened here, so no serial copy is
 * made.
 */
#include "output/output_channel.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"

namespace twinsweep {
namespace {

std::string g_console;

// Appends, because one text can arrive in several pieces.
void Capture(const char* bytes, size_t n) { g_console.append(bytes, n); }

class OutputChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    g_console.clear();
    SetConsoleSinkForTesting(Capture);
  }
  void TearDown() override { SetConsoleSinkForTesting(nullptr); }
};

TEST_F(OutputChannelTest, LineEndsAreCrLf) {
  struct Case {
    const char* name;
    void (*write)();
    const char* expected;
  } cases[] = {
      {"empty line", [] { WriteLine(""); }, "\r\n"},
      {"leading LF", [] { WriteLine("\nTotal"); }, "\r\nTotal\r\n"},
      {"inner LF", [] { WriteText("a\nb"); }, "a\r\nb"},
      {"double LF", [] { WriteText("\n\n"); }, "\r\n\r\n"},
      {"bare CR stays", [] { WriteText("50% complete\r"); }, "50% complete\r"},
      {"label then answer",
       [] {
         WriteText("Use FOSSIL driver         : ");
         WriteLine("No");
       },
       "Use FOSSIL driver         : No\r\n"},
      {"high bytes pass", [] { WriteChar(0xE3); }, "\xE3"},
      {"console only untouched", [] { WriteConsoleOnly("x\n"); }, "x\n"},
  };
  for (const Case& c : cases) {
    g_console.clear();
    c.write();
    // WriteChar does not flush by itself, so its byte could still be buffered when compared.
    ConsoleFlush();
    EXPECT_EQ(g_console, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace twinsweep
