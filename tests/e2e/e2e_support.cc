/*
 * Runs a program as a child process with a fixed environment, captures its two output streams, and
 * turns what it printed and the files it left into forms a test can compare exactly. RunTool() and
 * RunProgram() go through RunOnce(), where CommandFor() settles executable, launcher and
 * environment before the fork, and a poll loop collects the output until the run is over. The
 * program paths and the launcher are read from the environment once and kept in function statics.
 * The Mask functions blank values that may change from run to run, and a directory tree becomes a
 * map from relative name to contents or a mark.
 */
#include "e2e/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "fixtures/packet_builder.h"

namespace twinsweep::e2e {
namespace {

// Ends in a bare carriage return, so progress texts overwrite each other on a console line.
// Progress() writes this suffix and StripProgress() searches for it, so both must share it.
constexpr char kProgressSuffix[] = "% complete\r";
constexpr char kProcessingPrefix[] = "Total processing time     : ";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends what is readable on fd; false at its end (or on an error).
bool Drain(int fd, std::string* into) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into->append(buffer, static_cast<size_t>(n));
    return true;
  }
  // An interrupted read counts as still open, so the caller polls again. A read of 0 bytes is the
  // end of the stream.
  return n < 0 && errno == EINTR;
}

}  // namespace

namespace {

// A setting of the tests' environment, or fallback when it is unset or
// empty.
const char* Setting(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

const char* ToolPath() {
  // The static keeps the pointer getenv() gave, so the variable must be set before the first call
  // and left alone afterwards.
  static const char* path = Setting("TWINSWEEP_E2E_PROGRAM", TWNSWEEP_BIN);
  return path;
}

const char* TestBuildPath() {
  static const char* path =
      Setting("TWINSWEEP_E2E_TESTBUILD", TWNSWEEP_TESTBUILD_BIN);
  return path;
}

// Empty means that programs are started directly. A bare name is looked up on PATH here because
// RunOnce() starts the child with execve(), which does no such search; a name with a slash is
// taken as it is.
const std::string& Launcher() {
  static const std::string path = [] {
    const std::string name = Setting("TWINSWEEP_E2E_LAUNCHER", "");
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const std::string dirs = Setting("PATH", "/usr/bin:/bin");
    // Uses <= so that the last directory is tried too. With "/usr/bin:/bin", at goes 0, 9 and then
    // 14, which is past the size of 13 and ends the loop.
    for (size_t at = 0; at <= dirs.size();) {
      size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      const std::string candidate = dirs.substr(at, end - at) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
    // Not found: execve() will take the bare name as relative to the child's working directory.
    return name;
  }();
  return path;
}

// Decided by the last four characters of ToolPath(), so the choice of program also switches line
// ends, path style and the reading of exit codes.
bool TestingWindows() {
  const std::string_view program = ToolPath();
  return program.size() >= 4 &&
         testkit::UpperAscii(std::string(program.substr(program.size() - 4))) ==
             ".EXE";
}

std::string OnSystem(std::string_view posix, std::string_view windows) {
  return std::string(TestingWindows() ? windows : posix);
}

std::string ConsoleLineEnd() { return TestingWindows() ? "\r\n" : "\n"; }

// Needs an absolute path: "/tmp/a" becomes "Z:\tmp\a", Z: being the drive under which wine shows
// the root directory.
std::string ProgramPath(const std::string& path) {
  if (!TestingWindows()) return path;
  std::string windows = "Z:" + path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

// Reads "year-month-day hour:minute:second" as UTC, whatever the machine's time zone. A text that
// doesn't parse marks the test as failed and gives 0, which is also the value of 1970-01-01
// 00:00:00.
int64_t UtcSeconds(std::string_view when) {
  struct tm parts = {};
  const std::string text(when);
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &parts.tm_year, &parts.tm_mon,
             &parts.tm_mday, &parts.tm_hour, &parts.tm_min,
             &parts.tm_sec) != 6) {
    ADD_FAILURE() << "not a time: " << text;
    return 0;
  }
  // struct tm counts years from 1900 and months from 0, so 1996-03 is stored as 96 and 2.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&parts));
}

// The launcher goes in front for the two programs under test; another program runs directly. The
// environment is built from nothing, so a variable of the test process reaches the child only if
// it is copied below.
ChildCommand CommandFor(const std::string& program,
                        const std::vector<std::string>& args,
                        const ToolEnv& env) {
  ChildCommand command;
  std::string run = program;
  const bool underTest = run == ToolPath() || run == TestBuildPath();
  // The clock is the test build's to freeze.
  if (env.clock != ClockMode::kReal && run == ToolPath()) run = TestBuildPath();
  if (underTest && !Launcher().empty()) command.argv.push_back(Launcher());
  command.argv.push_back(run);
  command.argv.insert(command.argv.end(), args.begin(), args.end());

  // LC_ALL=C keeps the texts of the C library (strerror's among them) the
  // same on every machine.
  command.env = {"PATH=/usr/bin:/bin", "TZ=" + env.timeZone, "LC_ALL=C"};
  if (env.twnsweep) command.env.push_back("TWNSWEEP=" + *env.twnsweep);
  if (env.clock != ClockMode::kReal) {
    // The clock start is passed as seconds since 1970; an empty fakeTime means kFrozenTime.
    const int64_t start =
        UtcSeconds(env.fakeTime.empty() ? kFrozenTime : env.fakeTime);
    command.env.push_back("TWNSWEEP_TEST_NOW=" + std::to_string(start));
    if (env.clock == ClockMode::kStepping) {
      command.env.push_back("TWNSWEEP_TEST_NOW_STEP=2");
    }
  }
  // A sanitizer build keeps its settings.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) {
      command.env.push_back(std::string(name) + "=" + value);
    }
  }
  // The launcher's own settings (wine's prefix and server, its debug
  // channels).
  if (underTest && !Launcher().empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "WINE", 4) == 0) command.env.push_back(*entry);
    }
  }
  // Appended, not merged: an extra entry whose name is already in the list doesn't replace the
  // earlier one, and both are handed to the child.
  command.env.insert(command.env.end(), env.extra.begin(), env.extra.end());
  return command;
}

