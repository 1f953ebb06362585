// The serial copy on Windows, through the COM ports' devices (\\.\COMn).
// The direct path knows COM1 to COM4: a UART's base address cannot be
// reached from a Windows program, so a comm port given as one is a port
// that does not exist. A FOSSIL port N is COM(N+1), FOSSIL's numbering.
//
// The port's settings (speed, data format, flow control, time-outs) are
// never touched. Writes are overlapped, so that the 10-second limit holds
// whatever time-outs the port was left with: a byte the device has not
// taken by then is cancelled and the copy dropped for the run.
//
// The table's int descriptors hold the device's HANDLE, as files' do
// (files_win32.cc).
#include <windows.h>

#include <cstdio>

#include "platform/serial.h"
#include "platform/serial_wait.h"

namespace twinsweep {

namespace {

using serial_wait::kWaitLimitMillis;
using serial_wait::WaitForLine;

// COM1 to COM4: the ports a DOS program's BIOS table named.
constexpr uint16_t kDirectPorts = 4;

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

int FdOf(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

bool SystemSerialInfo(int fd, int* type, unsigned* ioPort) {
  COMMPROP properties = {};
  if (!GetCommProperties(HandleOf(fd), &properties)) return false;
  // Any serial device the system drives counts as the port's UART; its
  // I/O address is not the program's to know.
  *type = 1;
  *ioPort = 0;
  return true;
}

bool SystemClearToSend(int fd, bool* on) {
  DWORD status = 0;
  if (!GetCommModemStatus(HandleOf(fd), &status)) return false;
  *on = (status & MS_CTS_ON) != 0;
  return true;
}

// Empty when the driver holds no byte still to send.
bool SystemTransmitterEmpty(int fd, bool* empty) {
  DWORD errors = 0;
  COMSTAT status = {};
  if (!ClearCommError(HandleOf(fd), &errors, &status)) return false;
  *empty = status.cbOutQue == 0;
  return true;
}

void SystemSleepMicros(unsigned micros) { Sleep((micros + 999) / 1000); }

int64_t SystemMonotonicMillis() {
  return static_cast<int64_t>(GetTickCount64());
}

const SerialDeviceTable kSystemDevices = {
    .pathPattern = "\\\\.\\COM%d",
    .deviceCount = kDirectPorts,
    .serialInfo = SystemSerialInfo,
    .clearToSend = SystemClearToSend,
    .transmitterEmpty = SystemTransmitterEmpty,
    .sleepMicros = SystemSleepMicros,
    .monotonicMillis = SystemMonotonicMillis,
};

const SerialDeviceTable* g_devices = &kSystemDevices;

// The device of the run. fd -1: no serial copy (none asked for, none found,
// or dropped).
struct SerialCopy {
  int fd = -1;
  bool direct = false;
  HANDLE written = nullptr;  // the event of the overlapped writes
};
SerialCopy g_copy;

const SerialDeviceTable& Devices() { return *g_devices; }

// Opens COM<number>; -1 when it cannot be opened (*busy: it is there, but
// another program holds it).
int OpenDevice(int number, bool* busy) {
  *busy = false;
  char path[64];
  int length = std::snprintf(path, sizeof path, Devices().pathPattern, number);
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return -1;
  wchar_t wide[64];
  for (int i = 0; i <= length; ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(path[i]));
  }
  HANDLE handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *busy = GetLastError() == ERROR_ACCESS_DENIED;
    return -1;
  }
  return FdOf(handle);
}

void EndCopy() {
  if (g_copy.fd < 0) return;
  CloseHandle(HandleOf(g_copy.fd));
  if (g_copy.written != nullptr) CloseHandle(g_copy.written);
  g_copy = SerialCopy();
}

// Writes the byte, waiting for the device to take it until the limit that
// began at startMillis. False when it did not.
bool WriteByte(int64_t startMillis, uint8_t byte) {
  HANDLE handle = HandleOf(g_copy.fd);
  OVERLAPPED request = {};
  request.hEvent = g_copy.written;
  DWORD put = 0;
  if (!WriteFile(handle, &byte, 1, nullptr, &request)) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    const int64_t spent = Devices().monotonicMillis() - startMillis;
    const DWORD left = spent >= kWaitLimitMillis
                           ? 0
                           : static_cast<DWORD>(kWaitLimitMillis - spent);
    if (WaitForSingleObject(request.hEvent, left) != WAIT_OBJECT_0) {
      CancelIo(handle);
      GetOverlappedResult(handle, &request, &put, TRUE);
      return false;
    }
  }
  return GetOverlappedResult(handle, &request, &put, TRUE) && put == 1;
}

}  // namespace

void SetSerialDevices(const SerialDeviceTable* table) {
  g_devices = table != nullptr ? table : &kSystemDevices;
}

// A port that another program holds open (the BBS itself, say) is there:
// it is no port that does not exist, though the copy will not reach it.
bool SerialResolveDirect(uint16_t commPort, uint16_t* resolved) {
  if (commPort == 0) {
    *resolved = 0;
    return true;
  }
  if (commPort > kDirectPorts) return false;
  bool busy = false;
  const int fd = OpenDevice(commPort, &busy);
  if (fd < 0) {
    if (!busy) return false;
  } else {
    int type = 0;
    unsigned ioPort = 0;
    const bool serial = Devices().serialInfo(fd, &type, &ioPort) && type != 0;
    CloseHandle(HandleOf(fd));
    if (!serial) return false;
  }
  *resolved = commPort;
  return true;
}

void SerialBegin(bool fossil, uint16_t commPort) {
  EndCopy();
  int number;
  if (fossil) {
    number = commPort + 1;
  } else if (commPort == 0 || commPort > kDirectPorts) {
    return;
  } else {
    number = commPort;
  }
  bool busy = false;
  const int fd = OpenDevice(number, &busy);
  if (fd < 0) return;
  HANDLE written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (written == nullptr) {
    CloseHandle(HandleOf(fd));
    return;
  }
  g_copy.fd = fd;
  g_copy.direct = !fossil;
  g_copy.written = written;
}

void SerialPutByte(uint8_t byte) {
  if (g_copy.fd < 0) return;
  const int fd = g_copy.fd;
  const int64_t start = Devices().monotonicMillis();
  bool sent = true;
  if (g_copy.direct) {
    sent = WaitForLine(Devices(), fd, start);
  }
  sent = sent && WriteByte(start, byte);
  // The caller on line loses the rest of the run's text; the console copy
  // goes on, so the run itself is not disturbed.
  if (!sent) EndCopy();
}

void SerialEnd() { EndCopy(); }

}  // namespace twinsweep
