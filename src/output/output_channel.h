// The output channel: one way for every message line to reach the local
// console and, when a comm port is set, the caller on the serial line.
//
// WriteChar sends one byte to both. WriteText sends a text, putting a CR
// before each LF. WriteLine is WriteText followed by CR LF. So every line on
// the port ends in exactly CR LF, and an LF inside a text becomes CR LF.
//
// Failures end the run here and only here: Fail writes its line through the
// channel, runs the cleanup the run registered (flushing and removing files
// as the run's state requires), flushes the console, restores the serial
// device, and exits with the code.
#ifndef TWINSWEEP_OUTPUT_OUTPUT_CHANNEL_H_
#define TWINSWEEP_OUTPUT_OUTPUT_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace twinsweep {

enum class ExitCode : int {
  kNoDuplicates = 0,
  kDuplicates = 1,
  kBadInvocation = 2,
  kNoMemory = 3,
  kFileError = 4,
  kDiskFull = 5,
};

// Starts the serial copy: fossil set takes commPort as a FOSSIL port number,
// otherwise as a resolved UART base address (0: console only).
void OpenOutputChannel(bool fossil, uint16_t commPort);

void WriteChar(uint8_t byte);
void WriteText(std::string_view text);
void WriteLine(std::string_view text);

// Console only, bypassing the serial copy (the comm-port message and the
// memory line), bytes unchanged.
void WriteConsoleOnly(std::string_view text);

// Cleanup run before every exit, failure or normal. It must not call Fail.
using ExitCleanup = void (*)(bool failure);
void SetExitCleanup(ExitCleanup cleanup);

[[noreturn]] void Fail(ExitCode code, std::string_view line);
// The clock guard's failure has two lines.
[[noreturn]] void Fail(ExitCode code, std::string_view line1,
                       std::string_view line2);
// Normal end of the run.
[[noreturn]] void Finish(ExitCode code);

}  // namespace twinsweep

#endif  // TWINSWEEP_OUTPUT_OUTPUT_CHANNEL_H_
