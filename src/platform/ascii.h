// ASCII letter case, as the packet's names and fields and the options
// compare it: only a to z and A to Z, whatever the locale; every other
// byte (the CP437 letters above 0x7F among them) is itself.
#ifndef TWINSWEEP_PLATFORM_ASCII_H_
#define TWINSWEEP_PLATFORM_ASCII_H_

#include <cstdint>
#include <string_view>

namespace twinsweep {

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr uint8_t AsciiUpper(uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// The same bytes but for the case of ASCII letters.
constexpr bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_ASCII_H_
