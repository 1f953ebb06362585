#include "report/run_summary.h"

#include <cinttypes>
#include <cstdio>

#include "output/output_channel.h"
#include "output/warning.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace twinsweep {

namespace {

// Whole seconds since the start, measured anew for each line that shows it.
long long ProcessingTime(const RunTotals& totals, int64_t now) {
  return static_cast<long long>(now - totals.startTime);
}

}  // namespace

std::string FormatLogEntry(const RunTotals& totals, int64_t now) {
  char when[32];
  if (FormatLocalTime(totals.startTime, "%m/%d/%y at %H:%M", when,
                      sizeof when) == 0) {
    std::snprintf(when, sizeof when, "00/00/00 at 00:00");
  }
  char line[96];
  std::string entry = "*****************************************\r\n";
  entry += "Twinsweep run on ";
  entry += when;
  entry += "\r\n  QWK file ";
  entry += totals.packetShown;
  entry += " processed\r\n";
  std::snprintf(line, sizeof line,
                "    Total messages checked   : %" PRIu32 "\r\n",
                totals.messagesChecked);
  entry += line;
  std::snprintf(line, sizeof line, "%s%" PRIu32 "\r\n",
                totals.keepMode ? "    Total duplicates found   : "
                                : "    Total duplicates purged  : ",
                totals.duplicatesFound);
  entry += line;
  std::snprintf(line, sizeof line,
                "    Total processing time    : %lld seconds\r\n",
                ProcessingTime(totals, now));
  entry += line;
  return entry;
}

ExitCode TotalsExitCode(const RunTotals& totals) {
  return totals.duplicatesFound != 0 ? ExitCode::kDuplicates
                                     : ExitCode::kNoDuplicates;
}

Status ReportTotals(const RunTotals& totals) {
  char line[96];
  std::snprintf(line, sizeof line, "\nTotal messages checked    : %" PRIu32,
                totals.messagesChecked);
  WriteLine(line);
  std::snprintf(line, sizeof line, "%s%" PRIu32,
                totals.keepMode ? "Total duplicates found    : "
                                : "Total duplicates purged   : ",
                totals.duplicatesFound);
  WriteLine(line);
  std::snprintf(line, sizeof line, "Total processing time     : %lld seconds",
                ProcessingTime(totals, NowSeconds()));
  WriteLine(line);
  WriteLine("");

  if (!totals.logPath.empty()) {
    FileHandle log;
    const AppendResult opened = OpenForAppending(totals.logPath, &log);
    // Anything but a regular file (a FIFO would block the run) is left
    // alone; the run's work is done, and its outcome stands.
    if (opened == AppendResult::kNotRegular) {
      Warn("log file '" + totals.logPath +
           "' is not a regular file: no entry written");
      return Status();
    }
    if (opened != AppendResult::kOpened) {
      return SystemFailure(ExitCode::kFileError,
                           "System error occured trying to open Log file",
                           "cannot open log file", totals.logPath, LastError());
    }
    std::string entry = FormatLogEntry(totals, NowSeconds());
    // A failed write to the log (a full disk) does not change the outcome
    // of a run whose work is done; it is only said.
    const bool written =
        WriteFull(log, entry.data(), entry.size()) == entry.size();
    int error = written ? 0 : LastError();
    if (!CloseFile(&log) && written) error = LastError();
    if (error != 0) {
      Warn("cannot write log file '" + totals.logPath + "' (" +
           ErrorText(error) + "); this run's entry is missing or cut short");
    }
  }
  return Status();
}

}  // namespace twinsweep
