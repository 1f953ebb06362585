// UTF-8, the program's text inside, and UTF-16, the text of the wide
// interfaces of Windows (paths, the command line, the environment). No OS
// calls: the conversions are the program's own, the same on every system,
// and tested on every system. A wchar_t holds one UTF-16 code unit (on
// Windows it is 16 bits wide; elsewhere it only serves the tests).
//
// Every UTF-16 text converts and converts back unchanged: a surrogate that
// is not one of a pair (Windows names may hold one) becomes the three bytes
// of its code point, as WTF-8 writes it, and reads back as itself. A byte
// that begins no well-formed sequence reads as U+FFFD.
#ifndef TWINSWEEP_PLATFORM_WIDE_TEXT_H_
#define TWINSWEEP_PLATFORM_WIDE_TEXT_H_

#include <string>
#include <string_view>

namespace twinsweep {

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_WIDE_TEXT_H_
