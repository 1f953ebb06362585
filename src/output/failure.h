// Failures as values. A step that fails returns a Failure to its caller,
// and so on up to the run driver, the one place that reports it and ends
// the run: the diagnostic on stderr, the fixed line (or lines) through the
// output channel, then the exit code.
//
// The fixed lines are what callers (mail doors, batch files) have always
// seen and match on; the diagnostic adds what was being done, on which path
// and why:
//
//   twnsweep: cannot open tracking file 'nodir/X.CRC': No such file or
//   directory
#ifndef TWINSWEEP_OUTPUT_FAILURE_H_
#define TWINSWEEP_OUTPUT_FAILURE_H_

#include <optional>
#include <string>
#include <utility>

namespace twinsweep {

enum class ExitCode : int {
  kNoDuplicates = 0,
  kDuplicates = 1,
  kBadInvocation = 2,
  kNoMemory = 3,
  kFileError = 4,
  kDiskFull = 5,
};

struct Failure {
  ExitCode code = ExitCode::kFileError;
  // The fixed lines on the output channel; an empty line2 is no line. Both
  // empty: nothing on the channel (the usage screen said it already).
  std::string line;
  std::string line2;
  // The line goes to the console alone, ending in the system's text line
  // end, a bare LF on POSIX (a comm port that does not exist: there is no
  // channel to the port yet).
  bool consoleOnly = false;
  // The diagnostic: what was being done, the path as typed (may be empty),
  // and the errno behind it, or a short reason where there is none.
  std::string action;
  std::string path;
  int error = 0;
  std::string reason;
};

// The line of a run that finds a file it must write beside the packet
// owned by another live run (two runs on one packet).
inline constexpr char kPacketBusyLine[] =
    "QWK packet is being processed by another run";

// The failure of a run that a stop signal ended (platform/signals.h);
// committed: the signal came while the run committed its files, which it
// finished first.
Failure StopFailure(int signal, bool committed);

// A failure with the errno behind it.
Failure SystemFailure(ExitCode code, std::string line, std::string action,
                      std::string path, int error);
// A failure with a reason of its own.
Failure ReasonFailure(ExitCode code, std::string line, std::string action,
                      std::string path, std::string reason);
// A write or sync of a file the run writes that failed with error: "Error,
// disk full" (exit code 5) where the file system is out of room (a short
// write, ENOSPC, EDQUOT, EFBIG); any other error has exit code 4 and
// otherLine.
Failure WriteFailure(const std::string& path, int error,
                     const std::string& otherLine);

// The diagnostic line, "twnsweep: " and the rest, without a line end.
std::string DiagnosticLine(const Failure& failure);
// The rest alone: what was being done, on which path and why (for a
// warning about a failure that does not end the run).
std::string DiagnosticText(const Failure& failure);

// The result of a step: nothing, or the failure that ends the run.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure failure) : failure_(std::move(failure)) {}  // NOLINT

  bool ok() const { return !failure_.has_value(); }
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<Failure> failure_;
};

// Returns from the calling function when the step failed.
#define TWINSWEEP_RETURN_IF_FAILED(expr)  \
  do {                                    \
    ::twinsweep::Status status_ = (expr); \
    if (!status_.ok()) return status_;    \
  } while (false)

}  // namespace twinsweep

#endif  // TWINSWEEP_OUTPUT_FAILURE_H_
