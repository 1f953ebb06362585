#include "platform/windows_names.h"

#include <gtest/gtest.h>

namespace twinsweep {
namespace {

TEST(WindowsNamesTest, FileNameAt) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"MESSAGES.DAT", "MESSAGES.DAT"},
      {"C:\\QWK\\MESSAGES.DAT", "MESSAGES.DAT"},
      {"C:MESSAGES.DAT", "MESSAGES.DAT"},
      {"c:", ""},
      {"C:\\", ""},
      {"qwk/in\\MESSAGES.DAT", "MESSAGES.DAT"},
      {"qwk\\in/MESSAGES.DAT", "MESSAGES.DAT"},
      {"\\\\server\\share\\MESSAGES.DAT", "MESSAGES.DAT"},
      {"\\MESSAGES.DAT", "MESSAGES.DAT"},
      {"1:MESSAGES.DAT", "1:MESSAGES.DAT"},  // no drive: a stream name
      {"MSGS:X", "MSGS:X"},
  };
  for (const auto& c : cases) {
    const std::string_view path = c.path;
    EXPECT_EQ(path.substr(WindowsFileNameAt(path)), c.name) << c.path;
  }
}

TEST(WindowsNamesTest, DeviceNames) {
  const struct {
    const char* path;
    bool device;
  } cases[] = {
      {"NUL", true},
      {"nul", true},
      {"NUL.DAT", true},
      {"nul.tar.gz", true},
      {"C:\\QWK\\CON", true},
      {"C:NUL", true},
      {"qwk/aux.log", true},
      {"PRN", true},
      {"COM1", true},
      {"com9.crc", true},
      {"COM0", true},
      {"LPT1:", true},
      {"Con .dat", true},
      {"CONIN$", true},
      {"conout$.txt", true},
      {"COM\xC2\xB9", true},
      {"LPT\xC2\xB3.LOG", true},
      {"COM10", false},
      {"COM", false},
      {"LPT", false},
      {"CONTROL.DAT", false},
      {"NULL", false},
      {"NUL\\MESSAGES.DAT", false},  // a folder of that name is no device
      {"XNUL", false},
      {"COMA", false},
      {"COM\xC2\xB4", false},
      {"MSGSDUPE.CRC", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWindowsDeviceName(c.path), c.device) << c.path;
  }
}

}  // namespace
}  // namespace twinsweep
