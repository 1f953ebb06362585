// What a run shows before it touches any file: the available-memory line
// (console only), the usage screen when no packet was named, and the echo
// of the settings; and what --help and --version show instead of a run.
#ifndef TWINSWEEP_RUN_STARTUP_DISPLAY_H_
#define TWINSWEEP_RUN_STARTUP_DISPLAY_H_

#include <cstdint>
#include <string>

#include "run/options.h"

namespace twinsweep {

void ShowMemoryLine(uint64_t availableKiB);
void ShowUsage();
// The usage screen on the console alone, each line ending in LF (--help).
void ShowHelp();
// "twnsweep VERSION" and the licence, on the console alone (--version).
void ShowVersion();
// Bytes a to z become capitals; every other byte stays.
std::string UpperCased(const std::string& text);
// The paths are shown upper-cased; the door name as typed.
void ShowSettings(const RunOptions& options);

}  // namespace twinsweep

#endif  // TWINSWEEP_RUN_STARTUP_DISPLAY_H_
