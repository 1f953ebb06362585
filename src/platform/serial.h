// The serial copy of the output channel: every byte the channel writes goes
// to the console and, when a comm port is set, to a serial device.
//
// Two paths, as chosen by the FOSSIL flag:
// - Direct: the comm port is a UART's I/O base address (COM1 to COM4 are
//   resolved first, from /dev/ttyS0 to /dev/ttyS3). Before each byte the
//   layer waits for Clear To Send and then for the transmitter to be empty.
// - FOSSIL: port N (0 first) is /dev/ttyS<N>; each byte waits until the
//   device takes it.
// Speed and data format are never changed; output post-processing (OPOST) is
// switched off for the run and restored by SerialEnd, so the line carries
// exactly the bytes written. A wait of more than 10 seconds drops the serial
// copy for the rest of the run, silently; so does a device whose status
// cannot be read or whose write fails with an error other than "try again".
// Nothing here reports an error.
//
// On Windows the devices are \\.\COM1 to \\.\COM4 for the direct path
// (Clear To Send from GetCommModemStatus, the transmitter empty when the
// driver's output queue is), where a base address names no port; FOSSIL
// port N is COM(N+1). No setting of the port is touched there at all, and
// the table's descriptors hold the device's HANDLE.
#ifndef TWINSWEEP_PLATFORM_SERIAL_H_
#define TWINSWEEP_PLATFORM_SERIAL_H_

#include <cstdint>

namespace twinsweep {

// What the layer asks of a device; the defaults ask the kernel (TIOCGSERIAL,
// TIOCMGET, TIOCSERGETLSR). Tests point these at a pseudo-terminal and a
// stand-in for the modem and line status.
struct SerialDeviceTable {
  // printf pattern of the device path with one %d for the index
  // ("/dev/ttyS%d").
  const char* pathPattern;
  // Number of devices searched when a base address is given.
  int deviceCount;
  // Fills the UART type (0: unknown, no UART) and its I/O port. False when the
  // device does not answer.
  bool (*serialInfo)(int fd, int* type, unsigned* ioPort);
  // Clear To Send on? False when it cannot be read.
  bool (*clearToSend)(int fd, bool* on);
  // Transmitter empty? False when it cannot be read.
  bool (*transmitterEmpty)(int fd, bool* empty);
  // Sleeps between polls, in microseconds.
  void (*sleepMicros)(unsigned micros);
  // Monotonic clock in milliseconds, for the 10-second limit.
  int64_t (*monotonicMillis)();
};

// Replaces the table (tests); pass nullptr to return to the default.
void SetSerialDevices(const SerialDeviceTable* table);

// Direct path, before any output: a comm port 1 to 4 names /dev/ttyS0 to 3;
// it exists when the device opens and reports a UART, and *resolved becomes
// its I/O base address (or stays the number given for a UART known by memory
// address only). Any other non-zero number must be the I/O base address of
// one of the devices. Returns false when no such device exists. A port of 0
// is always true and unchanged. On Windows a port 1 to 4 exists when COMn
// opens and answers as a serial device, or another program holds it open;
// it stays the number given, and any other number names no port.
bool SerialResolveDirect(uint16_t commPort, uint16_t* resolved);

// Starts the serial copy for the run: fossil true takes commPort as a FOSSIL
// port number, false as a resolved base address (0: no serial copy).
void SerialBegin(bool fossil, uint16_t commPort);
// Sends one byte, waiting as the path requires. Does nothing when no copy is
// active or it was dropped.
void SerialPutByte(uint8_t byte);
// Restores the device's output processing and closes it. Safe to call twice.
void SerialEnd();

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_SERIAL_H_
