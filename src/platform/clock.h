// The system clock in whole seconds since 1 January 1970, and its local
// breakdown. Only the difference of two readings, or a reading converted at
// a file boundary, means anything to the program.
#ifndef TWINSWEEP_PLATFORM_CLOCK_H_
#define TWINSWEEP_PLATFORM_CLOCK_H_

#include <cstddef>
#include <cstdint>

namespace twinsweep {

// Tests replace it through Hooks().now (platform/test_hooks.h).
int64_t NowSeconds();

// Formats a time as local time with strftime in the C locale. Returns the
// length written, 0 when the time cannot be converted.
size_t FormatLocalTime(int64_t seconds, const char* format, char* out,
                       size_t size);

// The same in UTC, for diagnostics.
size_t FormatUtcTime(int64_t seconds, const char* format, char* out,
                     size_t size);

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_CLOCK_H_
