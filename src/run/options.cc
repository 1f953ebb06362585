#include "run/options.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "output/warning.h"
#include "platform/ascii.h"
#include "platform/files.h"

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
// TWNSWEEP. `option` is the option from its '-' or '/' to the end of the
// text or argument, rest starting at `restAt` in it; `shown` is the option
// as a warning names it.
struct OptionValue {
  std::string_view rest;
  std::string_view token;
  std::string_view option;
  size_t restAt = 0;
  std::string_view shown;
};

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

struct Number {
  bool hasDigits = false;
  uint16_t value = 0;         // the number modulo 65536
  bool fitsUnsigned = false;  // the number lies in 0 to 65535
  bool fitsSigned = false;    // the number lies in -32768 to 32767
  size_t end = 0;             // just past its last digit
};

// Reads a number the way "%d" does (white space, optional sign, decimal
// digits, stop at anything else), reduced modulo 65536. Digits accumulate
// modulo 2^32, which keeps every run of digits defined and leaves the low 16
// bits exact; the magnitude, held up to a bound past 65536, tells whether
// the number fits.
Number ReadNumber(std::string_view text) {
  Number number;
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t firstDigit = i;
  uint32_t value = 0;
  uint32_t magnitude = 0;
  constexpr uint32_t kTooLarge = 100000;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const uint32_t digit = static_cast<uint32_t>(text[i] - '0');
    value = value * 10u + digit;
    if (magnitude < kTooLarge) magnitude = magnitude * 10u + digit;
    ++i;
  }
  if (i == firstDigit) return number;
  if (negative) value = 0u - value;
  number.hasDigits = true;
  number.value = static_cast<uint16_t>(value & 0xFFFFu);
  number.fitsUnsigned = magnitude <= 0xFFFFu && (!negative || magnitude == 0);
  number.fitsSigned = negative ? magnitude <= 32768u : magnitude <= 32767u;
  number.end = i;
  return number;
}

std::string Quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// The number of a number option, or none without a digit. Warns when there
// is no digit (`without` says what the setting then holds) and when the
// number does not fit the setting, naming the option as typed.
std::optional<uint16_t> OptionNumber(const OptionValue& v, bool isSigned,
                                     const std::string& without) {
  const Number number = ReadNumber(v.rest);
  if (!number.hasDigits) {
    Warn(std::string(v.shown) + " has no digits, so " + without);
    return std::nullopt;
  }
  if (!(isSigned ? number.fitsSigned : number.fitsUnsigned)) {
    const std::string typed(v.option.substr(0, v.restAt + number.end));
    Warn(typed + " is taken as " +
         (isSigned ? std::to_string(static_cast<int16_t>(number.value))
                   : std::to_string(number.value)));
  }
  return number.value;
}

