// Fuzz target: the CONTROL.DAT reader over arbitrary bytes.
//
// Whatever the bytes, the user name is 25 characters and a NUL, none of
// the 25 a NUL: the seventh line's text, cut or blank-padded to 25; and
// hasUserName is set exactly when that line exists and is not all blanks. The
// conference list is compared with a second reading of the file by its rules:
// lines end at LF (a CR before the LF belongs to the line end), a NUL ends a
// line's text, line 11 holds the number of conferences less one, and each
// conference takes two lines, its number first.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "qwk/control_dat.h"

namespace twinsweep::fuzz {
namespace {

constexpr size_t kNameLength = 25;

std::vector<std::string_view> TextLines(std::string_view file) {
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    size_t lf = file.find('\n');
    std::string_view line = file.substr(0, lf);
    file =
        lf == std::string_view::npos ? std::string_view() : file.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    size_t nul = line.find('\0');
    if (nul != std::string_view::npos) line = line.substr(0, nul);
    lines.push_back(line);
  }
  return lines;
}

// "%d" into 16 bits; false without a digit.
bool Number(std::string_view text, uint16_t* value) {
  size_t i = 0;
  while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) != nullptr &&
         text[i] != '\0') {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
  uint32_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = (n * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFF;
  }
  *value = static_cast<uint16_t>(negative ? (0x10000 - n) & 0xFFFF : n);
  return true;
}

void CheckUserName(const ControlFile& control,
                   const std::vector<std::string_view>& lines) {
  if (control.userName[kNameLength] != '\0') Broken("name not NUL-terminated");
  if (std::memchr(control.userName, '\0', kNameLength) != nullptr) {
    Broken("a NUL inside the user name");
  }
  std::string_view line7 = lines.size() >= 7 ? lines[6] : std::string_view();
  // The name is the line's first 25 characters; blanks there name nobody.
  const bool blank = line7.substr(0, kNameLength).find_first_not_of(' ') ==
                     std::string_view::npos;
  if (control.hasUserName != (lines.size() >= 7 && !blank)) {
    Broken("hasUserName does not follow line 7");
  }
  // Without a seventh line the name stays blank.
  for (size_t i = 0; i < kNameLength; ++i) {
    const char want = i < line7.size() ? line7[i] : ' ';
    if (control.userName[i] != want) Broken("the user name is not line 7");
  }
}

void CheckConferences(const ControlFile& control,
                      const std::vector<std::string_view>& lines) {
  static ControlFile expected;
  std::memset(expected.conferences, 0, sizeof expected.conferences);
  uint16_t countLessOne = 0;
  if (lines.size() >= 11 && Number(lines[10], &countLessOne)) {
    // Held as a signed 16-bit count: 32767 and more list nothing.
    const int count = countLessOne >= 32767 ? 0 : countLessOne + 1;
    for (int k = 0; k < count; ++k) {
      const size_t at = 11 + 2 * static_cast<size_t>(k);
      if (at >= lines.size()) break;
      uint16_t word = 0;
      if (Number(lines[at], &word)) {
        expected.conferences[word >> 3] = static_cast<uint8_t>(
            expected.conferences[word >> 3] | (1u << (word & 7)));
      }
    }
  }
  if (std::memcmp(expected.conferences, control.conferences,
                  sizeof expected.conferences) != 0) {
    Broken("the conference list differs from the file's");
  }
  bool any = false;
  for (uint8_t bits : expected.conferences) any = any || bits != 0;
  if (control.listsAny != any) Broken("listsAny does not follow the list");
}

}  // namespace
}  // namespace twinsweep::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace twinsweep;
  using namespace twinsweep::fuzz;
  static ControlFile control;
  ParseControlFile(data, size, &control);
  if (!control.found) Broken("a parsed file not marked found");
  const std::vector<std::string_view> lines =
      TextLines(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckUserName(control, lines);
  CheckConferences(control, lines);
  return 0;
}
