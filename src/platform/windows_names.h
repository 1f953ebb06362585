// How Windows reads the names in a path, for the Windows platform layer
// (files_win32.cc). No OS calls: the rules are plain text, tested on every
// system.
//
// '\' and '/' both separate folders. A path may begin with a drive ("C:",
// which names that drive's current folder, so that "C:MSGS.DAT" is a file
// there) or with a UNC share ("\\server\share\"). Some names are devices in
// any folder: CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to LPT9 (also with a
// superscript 1, 2 or 3 in place of the digit), CONIN$ and CONOUT$, in any
// letter case, with or without an extension, blanks after them or a colon
// ("nul.txt", "COM1:", "Con .dat").
#ifndef TWINSWEEP_PLATFORM_WINDOWS_NAMES_H_
#define TWINSWEEP_PLATFORM_WINDOWS_NAMES_H_

#include <cstddef>
#include <string_view>

namespace twinsweep {

// Where the path's last part begins: after its last '\' or '/', or after
// the drive that begins it; 0 when it has neither.
size_t WindowsFileNameAt(std::string_view path);

// Whether the path's last part names a device.
bool IsWindowsDeviceName(std::string_view path);

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_WINDOWS_NAMES_H_
