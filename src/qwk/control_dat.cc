#include "qwk/control_dat.h"

#include <cstring>

namespace twinsweep {
namespace {

constexpr size_t kUserNameLength = 25;
constexpr size_t kUserNameLine = 7;          // 1-based
constexpr size_t kConferenceCountLine = 11;  // 1-based

struct Line {
  const uint8_t* text;
  size_t length;
};

// Walks the physical lines of the file. A line ends at LF; a CR directly
// before that LF belongs to the line end. A NUL ends the line's text, the
// rest of that physical line being skipped. A last line without a line end
// counts; the empty rest after a final LF is no line.
struct LineReader {
  const uint8_t* data;
  size_t size;
  size_t position = 0;

  bool Next(Line* line) {
    if (position >= size) return false;
    const uint8_t* start = data + position;
    const size_t rest = size - position;
    const void* lf = std::memchr(start, '\n', rest);
    size_t physical =
        lf != nullptr
            ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - start)
            : rest;
    position += lf != nullptr ? physical + 1 : physical;
    if (lf != nullptr && physical > 0 && start[physical - 1] == '\r') {
      --physical;
    }
    const void* nul = std::memchr(start, '\0', physical);
    line->text = start;
    line->length =
        nul != nullptr
            ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start)
            : physical;
    return true;
  }
};

bool IsConversionSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Reads a number the way scanf's "%d" fills a 16-bit integer: white space
// skipped, an optional sign, decimal digits up to the first other byte, the
// value taken modulo 65536. False when no digit follows.
bool ReadNumber16(const Line& line, uint16_t* value) {
  size_t i = 0;
  while (i < line.length && IsConversionSpace(line.text[i])) ++i;
  bool negative = false;
  if (i < line.length && (line.text[i] == '+' || line.text[i] == '-')) {
    negative = line.text[i] == '-';
    ++i;
  }
  if (i >= line.length || line.text[i] < '0' || line.text[i] > '9') {
    return false;
  }
  uint16_t result = 0;
  for (; i < line.length && line.text[i] >= '0' && line.text[i] <= '9'; ++i) {
    result = static_cast<uint16_t>(result * 10u + (line.text[i] - '0'));
  }
  *value = negative ? static_cast<uint16_t>(0u - result) : result;
  return true;
}

void TakeUserName(const Line& line, ControlFile* out) {
  const size_t kept =
      line.length < kUserNameLength ? line.length : kUserNameLength;
  std::memcpy(out->userName, line.text, kept);
  // The name is what is kept: 25 blanks followed by more text name nobody,
  // and would match every blank To field.
  bool blank = true;
  for (size_t i = 0; i < kept; ++i) {
    if (line.text[i] != ' ') {
      blank = false;
      break;
    }
  }
  out->hasUserName = !blank;
}

void ListConference(uint16_t word, ControlFile* out) {
  out->conferences[word >> 3] =
      static_cast<uint8_t>(out->conferences[word >> 3] | (1u << (word & 7)));
  out->listsAny = true;
}

}  // namespace

void ParseControlFile(const uint8_t* data, size_t size, ControlFile* out) {
  *out = ControlFile();
  out->found = true;
  std::memset(out->userName, ' ', kUserNameLength);
  out->userName[kUserNameLength] = '\0';

  LineReader reader{data, size};
  Line line{};
  size_t lineNumber = 0;  // of the line last read, 1-based
  while (lineNumber < kConferenceCountLine && reader.Next(&line)) {
    ++lineNumber;
    if (lineNumber == kUserNameLine) TakeUserName(line, out);
  }
  if (lineNumber < kConferenceCountLine) return;

  uint16_t countLessOne = 0;
  if (!ReadNumber16(line, &countLessOne)) return;
  // The count is held in 16 signed bits, so a count less one of 32767 wraps
  // to a negative count and lists nothing.
  const int16_t count =
      static_cast<int16_t>(static_cast<uint16_t>(countLessOne + 1u));
  for (int16_t k = 0; k < count; ++k) {
    // Each conference takes two lines: its number, then its name.
    if (!reader.Next(&line)) return;
    uint16_t word = 0;
    if (ReadNumber16(line, &word)) ListConference(word, out);
    if (!reader.Next(&line)) return;
  }
}

}  // namespace twinsweep
