// The local console: standard output, bytes passed unchanged (no line-end
// translation on this platform).
#ifndef TWINSWEEP_PLATFORM_CONSOLE_H_
#define TWINSWEEP_PLATFORM_CONSOLE_H_

#include <cstddef>

namespace twinsweep {

// Appends bytes to the console buffer.
void ConsoleWrite(const char* bytes, size_t n);
// Hands the buffered bytes to standard output. Write errors are ignored: the
// console is a courtesy, never a reason to stop a run.
void ConsoleFlush();

// Sends flushed console bytes to sink instead of standard output (tests);
// nullptr returns to standard output.
void SetConsoleSinkForTesting(void (*sink)(const char* bytes, size_t n));

// Ends the process with the exit code, after flushing the console.
[[noreturn]] void ExitProcess(int code);

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_CONSOLE_H_
