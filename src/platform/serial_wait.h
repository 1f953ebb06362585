// The serial copy's waits, the same on every system (serial_posix.cc,
// serial_win32.cc): each wait polls a check, pausing between polls, until
// it is ready, it breaks, or the byte's wait has run past its limit.
#ifndef TWINSWEEP_PLATFORM_SERIAL_WAIT_H_
#define TWINSWEEP_PLATFORM_SERIAL_WAIT_H_

#include <cstdint>

#include "platform/serial.h"

namespace twinsweep::serial_wait {

// A wait for one byte longer than this drops the serial copy for the run.
inline constexpr int64_t kWaitLimitMillis = 10000;
// Pause between two polls of the device. At the slowest common line speed
// (300 bit/s) a byte takes 33 ms, at 115200 bit/s 87 us; a millisecond keeps
// the poll cheap without slowing a fast line much.
inline constexpr unsigned kPollMicros = 1000;

enum class Poll { kReady, kNotYet, kBroken };

// Polls until the check is ready, sleeping between polls. False when it
// broke or the wait that began at startMillis ran past the limit.
template <typename Check>
bool WaitFor(const SerialDeviceTable& devices, int64_t startMillis,
             Check check) {
  for (;;) {
    Poll state = check();
    if (state == Poll::kReady) return true;
    if (state == Poll::kBroken) return false;
    if (devices.monotonicMillis() - startMillis > kWaitLimitMillis) {
      return false;
    }
    devices.sleepMicros(kPollMicros);
  }
}

// The direct path's wait before a byte: Clear To Send, then the transmitter
// empty. A status that cannot be read will not become readable by waiting.
inline bool WaitForLine(const SerialDeviceTable& devices, int fd,
                        int64_t startMillis) {
  auto state = [fd](bool (*read)(int, bool*)) {
    bool on = false;
    if (!read(fd, &on)) return Poll::kBroken;
    return on ? Poll::kReady : Poll::kNotYet;
  };
  return WaitFor(devices, startMillis,
                 [&] { return state(devices.clearToSend); }) &&
         WaitFor(devices, startMillis,
                 [&] { return state(devices.transmitterEmpty); });
}

}  // namespace twinsweep::serial_wait

#endif  // TWINSWEEP_PLATFORM_SERIAL_WAIT_H_
