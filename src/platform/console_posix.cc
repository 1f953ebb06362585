/*
 * Writes console bytes straight to the descriptors; text needs no line-end change here.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace twinsweep {

void WriteToStandardStream(StandardStream stream, const char* bytes, size_t n) {
  const int fd =
      stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  size_t done = 0;
  while (done < n) {
    ssize_t put = write(fd, bytes + done, n - done);
    // A signal before any byte was written only repeats the call; other errors drop the rest.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
}

void ConsoleWriteText(const char* bytes, size_t n) { ConsoleWrite(bytes, n); }

}  // namespace twinsweep
