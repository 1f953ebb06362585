#include "platform/wide_text.h"

#include <cstdint>

namespace twinsweep {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

void AppendUtf8(char32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void AppendUtf16(char32_t code, std::wstring* out) {
  if (code < 0x10000) {
    out->push_back(static_cast<wchar_t>(code));
    return;
  }
  code -= 0x10000;
  out->push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
  out->push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
}

// The code point of the sequence at text[*at], moving *at past it; a byte
// that begins no well-formed sequence is U+FFFD and is passed alone. Lone
// surrogates (ED A0 80 to ED BF BF) are taken, as WTF-8 writes them.
char32_t NextCode(std::string_view text, size_t* at) {
  const auto byte = [&](size_t i) {
    return static_cast<uint8_t>(text[*at + i]);
  };
  const uint8_t lead = byte(0);
  size_t length;
  char32_t code;
  char32_t least;
  if (lead < 0x80) {
    ++*at;
    return lead;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    length = 2;
    code = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    code = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4;
    code = lead & 0x07u;
    least = 0x10000;
  } else {
    ++*at;
    return kReplacement;
  }
  if (text.size() - *at < length) {
    ++*at;
    return kReplacement;
  }
  for (size_t i = 1; i < length; ++i) {
    const uint8_t next = byte(i);
    if ((next & 0xC0) != 0x80) {
      ++*at;
      return kReplacement;
    }
    code = (code << 6) | (next & 0x3Fu);
  }
  if (code < least || code > 0x10FFFF) {
    ++*at;
    return kReplacement;
  }
  *at += length;
  return code;
}

}  // namespace

std::wstring WideFromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) AppendUtf16(NextCode(text, &at), &out);
  return out;
}

std::string Utf8FromWide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = static_cast<char32_t>(text[i]);
    if (IsHighSurrogate(unit) && i + 1 < text.size() &&
        IsLowSurrogate(static_cast<char32_t>(text[i + 1]))) {
      const char32_t low = static_cast<char32_t>(text[++i]);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else if (unit > 0x10FFFF) {
      unit = kReplacement;  // a 32-bit wchar_t holds more than UTF-16 can
    }
    AppendUtf8(unit, &out);
  }
  return out;
}

}  // namespace twinsweep
