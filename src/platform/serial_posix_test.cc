#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/serial.h"

namespace twinsweep {
namespace {

// The stand-in serial devices: device index i is a symbolic link tty<i> in a
// temporary folder to the slave of a pseudo-terminal. The test reads on the
// master what the layer wrote and answers the UART questions itself.
constexpr int kDevices = 8;

struct Line {
  int master = -1;
  // Held open by the test, so the slave's settings live between the layer's
  // opens and the test can read them.
  int slave = -1;
  dev_t rdev = 0;
  int type = PORT_UNKNOWN;
  unsigned ioPort = 0;
  std::string received;
};

struct StandIn {
  Line lines[kDevices];
  // Clear To Send reads on at every ctsEvery-th poll, and not before the
  // fake clock reaches ctsFromMicros; the same for transmitter empty.
  int ctsEvery = 1;
  int temtEvery = 1;
  int64_t ctsFromMicros = 0;
  int64_t temtFromMicros = 0;
  int ctsPolls = 0;
  int temtPolls = 0;
  int64_t nowMicros = 5'000'000'000;
  // Drain the masters at every sleep: a device that takes bytes meanwhile.
  bool drainOnSleep = false;
  // One letter per event: c/C Clear To Send read off/on, t/T transmitter
  // read busy/empty, D a byte arrived on a master.
  std::string log;
};

StandIn* g_standIn = nullptr;

void Collect() {
  for (Line& line : g_standIn->lines) {
    if (line.master < 0) continue;
    char buffer[4096];
    ssize_t n;
    while ((n = read(line.master, buffer, sizeof buffer)) > 0) {
      line.received.append(buffer, static_cast<size_t>(n));
      g_standIn->log.append(static_cast<size_t>(n), 'D');
    }
  }
}

bool FakeSerialInfo(int fd, int* type, unsigned* ioPort) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  for (const Line& line : g_standIn->lines) {
    if (line.master >= 0 && line.rdev == status.st_rdev) {
      *type = line.type;
      *ioPort = line.ioPort;
      return true;
    }
  }
  return false;
}

bool FakeClearToSend(int, bool* on) {
  Collect();
  ++g_standIn->ctsPolls;
  *on = g_standIn->nowMicros >= g_standIn->ctsFromMicros &&
        g_standIn->ctsPolls % g_standIn->ctsEvery == 0;
  g_standIn->log += *on ? 'C' : 'c';
  return true;
}

bool FakeTransmitterEmpty(int, bool* empty) {
  Collect();
  ++g_standIn->temtPolls;
  *empty = g_standIn->nowMicros >= g_standIn->temtFromMicros &&
           g_standIn->temtPolls % g_standIn->temtEvery == 0;
  g_standIn->log += *empty ? 'T' : 't';
  return true;
}

void FakeSleepMicros(unsigned micros) {
  g_standIn->nowMicros += micros;
  if (g_standIn->drainOnSleep) Collect();
}

int64_t FakeMonotonicMillis() { return g_standIn->nowMicros / 1000; }

bool OutputProcessingOn(const Line& line) {
  termios settings;
  return tcgetattr(line.slave, &settings) == 0 &&
         (settings.c_oflag & OPOST) != 0;
}

class SerialTest : public testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/serial_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    pattern_ = folder_ + "/tty%d";
    g_standIn = &standIn_;
    table_ = {.pathPattern = pattern_.c_str(),
              .deviceCount = kDevices,
              .serialInfo = FakeSerialInfo,
              .clearToSend = FakeClearToSend,
              .transmitterEmpty = FakeTransmitterEmpty,
              .sleepMicros = FakeSleepMicros,
              .monotonicMillis = FakeMonotonicMillis};
    SetSerialDevices(&table_);
  }

  void TearDown() override {
    SerialEnd();
    SetSerialDevices(nullptr);
    for (int i = 0; i < kDevices; ++i) {
      Line& line = standIn_.lines[i];
      if (line.master < 0) continue;
      close(line.slave);
      close(line.master);
      unlink(DevicePath(i).c_str());
    }
    rmdir(folder_.c_str());
    g_standIn = nullptr;
  }

  std::string DevicePath(int index) const {
    return folder_ + "/tty" + std::to_string(index);
  }

  // Puts a pseudo-terminal at the index that reports the given UART.
  void AddDevice(int index, int type, unsigned ioPort) {
    Line& line = standIn_.lines[index];
    line.master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(line.master, 0);
    ASSERT_EQ(grantpt(line.master), 0);
    ASSERT_EQ(unlockpt(line.master), 0);
    ASSERT_EQ(fcntl(line.master, F_SETFL, O_NONBLOCK), 0);
    const char* slavePath = ptsname(line.master);
    ASSERT_NE(slavePath, nullptr);
    line.slave = open(slavePath, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line.slave, 0);
    struct stat status;
    ASSERT_EQ(fstat(line.slave, &status), 0);
    line.rdev = status.st_rdev;
    line.type = type;
    line.ioPort = ioPort;
    ASSERT_EQ(symlink(slavePath, DevicePath(index).c_str()), 0);
  }

  // Index 0: a standard COM1; 1: a device without a UART; 2: a UART known by
  // memory address only; 3: no device; 5: a UART beyond COM4.
  void AddUsualDevices() {
    AddDevice(0, PORT_16550A, 0x3F8);
    AddDevice(1, PORT_UNKNOWN, 0x2F8);
    AddDevice(2, PORT_16550A, 0);
    AddDevice(5, PORT_16550A, 0x2E8);
  }

  std::string folder_;
  std::string pattern_;
  StandIn standIn_;
  SerialDeviceTable table_ = {};
};

