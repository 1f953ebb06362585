#include "output/failure.h"

#include "platform/files.h"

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

std::string DiagnosticLine(const Failure& failure) {
  std::string text = "twnsweep: " + failure.action;
  if (!failure.path.empty()) text += " '" + failure.path + "'";
  if (failure.error != 0) {
    text += ": " + ErrorText(failure.error);
  } else if (!failure.reason.empty()) {
    text += ": " + failure.reason;
  }
  return text;
}

}  // namespace twinsweep
