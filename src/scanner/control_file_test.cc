#include "scanner/control_file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/real_data.h"
#include "gtest/gtest.h"
#include "platform/files.h"

namespace twinsweep {
namespace {

// The size is passed along with the data, so a NUL inside the text reaches the parser instead of
// ending the input.
std::unique_ptr<ControlFile> Parse(const std::string& text) {
  auto control = std::make_unique<ControlFile>();
  ParseControlFile(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                   control.get());
  return control;
}

// Asks about each 16-bit number in turn, so the result is in ascending order without duplicates,
// and expected lists must be written that way.
std::vector<uint16_t> Listed(const ControlFile& control) {
  std::vector<uint16_t> words;
  // The counter is wider than the numbers it tests: a uint16_t would wrap from 65535 to 0 and the
  // loop would never end.
  for (uint32_t w = 0; w < 65536; ++w) {
    if (control.ListsConference(static_cast<uint16_t>(w))) {
      words.push_back(static_cast<uint16_t>(w));
    }
  }
  return words;
}

// Six lines before the user name, each ended by eol.
std::string Head(const char* eol) {
  std::string text;
  for (const char* line :
       {"Test BBS with a board name forty chars long", "Town", "555-1234",
        "Sysop", "0000,TEST", "01-30-2026,03:21:37"}) {
    text += line;
    text += eol;
  }
  return text;
}

// The name is cut to 25 characters before it is judged blank, so 25 blanks followed by "BOB" count
// as no name. A CR is dropped only right before an LF: "ALICE" with a lone CR at the end of the
// file keeps it.
TEST(ParseControlFileTest, UserName) {
  const std::string lf = Head("\n");
  const std::string crlf = Head("\r\n");
  struct Case {
    const char* name;
    // A std::string rather than a C string, because some texts hold a NUL; those are built with an
    // explicit length, without which they would stop at it.
    std::string text;
    bool hasUserName;
    const char* userName;  // before blank padding
  };
  const Case cases[] = {
      {"8 chars, LF", lf + "JOHN DOE\n0\n", true, "JOHN DOE"},
      {"8 chars, CR LF", crlf + "JOHN DOE\r\n0\r\n", true, "JOHN DOE"},
      {"30 chars", lf + "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234\n", true,
       "ABCDEFGHIJKLMNOPQRSTUVWXY"},
      {"exactly 25 chars, CR LF", crlf + "ABCDEFGHIJKLMNOPQRSTUVWXY\r\n", true,
       "ABCDEFGHIJKLMNOPQRSTUVWXY"},
      {"last line without line end", lf + "ALICE", true, "ALICE"},
      {"last line ends in a lone CR", lf + "ALICE\r", true, "ALICE\r"},
      {"lone CR inside", crlf + "A\rB\r\n", true, "A\rB"},
      {"leading blanks kept", lf + "  BOB\n", true, "  BOB"},
      {"NUL ends the line", crlf + std::string("BOB\0XYZ\r\n8\r\n", 12), true,
       "BOB"},
      {"a tab is no blank", lf + "\t\n", true, "\t"},
      {"empty", crlf + "\r\n0\r\n", false, nullptr},
      {"all blanks", lf + "     \n0\n", false, nullptr},
      {"all blanks, CR LF, 30 of them", crlf + std::string(30, ' ') + "\r\n",
       false, nullptr},
      {"25 blanks, then text", lf + std::string(25, ' ') + "BOB\n", false,
       nullptr},
      {"NUL first", lf + std::string("\0BOB\n", 5), false, nullptr},
      {"six lines", lf, false, nullptr},
      {"six lines, last without line end", lf.substr(0, lf.size() - 1), false,
       nullptr},
      {"empty file", "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = Parse(c.text);
    // Holds for the empty file too: found tells that there were contents to parse, not that
    // anything useful was in them.
    EXPECT_TRUE(control->found);
    EXPECT_EQ(control->hasUserName, c.hasUserName);
    if (c.hasUserName) {
      // Builds the field as stored: "BOB" becomes three letters, 22 blanks and a NUL. Comparing 26
      // characters checks the terminator as well as the padding.
      std::string expected = c.userName;
      expected.resize(25, ' ');
      expected.push_back('\0');
      EXPECT_EQ(std::string(control->userName, 26), expected);
    }
  }
}

// The count line gives one less than the number of conferences, each a number line followed by a
// name line: a count of 0 lists one, so 11 is listed and 12 is not. The sum is kept to 16 signed
// bits: 32767 plus one becomes -32768 and 65535 plus one becomes 0, and both list nothing.
TEST(ParseControlFileTest, ConferenceList) {
  // Lines 1 to 10, then line 11 onwards as given.
  const std::string lf = Head("\n") + "USER\n\n0\n0\n";
  const std::string crlf = Head("\r\n") + "USER\r\n\r\n0\r\n0\r\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint16_t> listed;
  };
  // Numbers are taken modulo 65536: 70000 gives 4464 and -1 gives 65535. A number line without
  // digits adds nothing but still uses up its place in the count. Where a digit follows a NUL the
  // literal is split in two, as "\0" directly before "2" would be read as a single octal escape.
  const Case cases[] = {
      {"numbers of 1024 and above, LF",
       lf + "2\n0\nE-mail\n2001\nGeneral\n4001\nNews\n",
       {0, 2001, 4001}},
      {"CR LF", crlf + "1\r\n4017\r\nDev\r\n7\r\nMain\r\n", {7, 4017}},
      {"last number without line end", lf + "1\n5\nA\n6", {5, 6}},
      {"count larger than the lines present",
       lf + "9\n1\nA\n2\nB\n3",
       {1, 2, 3}},
      {"names are not read as numbers", lf + "1\n10\n20\n30\n40\n", {10, 30}},
      {"line without digits adds nothing",
       lf + "2\nMain\nA\n-\nB\n8\nC\n",
       {8}},
      {"count stops the list", lf + "0\n11\nA\n12\nB\n", {11}},
      {"negative numbers",
       lf + "2\n-1\nA\n  -2x\nB\n\t+12\nC\n",
       {12, 65534, 65535}},
      {"modulo 65536", lf + "1\n65537\nA\n70000\nB\n", {1, 4464}},
      {"NUL ends a number's line",
       lf + std::string("0\n1\0"
                        "2\nA\n",
                        8),
       {1}},
      {"count with blanks and text after it",
       lf + "  1 conferences\n3\nA\n4",
       {3, 4}},
      {"count line missing", Head("\n") + "USER\n\n0\n0", {}},
      {"count line without digits", lf + "none\n1\nA\n", {}},
      {"count line starting with NUL",
       lf + std::string("\0"
                        "1\n1\nA\n",
                        7),
       {}},
      {"count of -1 less one", lf + "-2\n1\nA\n", {}},
      {"count less one of -1 lists none", lf + "-1\n1\nA\n", {}},
      {"count less one of 65535 lists none", lf + "65535\n1\nA\n", {}},
      {"count less one of 32767 wraps to negative", lf + "32767\n1\nA\n", {}},
      {"nothing after the count", lf + "3\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = Parse(c.text);
    // Comparing whole lists catches a conference listed wrongly as well as one left out.
    EXPECT_EQ(Listed(*control), c.listed);
    // What decides whether conference numbers of 1024 and above are cut.
    EXPECT_EQ(control->listsAny, !c.listed.empty());
  }
}

// Parses twice into the same object. The second text has a single line and reaches neither the
// user name nor the conference list, so whatever is still set afterwards would come from the
// first.
TEST(ParseControlFileTest, ForgetsEarlierContents) {
  auto control = Parse(Head("\n") + "USER\n\n0\n0\n0\n42\nA\n");
  ASSERT_TRUE(control->ListsConference(42));
  const std::string shortFile = "BBS\n";
  // Called directly because Parse makes a new object each time, which would have nothing to
  // forget.
  ParseControlFile(reinterpret_cast<const uint8_t*>(shortFile.data()),
                   shortFile.size(), control.get());
  EXPECT_FALSE(control->hasUserName);
  EXPECT_FALSE(control->ListsConference(42));
  EXPECT_FALSE(control->listsAny);
}

// Runs only where the real packets are present. The folder's path is joined to a packet's name
// without a separator, so it has to end in '/'.
TEST(ReadControlFileTest, RealPackets) {
  const std::string root = testkit::RealDataDir();
  if (root.empty() || !PathExists(root)) {
    GTEST_SKIP() << "real packets not found: " << root;
  }
  struct Case {
    const char* packet;
    const char* userName;
    // The exact size of the list, while includes may name only some of it: 20 of the 72
    // conferences in synchronet321-hispamsx.
    size_t conferenceCount;
    std::vector<uint16_t> includes;
  };
  // The QWKGEN demo packets give conference names where the numbers belong,
  // so they list nothing.
  const Case cases[] = {
      {"pcboard15-jamjam", "SYSOP", 1, {0}},  // a lower-case control.dat
      {"qwknet-ansi-demo", "DEMO USER", 0, {}},
      {"qwknet-demo1", "DEMO USER", 0, {}},
      {"qwknet-multicnf", "DEMO USER", 0, {}},
      {"synchronet317-abutre2-early", "Tremyen", 184, {0, 1001, 10004}},
      {"synchronet321-hispamsx",
       "Tbytecreator",
       72,
       {0,    1001, 2001, 4001, 4002, 4003, 4004, 4005, 4006, 4007,
        4008, 4009, 4010, 4011, 4012, 4013, 4014, 4015, 4016, 4017}},
      {"vision3-testbbs", "felonius", 2, {0, 1}},
      {"vision3-vision3", "testuser", 2, {0, 1}},
  };
  // The packets there are checked; one missing makes the test a skip that
  // names it, not a pass.
  std::string missing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    const std::string folder = root + c.packet + "/extracted/";
    if (!PathExists(folder)) {
      // Noted and passed over, so the packets that are present are still checked before the test
      // reports a skip.
      missing += " " + folder;
      continue;
    }
    auto control = std::make_unique<ControlFile>();
    ReadControlFile(folder, control.get());
    ASSERT_TRUE(control->found) << folder;
    EXPECT_TRUE(control->hasUserName);
    std::string expected = c.userName;
    expected.resize(25, ' ');
    EXPECT_EQ(std::string(control->userName), expected);
    EXPECT_EQ(Listed(*control).size(), c.conferenceCount);
    for (uint16_t word : c.includes) {
      EXPECT_TRUE(control->ListsConference(word)) << word;
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "real packet not found:" << missing;
}

TEST(ReadControlFileTest, NoControlFile) {
  auto control = std::make_unique<ControlFile>();
  // Set beforehand so that the test passes only if ReadControlFile clears it; a fresh object could
  // hide a reader that returns early and leaves its output untouched.
  control->found = true;
  ReadControlFile("/nonexistent-twinsweep-folder/", control.get());
  EXPECT_FALSE(control->found);
}

}  // namespace
}  // namespace twinsweep
