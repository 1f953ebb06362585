// The serial copy on Linux. Devices are opened with O_NONBLOCK so that an
// absent carrier never blocks the open and a full device never blocks a
// write: every wait is a poll loop of our own, bounded by
// serial_wait::kWaitLimitMillis.
//
// State lives in this file: the table in use, the device that the last
// successful SerialResolveDirect found, and the open device of the run.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/serial.h"
#include "platform/serial_wait.h"

namespace twinsweep {

namespace {

using serial_wait::Poll;
using serial_wait::WaitFor;
using serial_wait::WaitForLine;

// ttyS devices searched for a base address: the kernel's usual maximum.
constexpr int kDefaultDeviceCount = 32;

bool KernelSerialInfo(int fd, int* type, unsigned* ioPort) {
  serial_struct info = {};
  if (ioctl(fd, TIOCGSERIAL, &info) != 0) return false;
  *type = info.type;
  *ioPort = static_cast<unsigned>(info.port);
  return true;
}

bool KernelClearToSend(int fd, bool* on) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) return false;
  *on = (lines & TIOCM_CTS) != 0;
  return true;
}

bool KernelTransmitterEmpty(int fd, bool* empty) {
  // TIOCSER_TEMT is reported once the kernel's transmit buffer, the holding
  // register and the shift register are all empty.
  unsigned lsr = 0;
  if (ioctl(fd, TIOCSERGETLSR, &lsr) != 0) return false;
  *empty = (lsr & TIOCSER_TEMT) != 0;
  return true;
}

void KernelSleepMicros(unsigned micros) {
  timespec rest = {static_cast<time_t>(micros / 1000000),
                   static_cast<long>(micros % 1000000) * 1000};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

int64_t KernelMonotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const SerialDeviceTable kKernelDevices = {
    .pathPattern = "/dev/ttyS%d",
    .deviceCount = kDefaultDeviceCount,
    .serialInfo = KernelSerialInfo,
    .clearToSend = KernelClearToSend,
    .transmitterEmpty = KernelTransmitterEmpty,
    .sleepMicros = KernelSleepMicros,
    .monotonicMillis = KernelMonotonicMillis,
};

const SerialDeviceTable* g_devices = &kKernelDevices;

// The device SerialResolveDirect found, so that SerialBegin opens that very
// device again; a UART known by memory address only cannot be found by its
// I/O port.
struct ResolvedDevice {
  bool valid = false;
  uint16_t commPort = 0;
  int index = 0;
};
ResolvedDevice g_resolved;

// The device of the run. fd -1: no serial copy (none asked for, none found,
// or dropped).
struct SerialCopy {
  int fd = -1;
  bool direct = false;
  bool restoreTermios = false;
  termios saved = {};
};
SerialCopy g_copy;

const SerialDeviceTable& Devices() { return *g_devices; }

// Opens the device of the given index; -1 when it cannot be opened.
int OpenDevice(int index) {
  char path[4096];
  int length = std::snprintf(path, sizeof path, Devices().pathPattern, index);
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return -1;
  int fd;
  do {
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// True when the device holds a UART; *ioPort is then its I/O base address
// (0 for a UART known by memory address only).
bool HasUart(int fd, unsigned* ioPort) {
  int type = PORT_UNKNOWN;
  if (!Devices().serialInfo(fd, &type, ioPort)) return false;
  return type != PORT_UNKNOWN;
}

// Index of the device whose UART sits at the I/O base address, or -1.
int FindByIoPort(unsigned base) {
  for (int index = 0; index < Devices().deviceCount; ++index) {
    int fd = OpenDevice(index);
    if (fd < 0) continue;
    unsigned ioPort = 0;
    bool found = HasUart(fd, &ioPort) && ioPort == base;
    close(fd);
    if (found) return index;
  }
  return -1;
}

void EndCopy() {
  if (g_copy.fd < 0) return;
  // TCSANOW: output already written has been through (or past) the output
  // processing, and TCSADRAIN could wait for ever on a stalled line.
  if (g_copy.restoreTermios) tcsetattr(g_copy.fd, TCSANOW, &g_copy.saved);
  close(g_copy.fd);
  g_copy = SerialCopy();
}

// One write attempt on the non-blocking device; kNotYet when it cannot take
// the byte now. Trying the write itself, rather than asking poll() for
// POLLOUT, also takes a byte the kernel has room for while poll() would still
// hold back POLLOUT until its buffer drains below a wake-up mark.
Poll TryWrite(int fd, uint8_t byte) {
  ssize_t written = write(fd, &byte, 1);
  if (written == 1) return Poll::kReady;
  if (written == 0 || errno == EAGAIN || errno == EWOULDBLOCK ||
      errno == EINTR) {
    return Poll::kNotYet;
  }
  return Poll::kBroken;
}

}  // namespace

void SetSerialDevices(const SerialDeviceTable* table) {
  g_devices = table != nullptr ? table : &kKernelDevices;
  g_resolved = ResolvedDevice();
}

bool SerialResolveDirect(uint16_t commPort, uint16_t* resolved) {
  g_resolved = ResolvedDevice();
  if (commPort == 0) {
    *resolved = 0;
    return true;
  }
  int index = -1;
  uint16_t result = commPort;
  if (commPort >= 1 && commPort <= 4) {
    int fd = OpenDevice(commPort - 1);
    if (fd < 0) return false;
    unsigned ioPort = 0;
    bool uart = HasUart(fd, &ioPort);
    close(fd);
    if (!uart) return false;
    index = commPort - 1;
    // An I/O port that does not fit the 16-bit setting cannot be named by
    // it; such a UART is used like one known by memory address only.
    if (ioPort != 0 && ioPort <= 0xFFFF) result = static_cast<uint16_t>(ioPort);
  } else {
    index = FindByIoPort(commPort);
    if (index < 0) return false;
  }
  g_resolved.valid = true;
  g_resolved.commPort = result;
  g_resolved.index = index;
  *resolved = result;
  return true;
}

void SerialBegin(bool fossil, uint16_t commPort) {
  EndCopy();
  int index;
  if (fossil) {
    index = commPort;
  } else if (commPort == 0) {
    return;
  } else if (g_resolved.valid && g_resolved.commPort == commPort) {
    index = g_resolved.index;
  } else {
    index = FindByIoPort(commPort);
    if (index < 0) return;
  }
  int fd = OpenDevice(index);
  if (fd < 0) return;
  g_copy.fd = fd;
  g_copy.direct = !fossil;
  // Only OPOST changes: speed, data format and flow control stay as the
  // starting program left them. A device that is not a terminal has no
  // output processing to switch off.
  if (tcgetattr(fd, &g_copy.saved) == 0) {
    termios raw = g_copy.saved;
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(fd, TCSANOW, &raw) == 0) g_copy.restoreTermios = true;
  }
}

void SerialPutByte(uint8_t byte) {
  if (g_copy.fd < 0) return;
  int fd = g_copy.fd;
  int64_t start = Devices().monotonicMillis();
  bool sent = true;
  if (g_copy.direct) {
    sent = WaitForLine(Devices(), fd, start);
  }
  sent = sent &&
         WaitFor(Devices(), start, [fd, byte] { return TryWrite(fd, byte); });
  // The caller on line loses the rest of the run's text; the console copy
  // goes on, so the run itself is not disturbed.
  if (!sent) EndCopy();
}

void SerialEnd() { EndCopy(); }

}  // namespace twinsweep
