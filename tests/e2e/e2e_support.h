// Running the built twnsweep binary from the end-to-end tests.
//
// RunTool forks and execs the binary with its working directory set to a
// test's directory, a controlled environment (PATH, TZ=UTC, LC_ALL=C, TWNSWEEP
// only when the test gives it, and the sanitizers' settings of the test
// process), stdin from /dev/null, and captures the console bytes, the error
// stream and the exit code.
//
// Console bytes: the first line is the memory line,
// "Available DOS memory      : <KiB>Kb\n", ending in a bare LF; every line
// through the output channel ends in CR LF; the progress text,
// "<n>% complete\r", ends in a bare CR.
#ifndef TWINSWEEP_TESTS_E2E_E2E_SUPPORT_H_
#define TWINSWEEP_TESTS_E2E_E2E_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twinsweep::e2e {

// The time a frozen clock stands at, and the same instant in seconds since
// 1970 (the runs' time zone is UTC).
inline constexpr char kFrozenTime[] = "2026-12-23 10:00:00";
inline constexpr uint32_t kFrozenSeconds = 1798020000;

enum class ClockMode {
  kReal,
  // Under faketime, frozen at kFrozenTime.
  kFrozen,
  // Under faketime, starting at kFrozenTime and moving on by two seconds at
  // every reading, so that every reading is later than the one before.
  kStepping,
};

struct ToolEnv {
  // Value of TWNSWEEP; the variable is not set when empty.
  std::optional<std::string> twnsweep;
  // Anything but kReal needs faketime: callers check HaveFaketime() first.
  ClockMode clock = ClockMode::kReal;
  // With a clock other than kReal: the FAKETIME value in place of the one
  // the mode gives (a frozen "YYYY-MM-DD HH:MM:SS" of its own, say).
  std::string fakeTime;
  // RLIMIT_FSIZE of the child in bytes (SIGXFSZ ignored, so an oversized
  // write comes back short); 0 leaves the limit alone.
  uint64_t fileSizeLimit = 0;
  // Further NAME=VALUE entries of the child's environment (the test
  // build's hooks, say).
  std::vector<std::string> extra;
  // A run still going after this many seconds is killed (timedOut).
  int timeoutSeconds = 60;
};

struct ToolResult {
  int exitCode = -1;   // -1 when the process did not exit normally
  int termSignal = 0;  // the signal that ended it, if any
  bool timedOut = false;
  std::string console;  // stdout bytes
  std::string errors;   // stderr bytes
};

// The binary under test, and the same program built with its test hooks
// driven from the environment (tests/fixtures/test_build_main.cc).
const char* ToolPath();
const char* TestBuildPath();

// True when /usr/bin/faketime is there to freeze the clock.
bool HaveFaketime();
// The path of libfaketime's library, empty when it is not installed. Runs
// preload it directly: the faketime wrapper names a semaphore after its own
// process id, and one killed leaves it behind for a later process of the
// same id to trip over.
const std::string& FaketimeLibrary();

// Runs the binary in dir with the given arguments. A run that takes longer
// than env.timeoutSeconds is killed and reported as timedOut.
ToolResult RunTool(const std::string& dir, const std::vector<std::string>& args,
                   const ToolEnv& env = {});
// The same for another program, given by its path.
ToolResult RunProgram(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args,
                      const ToolEnv& env = {});

// Console bytes made readable for a failure message: CR and LF shown, other
// control and high bytes in hexadecimal.
std::string Printable(std::string_view bytes);

// Replaces the figure of the leading memory line with "#", so that console
// bytes can be compared exactly. A console that does not start with a
// well-formed memory line is returned unchanged (and so fails a comparison).
std::string MaskMemoryLine(std::string_view console);
// The masked memory line.
std::string MaskedMemoryLine();

// Channel lines: each text followed by CR LF.
std::string Lines(std::initializer_list<std::string_view> lines);
std::string Line(std::string_view text);
// A console's channel lines without their CR LF, progress texts taken out.
std::vector<std::string> ChannelLines(std::string_view console);
// The progress text for a header ending at position within an input of the
// given length: "<position*100/length>% complete\r".
std::string Progress(uint64_t position, uint64_t length);
// Removes every progress text ("<digits>% complete\r").
std::string StripProgress(std::string_view console);