TEST_F(SerialTest, ResolvesDirectPorts) {
  AddUsualDevices();
  struct Case {
    const char* name;
    uint16_t commPort;
    bool exists;
    uint16_t resolved;
  };
  const Case cases[] = {
      {"COM1 becomes its base", 1, true, 0x3F8},
      {"COM2 has no UART", 2, false, 0},
      {"COM3 known by memory only keeps 3", 3, true, 3},
      {"COM4 has no device", 4, false, 0},
      {"no port", 0, true, 0},
      {"base of COM1", 0x3F8, true, 0x3F8},
      {"base beyond COM4", 0x2E8, true, 0x2E8},
      {"base of a device without UART", 0x2F8, false, 0},
      {"base of no device", 0x3E8, false, 0},
  };
  for (const Case& c : cases) {
    uint16_t resolved = 0xBEEF;
    EXPECT_EQ(SerialResolveDirect(c.commPort, &resolved), c.exists) << c.name;
    if (c.exists) {
      EXPECT_EQ(resolved, c.resolved) << c.name;
    }
  }
}

TEST_F(SerialTest, EachPortReachesItsDevice) {
  AddUsualDevices();
  struct Case {
    const char* name;
    bool fossil;
    bool resolveFirst;
    uint16_t commPort;
    int device;  // -1: no device receives anything
  };
  const Case cases[] = {
      {"COM1", false, true, 1, 0},
      {"COM3 known by memory only", false, true, 3, 2},
      {"base beyond COM4", false, false, 0x2E8, 5},
      {"base of no device", false, false, 0x3E8, -1},
      {"FOSSIL port 5", true, false, 5, 5},
      {"FOSSIL port without device", true, false, 3, -1},
  };
  for (const Case& c : cases) {
    uint16_t port = c.commPort;
    if (c.resolveFirst) {
      ASSERT_TRUE(SerialResolveDirect(c.commPort, &port)) << c.name;
    }
    SerialBegin(c.fossil, port);
    SerialPutByte('x');
    SerialPutByte('y');
    SerialEnd();
    Collect();
    for (int i = 0; i < kDevices; ++i) {
      Line& line = standIn_.lines[i];
      EXPECT_EQ(line.received, i == c.device ? "xy" : "")
          << c.name << ", device " << i;
      line.received.clear();
    }
  }
}

TEST_F(SerialTest, BothPathsSendBytesExactlyWithOutputProcessingOff) {
  AddDevice(0, PORT_16550A, 0x3F8);
  Line& line = standIn_.lines[0];
  termios before;
  ASSERT_EQ(tcgetattr(line.slave, &before), 0);
  ASSERT_TRUE(before.c_oflag & OPOST);
  ASSERT_TRUE(before.c_oflag & ONLCR);  // so a translated LF would show

  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  bytes += "line\n";  // a lone LF stays a lone LF

  struct Case {
    const char* name;
    bool fossil;
    uint16_t commPort;
  };
  const Case cases[] = {{"direct", false, 0x3F8}, {"FOSSIL port 0", true, 0}};
  for (const Case& c : cases) {
    standIn_.ctsPolls = standIn_.temtPolls = 0;
    SerialBegin(c.fossil, c.commPort);
    EXPECT_FALSE(OutputProcessingOn(line)) << c.name;
    for (char b : bytes) SerialPutByte(static_cast<uint8_t>(b));
    SerialEnd();
    SerialEnd();
    Collect();
    EXPECT_EQ(line.received, bytes) << c.name;
    termios after;
    ASSERT_EQ(tcgetattr(line.slave, &after), 0);
    EXPECT_EQ(after.c_oflag, before.c_oflag) << c.name;
    if (c.fossil) {
      EXPECT_EQ(standIn_.ctsPolls + standIn_.temtPolls, 0) << c.name;
    }
    line.received.clear();
  }
}

