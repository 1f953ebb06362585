// The clock and the time zone as the C runtime gives them: the TZ
// variable where it is set (TZ=UTC0, say), Windows' own time zone
// otherwise.
#include <time.h>

#include "platform/clock.h"
#include "platform/test_hooks.h"

namespace twinsweep {

int64_t NowSeconds() {
  if (Hooks().now != nullptr) return Hooks().now();
  return static_cast<int64_t>(_time64(nullptr));
}

// The C runtime converts no time before 1970: such a time gives 0.
size_t FormatLocalTime(int64_t seconds, const char* format, char* out,
                       size_t size) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  struct tm parts;
  if (_localtime64_s(&parts, &t) != 0) return 0;
  // The program never calls setlocale, so strftime speaks the C locale's
  // names whatever the user's settings say.
  return strftime(out, size, format, &parts);
}

size_t FormatUtcTime(int64_t seconds, const char* format, char* out,
                     size_t size) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  struct tm parts;
  if (_gmtime64_s(&parts, &t) != 0) return 0;
  return strftime(out, size, format, &parts);
}

}  // namespace twinsweep
