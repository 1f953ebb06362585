#include "output/warning.h"

#include <algorithm>

#include "platform/console.h"

namespace twinsweep {

namespace {

std::vector<std::string>& Given() {
  static std::vector<std::string> given;
  return given;
}

}  // namespace

void Warn(std::string_view text) {
  std::vector<std::string>& given = Given();
  if (std::find(given.begin(), given.end(), text) != given.end()) return;
  given.emplace_back(text);
  // The console first: a warning about what was just shown follows it.
  ConsoleFlush();
  WriteErrorLine("twnsweep: warning: " + std::string(text));
}

const std::vector<std::string>& WarningsGiven() { return Given(); }

void ForgetWarnings() { Given().clear(); }

}  // namespace twinsweep
