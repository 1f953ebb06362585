#include "qwk/companion_sections.h"

#include <cstring>

namespace twinsweep {

namespace {

constexpr char kConferenceKey[] = "Conference";
constexpr size_t kConferenceKeyLength = sizeof kConferenceKey - 1;

int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }
bool IsSign(uint8_t c) { return c == '+' || c == '-'; }

size_t PutNumber(const ConferenceEdit& edit, uint8_t* out) {
  std::memcpy(out, edit.number, edit.numberLength);
  return edit.numberLength;
}

}  // namespace

LineSpan FirstLine(const uint8_t* data, size_t size) {
  const void* lf = std::memchr(data, '\n', size);
  if (lf == nullptr) return {size, size};
  const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data);
  const size_t content = at > 0 && data[at - 1] == '\r' ? at - 1 : at;
  return {at + 1, content};
}

SectionLine ClassifySectionLine(const uint8_t* content, size_t size,
                                uint32_t* offset) {
  if (size < 2 || content[0] != '[' || content[size - 1] != ']') {
    return SectionLine::kNone;
  }
  const size_t digits = size - 2;
  if (digits < 1 || digits > 8) return SectionLine::kNamed;
  uint32_t value = 0;
  for (size_t i = 1; i <= digits; ++i) {
    const int digit = HexDigit(content[i]);
    if (digit < 0) return SectionLine::kNamed;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *offset = value;
  return SectionLine::kOffset;
}

size_t FormatOffsetSection(uint32_t offset,
                           uint8_t out[kMaxOffsetSectionLength]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t digits = 1;
  while (digits < 8 && (offset >> (4 * digits)) != 0) ++digits;
  out[0] = '[';
  for (size_t i = 0; i < digits; ++i) {
    out[digits - i] = static_cast<uint8_t>(kDigits[(offset >> (4 * i)) & 0xF]);
  }
  out[digits + 1] = ']';
  return digits + 2;
}

void StartConferenceEdit(ConferenceEdit* edit, uint16_t conference) {
  *edit = ConferenceEdit();
  uint8_t reversed[5];
  uint8_t n = 0;
  unsigned value = conference;
  do {
    reversed[n++] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (uint8_t i = 0; i < n; ++i) edit->number[i] = reversed[n - 1 - i];
  edit->numberLength = n;
}

size_t StepConferenceEdit(ConferenceEdit* edit, uint8_t byte, uint8_t* out) {
  using State = ConferenceEdit::State;
  switch (edit->state) {
    case State::kKey:
      if (byte != static_cast<uint8_t>(kConferenceKey[edit->keyMatched])) {
        edit->state = State::kCopying;
      } else if (++edit->keyMatched == kConferenceKeyLength) {
        edit->state = State::kBeforeSeparator;
      }
      break;
    case State::kBeforeSeparator:
      if (byte == ':' || byte == '=') {
        edit->matched = true;
        edit->state = State::kAfterSeparator;
      } else if (!IsBlank(byte)) {
        edit->state = State::kCopying;
      }
      break;
    case State::kAfterSeparator:
      if (IsBlank(byte)) break;
      if (IsSign(byte)) {
        edit->sign = byte;
        edit->state = State::kSign;
        return 0;
      }
      if (IsDigit(byte)) {
        edit->state = State::kDigits;
        return PutNumber(*edit, out);
      }
      {
        // No number: the new one goes before this byte.
        size_t n = PutNumber(*edit, out);
        out[n] = byte;
        edit->state = State::kCopying;
        return n + 1;
      }
    case State::kSign: {
      size_t n = PutNumber(*edit, out);
      if (IsDigit(byte)) {
        edit->state = State::kDigits;
        return n;
      }
      // A lone sign stays, after the number.
      out[n++] = edit->sign;
      out[n++] = byte;
      edit->state = State::kCopying;
      return n;
    }
    case State::kDigits:
      if (IsDigit(byte)) return 0;
      edit->state = State::kCopying;
      break;
    case State::kCopying:
      break;
  }
  out[0] = byte;
  return 1;
}

size_t EndConferenceEdit(ConferenceEdit* edit, uint8_t* out) {
  using State = ConferenceEdit::State;
  size_t n = 0;
  if (edit->state == State::kAfterSeparator) {
    n = PutNumber(*edit, out);
  } else if (edit->state == State::kSign) {
    n = PutNumber(*edit, out);
    out[n++] = edit->sign;
  }
  edit->state = State::kCopying;
  return n;
}

}  // namespace twinsweep