TEST_F(SerialTest, DirectPathWaitsForClearToSendThenTransmitterEmpty) {
  AddDevice(0, PORT_16550A, 0x3F8);
  standIn_.ctsEvery = 3;
  standIn_.temtEvery = 2;
  SerialBegin(false, 0x3F8);
  for (char b : std::string("A\r\n")) SerialPutByte(static_cast<uint8_t>(b));
  SerialEnd();
  Collect();
  EXPECT_EQ(standIn_.lines[0].received, "A\r\n");
  // Every byte, the CR and LF too, arrives only after CTS and then an empty
  // transmitter were seen.
  EXPECT_EQ(standIn_.log, "ccCtTDccCtTDccCtTD");
}

TEST_F(SerialTest, DirectPathStallDropsTheCopyForTheRun) {
  AddDevice(0, PORT_16550A, 0x3F8);
  Line& line = standIn_.lines[0];
  struct Case {
    const char* name;
    int64_t ctsAfterMicros;
    int64_t temtAfterMicros;
    bool delivered;
  };
  const Case cases[] = {
      {"CTS comes on after exactly 10 s", 10'000'000, 0, true},
      {"CTS stays off", INT64_MAX / 2, 0, false},
      {"transmitter never empties", 0, INT64_MAX / 2, false},
  };
  for (const Case& c : cases) {
    SerialBegin(false, 0x3F8);
    standIn_.ctsFromMicros = standIn_.nowMicros + c.ctsAfterMicros;
    standIn_.temtFromMicros = standIn_.nowMicros + c.temtAfterMicros;
    SerialPutByte('a');
    Collect();
    EXPECT_EQ(line.received, c.delivered ? "a" : "") << c.name;
    // A dropped copy has given the device its settings back at once.
    EXPECT_EQ(OutputProcessingOn(line), !c.delivered) << c.name;

    standIn_.ctsFromMicros = standIn_.temtFromMicros = 0;
    int polls = standIn_.ctsPolls + standIn_.temtPolls;
    SerialPutByte('b');
    Collect();
    EXPECT_EQ(line.received, c.delivered ? "ab" : "") << c.name;
    if (!c.delivered) {
      EXPECT_EQ(standIn_.ctsPolls + standIn_.temtPolls, polls) << c.name;
    }
    SerialEnd();
    line.received.clear();
  }
}

TEST_F(SerialTest, FossilPathWaitsForAFullDevice) {
  AddDevice(0, PORT_16550A, 0x3F8);
  Line& line = standIn_.lines[0];
  struct Case {
    const char* name;
    bool drains;
  };
  const Case cases[] = {{"device takes bytes meanwhile", true},
                        {"device stays full", false}};
  for (const Case& c : cases) {
    SerialBegin(true, 0);
    // Fill the line through the test's own descriptor until it refuses, and
    // keep it full: the kernel moves bytes on from the line's buffer to the
    // reading side a little later, making room again, so the filling goes
    // on until the line has stayed full for a while.
    size_t filled = 0;
    for (int quiet = 0; quiet < 5;) {
      size_t more = 0;
      while (write(line.slave, "f", 1) == 1) ++more;
      ASSERT_EQ(errno, EAGAIN) << c.name;
      filled += more;
      quiet = more == 0 ? quiet + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    standIn_.drainOnSleep = c.drains;
    int64_t start = standIn_.nowMicros;
    SerialPutByte('z');
    standIn_.drainOnSleep = false;
    if (!c.drains) {
      EXPECT_GT(standIn_.nowMicros - start, 10'000'000) << c.name;
      EXPECT_TRUE(OutputProcessingOn(line)) << c.name;
    }
    Collect();
    SerialPutByte('y');
    SerialEnd();
    Collect();
    EXPECT_EQ(line.received, std::string(filled, 'f') + (c.drains ? "zy" : ""))
        << c.name;
    line.received.clear();
  }
}

}  // namespace
}  // namespace twinsweep
