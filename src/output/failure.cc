/*
 * Builds Failure values and turns them into diagnostic text. WriteFailure and StopFailure choose
 * the exit code and wording for their case, then delegate to SystemFailure, which leaves reason
 * empty, or ReasonFailure, which leaves error at 0. DiagnosticLine puts the program's prefix
 * before the text from DiagnosticText.
 */
#include "output/failure.h"

#include "platform/files.h"
#include "platform/signals.h"

namespace twinsweep {

Failure SystemFailure(ExitCode code, std::string line, std::string action,
                      std::string path, int error) {
  Failure failure;
  failure.code = code;
  failure.line = std::move(line);
  failure.action = std::move(action);
  failure.path = std::move(path);
  failure.error = error;
  return failure;
}

Failure ReasonFailure(ExitCode code, std::string line, std::string action,
                      std::string path, std::string reason) {
  Failure failure;
  failure.code = code;
  failure.line = std::move(line);
  failure.action = std::move(action);
  failure.path = std::move(path);
  failure.reason = std::move(reason);
  return failure;
}

Failure WriteFailure(const std::string& path, int error,
                     const std::string& otherLine) {
  // otherLine is dropped on this branch: a full disk has one fixed line, whichever file was being
  // written.
  if (IsDiskFullError(error)) {
    return SystemFailure(ExitCode::kDiskFull, "Error, disk full",
                         "cannot write", path, error);
  }
  return SystemFailure(ExitCode::kFileError, otherLine, "cannot write", path,
                       error);
}

Failure StopFailure(int signal, bool committed) {
  // The empty path makes DiagnosticText go straight from the signal's name to the reason.
  return ReasonFailure(
      ExitCode::kFileError, "Run interrupted by a signal",
      std::string("stopped by ") + StopSignalName(signal), "",
      committed ? "its files were already committed; only the totals and the "
                  "log are missing"
                : "nothing was committed: the packet and its index files are "
                  "as they were");
}

std::string DiagnosticLine(const Failure& failure) {
  return "twnsweep: " + DiagnosticText(failure);
}

std::string DiagnosticText(const Failure& failure) {
  std::string text = failure.action;
  if (!failure.path.empty()) text += " '" + failure.path + "'";
  // Zero means no errno, so only then does reason count; with neither, the text ends after the
  // action and path, without a colon.
  if (failure.error != 0) {
    text += ": " + ErrorText(failure.error);
  } else if (!failure.reason.empty()) {
    text += ": " + failure.reason;
  }
  return text;
}

}  // namespace twinsweep
