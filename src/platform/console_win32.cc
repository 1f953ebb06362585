// The console on Windows: the bytes go to the standard handles with
// WriteFile, untranslated, as on POSIX; a console window shows them in its
// code page, as it showed the DOS program's. Only ConsoleWriteText writes
// CR LF for LF, as a text-mode stream does.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/console.h"

namespace twinsweep {

namespace {
char g_buffer[4096];
size_t g_used = 0;
void (*g_sink)(const char*, size_t) = nullptr;
void (*g_errorSink)(const char*, size_t) = nullptr;

void WriteAll(DWORD which, const char* bytes, size_t n) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  size_t done = 0;
  while (done < n) {
    const size_t left = n - done;
    DWORD put = 0;
    if (!WriteFile(handle, bytes + done,
                   static_cast<DWORD>(left < 65536 ? left : 65536), &put,
                   nullptr) ||
        put == 0) {
      break;
    }
    done += put;
  }
}

}  // namespace

void SetConsoleSinkForTesting(void (*sink)(const char* bytes, size_t n)) {
  g_sink = sink;
}

void ConsoleFlush() {
  if (g_sink != nullptr) {
    g_sink(g_buffer, g_used);
    g_used = 0;
    return;
  }
  WriteAll(STD_OUTPUT_HANDLE, g_buffer, g_used);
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

void ConsoleWriteText(const char* bytes, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != '\n') continue;
    ConsoleWrite(bytes + start, i - start);
    ConsoleWrite("\r", 1);
    start = i;  // the LF goes out with the next run of bytes
  }
  ConsoleWrite(bytes + start, n - start);
}

void SetErrorSinkForTesting(void (*sink)(const char* bytes, size_t n)) {
  g_errorSink = sink;
}

// The diagnostic ends in LF, as on POSIX: a console shows it as a line.
void WriteErrorLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  if (g_errorSink != nullptr) {
    g_errorSink(text.data(), text.size());
    return;
  }
  WriteAll(STD_ERROR_HANDLE, text.data(), text.size());
}

}  // namespace twinsweep
