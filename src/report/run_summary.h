// The end of a normal run: the totals on the output channel, an entry in the
// activity log when a log path is set, and the exit code that tells whether
// duplicates were met.
//
// The activity log is a text file that only grows; each run appends six
// lines ending in CR LF on every platform:
//   *****************************************
//   Twinsweep run on MM/DD/YY at HH:MM
//     QWK file <PACKET PATH> processed
//       Total messages checked   : n
//       Total duplicates purged  : n      ("found" in keep mode)
//       Total processing time    : n seconds
#ifndef TWINSWEEP_REPORT_RUN_SUMMARY_H_
#define TWINSWEEP_REPORT_RUN_SUMMARY_H_

#include <cstdint>
#include <string>

#include "output/failure.h"

namespace twinsweep {

struct RunTotals {
  uint32_t messagesChecked = 0;
  uint32_t duplicatesFound = 0;
  int64_t startTime = 0;  // seconds since 1970
  bool keepMode = false;
  std::string packetShown;  // the packet path as the log shows it
  std::string logPath;      // empty: no log
};

// Shows the totals and appends the log entry. Fails (exit code 4, in place
// of 0 or 1) when the log cannot be opened; a log that cannot be written
// only gives a warning.
Status ReportTotals(const RunTotals& totals);

// The exit code of a run that ended normally: 1 when duplicates were found,
// otherwise 0.
ExitCode TotalsExitCode(const RunTotals& totals);

// The six lines of a log entry, CR LF after each.
std::string FormatLogEntry(const RunTotals& totals, int64_t now);

}  // namespace twinsweep

#endif  // TWINSWEEP_REPORT_RUN_SUMMARY_H_
