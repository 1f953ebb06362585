#include "qwk/companion_sections.h"

#include <gtest/gtest.h>

#include <string>

namespace twinsweep {
namespace {

const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(CompanionSectionsTest, LinesAndTheirEnds) {
  struct Case {
    std::string data;
    size_t length;
    size_t content;
  } cases[] = {
      {"abc\n", 4, 3},  {"abc\r\n", 5, 3}, {"abc\r", 4, 4},
      {"abc", 3, 3},    {"\n", 1, 0},      {"\r\n", 2, 0},
      {"\r", 1, 1},     {"a\rb\n", 4, 3},  {"a\r\r\n", 4, 2},
      {"a\nb\n", 2, 1}, {"a\r\nb", 3, 1},  {std::string("\0\n", 2), 2, 1},
  };
  for (const Case& c : cases) {
    const LineSpan span = FirstLine(Bytes(c.data), c.data.size());
    EXPECT_EQ(span.length, c.length) << testing::PrintToString(c.data);
    EXPECT_EQ(span.contentLength, c.content) << testing::PrintToString(c.data);
  }
}

TEST(CompanionSectionsTest, SectionLines) {
  struct Case {
    std::string line;  // with its line end, if any
    SectionLine kind;
    uint32_t offset;
  } cases[] = {
      {"[80]\n", SectionLine::kOffset, 0x80},
      {"[80]\r\n", SectionLine::kOffset, 0x80},
      {"[80]", SectionLine::kOffset, 0x80},
      {"[0]\n", SectionLine::kOffset, 0},
      {"[00000080]\n", SectionLine::kOffset, 0x80},
      {"[FfA0]\n", SectionLine::kOffset, 0xFFA0},
      {"[ffffffff]\n", SectionLine::kOffset, 0xFFFFFFFF},
      {"[FFFFFFFF]\n", SectionLine::kOffset, 0xFFFFFFFF},
      {"[000000080]\n", SectionLine::kNamed, 0},  // nine digits
      {"[100000000]\n", SectionLine::kNamed, 0},
      {"[]\n", SectionLine::kNamed, 0},
      {"[8g]\n", SectionLine::kNamed, 0},
      {"[ 80]\n", SectionLine::kNamed, 0},
      {"[80 ]\n", SectionLine::kNamed, 0},
      {"[-1]\n", SectionLine::kNamed, 0},
      {"[+80]\n", SectionLine::kNamed, 0},
      {"[0x80]\n", SectionLine::kNamed, 0},
      {"[vote:<69559C5D.5534@example.net>]\n", SectionLine::kNamed, 0},
      {"[[80]]\n", SectionLine::kNamed, 0},
      {"[80]]\n", SectionLine::kNamed, 0},
      {std::string("[8\0]\n", 5), SectionLine::kNamed, 0},
      {"[80\n", SectionLine::kNone, 0},
      {"80]\n", SectionLine::kNone, 0},
      {" [80]\n", SectionLine::kNone, 0},
      {"[80] \n", SectionLine::kNone, 0},
      {"[\n", SectionLine::kNone, 0},
      {"]\n", SectionLine::kNone, 0},
      {"\n", SectionLine::kNone, 0},
      // A bare CR belongs to the line: its last byte is then no ']'.
      {"[80]\r", SectionLine::kNone, 0},
      {"[80]\r\r\n", SectionLine::kNone, 0},
      {"[80]\rx]\n", SectionLine::kNamed, 0},
      {"Subject: [hispamsx] MSX\n", SectionLine::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    const LineSpan span = FirstLine(Bytes(c.line), c.line.size());
    uint32_t offset = 0xDEADBEEF;
    EXPECT_EQ(ClassifySectionLine(Bytes(c.line), span.contentLength, &offset),
              c.kind);
    if (c.kind == SectionLine::kOffset) {
      EXPECT_EQ(offset, c.offset);
    }
  }
}

TEST(CompanionSectionsTest, OffsetSectionsWritten) {
  struct Case {
    uint32_t offset;
    const char* text;
  } cases[] = {
      {0, "[0]"},
      {0x80, "[80]"},
      {0xF, "[f]"},
      {0x10, "[10]"},
      {0x1F80, "[1f80]"},
      {0xABCDEF12, "[abcdef12]"},
      {0x0FFFFFFF, "[fffffff]"},
      {0xFFFFFFFF, "[ffffffff]"},
  };
  for (const Case& c : cases) {
    uint8_t out[kMaxOffsetSectionLength];
    const size_t n = FormatOffsetSection(c.offset, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.text);
  }
}

// The line as the rewrite writes it: bytes fed until the rest is a copy,
// the rest appended as it is, then the end of the content.
std::string Edited(const std::string& content, uint16_t conference,
                   bool* matched) {
  ConferenceEdit edit;
  StartConferenceEdit(&edit, conference);
  std::string out;
  uint8_t step[kMaxConferenceStepBytes];
  size_t i = 0;
  for (; i < content.size() && !edit.Copying(); ++i) {
    const size_t n =
        StepConferenceEdit(&edit, static_cast<uint8_t>(content[i]), step);
    EXPECT_LE(n, kMaxConferenceStepBytes);
    out.append(reinterpret_cast<char*>(step), n);
  }
  out.append(content, i);
  const size_t n = EndConferenceEdit(&edit, step);
  out.append(reinterpret_cast<char*>(step), n);
  *matched = edit.matched;
  return out;
}

TEST(CompanionSectionsTest, ConferenceNumberReplaced) {
  struct Case {
    std::string content;
    uint16_t conference;
    std::string expected;
    bool matched;
  } cases[] = {
      {"Conference: 4001", 209, "Conference: 209", true},
      {"Conference = 4001", 5, "Conference = 5", true},
      {"Conference:4001", 5, "Conference:5", true},
      {"Conference=4001", 5, "Conference=5", true},
      {"Conference \t:\t 12 rest", 5, "Conference \t:\t 5 rest", true},
      {"Conference: 0012", 65535, "Conference: 65535", true},
      {"Conference: 4001", 0, "Conference: 0", true},
      {"Conference: 12 34", 5, "Conference: 5 34", true},
      {"Conference: 12x", 5, "Conference: 5x", true},
      // The sign goes with the digits after it.
      {"Conference: -12", 7, "Conference: 7", true},
      {"Conference: +12", 7, "Conference: 7", true},
      // No digits: the number goes right after the blanks, before a lone
      // sign.
      {"Conference: -", 7, "Conference: 7-", true},
      {"Conference: - 12", 7, "Conference: 7- 12", true},
      {"Conference: --12", 7, "Conference: 7--12", true},
      {"Conference:", 7, "Conference:7", true},
      {"Conference:  ", 7, "Conference:  7", true},
      {"Conference: abc", 7, "Conference: 7abc", true},
      {"Conference:=12", 7, "Conference:7=12", true},
      {std::string("Conference: 12\0x", 16), 7,
       std::string("Conference: 7\0x", 15), true},
      {"Conference: \xff"
       "12",
       7,
       "Conference: 7\xff"
       "12",
       true},
      // Not a Conference line: left as it is.
      {"conference: 12", 7, "conference: 12", false},
      {"CONFERENCE: 12", 7, "CONFERENCE: 12", false},
      {"Conferences: 12", 7, "Conferences: 12", false},
      {"Conference 12", 7, "Conference 12", false},
      {"Conference", 7, "Conference", false},
      {"Conference  ", 7, "Conference  ", false},
      {" Conference: 12", 7, " Conference: 12", false},
      {"Conf", 7, "Conf", false},
      {"", 7, "", false},
      {"Subject: Conference: 12", 7, "Subject: Conference: 12", false},
  };
  for (const Case& c : cases) {
    bool matched = false;
    EXPECT_EQ(Edited(c.content, c.conference, &matched), c.expected)
        << testing::PrintToString(c.content);
    EXPECT_EQ(matched, c.matched) << testing::PrintToString(c.content);
  }
}

}  // namespace
}  // namespace twinsweep
