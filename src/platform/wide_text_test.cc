#include "platform/wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace twinsweep {
namespace {

std::string Hex(std::wstring_view units) {
  std::string text;
  for (wchar_t unit : units) {
    char part[12];
    std::snprintf(part, sizeof part, " %04X", static_cast<unsigned>(unit));
    text += part;
  }
  return text;
}

// UTF-8 and UTF-16 of the same text, both ways.
TEST(WideTextTest, BothWays) {
  const struct {
    const char* utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"C:\\QWK\\MESSAGES.DAT", L"C:\\QWK\\MESSAGES.DAT"},
      {"caf\xC3\xA9", {L'c', L'a', L'f', 0xE9}},  // 2 bytes
      {"\xE2\x82\xAC", {0x20AC}},                 // 3 bytes
      {"\xEF\xBF\xBF", {0xFFFF}},                 // the last of them
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},     // a pair
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},     // U+10FFFF
      {"\xED\xA0\x80.DAT", {0xD800, L'.', L'D', L'A', L'T'}},  // lone high
      {"x\xED\xBF\xBF", {L'x', 0xDFFF}},                       // lone low
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideFromUtf8(c.utf8), c.utf16) << c.utf8 << ":" << Hex(c.utf16);
    EXPECT_EQ(Utf8FromWide(c.utf16), c.utf8) << Hex(c.utf16);
  }
  // A low surrogate before a high one pairs with nothing.
  EXPECT_EQ(Utf8FromWide(std::wstring{0xDC00, 0xD800}),
            "\xED\xB0\x80\xED\xA0\x80");
}

// Bytes that are no UTF-8 read as U+FFFD, one for each byte given up on,
// and the bytes after them are read afresh.
TEST(WideTextTest, MalformedBytes) {
  const std::wstring r = {0xFFFD};
  const struct {
    const char* utf8;
    std::wstring utf16;
  } cases[] = {
      {"\x80", r},                          // a continuation alone
      {"\xC0\xAF", r + r},                  // overlong '/'
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xC3", r},                          // cut short at the end
      {"\xE2\x82", r + r},                  // cut short at the end
      {"\xC3(", r + L"("},                  // no continuation
      {"\xF5\x80\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xFF"
       "A",
       r + L"A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideFromUtf8(c.utf8), c.utf16) << Hex(c.utf16);
  }
}

}  // namespace
}  // namespace twinsweep