// Polls the file every millisecond for up to a minute. The whole content must equal "held\n", so a
// half-written file isn't taken for the signal.
bool AwaitHeld(const std::string& path) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (testkit::ReadFileOrEmpty(path) == "held\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Turns exit code 137 (128 + 9, SIGKILL) into a termination by signal with exit code -1, so tests
// can check termSignal the same way on both systems. Other codes stay as they are.
void TakeWindowsKill(int* exitCode, int* termSignal) {
  if (TestingWindows() && *exitCode == 128 + SIGKILL) {
    *exitCode = -1;
    *termSignal = SIGKILL;
  }
}

ToolResult RunTool(const std::string& dir, const std::vector<std::string>& args,
                   const ToolEnv& env) {
  return RunProgram(ToolPath(), dir, args, env);
}

namespace {

// Makes one attempt. If a pipe or the fork fails, the result comes back as it was constructed,
// with nothing in either stream.
ToolResult RunOnce(const std::string& program, const std::string& dir,
                   const std::vector<std::string>& args, const ToolEnv& env) {
  ToolResult result;

  ChildCommand command = CommandFor(program, args, env);
  // These pointers refer to the strings inside command, which must stay unchanged until the exec.
  // Both arrays are built before the fork because allocating memory in the child isn't
  // async-signal-safe.
  std::vector<char*> argv;
  for (std::string& arg : command.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : command.env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the new program. The copies dup2() makes on
  // 1 and 2 don't carry the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int nullFd = open("/dev/null", O_RDONLY);
    // Any failed setup step ends the child with 127, the same code as a failed exec. Since chdir()
    // comes before execve(), a relative program path would be looked up from dir.
    if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(outPipe[1], 1) < 0 ||
        dup2(errPipe[1], 2) < 0 || chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    if (env.fileSizeLimit != 0) {
      // With the signal ignored, a write past the limit fails with EFBIG instead of killing the
      // program. An ignored signal stays ignored across execve().
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit;
      limit.rlim_cur = env.fileSizeLimit;
      limit.rlim_max = env.fileSizeLimit;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its write ends, or its reads would never see the end of the streams.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(env.timeoutSeconds);
  bool outOpen = true;
  bool errOpen = true;
  // The run is over when the child has ended and its pipes are empty, even
  // while they stay open: the first run under a fresh wine server starts
  // the server's own background processes, which keep its pipes.
  bool ended = false;
  int status = 0;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Out of time: the child is killed here and reaped by the waitpid() after the loop. Output
    // read so far is kept.
    if (left <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    struct pollfd fds[2];
    nfds_t count = 0;
    if (outOpen) fds[count++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[count++] = {errPipe[0], POLLIN, 0};
    // Waits 50 ms at most, so the end of the child is noticed even if another process holds the
    // pipes open. Once it has ended, the poll only asks what is left and doesn't wait.
    int ready = poll(fds, count,
                     ended ? 0 : static_cast<int>(std::min<int64_t>(left, 50)));
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && ended) break;
    // The child is checked when a poll finds nothing. The loop then goes round again instead of
    // stopping, because output may have arrived between the poll and the child's end; the next
    // empty poll finishes the run.
    if (ready == 0) ended = waitpid(pid, &status, WNOHANG) == pid;
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      // Any event leads to a read, also a hang-up without data: that read returns 0 and closes the
      // stream's side of the loop.
      if (fds[i].revents == 0) continue;
      bool isOut = fds[i].fd == outPipe[0];
      if (!Drain(fds[i].fd, isOut ? &result.console : &result.errors)) {
        (isOut ? outOpen : errOpen) = false;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);

  // Skipped if the loop has already reaped the child, since its status can be collected just once.
  while (!ended && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  TakeWindowsKill(&result.exitCode, &result.termSignal);
  return result;
}

}  // namespace

ToolResult RunProgram(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args,
                      const ToolEnv& env) {
  ToolResult result = RunOnce(program, dir, args, env);
  // Under a heavily loaded machine wine has now and then ended with exit
  // code 1 before the program ran: nothing on either stream and no file
  // touched. The program itself never ends with 1 without its lines (the
  // memory line comes first), so such a run is tried again, twice at most.
  for (int again = 0;
       again < 2 && !Launcher().empty() && result.exitCode == 1 &&
       result.console.empty() && result.errors.empty();
       ++again) {
    std::fprintf(stderr,
                 "e2e: %s ended with 1 before the program ran; "
                 "running it again\n",
                 Launcher().c_str());
    result = RunOnce(program, dir, args, env);
  }
  // If the third attempt looks the same, its result is returned as it stands and the test sees
  // exit code 1.
  return result;
}

// Makes bytes readable in failure messages. A line feed is shown as \n and also breaks the line,
// so the output keeps the shape of the text.
std::string Printable(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n\n";
    } else if (static_cast<unsigned char>(c) < 0x20 ||
               static_cast<unsigned char>(c) >= 0x7F) {
      char hex[8];
      // The cast matters where char is signed: byte E9 would otherwise be negative and print as
      // FFFFFFE9, cut to the buffer's size.
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      text += hex;
    } else {
      text += c;
    }
  }
  return text;
}

// Replaces the number in a leading memory line with '#', so that "640Kb" after the prefix becomes
// "#Kb". Unless the text starts with the prefix, at least one digit, "Kb" and the system's line
// end, it comes back unchanged.
std::string MaskMemoryLine(std::string_view console) {
  std::string_view prefix = kMemoryPrefix;
  const std::string suffix = "Kb" + ConsoleLineEnd();
  if (console.substr(0, prefix.size()) != prefix) return std::string(console);
  size_t end = prefix.size();
  while (end < console.size() && IsDigit(console[end])) ++end;
  if (end == prefix.size() || console.substr(end, suffix.size()) != suffix) {
    return std::string(console);
  }
  return MaskedMemoryLine() + std::string(console.substr(end + suffix.size()));
}

std::string MaskedMemoryLine() {
  return std::string(kMemoryPrefix) + "#Kb" + ConsoleLineEnd();
}

// Ends lines with CR LF on both systems, unlike ConsoleLineEnd(), which follows the program under
// test.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

std::string Line(std::string_view text) { return std::string(text) + "\r\n"; }

// Progress texts are removed first: they end without a line feed and would otherwise stick to the
// front of the next line. "a\r\nb" gives "a" and "b"; a final CR LF adds no empty line.
std::vector<std::string> ChannelLines(std::string_view console) {
  std::string text = StripProgress(console);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Rounds down, so 1 of 3 gives 33. The length must not be 0, and position * 100 must fit in 64
// bits.
std::string Progress(uint64_t position, uint64_t length) {
  return std::to_string(position * 100 / length) + kProgressSuffix;
}

std::string StripProgress(std::string_view console) {
  std::string_view suffix = kProgressSuffix;
  std::string out;
  size_t i = 0;
  while (i < console.size()) {
    size_t digitsEnd = i;
    while (digitsEnd < console.size() && IsDigit(console[digitsEnd])) {
      ++digitsEnd;
    }
    // Only digits directly followed by the suffix are dropped. In "12 33% complete\rOK" the 12 is
    // copied, the 33 goes with its suffix, and "12 OK" remains.
    if (digitsEnd > i && console.substr(digitsEnd, suffix.size()) == suffix) {
      i = digitsEnd + suffix.size();
      continue;
    }
    out += console[i];
    ++i;
  }
  return out;
}

// Builds the expected closing lines. With "#" as seconds the text matches a console that went
// through MaskProcessingTime(), because the time line starts with the same characters as
// kProcessingPrefix.
std::string Totals(uint32_t checked, uint32_t duplicates, bool keepMode,
                   std::string_view seconds) {
  std::string text =
      "\r\nTotal messages checked    : " + std::to_string(checked) + "\r\n";
  text += keepMode ? "Total duplicates found    : "
                   : "Total duplicates purged   : ";
  text += std::to_string(duplicates) + "\r\n";
  text += "Total processing time     : " + std::string(seconds) +
          " seconds\r\n\r\n";
  return text;
}

std::string MaskProcessingTime(std::string_view console) {
  std::string_view prefix = kProcessingPrefix;
  std::string out;
  size_t i = 0;
  while (i < console.size()) {
    size_t at = console.find(prefix, i);
    if (at == std::string_view::npos) break;
    size_t digits = at + prefix.size();
    size_t end = digits;
    while (end < console.size() && IsDigit(console[end])) ++end;
    out.append(console.substr(i, digits - i));
    // The 8 is the length of " seconds". "12 seconds" becomes "# seconds"; without digits or that
    // word, the search goes on right after the prefix and the text is kept.
    if (end > digits && console.substr(end, 8) == " seconds") {
      out += '#';
      i = end;
    } else {
      i = digits;
    }
  }
  out.append(console.substr(i));
  return out;
}

std::string MaskScanTime(std::string_view messageFile) {
  std::string bytes(messageFile);
  if (bytes.size() >= testkit::kRecordSize &&
      bytes.compare(testkit::kMarkerOffset, 4, std::string_view("Tws\0", 4)) ==
          0) {
    bytes.replace(testkit::kMarkerTimeOffset, 4, 4, '\0');
  }
  return bytes;
}

// Bytes 2 and 3 hold the number of entries, low byte first; entries of six bytes follow from
// offset 4. The first four bytes of an entry are zeroed and the last two kept: with a count of 2,
// offsets 4-7 and 10-13 are cleared.
std::string MaskRunTimes(std::string_view trackingFile) {
  std::string bytes(trackingFile);
  if (bytes.size() < 4) return bytes;
  size_t dates = static_cast<uint8_t>(bytes[2]) |
                 (static_cast<size_t>(static_cast<uint8_t>(bytes[3])) << 8);
  // The size check stops the loop in a file shorter than its count promises.
  for (size_t i = 0; i < dates && 4 + 6 * i + 4 <= bytes.size(); ++i) {
    bytes.replace(4 + 6 * i, 4, 4, '\0');
  }
  return bytes;
}

namespace {

// The extension must be passed in upper case with its dot, since only the name is converted.
bool HasExtension(const std::string& name, std::string_view extension) {
  const std::string upper = testkit::UpperAscii(name);
  return upper.size() >= extension.size() &&
         upper.compare(upper.size() - extension.size(), extension.size(),
                       extension) == 0;
}

}  // namespace

// Zeroes bytes 16 to 23; a file too short to hold them all is left as it is.
std::string MaskFingerprint(std::string_view hashFile) {
  std::string bytes(hashFile);
  if (bytes.size() >= 24) bytes.replace(16, 8, 8, '\0');
  return bytes;
}

TreeSnapshot MaskClockBytes(const TreeSnapshot& tree) {
  TreeSnapshot masked;
  for (const auto& [name, bytes] : tree) {
    // Tested before the extensions, so a directory with a name like X.CRC keeps its mark. Files
    // with neither extension go to MaskScanTime(), which changes only those with the marker.
    if (bytes == kDirectoryMark) {
      masked[name] = bytes;
    } else if (HasExtension(name, ".CRC")) {
      masked[name] = MaskRunTimes(bytes);
    } else if (HasExtension(name, ".CRX")) {
      masked[name] = MaskFingerprint(bytes);
    } else {
      masked[name] = MaskScanTime(bytes);
    }
  }
  return masked;
}

// Removes the .CRX files from the snapshot after matching them to a tracking file, so the rest can
// be compared without them. On a failure, hash files handled earlier are already gone from the
// tree.
testing::AssertionResult TakeOutHashFiles(TreeSnapshot* tree) {
  // Names are collected first because erasing from the map while a range loop walks it would
  // invalidate the loop's position.
  std::vector<std::string> hashFiles;
  for (const auto& [name, bytes] : *tree) {
    if (HasExtension(name, ".CRX") && bytes != kDirectoryMark) {
      hashFiles.push_back(name);
    }
  }
  for (const std::string& name : hashFiles) {
    // The tracking file is the one whose name with its last extension
    // replaced by .CRX (or .CRX added) is this one's.
    const std::string stem = name.substr(0, name.size() - 4);
    bool belongs = false;
    for (const auto& [other, bytes] : *tree) {
      const size_t slash = other.rfind('/');
      const size_t dot = other.rfind('.');
      // A dot counts only after the last slash: "A.D/B" has no extension, while "A/B.CRC" is
      // compared as "A/B", the stem of "A/B.CRX".
      const bool hasExtension = dot != std::string::npos &&
                                (slash == std::string::npos || dot > slash);
      if (other == name ||
          (hasExtension ? other.substr(0, dot) : other) != stem) {
        continue;
      }
      belongs = belongs || testkit::HashFileBelongs(tree->at(name), bytes);
    }
    if (!belongs) {
      return testing::AssertionFailure()
             << name << " belongs to no tracking file beside it";
    }
    tree->erase(name);
  }
  return testing::AssertionSuccess();
}

// MakeTree() recognises this exact form, so the wording here and its kLinkPrefix must change
// together.
std::string SymlinkMark(std::string_view target) {
  return "<symbolic link to " + std::string(target) + ">";
}

std::string LargeFileMark(uint64_t size, std::string_view firstRecord) {
  return "<" + std::to_string(size) + " bytes> " +
         std::string(firstRecord.substr(0, testkit::kRecordSize));
}

// Maps paths relative to root to file contents, or to a mark for what isn't an ordinary file. An
// error while moving on ends the walk and leaves what was gathered so far; a root that can't be
// opened gives an empty snapshot.
TreeSnapshot SnapshotTree(const std::string& root) {
  TreeSnapshot snapshot;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator();
       it.increment(error)) {
    // Lexically: relative() would resolve a symbolic link to its target.
    std::string name = it->path().lexically_relative(root).string();
    // Looks at the entry itself, not at a link's target, so links are recorded as links.
    const std::filesystem::file_status status = it->symlink_status(error);
    if (std::filesystem::is_symlink(status)) {
      snapshot[name] = SymlinkMark(
          std::filesystem::read_symlink(it->path(), error).string());
    } else if (std::filesystem::is_directory(status)) {
      snapshot[name] = kDirectoryMark;
    } else if (std::filesystem::is_fifo(status)) {
      // A FIFO must not be opened for its contents: that would block until a writer came.
      snapshot[name] = kFifoMark;
    } else if (!std::filesystem::is_regular_file(status)) {
      snapshot[name] = kOtherMark;
    } else if (const uint64_t size = it->file_size(error); size >= kLargeFile) {
      std::string head(testkit::kRecordSize, '\0');
      int fd = open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t got = fd < 0 ? -1 : pread(fd, head.data(), head.size(), 0);
      if (fd >= 0) close(fd);
      // Cuts the buffer to what was really read; it becomes empty if the file couldn't be opened
      // or read.
      head.resize(got < 0 ? 0 : static_cast<size_t>(got));
      snapshot[name] = LargeFileMark(size, head);
    } else {
      snapshot[name] = testkit::ReadFileOrEmpty(it->path().string());
    }
  }
  return snapshot;
}

// Creates files, directories, FIFOs and links from a snapshot. An ASSERT failure returns from this
// function only, so the caller carries on unless it checks. The mark of a large file isn't
// recognised and would be written as plain contents.
void MakeTree(const std::string& root, const TreeSnapshot& tree) {
  constexpr std::string_view kLinkPrefix = "<symbolic link to ";
  for (const auto& [name, bytes] : tree) {
    std::filesystem::path path = std::filesystem::path(root) / name;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (bytes == kDirectoryMark) {
      std::filesystem::create_directories(path, error);
      ASSERT_FALSE(error) << name;
    } else if (bytes == kFifoMark) {
      // The prefix test comes first and ensures that bytes isn't empty when back() is called.
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << name;
    } else if (bytes.rfind(kLinkPrefix, 0) == 0 && bytes.back() == '>') {
      std::filesystem::create_symlink(
          bytes.substr(kLinkPrefix.size(),
                       bytes.size() - kLinkPrefix.size() - 1),
          path, error);
      ASSERT_FALSE(error) << name;
    } else {
      ASSERT_TRUE(testkit::WriteFileBytes(path.string(), bytes)) << name;
    }
  }
}

void ExpectRan(const ToolResult& result,
               const std::vector<std::string>& warnings) {
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, 0);
  ExpectErrorStream(result, warnings);
}

std::string WarningLines(const std::vector<std::string>& warnings) {
  std::string lines;
  for (const std::string& text : warnings) {
    lines += "twnsweep: warning: " + text + "\n";
  }
  return lines;
}

// The stream must begin with the expected warnings in their order. What follows depends on the
// exit code: nothing for 0 and 1, one diagnostic line for the others.
void ExpectErrorStream(const ToolResult& result,
                       const std::vector<std::string>& warnings) {
  const std::string expected = WarningLines(warnings);
  if (result.errors.compare(0, expected.size(), expected) != 0) {
    ADD_FAILURE() << "error stream: " << Printable(result.errors)
                  << "\nexpected it to begin with: " << Printable(expected);
    return;
  }
  const std::string e = result.errors.substr(expected.size());
  if (result.exitCode == 0 || result.exitCode == 1) {
    EXPECT_EQ(e, "") << "after the warnings expected";
    return;
  }
  // A failure: its one diagnostic line, and nothing else.
  EXPECT_TRUE(e.rfind("twnsweep: ", 0) == 0 &&
              e.rfind("twnsweep: warning: ", 0) != 0 && e.size() > 11 &&
              e.back() == '\n' && e.find('\n') == e.size() - 1)
      << "error stream: " << Printable(result.errors);
}

// Reads the six-character number at offsets 116 to 121, skipping leading spaces and stopping at
// the first non-digit: "12    " gives 12, and a blank field gives 0. The header must hold at least
// 122 bytes, as its size isn't checked.
int BlockCount(std::string_view header) {
  size_t at = 116;
  while (at < 122 && header[at] == ' ') ++at;
  int count = 0;
  while (at < 122 && header[at] >= '0' && header[at] <= '9') {
    count = count * 10 + (header[at] - '0');
    ++at;
  }
  return count;
}

// Returns the folder of the first MESSAGES.DAT met, spelled exactly so. The walk has no defined
// order, so the result is predictable only if the tree holds one. Empty means none was found.
std::string FindPacketFolder(const std::string& root) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename() == "MESSAGES.DAT" && it->is_regular_file(error)) {
      return it->path().parent_path().string();
    }
  }
  return "";
}

