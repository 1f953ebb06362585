#include "run/options.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace twinsweep {
namespace {

constexpr uint16_t kMinMc = 32;
constexpr uint16_t kMaxMc = 32756;
constexpr int32_t kMinMd = 1;
constexpr int32_t kMaxMd = 24855;
constexpr uint32_t kSecondsPerDay = 86400;
constexpr size_t kMaxPathLength = 259;
constexpr size_t kMaxDoorNameLength = 19;

// The longest span of days must stay below 2^31 seconds, so that a cut-off
// time computed from it means the same read as signed or unsigned.
static_assert(static_cast<uint64_t>(kMaxMd) * kSecondsPerDay < (1ull << 31));

// What an option's keyword is followed by. `rest` runs from the first
// character after the separator to the end of the text or argument (empty
// when the keyword ends the text); `token` is the part of it a text setting
// takes: all of it on the command line, up to the first delimiter in
// TWNSWEEP.
struct OptionValue {
  std::string_view rest;
  std::string_view token;
};

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Reads a number the way "%d" does (white space, optional sign, decimal
// digits, stop at anything else), reduced modulo 65536. Digits accumulate
// modulo 2^32, which keeps every run of digits defined and leaves the low 16
// bits exact. No digit: no number.
std::optional<uint16_t> ReadNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t firstDigit = i;
  uint32_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    ++i;
  }
  if (i == firstDigit) return std::nullopt;
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value & 0xFFFFu);
}

void SetLog(const OptionValue& v, RunOptions* o) { o->logPath = v.token; }
void SetCf(const OptionValue& v, RunOptions* o) { o->crcFilePath = v.token; }
void SetDn(const OptionValue& v, RunOptions* o) { o->doorName = v.token; }
void SetMc(const OptionValue& v, RunOptions* o) {
  o->mc = 0;
  if (auto n = ReadNumber(v.rest)) o->mc = *n;
}
void SetMd(const OptionValue& v, RunOptions* o) {
  // Only the low 16 bits are set, so MD ends up in 0 to 65535.
  o->md = 0;
  if (auto n = ReadNumber(v.rest)) o->md = *n;
}
void SetNc(const OptionValue& v, RunOptions* o) {
  o->nc = 3;
  if (auto n = ReadNumber(v.rest)) o->nc = static_cast<int16_t>(*n);
}
void SetCom(const OptionValue& v, RunOptions* o) {
  if (auto n = ReadNumber(v.rest)) o->commPort = *n;
}
void SetDc(const OptionValue& v, RunOptions* o) {
  if (auto n = ReadNumber(v.rest)) o->dc = static_cast<int16_t>(*n);
}
void SetFsl(const OptionValue&, RunOptions* o) { o->fossilFlag = 'Y'; }
void SetNoFsl(const OptionValue&, RunOptions* o) { o->fossilFlag = 'N'; }
void SetNdx(const OptionValue&, RunOptions* o) { o->ndxFlag = 'Y'; }
void SetNoNdx(const OptionValue&, RunOptions* o) { o->ndxFlag = 'N'; }
void SetNoK(const OptionValue&, RunOptions* o) { o->noKFlag = 'Y'; }
void SetKill(const OptionValue&, RunOptions* o) { o->noKFlag = 'N'; }

struct Keyword {
  std::string_view name;
  void (*apply)(const OptionValue& value, RunOptions* options);
};

// Tried in this order; the first match wins, so "NoKill" is NoK, not Kill.
// clang-format off
constexpr Keyword kKeywords[] = {
    {"Log", SetLog},
    {"CF", SetCf},
    {"DN", SetDn},
    {"MC", SetMc},
    {"MD", SetMd},
    {"NC", SetNc},
    {"Com", SetCom},
    {"FSL", SetFsl},
    {"NoFSL", SetNoFsl},
    {"NDX", SetNdx},
    {"NoNDX", SetNoNdx},
    {"NoK", SetNoK},
    {"Kill", SetKill},
    {"DC", SetDc},
};
// clang-format on

