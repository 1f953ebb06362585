// RunOptions: every setting of one run, read from built-in defaults, the
// TWNSWEEP environment variable and the command line, in that order, each
// overriding the one before.
//
// Option syntax (both sources): an option begins with '-' or '/', then a
// keyword matched case-insensitively over the keyword's own length (so
// "-NDXFILES" is NDX and "-NoKill" is NoK, the first row of the keyword table
// winning), then one separator character of any kind, then the value.
// Numbers convert like scanf's "%d" into 16 bits (modulo 65536); without a
// digit nothing is stored. An option that ends right after its keyword has an
// empty value.
//
// In TWNSWEEP a text value ends before a blank, tab, comma, '-' or the end.
// The scan goes on two characters after each option's '-' or '/', through
// the option's own text, so a '-' inside a value begins a further option,
// while the character right after a '-' begins none ("--NDX" applies
// nothing). Where '/' may begin a path (POSIX, platform/files.h
// SlashMayBeginPath), a '/' begins an option there only at the start of the
// text or right after a blank, tab or comma; elsewhere it is an ordinary
// character that ends no value (so absolute paths work). On Windows a '/'
// begins an option wherever it stands, and ends a value as '-' does.
//
// On the command line each argument starting with '-' is one option whose
// text value is the whole rest of the argument. Where '/' may begin a path,
// an argument starting with '/' is the packet path while none has been
// given, an option after that; on Windows it is always an option. Any other
// argument is a non-option argument; the first becomes the packet path.
#ifndef TWINSWEEP_RUN_OPTIONS_H_
#define TWINSWEEP_RUN_OPTIONS_H_

#include <cstdint>
#include <string>

namespace twinsweep {

struct RunOptions {
  std::string packetPath;
  std::string logPath;                       // Log; empty: no activity log
  std::string crcFilePath = "MSGSDUPE.CRC";  // CF
  std::string doorName;                      // DN; kept in the case given
  uint16_t mc = 32756;                       // MC: CRC table capacity
  int32_t md = 24855;     // MD: low 16 bits set by the option
  int16_t nc = 3;         // NC
  int16_t dc = -1;        // DC; -1: duplicates are dropped
  uint16_t commPort = 0;  // Com
  char fossilFlag = 'N';  // FSL 'Y' / NoFSL 'N'
  char ndxFlag = 'N';     // NDX 'Y' / NoNDX 'N'
  char noKFlag = 'N';     // NoK 'Y' (keep mode) / Kill 'N'

  // Derived.
  uint32_t cutoffTime = 0;  // seconds since 1970, unsigned (valid to 2106)

  bool KeepMode() const { return noKFlag == 'Y'; }
};

// Applies the options found in the text of TWNSWEEP. A null or empty text
// changes nothing. Warns (output/warning.h) of every option that matches
// no keyword, of a doubled prefix that hides an option ("--NDX"), and of a
// number without digits or one that does not fit its setting.
void ReadEnvironmentOptions(const char* text, RunOptions* options);

// A text option (-Log, -CF, -DN) given on the command line without a value
// while the argument after it is not an option, as in "-Log MSGS.LOG": that
// argument was surely meant as its value.
struct ValuelessOption {
  std::string option;       // prefix and keyword as typed; empty: none
  std::string placeholder;  // "FILE" or "NAME"
  std::string next;         // the argument after it
};

// Applies the command-line arguments (argv[0] excluded). Returns the number
// of non-option arguments; the first of them became the packet path. Warns
// as ReadEnvironmentOptions does, and of every non-option argument after
// the packet path. *valueless (when given) gets the first text option left
// without its value.
int ReadCommandLine(int argc, const char* const* argv, RunOptions* options,
                    ValuelessOption* valueless = nullptr);

enum class SettingsCheck {
  kOk,
  kBadMc,        // MC outside 32 to 32756
  kBadMd,        // MD outside 1 to 24855
  kPathTooLong,  // packet, log or CRC path over 259 bytes
  kDoorTooLong,  // door name over 19 bytes
};

// Checks MC, MD, then the path and door-name lengths, in that order, and
// returns the first failure. On success sets the cut-off time to startTime
// (seconds since 1970) less MD days, or 0 when that span reaches back to 1970
// or before; on failure leaves it as it was.
SettingsCheck ValidateSettings(uint32_t startTime, RunOptions* options);

// The message line for a failed check (kOk has none).
const char* SettingsCheckMessage(SettingsCheck check);

enum class InvocationCheck {
  kOk,
  kValueless,             // a text option's value given as an argument apart
  kPacketIsTrackingFile,  // the packet path names the tracking file
  kPacketIsLogFile,       // the packet path names the log file
};

// Checks, in this order, for a text option left without its value and for
// a packet path that names the same file as the tracking file or the log
// file: the same bytes, or both existing and one file. Either would have
// the run write over the file (the packet rewritten as a log, say).
InvocationCheck CheckInvocation(const RunOptions& options,
                                const ValuelessOption& valueless);

// The message line for a failed check (kOk has none): "Option -Log needs
// its value after a colon, as in -Log:FILE", the option as typed.
std::string InvocationCheckMessage(InvocationCheck check,
                                   const ValuelessOption& valueless);

}  // namespace twinsweep

#endif  // TWINSWEEP_RUN_OPTIONS_H_
