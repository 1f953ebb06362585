// The output channel: one way for every message line to reach the local
// console and, when a comm port is set, the caller on the serial line.
//
// WriteChar sends one byte to both. WriteText sends a text, putting a CR
// before each LF. WriteLine is WriteText followed by CR LF. So every line on
// the port ends in exactly CR LF, and an LF inside a text becomes CR LF.
// Every text reaches the console when it is written, so a caller on line
// follows the run as it goes.
#ifndef TWINSWEEP_OUTPUT_OUTPUT_CHANNEL_H_
#define TWINSWEEP_OUTPUT_OUTPUT_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace twinsweep {

// Starts the serial copy: fossil set takes commPort as a FOSSIL port number,
// otherwise as a resolved UART base address (0: console only).
void OpenOutputChannel(bool fossil, uint16_t commPort);
// Flushes the console and ends the serial copy, restoring the device.
void CloseOutputChannel();

void WriteChar(uint8_t byte);
void WriteText(std::string_view text);
void WriteLine(std::string_view text);

// Console only, bypassing the serial copy (the comm-port message and the
// memory line), bytes unchanged but each LF, which ends a line as the
// system's text stream does (ConsoleWriteText, platform/console.h).
void WriteConsoleOnly(std::string_view text);

}  // namespace twinsweep

#endif  // TWINSWEEP_OUTPUT_OUTPUT_CHANNEL_H_
