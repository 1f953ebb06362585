// Fuzz target: reading the options from an arbitrary TWNSWEEP value and
// arbitrary command-line arguments, then checking and echoing them.
//
// Input: split at NUL bytes; the first piece is the environment value, each
// further piece one argument (after the program's name). Whatever they
// hold, the settings that come out keep their invariants: flags 'Y' or 'N',
// MD within 16 bits, the packet path the first non-option argument, and the
// settings check accepting exactly the valid settings, with the cut-off time
// it derives.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "output/warning.h"
#include "run/options.h"
#include "run/startup_display.h"

namespace twinsweep::fuzz {
namespace {

bool IsFlag(char c) { return c == 'Y' || c == 'N'; }

void CheckFlags(const RunOptions& options) {
  if (!IsFlag(options.fossilFlag) || !IsFlag(options.ndxFlag) ||
      !IsFlag(options.noKFlag)) {
    Broken("a flag other than 'Y' or 'N'");
  }
  if (options.md < 0 || options.md > 0xFFFF) Broken("MD beyond 16 bits");
}

// The settings check, from its rules: MC, MD, the three paths, the door
// name, in that order; on success a cut-off time MD days before the start,
// or 0 when that reaches back to 1970.
void CheckValidation(const RunOptions& read, uint32_t startTime) {
  RunOptions options = read;
  options.cutoffTime = 12345;
  const SettingsCheck check = ValidateSettings(startTime, &options);
  SettingsCheck expected = SettingsCheck::kOk;
  if (read.mc < 32 || read.mc > 32756) {
    expected = SettingsCheck::kBadMc;
  } else if (read.md < 1 || read.md > 24855) {
    expected = SettingsCheck::kBadMd;
  } else if (read.packetPath.size() > 259 || read.logPath.size() > 259 ||
             read.crcFilePath.size() > 259) {
    expected = SettingsCheck::kPathTooLong;
  } else if (read.doorName.size() > 19) {
    expected = SettingsCheck::kDoorTooLong;
  }
  if (check != expected) Broken("the settings check judged wrongly");
  if (check != SettingsCheck::kOk) {
    if (options.cutoffTime != 12345) Broken("a failed check set the cut-off");
    if (SettingsCheckMessage(check)[0] == '\0') {
      Broken("a failure without text");
    }
    return;
  }
  const uint64_t span = static_cast<uint64_t>(read.md) * 86400u;
  const uint32_t cutoff =
      span >= startTime ? 0 : static_cast<uint32_t>(startTime - span);
  if (options.cutoffTime != cutoff) Broken("wrong cut-off time");
}

}  // namespace
}  // namespace twinsweep::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  twinsweep::fuzz::DiscardConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace twinsweep;
  using namespace twinsweep::fuzz;
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<const char*> argv;
  for (size_t i = 1; i < pieces.size(); ++i) argv.push_back(pieces[i].c_str());

  // Each input is a run of its own: its warnings are new again, and the
  // texts remembered stay few.
  ForgetWarnings();
  // The environment alone names no packet.
  RunOptions fromEnvironment;
  ReadEnvironmentOptions(pieces[0].c_str(), &fromEnvironment);
  if (!fromEnvironment.packetPath.empty()) {
    Broken("the environment named a packet");
  }
  CheckFlags(fromEnvironment);

  RunOptions options = fromEnvironment;
  const int nonOptions =
      ReadCommandLine(static_cast<int>(argv.size()), argv.data(), &options);
  CheckFlags(options);

  // A non-option argument is one that does not begin with '-': one that
  // begins with '/' is the packet while none has been given, and an option
  // afterwards.
  int expectedNonOptions = 0;
  std::string expectedPacket = fromEnvironment.packetPath;
  for (const char* arg : argv) {
    const std::string_view text(arg);
    const bool option =
        !text.empty() &&
        (text[0] == '-' || (text[0] == '/' && expectedNonOptions > 0));
    if (option) continue;
    if (expectedNonOptions == 0) expectedPacket = text;
    ++expectedNonOptions;
  }
  if (nonOptions != expectedNonOptions) Broken("wrong non-option count");
  if (options.packetPath != expectedPacket) Broken("wrong packet path");

  for (uint32_t startTime :
       {0u, 1u, 86400u, 24855u * 86400u, 24855u * 86400u + 1u, 0x7FFFFFFFu,
        1767225600u, UINT32_MAX}) {
    CheckValidation(options, startTime);
  }

  // The echo of the settings, as the run shows them before the check.
  ShowSettings(options);
  const std::string upper = UpperCased(options.packetPath);
  if (upper.size() != options.packetPath.size()) {
    Broken("upper-casing changed the length");
  }
  for (size_t i = 0; i < upper.size(); ++i) {
    const char c = options.packetPath[i];
    const char want = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    if (upper[i] != want) Broken("upper-casing beyond a to z");
  }
  return 0;
}
