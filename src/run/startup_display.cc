/*
 * Writes the texts shown around the start of a run. One usage table serves both ShowUsage, which
 * goes through WriteLine, and ShowHelp, which writes to the console alone. ShowSettings echoes the
 * options through two small helpers, leaving out lines for settings that are not in use, and does
 * not change them.
 */
#include "run/startup_display.h"

#include <cinttypes>
#include <cstdio>

#include "output/output_channel.h"
#include "platform/ascii.h"
#include "twinsweep_version.h"

namespace twinsweep {

namespace {

// One entry is one screen line without its line end, which the two callers add. Limits and
// defaults are typed in by hand, so a change to MC, MD or the CRC file name in RunOptions has to
// be repeated here.
constexpr const char* kUsage[] = {
    "Usage: TWNSWEEP qwkfile [options]",
    "Options are:",
    " -Log: - Path/file of file to log activity to. Default: None.",
    " -CF:  - Path/file of file to maintain CRC's in. Default MSGSDUPE.CRC.",
    " -DC:  - Conference number to move duplicate messages to. Default: 32756",
    " -DN:  - Name of the door being used",
    " -MC:  - Maximum number of CRC's to maintain. 32-32756. Default: 32756",
    " -MD:  - Maximum number of days to track CRC's. 1-24855. Default: 24855",
    " -NC:  - Maximum number of conferences the same message may appear in",
    (" -Com: - Comm. port to use. 0:local, 1:Com1, 2:Com2, nnnn:Address. "
     "Default 0."),
    " -FSL  - ComPort specifies a FOSSIL port to use.",
    " -NDX  - Rebuild the *.NDX files for use with an offline reader.",
    " -NoK  - Build the CRC table without removing duplicate messages.",
    "",
    " Note: Any option can also be set as the default by setting the TWNSWEEP",
    " environment variable following the same syntax as the command line.",
};

// The label carries its own padding, which keeps the colons in one column.
void Labelled(const char* label, const std::string& value) {
  std::string line = label;
  line += value;
  WriteLine(line);
}

// WriteText leaves the line open and WriteLine ends it, so the order matters.
void YesNo(const char* label, bool yes) {
  WriteText(label);
  WriteLine(yes ? "Yes" : "No");
}

}  // namespace

void ShowMemoryLine(uint64_t availableKiB) {
  // Large enough for any value: 28 characters of label, at most 20 digits, "Kb", the line end and
  // the closing zero make 52.
  char line[64];
  std::snprintf(line, sizeof line,
                "Available DOS memory      : %" PRIu64 "Kb\n", availableKiB);
  WriteConsoleOnly(line);
}

void ShowUsage() {
  for (const char* line : kUsage) WriteLine(line);
}

void ShowHelp() {
  // WriteConsoleOnly gets the line end from here, unlike WriteLine above.
  for (const char* line : kUsage) WriteConsoleOnly(std::string(line) + "\n");
}

void ShowVersion() {
  WriteConsoleOnly(std::string("twnsweep ") + kTwinsweepVersion + "\n");
  WriteConsoleOnly(
      "Copyright (c) The Twinsweep developers; released under the MIT "
      "License.\n");
}

std::string UpperCased(const std::string& text) {
  // Works on a copy, so the path used to open the file keeps its case.
  std::string upper = text;
  for (char& c : upper) c = AsciiUpper(c);
  return upper;
}

void ShowSettings(const RunOptions& options) {
  Labelled("QWK file to be processed  : ", UpperCased(options.packetPath));
  Labelled("CRC tracking file         : ", UpperCased(options.crcFilePath));
  // -1 means that duplicates are dropped, so there is no conference to name.
  if (options.dc != -1) {
    Labelled("Conference to hold dupes  : ", std::to_string(options.dc));
  }
  if (!options.doorName.empty()) {
    Labelled("Door Name                 : ", options.doorName);
  }
  Labelled("Number of CRC's to track  : ", std::to_string(options.mc));
  Labelled("Number of days to track   : ",
           std::to_string(static_cast<uint32_t>(options.md)));
  if (!options.logPath.empty()) {
    Labelled("Logfile                   : ", UpperCased(options.logPath));
  }
  // Port 0 is still shown when FOSSIL is on.
  if (options.commPort != 0 || options.fossilFlag == 'Y') {
    // A 16-bit port needs at most four hex digits; 1016 shows as 3F8.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X",
                  static_cast<unsigned>(options.commPort));
    Labelled("Comm. Port                : ", hex);
    YesNo("Use FOSSIL driver         : ", options.fossilFlag == 'Y');
  }
  YesNo("Rebuild .NDX files        : ", options.ndxFlag == 'Y');
  // The flag says keep, the line says remove, hence the reversed test.
  YesNo("Remove duplicate messages : ", options.noKFlag != 'Y');
  WriteLine("");
}

}  // namespace twinsweep
