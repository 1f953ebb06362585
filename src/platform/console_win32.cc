// The console on Windows: the bytes go to the standard handles with
// WriteFile, untranslated, as on POSIX; a console window shows them in its
// code page, as it showed the DOS program's. Only ConsoleWriteText writes
// CR LF for LF, as a text-mode stream does.
#include <windows.h>

#include "platform/console.h"

namespace twinsweep {

void WriteToStandardStream(StandardStream stream, const char* bytes, size_t n) {
  HANDLE handle = GetStdHandle(
      stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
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

}  // namespace twinsweep