char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Case-insensitive over A-Z only, and over the keyword's length only.
bool StartsWithKeyword(std::string_view text, std::string_view keyword) {
  if (text.size() < keyword.size()) return false;
  for (size_t i = 0; i < keyword.size(); ++i) {
    if (UpperAscii(text[i]) != UpperAscii(keyword[i])) return false;
  }
  return true;
}

// Blank, tab and comma separate options in TWNSWEEP.
bool IsOptionSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

bool EndsEnvironmentToken(char c) { return IsOptionSeparator(c) || c == '-'; }

// Applies the option whose keyword begins `text` (the character after the
// '-' or '/'). An unknown keyword does nothing.
void ApplyOption(std::string_view text, bool fromEnvironment,
                 RunOptions* options) {
  for (const Keyword& keyword : kKeywords) {
    if (!StartsWithKeyword(text, keyword.name)) continue;
    OptionValue value;
    // The one character after the keyword is a separator, whatever it is;
    // a keyword that ends the text leaves an empty value.
    if (text.size() > keyword.name.size()) {
      value.rest = text.substr(keyword.name.size() + 1);
    }
    value.token = value.rest;
    if (fromEnvironment) {
      size_t end = 0;
      while (end < value.rest.size() && !EndsEnvironmentToken(value.rest[end]))
        ++end;
      value.token = value.rest.substr(0, end);
    }
    keyword.apply(value, options);
    return;
  }
}

}  // namespace

void ReadEnvironmentOptions(const char* text, RunOptions* options) {
  if (text == nullptr) return;
  const std::string_view all(text);
  // One position at a time, also through the text of every option already
  // applied: a '-' inside a value begins a further option. A '/' begins one
  // only where an absolute path cannot be going on, at the start or after a
  // delimiter.
  for (size_t i = 0; i < all.size(); ++i) {
    const char c = all[i];
    const bool startsOption =
        c == '-' || (c == '/' && (i == 0 || IsOptionSeparator(all[i - 1])));
    if (!startsOption) continue;
    ApplyOption(all.substr(i + 1), true, options);
    // The scan moves past the '-' or '/' to the keyword and then on by one:
    // the character right after an option's start begins no option, so
    // "--NDX" applies nothing.
    ++i;
  }
}

int ReadCommandLine(int argc, const char* const* argv, RunOptions* options) {
  int nonOptions = 0;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg(argv[i]);
    // A leading '/' is an absolute packet path until a packet path is known.
    const bool isOption =
        !arg.empty() && (arg[0] == '-' || (arg[0] == '/' && nonOptions > 0));
    if (isOption) {
      ApplyOption(arg.substr(1), false, options);
      continue;
    }
    if (nonOptions == 0) options->packetPath = arg;
    ++nonOptions;
  }
  return nonOptions;
}

SettingsCheck ValidateSettings(uint32_t startTime, RunOptions* options) {
  if (options->mc < kMinMc || options->mc > kMaxMc) {
    return SettingsCheck::kBadMc;
  }
  if (options->md < kMinMd || options->md > kMaxMd) {
    return SettingsCheck::kBadMd;
  }
  if (options->packetPath.size() > kMaxPathLength ||
      options->logPath.size() > kMaxPathLength ||
      options->crcFilePath.size() > kMaxPathLength) {
    return SettingsCheck::kPathTooLong;
  }
  if (options->doorName.size() > kMaxDoorNameLength) {
    return SettingsCheck::kDoorTooLong;
  }
  const uint32_t span = static_cast<uint32_t>(options->md) * kSecondsPerDay;
  options->cutoffTime = span >= startTime ? 0 : startTime - span;
  return SettingsCheck::kOk;
}

const char* SettingsCheckMessage(SettingsCheck check) {
  switch (check) {
    case SettingsCheck::kOk:
      return "";
    case SettingsCheck::kBadMc:
      return "Invalid number of CRC's to track. Must be 32-32756.";
    case SettingsCheck::kBadMd:
      return "Invalid number of days to track. Must be 1-24855.";
    case SettingsCheck::kPathTooLong:
      return "Path too long. Must be at most 259 characters.";
    case SettingsCheck::kDoorTooLong:
      return "Door name too long. Must be at most 19 characters.";
  }
  return "";
}

}  // namespace twinsweep