testing::AssertionResult SameBytes(std::string_view expected,
                                   std::string_view actual) {
  if (expected == actual) return testing::AssertionSuccess();
  // If one text is the beginning of the other, this stops at the shorter one's length: "abc"
  // against "abcd" differs at offset 3.
  size_t at = 0;
  while (at < expected.size() && at < actual.size() &&
         expected[at] == actual[at]) {
    ++at;
  }
  auto around = [at](std::string_view bytes) {
    std::string hex;
    // Shows up to four bytes before the difference and eight from it on, with " [" in front of the
    // differing byte. Starting at 0 for small offsets avoids wrapping below zero.
    size_t from = at >= 4 ? at - 4 : 0;
    for (size_t i = from; i < bytes.size() && i < at + 8; ++i) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "%s%02X", i == at ? " [" : " ",
                    static_cast<unsigned char>(bytes[i]));
      hex += byte;
    }
    return hex;
  };
  return testing::AssertionFailure()
         << "expected " << expected.size() << " bytes, got " << actual.size()
         << "; first difference at offset " << at << " (record "
         << at / testkit::kRecordSize << ", byte " << at % testkit::kRecordSize
         << "): expected" << around(expected) << ", got" << around(actual);
}

// Names are compared in both directions before contents, so a failure lists all missing and
// unexpected files at once, and at() below can't throw for an absent name.
testing::AssertionResult SameTree(const TreeSnapshot& expected,
                                  const TreeSnapshot& actual) {
  std::string names;
  for (const auto& [name, bytes] : expected) {
    if (actual.count(name) == 0) names += " missing:" + name;
  }
  for (const auto& [name, bytes] : actual) {
    if (expected.count(name) == 0) names += " unexpected:" + name;
  }
  if (!names.empty()) return testing::AssertionFailure() << "files" << names;
  for (const auto& [name, bytes] : expected) {
    testing::AssertionResult same = SameBytes(bytes, actual.at(name));
    if (!same)
      return testing::AssertionFailure() << name << ": " << same.message();
  }
  return testing::AssertionSuccess();
}

// The object owns the directory: it is made here and removed with its contents by the destructor,
// so paths from File() must not be used after that.
TempDir::TempDir() : path_(testkit::MakeTempDir("twinsweep-e2e")) {}

TempDir::~TempDir() { testkit::RemoveTree(path_); }

// Only joins the names; nothing is created on disk.
std::string TempDir::File(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

}  // namespace twinsweep::e2e