void SetLog(const OptionValue& v, RunOptions* o) { o->logPath = v.token; }
void SetCf(const OptionValue& v, RunOptions* o) { o->crcFilePath = v.token; }
void SetDn(const OptionValue& v, RunOptions* o) { o->doorName = v.token; }
void SetMc(const OptionValue& v, RunOptions* o) {
  o->mc = 0;
  if (auto n = OptionNumber(v, false, "MC is 0")) o->mc = *n;
}
void SetMd(const OptionValue& v, RunOptions* o) {
  // Only the low 16 bits are set, so MD ends up in 0 to 65535.
  o->md = 0;
  if (auto n = OptionNumber(v, false, "MD is 0")) o->md = *n;
}
void SetNc(const OptionValue& v, RunOptions* o) {
  o->nc = 3;
  if (auto n = OptionNumber(v, true, "NC is 3")) {
    o->nc = static_cast<int16_t>(*n);
  }
}
void SetCom(const OptionValue& v, RunOptions* o) {
  if (auto n =
          OptionNumber(v, false, "Com stays " + std::to_string(o->commPort))) {
    o->commPort = *n;
  }
}
void SetDc(const OptionValue& v, RunOptions* o) {
  if (auto n = OptionNumber(v, true, "DC stays " + std::to_string(o->dc))) {
    o->dc = static_cast<int16_t>(*n);
  }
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

// Case-insensitive over A-Z only, and over the keyword's length only.
bool StartsWithKeyword(std::string_view text, std::string_view keyword) {
  return text.size() >= keyword.size() &&
         EqualIgnoringAsciiCase(text.substr(0, keyword.size()), keyword);
}

// The row whose keyword begins text, or null.
const Keyword* MatchKeyword(std::string_view text) {
  for (const Keyword& keyword : kKeywords) {
    if (StartsWithKeyword(text, keyword.name)) return &keyword;
  }
  return nullptr;
}

bool IsPrefix(char c) { return c == '-' || c == '/'; }

// Blank, tab and comma separate options in TWNSWEEP.
bool IsOptionSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

// Where '/' may begin no path, it ends a value as '-' does.
bool EndsEnvironmentToken(char c) {
  return IsOptionSeparator(c) || c == '-' || (c == '/' && !SlashMayBeginPath());
}

// Where an option that a warning names ends in TWNSWEEP.
bool EndsShownOption(char c) { return IsOptionSeparator(c) || IsPrefix(c); }

// The end of what a warning names of the option at `at` in TWNSWEEP: from
// `from` up to the next blank, tab, comma, '-' or '/'.
size_t ShownEnd(std::string_view all, size_t from) {
  while (from < all.size() && !EndsShownOption(all[from])) ++from;
  return from;
}

// Applies the option that `option` holds from its '-' or '/' on; `shown` is
// what a warning names of it. Returns the row applied, or null for a
// keyword that matches none (nothing is applied then).
const Keyword* ApplyOption(std::string_view option, std::string_view shown,
                           bool fromEnvironment, RunOptions* options) {
  const std::string_view text = option.substr(1);
  const Keyword* keyword = MatchKeyword(text);
  if (keyword == nullptr) return nullptr;
  OptionValue value;
  value.option = option;
  value.shown = shown;
  // The one character after the keyword is a separator, whatever it is;
  // a keyword that ends the text leaves an empty value.
  value.restAt = option.size();
  if (text.size() > keyword->name.size()) {
    value.restAt = 1 + keyword->name.size() + 1;
    value.rest = option.substr(value.restAt);
  }
  value.token = value.rest;
  if (fromEnvironment) {
    size_t end = 0;
    while (end < value.rest.size() && !EndsEnvironmentToken(value.rest[end]))
      ++end;
    value.token = value.rest.substr(0, end);
  }
  keyword->apply(value, options);
  return keyword;
}

bool StartsEnvironmentOption(std::string_view all, size_t i) {
  const char c = all[i];
  return c == '-' || (c == '/' && (!SlashMayBeginPath() || i == 0 ||
                                   IsOptionSeparator(all[i - 1])));
}

// Whether the scan, at an option start at `from`, goes on to apply an
// option at `target`.
bool ScanReaches(std::string_view all, size_t from, size_t target) {
  size_t i = from;
  while (i < target) i += StartsEnvironmentOption(all, i) ? 2 : 1;
  return i == target && StartsEnvironmentOption(all, target);
}

// Warns of the option at `at` in TWNSWEEP, which matched no keyword.
// Returns the end of the text named, so that no option within it is named
// again.
size_t WarnUnmatchedInEnvironment(std::string_view all, size_t at) {
  size_t word = at + 1;
  while (word < all.size() && IsPrefix(all[word])) ++word;
  const size_t end = ShownEnd(all, word);
  const std::string_view named = all.substr(at, end - at);
  if (word > at + 1) {
    // Doubled prefixes: an odd run reaches the option after it, which is
    // then applied as meant.
    if (ScanReaches(all, at, word - 1)) return end;
    const std::string_view keyword = all.substr(word, end - word);
    if (MatchKeyword(keyword) != nullptr) {
      Warn("ignoring " + Quoted(named) + " in TWNSWEEP; write it as " +
           Quoted(std::string(1, all[word - 1]) + std::string(keyword)));
      return end;
    }
  }
  Warn("ignoring unknown option " + Quoted(named));
  return end;
}

// A text option whose placeholder a refusal names.
const char* TextPlaceholder(const Keyword& keyword) {
  if (keyword.apply == SetLog || keyword.apply == SetCf) return "FILE";
  if (keyword.apply == SetDn) return "NAME";
  return nullptr;
}

}  // namespace

