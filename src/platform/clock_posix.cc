#include <time.h>

#include "platform/clock.h"
#include "platform/test_hooks.h"

namespace twinsweep {

int64_t NowSeconds() {
  if (Hooks().now != nullptr) return Hooks().now();
  return static_cast<int64_t>(time(nullptr));
}

size_t FormatLocalTime(int64_t seconds, const char* format, char* out,
                       size_t size) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  if (localtime_r(&t, &parts) == nullptr) return 0;
  // The program never calls setlocale, so strftime speaks the C locale's
  // names whatever the user's environment says.
  return strftime(out, size, format, &parts);
}

size_t FormatUtcTime(int64_t seconds, const char* format, char* out,
                     size_t size) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  if (gmtime_r(&t, &parts) == nullptr) return 0;
  return strftime(out, size, format, &parts);
}

}  // namespace twinsweep
