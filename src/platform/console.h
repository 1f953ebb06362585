// The local console: standard output, bytes passed unchanged (no line-end
// translation, on Windows too: the bytes go out as on POSIX), but for the
// console-only text of ConsoleWriteText.
#ifndef TWINSWEEP_PLATFORM_CONSOLE_H_
#define TWINSWEEP_PLATFORM_CONSOLE_H_

#include <cstddef>
#include <string_view>

namespace twinsweep {

// Appends bytes to the console buffer.
void ConsoleWrite(const char* bytes, size_t n);
// Appends text whose lines end in LF, each LF written as the system's text
// stream writes a line end: LF on POSIX, CR LF on Windows. For the lines
// that go to the console alone, which the output channel's CR LF does not
// reach.
void ConsoleWriteText(const char* bytes, size_t n);
// Hands the buffered bytes to standard output. Write errors are ignored: the
// console is a courtesy, never a reason to stop a run.
void ConsoleFlush();

// Sends flushed console bytes to sink instead of standard output (tests);
// nullptr returns to standard output.
void SetConsoleSinkForTesting(void (*sink)(const char* bytes, size_t n));

// Writes a line to the error stream, a line end added, at once (the error
// stream is not buffered). Errors are ignored as for the console.
void WriteErrorLine(std::string_view line);

// Sends error lines (their line end included) to sink instead of the error
// stream (tests, fuzzing); nullptr returns to the error stream.
void SetErrorSinkForTesting(void (*sink)(const char* bytes, size_t n));

// The system's part (console_posix.cc, console_win32.cc): writes the bytes
// to standard output or the error stream, as far as the stream takes them.
enum class StandardStream { kOutput, kError };
void WriteToStandardStream(StandardStream stream, const char* bytes, size_t n);

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_CONSOLE_H_