// The totals at the end of a normal run: an empty line, the messages
// checked, the duplicates (purged in remove mode, found in keep mode), the
// processing time and an empty line, every line ending in CR LF. seconds is
// the figure as shown ("#" after MaskProcessingTime).
std::string Totals(uint32_t checked, uint32_t duplicates, bool keepMode,
                   std::string_view seconds = "0");
// Replaces the figure of every "Total processing time     : N seconds" line
// with "#".
std::string MaskProcessingTime(std::string_view console);

// Zeroes the scan time (bytes 118..121) of a message file whose first record
// bears the scan marker; any other bytes are returned unchanged.
std::string MaskScanTime(std::string_view messageFile);
// Zeroes the runTime of every date record of a tracking file, as far as the
// file holds them.
std::string MaskRunTimes(std::string_view trackingFile);

// Regular files (name -> bytes) and directories (name -> kDirectoryMark) in
// a tree, by path relative to its root. A symbolic link is never followed
// (name -> SymlinkMark of its text), nor is anything else opened: a FIFO is
// kFifoMark, a socket or device kOtherMark. A regular file of kLargeFile
// bytes or more (a sparse one) is LargeFileMark of it: its size and its
// first record.
inline constexpr char kDirectoryMark[] = "<directory>";
inline constexpr char kFifoMark[] = "<fifo>";
inline constexpr char kOtherMark[] = "<neither file, directory nor FIFO>";
inline constexpr uint64_t kLargeFile = uint64_t{1} << 30;
std::string SymlinkMark(std::string_view target);
std::string LargeFileMark(uint64_t size, std::string_view firstRecord);
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot SnapshotTree(const std::string& root);
// Creates the snapshot's files, directories, symbolic links and FIFOs under
// root (and the folders above them).
void MakeTree(const std::string& root, const TreeSnapshot& tree);
// Zeroes the fingerprint (bytes 16..23) of a hash file, which changes with
// the run times of its tracking file.
std::string MaskFingerprint(std::string_view hashFile);
// The clock maskings over a tree: MaskRunTimes on every file whose name ends
// in ".CRC" in any letter case, MaskFingerprint on every ".CRX", and
// MaskScanTime on every other regular file. For comparing the trees of runs
// whose clock is not frozen.
TreeSnapshot MaskClockBytes(const TreeSnapshot& tree);
// Takes the hash files (names ending in ".CRX" in any letter case) out of a
// tree, for a test that states every other file a run leaves but not the
// hashes: each must belong to the tracking file beside it (a hash for each
// entry, the fingerprint of its bytes; testkit::HashFileBelongs).
testing::AssertionResult TakeOutHashFiles(TreeSnapshot* tree);

// A run that ended by itself, without a signal, and whose error stream
// holds what ExpectErrorStream allows.
void ExpectRan(const ToolResult& result,
               const std::vector<std::string>& warnings = {});
// The error stream begins with exactly the warnings given, each as
// "twnsweep: warning: " and its text; after them, a run that ended with 0
// or 1 wrote nothing, a failed one exactly one diagnostic line,
// "twnsweep: " and its text.
void ExpectErrorStream(const ToolResult& result,
                       const std::vector<std::string>& warnings = {});
// The warning lines of the texts given, each with its line end.
std::string WarningLines(const std::vector<std::string>& warnings);

// The block count of a header record: the decimal digits after any blanks
// in bytes 116 to 121; 0 when there are none.
int BlockCount(std::string_view header);

// The folder under root that holds a MESSAGES.DAT; "" when there is none.
std::string FindPacketFolder(const std::string& root);

// Compares bytes; on a difference tells the lengths and the first differing
// offset with its 128-byte record and a few bytes around it.
testing::AssertionResult SameBytes(std::string_view expected,
                                   std::string_view actual);
// Compares two snapshots: the same names, and the same bytes for each.
testing::AssertionResult SameTree(const TreeSnapshot& expected,
                                  const TreeSnapshot& actual);

// A directory under /tmp removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace twinsweep::e2e

#endif  // TWINSWEEP_TESTS_E2E_E2E_SUPPORT_H_
