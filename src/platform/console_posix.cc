#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/console.h"

namespace twinsweep {

namespace {
char g_buffer[4096];
size_t g_used = 0;
void (*g_sink)(const char*, size_t) = nullptr;
void (*g_errorSink)(const char*, size_t) = nullptr;

void WriteAll(int fd, const char* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t put = write(fd, bytes + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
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
  WriteAll(STDOUT_FILENO, g_buffer, g_used);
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

void ConsoleWriteText(const char* bytes, size_t n) { ConsoleWrite(bytes, n); }

void SetErrorSinkForTesting(void (*sink)(const char* bytes, size_t n)) {
  g_errorSink = sink;
}

void WriteErrorLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  if (g_errorSink != nullptr) {
    g_errorSink(text.data(), text.size());
    return;
  }
  WriteAll(STDERR_FILENO, text.data(), text.size());
}

}  // namespace twinsweep
