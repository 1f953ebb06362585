#include "platform/windows_names.h"

#include "platform/ascii.h"

namespace twinsweep {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The digit of COMn and LPTn: 0 to 9, or a superscript 1, 2 or 3 in UTF-8.
bool IsPortDigit(std::string_view text) {
  if (text.size() == 1) return text[0] >= '0' && text[0] <= '9';
  return text == "\xC2\xB9" || text == "\xC2\xB2" || text == "\xC2\xB3";
}

}  // namespace

size_t WindowsFileNameAt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i;
  }
  if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') return 2;
  return 0;
}

bool IsWindowsDeviceName(std::string_view path) {
  std::string_view name = path.substr(WindowsFileNameAt(path));
  const size_t end = name.find_first_of(".:");
  if (end != std::string_view::npos) name = name.substr(0, end);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualIgnoringAsciiCase(name, device)) return true;
  }
  if (name.size() < 4) return false;
  const std::string_view stem = name.substr(0, 3);
  return (EqualIgnoringAsciiCase(stem, "COM") ||
          EqualIgnoringAsciiCase(stem, "LPT")) &&
         IsPortDigit(name.substr(3));
}

}  // namespace twinsweep
