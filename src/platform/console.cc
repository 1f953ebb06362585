// The console's buffer and the test sinks, the same on every system; the
// writing to the standard streams is the system's (console_posix.cc,
// console_win32.cc).
#include "platform/console.h"

#include <cstring>
#include <string>

namespace twinsweep {

namespace {
char g_buffer[4096];
size_t g_used = 0;
void (*g_sink)(const char*, size_t) = nullptr;
void (*g_errorSink)(const char*, size_t) = nullptr;
}  // namespace

void SetConsoleSinkForTesting(void (*sink)(const char* bytes, size_t n)) {
  g_sink = sink;
}

void ConsoleFlush() {
  if (g_sink != nullptr) {
    g_sink(g_buffer, g_used);
  } else {
    WriteToStandardStream(StandardStream::kOutput, g_buffer, g_used);
  }
  g_used = 0;
}

void ConsoleWrite(const char* bytes, size_t n) {
  while (n > 0) {
    if (g_used == sizeof g_buffer) ConsoleFlush();
    size_t room = sizeof g_buffer - g_used;
    size_t take = n < room ? n : room;
    std::memcpy(g_buffer + g_used, bytes, take);
    g_used += take;
    bytes += take;
    n -= take;
  }
}

void SetErrorSinkForTesting(void (*sink)(const char* bytes, size_t n)) {
  g_errorSink = sink;
}

// The diagnostic ends in LF on every system: a console shows it as a line.
void WriteErrorLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  if (g_errorSink != nullptr) {
    g_errorSink(text.data(), text.size());
    return;
  }
  WriteToStandardStream(StandardStream::kError, text.data(), text.size());
}

}  // namespace twinsweep
