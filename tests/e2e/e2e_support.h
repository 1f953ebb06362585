// Running the built twnsweep binary from the end-to-end tests.
//
// RunTool forks and execs the binary with its working directory set to a
// test's directory, a controlled environment (PATH, TZ=UTC, LC_ALL=C, TWNSWEEP
// only when the test gives it, and the sanitizers' settings of the test
// process), stdin from /dev/null, and captures the console bytes, the error
// stream and the exit code.
//
// The program under test is the one this build made, or another given by
// the environment of the tests (the Windows program, run through wine):
//   TWINSWEEP_E2E_PROGRAM=PATH   the program (twnsweep.exe)
//   TWINSWEEP_E2E_TESTBUILD=PATH its test build (twnsweep_testbuild.exe)
//   TWINSWEEP_E2E_LAUNCHER=NAME  a program that runs them (wine), searched
//                                for in PATH; the variables of the tests'
//                                environment whose names begin with WINE
//                                are passed on to it
// A program whose name ends in ".exe" is a Windows one: tests that need what
// only POSIX has (fork inside the program, pseudo-terminals, tmpfs,
// setpriv, FIFOs, symbolic links, signals by number) skip, and the few
// expectations that differ by system take Windows's.
//
// A frozen or stepping clock is the test build's (TWNSWEEP_TEST_NOW and
// TWNSWEEP_TEST_NOW_STEP, tests/fixtures/test_build_main.cc): a run of the
// program that asks for one runs its test build instead.
//
// Console bytes: the first line is the memory line,
// "Available DOS memory      : <KiB>Kb\n", ending in a bare LF (CR LF on
// Windows, ConsoleLineEnd()); every line through the output channel ends in
// CR LF; the progress text, "<n>% complete\r", ends in a bare CR.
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

// The files of a run in its folder, the user name of the tests' CONTROL.DAT,
// and the lines several suites wait for.
inline constexpr char kPacket[] = "MESSAGES.DAT";
inline constexpr char kBackup[] = "MESSAGES.BAK";
inline constexpr char kTemporary[] = "MESSAGES.NEW";
inline constexpr char kTracking[] = "MSGSDUPE.CRC";
inline constexpr char kHashes[] = "MSGSDUPE.CRX";
inline constexpr char kArchive[] = "ID.QWK";
inline constexpr char kUser[] = "TEST USER";
inline constexpr char kMemoryPrefix[] = "Available DOS memory      : ";
inline constexpr char kNotFound[] = "QWK packet to process not found.";
inline constexpr char kOpenFailed[] =
    "System error occured trying to open QWK file";
inline constexpr char kWorkFile[] =
    "System error occured trying to open output work file";
inline constexpr char kBackupFailed[] =
    "System error occured trying to create backup file";
inline constexpr char kDiskFull[] = "Error, disk full";
inline constexpr char kLockFailed[] = "Error locking CRC file";
inline constexpr char kOversize[] =
    "/nMessage too large to compute CRC on. Copying to output.";
inline constexpr char kNetstatusCopy[] =
    "Netstatus found. Copying remainder of file to output.";
inline constexpr char kNetstatusStop[] = "Netstatus found. Stopping scan.";

enum class ClockMode {
  kReal,
  // The test build's clock, frozen at kFrozenTime.
  kFrozen,
  // The test build's clock, starting at kFrozenTime and moving on by two
  // seconds at every reading, so that every reading is later than the one
  // before.
  kStepping,
};

struct ToolEnv {
  // Value of TWNSWEEP; the variable is not set when empty.
  std::optional<std::string> twnsweep;
  // Anything but kReal runs the test build in place of the program.
  ClockMode clock = ClockMode::kReal;
  // With a clock other than kReal: the time it starts at, "YYYY-MM-DD
  // HH:MM:SS" in UTC, in place of kFrozenTime.
  std::string fakeTime;
  // Value of TZ.
  std::string timeZone = "UTC";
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
// The path of the program that runs them (TWINSWEEP_E2E_LAUNCHER), empty
// when they run by themselves.
const std::string& Launcher();

// True when the program under test is a Windows program.
bool TestingWindows();
// Skips the test where the program under test is a Windows program: what
// it needs (what, "a pseudo-terminal") only POSIX has.
#define SKIP_ON_WINDOWS(what)                         \
  if (::twinsweep::e2e::TestingWindows())             \
  GTEST_SKIP() << "needs " << (what)                  \
               << ", which Windows has not: skipped " \
                  "on Windows"
// Of two expectations, the POSIX program's or the Windows program's (an
// error's text: strerror's, or FormatMessageW's under wine, without its
// full stop).
std::string OnSystem(std::string_view posix, std::string_view windows);
// The line end of the lines that go to the console alone (the memory line,
// the comm-port message, the help and the version): LF, CR LF on Windows.
std::string ConsoleLineEnd();

// An absolute path of this machine as the program under test names it: the
// same on POSIX; for the Windows program under wine, on its drive Z: (the
// root of this machine's files), with '\' between the folders.
std::string ProgramPath(const std::string& path);

// Seconds since 1970 of "YYYY-MM-DD HH:MM:SS" in UTC.
int64_t UtcSeconds(std::string_view when);

// How a child is started: its argv (the launcher first where one runs the
// program) and its environment, as RunProgram starts it. env's clock, when
// not kReal, runs the test build in place of the program under test;
// fileSizeLimit and timeoutSeconds are the caller's to apply.
struct ChildCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};
ChildCommand CommandFor(const std::string& program,
                        const std::vector<std::string>& args,
                        const ToolEnv& env = {});

// Waits until a run of the test build holds at its step
// (TWNSWEEP_TEST_HOLD_AT), its file at path (TWNSWEEP_TEST_HELD) made; it
// goes on when the test removes the file. False after a minute without it.
bool AwaitHeld(const std::string& path);

// An exit the test build's kill gave a Windows program (exit code 137, as
// a shell reports SIGKILL) is taken for SIGKILL, as on POSIX.
void TakeWindowsKill(int* exitCode, int* termSignal);

// Runs the binary in dir with the given arguments. A run that takes longer
// than env.timeoutSeconds is killed and reported as timedOut. A Windows
// program's kill is reported as SIGKILL (TakeWindowsKill).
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
