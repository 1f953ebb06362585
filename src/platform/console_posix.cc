#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace twinsweep {

namespace {
char g_buffer[4096];
size_t g_used = 0;
void (*g_sink)(const char*, size_t) = nullptr;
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
  size_t done = 0;
  while (done < g_used) {
    ssize_t put = write(STDOUT_FILENO, g_buffer + done, g_used - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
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

void ExitProcess(int code) {
  ConsoleFlush();
  std::exit(code);
}

}  // namespace twinsweep