void ReadEnvironmentOptions(const char* text, RunOptions* options) {
  if (text == nullptr) return;
  const std::string_view all(text);
  // Options up to here have been named in a warning already.
  size_t named = 0;
  // One position at a time, also through the text of every option already
  // applied: a '-' inside a value begins a further option. Where '/' may
  // begin a path, a '/' begins one only where an absolute path cannot be
  // going on, at the start or after a delimiter.
  for (size_t i = 0; i < all.size(); ++i) {
    if (!StartsEnvironmentOption(all, i)) continue;
    const std::string_view shown = all.substr(i, ShownEnd(all, i + 1) - i);
    if (ApplyOption(all.substr(i), shown, true, options) == nullptr &&
        i >= named) {
      named = WarnUnmatchedInEnvironment(all, i);
    }
    // The scan moves past the '-' or '/' to the keyword and then on by one:
    // the character right after an option's start begins no option, so
    // "--NDX" applies nothing.
    ++i;
  }
}

int ReadCommandLine(int argc, const char* const* argv, RunOptions* options,
                    ValuelessOption* valueless) {
  int nonOptions = 0;
  // A text option just read without a value: its prefix and keyword as
  // typed, and its placeholder.
  std::string_view bare;
  const char* barePlaceholder = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg(argv[i]);
    // A leading '/' is an absolute packet path until a packet path is known,
    // where '/' may begin a path.
    const bool isOption =
        !arg.empty() &&
        (arg[0] == '-' ||
         (arg[0] == '/' && (nonOptions > 0 || !SlashMayBeginPath())));
    if (isOption) {
      const Keyword* keyword = ApplyOption(arg, arg, false, options);
      bare = {};
      barePlaceholder = nullptr;
      if (keyword == nullptr) {
        Warn("ignoring unknown option " + Quoted(arg));
      } else if (TextPlaceholder(*keyword) != nullptr &&
                 arg.size() <= 2 + keyword->name.size()) {
        bare = arg.substr(0, 1 + keyword->name.size());
        barePlaceholder = TextPlaceholder(*keyword);
      }
      continue;
    }
    if (!bare.empty() && valueless != nullptr && valueless->option.empty()) {
      valueless->option = bare;
      valueless->placeholder = barePlaceholder;
      valueless->next = arg;
    }
    bare = {};
    if (nonOptions == 0) {
      options->packetPath = arg;
    } else {
      Warn("ignoring extra argument " + Quoted(arg) + " (the packet is " +
           Quoted(options->packetPath) + ")");
    }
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

namespace {

bool NamesSameFile(const std::string& path, const std::string& other) {
  return path == other || SameExistingFile(path, other);
}

}  // namespace

InvocationCheck CheckInvocation(const RunOptions& options,
                                const ValuelessOption& valueless) {
  if (!valueless.option.empty()) return InvocationCheck::kValueless;
  if (NamesSameFile(options.packetPath, options.crcFilePath)) {
    return InvocationCheck::kPacketIsTrackingFile;
  }
  if (!options.logPath.empty() &&
      NamesSameFile(options.packetPath, options.logPath)) {
    return InvocationCheck::kPacketIsLogFile;
  }
  return InvocationCheck::kOk;
}

std::string InvocationCheckMessage(InvocationCheck check,
                                   const ValuelessOption& valueless) {
  switch (check) {
    case InvocationCheck::kOk:
      return "";
    case InvocationCheck::kValueless:
      return "Option " + valueless.option +
             " needs its value after a colon, as in " + valueless.option + ":" +
             valueless.placeholder;
    case InvocationCheck::kPacketIsTrackingFile:
      return "The packet path names the tracking file";
    case InvocationCheck::kPacketIsLogFile:
      return "The packet path names the log file";
  }
  return "";
}

}  // namespace twinsweep
