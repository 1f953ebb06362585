#include "output/output_channel.h"

#include "platform/console.h"
#include "platform/serial.h"

namespace twinsweep {

namespace {

bool g_serial = false;

void PutBoth(const char* bytes, size_t n) {
  ConsoleWrite(bytes, n);
  if (g_serial) {
    for (size_t i = 0; i < n; ++i) {
      SerialPutByte(static_cast<uint8_t>(bytes[i]));
    }
  }
}

// Each LF goes out as CR LF.
void PutText(std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    PutBoth(text.data() + start, i - start);
    PutBoth("\r", 1);
    start = i;  // the LF itself goes out with the next run of bytes
  }
  PutBoth(text.data() + start, text.size() - start);
}

}  // namespace

void OpenOutputChannel(bool fossil, uint16_t commPort) {
  g_serial = fossil || commPort != 0;
  if (g_serial) SerialBegin(fossil, commPort);
}

void CloseOutputChannel() {
  ConsoleFlush();
  SerialEnd();
  g_serial = false;
}

void WriteChar(uint8_t byte) {
  char c = static_cast<char>(byte);
  PutBoth(&c, 1);
}

void WriteText(std::string_view text) {
  PutText(text);
  // The caller on line follows the run as it goes: a text reaches the
  // terminal when it is written, not when a buffer fills.
  ConsoleFlush();
}

void WriteLine(std::string_view text) {
  PutText(text);
  PutBoth("\r\n", 2);
  ConsoleFlush();
}

void WriteConsoleOnly(std::string_view text) {
  ConsoleWriteText(text.data(), text.size());
  ConsoleFlush();
}

}  // namespace twinsweep
