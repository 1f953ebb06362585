// Fuzz target: a whole run over an arbitrary packet, in keep mode and in
// remove mode, started as a mail door starts it.
//
// Each input (layout in run_input.h) becomes MESSAGES.DAT, and CONTROL.DAT
// and MSGSDUPE.CRC when the input asks for them, in a scratch folder made
// once per process and emptied before every input, so every run starts
// from the files its input describes (a tracking file saved by the previous
// input would otherwise trip the clock guard within the same second). The
// run gets fixed relative file names and, last on its command line, -Com:0
// -NoFSL: nothing outside the scratch folder is written and no device is
// opened.
//
// The run ends the process, so it goes in a forked child (forked by a fork
// server, see ForkServer); the fuzzer waits for it. Exit codes 0 to 5 are
// the program's own outcomes. A signal, a sanitizer report (the child turns
// those into exit code 86), a leak in the child, a child still running
// after kChildSeconds, or any other code is a crash: the fuzzer aborts, and
// libFuzzer keeps the input. (A leak check costs more than a run; see
// CheckLeaksThisRun for checking only some runs.)
//
// After the run, what it left behind is checked (CheckLeftBehind), and a
// packet that a remove-mode run wrote is run over once more, which must
// judge nothing and change nothing but the scan time (CheckRescan).
//
// An input may ask for HEADERS.DAT and VOTING.DAT beside the packet, made
// from its records (MakeCompanion): sections for the header records as the
// scan frames them, the records after a netstatus record, offsets inside
// bodies, [0], named sections, in several spellings. A remove-mode run
// must point every section it keeps at a record of the new packet that
// holds the section's Conference number as its conference word, and keep
// the old files as the backups; any other outcome leaves them as they
// were.
//
// An input may ask for its files to be packed into a ZIP archive, ID.QWK
// (PackFiles), with two members of its own besides (DOOR.ID and an old
// 000.NDX), and the run is given the archive. Whatever the outcome, the run
// leaves no work folder, no new archive and none of the packet's files
// loose; a run that fails or runs in keep mode leaves the archive byte for
// byte and writes no hash file; a remove-mode run leaves the old archive as
// ID.QWK.BAK and a new one whose packet files, unpacked beside it, must
// pass the checks a run on the unpacked folder must pass (the hash file
// that belongs to the tracking file among them), with DOOR.ID copied down
// to its compressed bytes (CheckArchiveLeftBehind). The rescan then runs on
// the new archive, and must replace the first run's hash file with one
// that belongs to its own tracking file.
//
// Coverage: the child's coverage counters are a copy, lost when it exits, so
// the fuzzer never learns what a run reached. To give it a signal anyway the
// parent first runs in process, on the same input, the parts of a run that
// take no lock and write nothing but index files of their own: the control
// file parse, a keep-mode load of the tracking file, and a keep-mode scan
// (first record and scan marker, framing, conference normalisation, door
// test, keys, duplicate decision, index entries) of the same packet, and
// checks the fast KeyCrc against the bytewise one over the packet's bytes.
// Where the child judged the same messages with the same settings, its exit
// code (1: duplicates, 0: none) must agree with the duplicates this scan
// found; remove mode and keep mode judge alike.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crcstore/crc_store.h"
#include "crcstore/tracking_file.h"
#include "fuzz_support.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/test_hooks.h"
#include "qwk/control_dat.h"
#include "qwk/first_record.h"
#include "run/driver.h"
#include "run_input.h"
#include "scanner/message_keys.h"
#include "scanner/packet_files.h"
#include "scanner/scan_loop.h"
#include "scanner/scan_marker.h"
#include "writer/message_output.h"
#include "writer/ndx_writer.h"

namespace twinsweep::fuzz {
namespace {

constexpr unsigned kChildSeconds = 5;
// A sanitizer report or a leak in the child.
constexpr int kSanitizerExit = 86;
// The child could not enter the scratch folder.
constexpr int kSetupExit = 87;

constexpr uint16_t kMinMc = 32;
constexpr uint16_t kMaxMc = 32756;

const char kPacketName[] = "MESSAGES.DAT";
const char kControlName[] = "CONTROL.DAT";
const char kTrackingName[] = "MSGSDUPE.CRC";
const char kHashFileName[] = "MSGSDUPE.CRX";
const char* const kCompanionNames[] = {"HEADERS.DAT", "VOTING.DAT"};
const char* const kCompanionBackups[] = {"HEADERS.BAK", "VOTING.BAK"};
const char kArchiveName[] = "ID.QWK";
const char kArchiveBackup[] = "ID.QWK.BAK";
const char kDoorMember[] = "DOOR.ID";
// The old index member of a packed input: not of the packet.
const char kOldIndexMember[] = "000.NDX";

// The bytes of the archive a packed input was written as.
std::string g_archive;

// Outcomes over the process's inputs, shown when it exits.
uint64_t g_exitCodes[6] = {};
uint64_t g_compared = 0;
uint64_t g_indexEntries = 0;

void ShowOutcomes() {
  std::fprintf(stderr,
               "fuzz_run: run exit codes 0:%lu 1:%lu 2:%lu 3:%lu 4:%lu 5:%lu, "
               "%lu compared with the keep-mode scan, %lu index entries "
               "checked\n",
               static_cast<unsigned long>(g_exitCodes[0]),
               static_cast<unsigned long>(g_exitCodes[1]),
               static_cast<unsigned long>(g_exitCodes[2]),
               static_cast<unsigned long>(g_exitCodes[3]),
               static_cast<unsigned long>(g_exitCodes[4]),
               static_cast<unsigned long>(g_exitCodes[5]),
               static_cast<unsigned long>(g_compared),
               static_cast<unsigned long>(g_indexEntries));
}

const std::string& Scratch() { return ScratchFolder("run"); }
std::string InScratch(const char* name) { return Scratch() + "/" + name; }

// ---------------------------------------------------------------------------
// The runs.

void ChildSanitizerDeath() { _exit(kSanitizerExit); }

// Runs first among the exit handlers (it is registered last): the leak
// check when asked for, then the run's own exit code, so that no handler
// registered before it (the sanitizer's own check at exit, the scratch
// folder's removal) runs in the child.
void ChildExit(int status, void* checkLeaks) {
  if (checkLeaks != nullptr && __lsan_do_recoverable_leak_check() != 0) {
    _exit(kSanitizerExit);
  }
  _exit(status);
}

// A leak check costs more than the run itself, so with
// TWINSWEEP_FUZZ_LEAK_EVERY=N only every Nth run (the first of the process
// always) is checked; by default every run is.
bool CheckLeaksThisRun() {
  static uint64_t every = 0;
  static uint64_t runs = 0;
  if (every == 0) {
    const char* text = std::getenv("TWINSWEEP_FUZZ_LEAK_EVERY");
    every = text != nullptr ? std::strtoull(text, nullptr, 10) : 1;
    if (every == 0) every = 1;
  }
  return runs++ % every == 0;
}

std::vector<std::string> RunArguments(const RunInput& input) {
  std::vector<std::string> args = {input.Packed() ? kArchiveName : kPacketName};
  if (input.Has(kOptionKeep)) args.push_back("-NoK");
  if (input.Has(kOptionNdx)) args.push_back("-NDX");
  if (input.Has(kOptionNc)) args.push_back("-NC:" + std::to_string(input.nc));
  if (input.Has(kOptionDc)) args.push_back("-DC:" + std::to_string(input.dc));
  if (input.Has(kOptionMc)) args.push_back("-MC:" + std::to_string(input.mc));
  if (input.Has(kOptionMd)) args.push_back("-MD:" + std::to_string(input.md));
  if (input.Has(kOptionDn)) {
    args.push_back("-DN:" + std::string(input.DoorName()));
  }
  // Last, so that nothing before them can choose a device.
  args.push_back("-Com:0");
  args.push_back("-NoFSL");
  return args;
}

// request: '1' to check for leaks at the end or '0' not to, then the
// arguments, each followed by a NUL.
[[noreturn]] void RunChild(const std::string& request) {
  for (int sig : {SIGABRT, SIGILL, SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
                  SIGXFSZ, SIGPIPE}) {
    signal(sig, SIG_DFL);
  }
  __sanitizer_set_death_callback(ChildSanitizerDeath);
  static char checkLeaks = 1;
  on_exit(ChildExit, request[0] == '1' ? &checkLeaks : nullptr);
  alarm(kChildSeconds);
  if (chdir(Scratch().c_str()) != 0) _exit(kSetupExit);
  // The console and each failure's diagnostic line go nowhere; a sanitizer
  // report ends the child with kSanitizerExit, which the parent reports.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  SetConsoleSinkForTesting(nullptr);

  std::vector<const char*> argv;
  for (size_t at = 1; at < request.size(); at = request.find('\0', at) + 1) {
    argv.push_back(request.c_str() + at);
  }
  argv.push_back(nullptr);
  std::exit(
      RunTwinsweep(static_cast<int>(argv.size()) - 1, argv.data(), nullptr));
}

bool ReadAll(int fd, void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, size_t n) {
  auto* p = static_cast<const char*>(buffer);
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The runs are forked from a fork server: a copy of this process made at
// start-up, before libFuzzer has set its signal handlers, death callback and
// threads, or loaded a corpus. A fork of the fuzzer itself would copy all of
// that, and forking and leak-checking such a copy costs several times the
// run. The server reads requests (a 4-byte length, then the arguments) from
// one pipe, forks a run for each, and writes the run's wait status back on
// the other; it ends when the fuzzer closes its end.
struct ForkServer {
  int requests = -1;  // the fuzzer's write end
  int replies = -1;   // the fuzzer's read end
};
ForkServer g_server;

[[noreturn]] void ServeRuns(int requests, int replies) {
  signal(SIGPIPE, SIG_DFL);
  for (;;) {
    uint32_t length = 0;
    std::string request;
    if (!ReadAll(requests, &length, sizeof length)) _exit(0);
    request.resize(length);
    if (!ReadAll(requests, request.data(), length)) _exit(0);
    pid_t pid = fork();
    if (pid == 0) {
      close(requests);
      close(replies);
      RunChild(request);
    }
    int status = 0;
    if (pid < 0) {
      status = -1;
    } else {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!WriteAll(replies, &status, sizeof status)) _exit(0);
  }
}

void StartForkServer() {
  int toServer[2];
  int fromServer[2];
  if (pipe(toServer) != 0 || pipe(fromServer) != 0) {
    std::perror("fuzz: pipe");
    std::exit(2);
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fuzz: fork");
    std::exit(2);
  }
  if (pid == 0) {
    close(toServer[1]);
    close(fromServer[0]);
    ServeRuns(toServer[0], fromServer[1]);
  }
  close(toServer[0]);
  close(fromServer[1]);
  g_server.requests = toServer[1];
  g_server.replies = fromServer[0];
}

// The run's exit code; a crash of the run aborts.
int RunInChild(const RunInput& input) {
  std::string request = CheckLeaksThisRun() ? "1" : "0";
  for (const std::string& arg : RunArguments(input)) {
    request += arg;
    request.push_back('\0');
  }
  const uint32_t length = static_cast<uint32_t>(request.size());
  int status = 0;
  if (!WriteAll(g_server.requests, &length, sizeof length) ||
      !WriteAll(g_server.requests, request.data(), length) ||
      !ReadAll(g_server.replies, &status, sizeof status)) {
    Broken("the fork server is gone");
  }
  if (status == -1) Broken("the fork server cannot fork");
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGALRM) {
      std::fprintf(stderr, "fuzz: the run took longer than %u s\n",
                   kChildSeconds);
    } else {
      std::fprintf(stderr, "fuzz: the run was killed by signal %d (%s)\n", sig,
                   strsignal(sig));
    }
    std::abort();
  }
  int code = WEXITSTATUS(status);
  if (code == kSanitizerExit) {
    Broken("the run ended with a sanitizer report or a leak (above)");
  }
  if (code > 5) {
    std::fprintf(stderr, "fuzz: the run ended with exit code %d\n", code);
    std::abort();
  }
  return code;
}

// ---------------------------------------------------------------------------
// The parent's in-process part.

// Both KeyCrc forms over the bytes from several starting offsets (the fast
// one works in words, so alignment and length matter), with the byte after
// each range taken from the packet.
void CheckKeyCrc(std::string_view packet) {
  static std::vector<uint8_t> bytes;
  const size_t size = packet.size() < 4096 ? packet.size() : 4096;
  bytes.assign(packet.begin(), packet.begin() + static_cast<long>(size));
  bytes.push_back(size < packet.size() ? static_cast<uint8_t>(packet[size])
                                       : 0xE3);
  for (size_t start = 0; start < 8 && start <= size; ++start) {
    // Every other range ends halfway, so both range ends meet every
    // alignment.
    const size_t end = start % 2 == 0 ? size : size - (size - start) / 2;
    const uint8_t* p = bytes.data() + start;
    if (KeyCrc(p, end - start) != KeyCrcBytewise(p, end - start)) {
      std::fprintf(stderr, "fuzz: KeyCrc differs on bytes %zu to %zu\n", start,
                   end);
      Broken("KeyCrc and KeyCrcBytewise disagree");
    }
  }
}

struct InProcessScan {
  bool comparable = false;  // judged what the child judges
  uint32_t duplicatesFound = 0;
};

void ParseControl(const RunInput& input, ControlFile* control) {
  *control = ControlFile();
  std::string_view bytes;
  switch (input.ControlChoice()) {
    case kControlNone:
      return;
    case kControlFixed:
      bytes = kFixedControlDat;
      break;
    default:
      bytes = input.control;
      break;
  }
  ParseControlFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                   control);
}

InProcessScan ScanInProcess(const RunInput& input) {
  InProcessScan result;
  static ControlFile control;
  ParseControl(input, &control);

  const bool mcGiven = input.Has(kOptionMc);
  const bool mcValid = input.mc >= kMinMc && input.mc <= kMaxMc;
  const uint16_t capacity = mcGiven && mcValid ? input.mc : kMaxMc;
  // Reserved again only for another capacity: most inputs keep the default,
  // and the arrays are large.
  static CrcStore store;
  if (store.capacity != capacity && !Allocate(&store, capacity)) {
    store = CrcStore();
    return result;
  }
  ClearTable(&store);
  bool loaded = true;
  if (input.TrackingGiven()) {
    const uint32_t now = static_cast<uint32_t>(NowSeconds());
    loaded = LoadTrackingFile(InScratch(kTrackingName), /*removeMode=*/false,
                              now, &store) == LoadResult::kOk;
    CloseTrackingFile(&store);
  }
  // A packed input's message file is scanned as the run finds it in the
  // archive, from a folder of its own.
  std::string path = InScratch(kPacketName);
  if (input.Packed()) {
    const std::string folder = InScratch("in-process-packet");
    mkdir(folder.c_str(), 0755);
    path = folder + "/" + kPacketName;
    WriteWholeFile(path, input.packet);
  }
  PacketFiles files;
  // A message file that reads as an archive is left to the child.
  if (!OpenPacket(path, /*keepMode=*/true, &files).ok() || files.archive) {
    return result;
  }
  MessageOutput output;
  output.keepMode = true;
  // With -NDX the keep-mode scan writes its index files too, into a folder
  // of its own, so that the index writer gets coverage in process as well.
  NdxWriter indexes;
  if (input.Has(kOptionNdx) && control.found) {
    const std::string folder = InScratch("in-process");
    mkdir(folder.c_str(), 0755);
    EmptyFolder(folder);
    StartIndexes(&indexes, folder + "/",
                 control.hasUserName ? control.userName : nullptr);
    output.indexes = &indexes;
  }
  static FirstRecord first;
  static MessageRecord message;
  if (!CheckScanMarker(&files, &output, &first, &message).ok()) {
    Broken("the keep-mode scan failed to read the first record");
  }
  // Keep mode seeks to a damaged mark's scannedLength as it stands; remove
  // mode copies whole records up to it: only a whole-record length beyond
  // the first record leaves both at the same message.
  const uint32_t scannedLength = ReadScanMarker(first).scannedLength;
  const bool sameStart =
      !HasScanMarker(first) ||
      (scannedLength % kRecordSize == 0 && scannedLength >= kRecordSize);

  ScanSettings settings;
  settings.keepMode = true;
  if (input.Has(kOptionDn)) settings.doorName = input.DoorName();
  settings.nc = input.Has(kOptionNc) ? input.nc : 3;
  settings.dc = input.Has(kOptionDc) ? input.dc : -1;
  settings.control = &control;
  ScanInput scanned;
  scanned.reader = &files.reader;
  scanned.file = files.input;
  scanned.length = files.inputLength;
  Scan scan = MakeScan(settings, scanned, &store, &output, &message);
  if (!ScanMessages(&scan).ok()) Broken("the keep-mode scan failed");
  CloseFile(&files.input);
  if (!FlushIndexes(&indexes).ok()) {
    Broken("the in-process index files failed");
  }
  CommitIndexes(&indexes);

  result.comparable = loaded && sameStart;
  result.duplicatesFound = scan.counters.duplicatesFound;
  return result;
}

// The record number an index entry's MBF single holds; 0 for none.
uint32_t MbfRecordNumber(const uint8_t* mbf) {
  const int exponent = mbf[3];
  if (exponent == 0 || (mbf[2] & 0x80) != 0) return 0;
  uint64_t mantissa =
      0x800000u | (uint64_t{mbf[2]} << 16) | (uint64_t{mbf[1]} << 8) | mbf[0];
  // (mantissa / 2^23) * 2^(exponent - 129)
  const int shift = exponent - 129 - 23;
  if (shift >= 0) {
    return shift > 8 ? 0 : static_cast<uint32_t>(mantissa << shift);
  }
  if (-shift >= 64 || (mantissa & ((uint64_t{1} << -shift) - 1)) != 0) return 0;
  return static_cast<uint32_t>(mantissa >> -shift);
}

struct IndexCheck {
  const std::string* packet;
  bool broken = false;
};

// Every entry of every index file a remove-mode run wrote points, with
// rising record numbers, at a header record of the new packet whose
// conference word names the file (PERSONAL.NDX aside) and gives the entry's
// conference byte.
void CheckIndexFile(void* context, const char* name, EntryKind kind) {
  auto* check = static_cast<IndexCheck*>(context);
  const size_t length = std::strlen(name);
  if (kind != EntryKind::kRegular || length < 4 ||
      std::strcmp(name + length - 4, ".NDX") != 0) {
    return;
  }
  const bool personal = std::strcmp(name, "PERSONAL.NDX") == 0;
  std::string entries;
  if (!ReadWholeFileBytes(InScratch(name), &entries) ||
      entries.size() % kNdxEntrySize != 0) {
    std::fprintf(stderr, "fuzz: %s is not made of whole entries\n", name);
    check->broken = true;
    return;
  }
  const std::string& packet = *check->packet;
  uint32_t last = 0;
  for (size_t at = 0; at < entries.size(); at += kNdxEntrySize) {
    const auto* entry = reinterpret_cast<const uint8_t*>(entries.data() + at);
    const uint32_t record = MbfRecordNumber(entry);
    const uint64_t offset = (uint64_t{record} - 1) * kRecordSize;
    if (record < 2 || record <= last || offset + kRecordSize > packet.size()) {
      std::fprintf(stderr, "fuzz: %s entry %zu has record number %u\n", name,
                   at / kNdxEntrySize, record);
      check->broken = true;
      return;
    }
    last = record;
    ++g_indexEntries;
    const auto* header =
        reinterpret_cast<const uint8_t*>(packet.data() + offset);
    const auto conference =
        static_cast<int16_t>(DecodeLe16(header + kConferenceOffset));
    char expected[16];
    std::snprintf(expected, sizeof expected, "%03d.NDX", conference);
    if (entry[4] != static_cast<uint8_t>(conference) ||
        (!personal && std::strcmp(name, expected) != 0)) {
      std::fprintf(stderr,
                   "fuzz: %s entry %zu: record %u is in conference %d\n", name,
                   at / kNdxEntrySize, record, conference);
      check->broken = true;
      return;
    }
  }
}

void FindTemporary(void* context, const char* name, EntryKind) {
  const size_t length = std::strlen(name);
  if (length > 4 && std::strcmp(name + length - 4, ".NEW") == 0) {
    *static_cast<std::string*>(context) = name;
  }
}

// ---------------------------------------------------------------------------
// Companion files.

int32_t BlockCountOf(const uint8_t* header) {
  int32_t count = 0;
  size_t i = 0;
  while (i < 6 && header[116 + i] == ' ') ++i;
  bool negative = false;
  if (i < 6 && (header[116 + i] == '-' || header[116 + i] == '+')) {
    negative = header[116 + i] == '-';
    ++i;
  }
  for (; i < 6 && header[116 + i] >= '0' && header[116 + i] <= '9'; ++i) {
    count = count * 10 + (header[116 + i] - '0');
  }
  return negative ? -count : count;
}

// Sections for the records of the packet, framed as the scan frames them
// (block count below 1, or above 254 and running past the end: a netstatus
// record, after which every whole record is one), each in one of a few
// spellings by its offset and the seed; with [0] first, a named section
// before it, and for each message a section inside its body.
std::string MakeCompanion(std::string_view packet, unsigned seed) {
  std::string text = "[poll:<first@fuzz>]\nConference: 1\n[0]\nX: zero\n";
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  uint64_t at = kRecordSize;
  bool netstatus = false;
  char line[96];
  while (at < packet.size() && packet.size() - at >= kRecordSize) {
    int32_t blocks = 1;
    if (!netstatus) {
      blocks = BlockCountOf(bytes + at);
      const uint64_t end = at + static_cast<uint64_t>(blocks) * kRecordSize;
      if (blocks < 1 || (blocks > 254 && end > packet.size())) {
        netstatus = true;
        blocks = 1;
      }
    }
    const unsigned long long offset = at;
    switch ((at / kRecordSize + seed) % 4) {
      case 0:
        std::snprintf(line, sizeof line, "[%llx]\nConference: 0\n", offset);
        break;
      case 1:
        std::snprintf(line, sizeof line,
                      "[%08llX]\r\nSubject: s\r\nConference = -3\r\n", offset);
        break;
      case 2:
        std::snprintf(line, sizeof line,
                      "[%llx]\n[vote:<%llx@fuzz>]\nConference:\t7 x\n", offset,
                      offset);
        break;
      default:
        std::snprintf(line, sizeof line, "[%llX]\nX: no number\n", offset);
        break;
    }
    text += line;
    if (blocks > 1) {
      std::snprintf(line, sizeof line, "[%llx]\nConference: 2\n",
                    offset + kRecordSize);
      text += line;
    }
    at += static_cast<uint64_t>(blocks) * kRecordSize;
  }
  return text;
}

// A line's content, and where the next line begins.
std::string_view NextLine(std::string_view text, size_t* at) {
  const size_t lf = text.find('\n', *at);
  const size_t end = lf == std::string_view::npos ? text.size() : lf;
  std::string_view content = text.substr(*at, end - *at);
  *at = lf == std::string_view::npos ? text.size() : lf + 1;
  if (lf != std::string_view::npos && !content.empty() &&
      content.back() == '\r') {
    content.remove_suffix(1);
  }
  return content;
}

bool OffsetOf(std::string_view content, uint32_t* offset) {
  if (content.size() < 3 || content.size() > 10 || content.front() != '[' ||
      content.back() != ']') {
    return false;
  }
  uint32_t value = 0;
  for (char c : content.substr(1, content.size() - 2)) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  *offset = value;
  return true;
}

// The number of a Conference line, if it is one with digits.
bool ConferenceOf(std::string_view content, uint32_t* number) {
  constexpr std::string_view kKey = "Conference";
  if (content.substr(0, kKey.size()) != kKey) return false;
  size_t i = kKey.size();
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  if (i == content.size() || (content[i] != ':' && content[i] != '=')) {
    return false;
  }
  ++i;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  if (i < content.size() && (content[i] == '-' || content[i] == '+')) ++i;
  uint32_t value = 0;
  size_t digits = 0;
  for (; i < content.size() && content[i] >= '0' && content[i] <= '9'; ++i) {
    if (++digits > 6) return false;
    value = value * 10 + static_cast<uint32_t>(content[i] - '0');
  }
  *number = value;
  return digits > 0;
}

// Every offset section of a rewritten companion names a whole record of
// the new packet, and each section's first Conference line in its group
// holds that record's conference word. Returns the offset sections seen.
size_t CheckCompanion(const char* name, std::string_view text,
                      const std::string& packet) {
  size_t sections = 0;
  bool inGroup = false;
  bool conferenceSeen = false;
  uint16_t word = 0;
  for (size_t at = 0; at < text.size();) {
    const std::string_view content = NextLine(text, &at);
    uint32_t offset = 0;
    if (OffsetOf(content, &offset)) {
      ++sections;
      if (offset % kRecordSize != 0 || offset < kRecordSize ||
          offset > packet.size() || packet.size() - offset < kRecordSize) {
        std::fprintf(stderr, "fuzz: %s keeps [%x], no record of the packet\n",
                     name, offset);
        Broken("a companion section points at no record");
      }
      word = DecodeLe16(reinterpret_cast<const uint8_t*>(packet.data()) +
                        offset + kConferenceOffset);
      inGroup = true;
      conferenceSeen = false;
      continue;
    }
    if (!content.empty() && content.front() == '[' && content.back() == ']') {
      conferenceSeen = false;
      continue;
    }
    uint32_t number = 0;
    if (!inGroup || conferenceSeen || !ConferenceOf(content, &number)) {
      continue;
    }
    conferenceSeen = true;
    if (number != word) {
      std::fprintf(stderr, "fuzz: %s says conference %u, its record %u\n", name,
                   number, word);
      Broken("a companion section's Conference is not its record's");
    }
  }
  return sections;
}

size_t OffsetSections(std::string_view text) {
  size_t sections = 0;
  for (size_t at = 0; at < text.size();) {
    uint32_t offset = 0;
    if (OffsetOf(NextLine(text, &at), &offset)) ++sections;
  }
  return sections;
}

// A table of the largest size for loading what a run saved, made once;
// nothing when it cannot be had.
CrcStore* TableForLoads() {
  static CrcStore table;
  if (table.capacity == 0 && !Allocate(&table, kMaxMc)) {
    table = CrcStore();
    return nullptr;
  }
  return &table;
}

// What a run leaves behind. It loses nothing: a run that failed, or ran in
// keep mode, leaves the packet and the tracking file as they were (a
// missing tracking file may have been created empty), and leaves no
// temporary file; a remove-mode run that ended normally leaves the packet
// as it was under its backup name, a new packet of whole records marked
// with its own length, a tracking file that loads and is exactly as long
// as its counts say, and the hash file that belongs to it.
void CheckLeftBehind(const RunInput& input, int code) {
  std::string packet;
  std::string backup;
  std::string tracking;
  const bool hasPacket = ReadWholeFileBytes(InScratch(kPacketName), &packet);
  const bool hasBackup = ReadWholeFileBytes(InScratch("MESSAGES.BAK"), &backup);
  const bool hasTracking =
      ReadWholeFileBytes(InScratch(kTrackingName), &tracking);
  // MESSAGES.NEW, MESSAGES.BAK.NEW, *.NDX.NEW: whatever the outcome, no
  // file a run writes under a name of its own stays behind.
  std::string temporary;
  ForEachFolderEntry(Scratch() + "/", FindTemporary, &temporary);
  if (!temporary.empty()) {
    std::fprintf(stderr, "fuzz: %s was left behind\n", temporary.c_str());
    Broken("a temporary file was left behind");
  }

  if (input.CompanionsMade()) {
    for (size_t i = 0; i < 2; ++i) {
      const std::string made =
          MakeCompanion(input.packet, static_cast<unsigned>(i));
      std::string now;
      std::string saved;
      ReadWholeFileBytes(InScratch(kCompanionNames[i]), &now);
      const bool backedUp =
          ReadWholeFileBytes(InScratch(kCompanionBackups[i]), &saved);
      if (code >= 2 || input.Has(kOptionKeep)) {
        if (now != made || backedUp) Broken("a companion file changed");
        continue;
      }
      if (!backedUp || saved != made) {
        Broken("a companion's backup is not the file as it was");
      }
      if (CheckCompanion(kCompanionNames[i], now, packet) >
          OffsetSections(made)) {
        Broken("a companion gained sections");
      }
    }
  }

  if (code >= 2 || input.Has(kOptionKeep)) {
    if (!hasPacket || packet != input.packet) Broken("the packet changed");
    if (hasBackup) Broken("a backup was made");
    const bool trackingAsItWas = input.TrackingGiven()
                                     ? hasTracking && tracking == input.tracking
                                     : !hasTracking || tracking.empty();
    if (!trackingAsItWas) Broken("the tracking file changed");
    return;
  }

  if (!hasBackup || backup != input.packet) {
    Broken("the backup is not the packet as it was");
  }
  if (!hasPacket || packet.size() % kRecordSize != 0 ||
      packet.size() < kRecordSize) {
    Broken("the new packet is not made of whole records");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  if (std::memcmp(bytes + kMarkerTagOffset, "Tws", 4) != 0 ||
      DecodeLe32(bytes + kMarkerLengthOffset) != packet.size()) {
    Broken("the new packet's marker is wrong");
  }
  if (packet.compare(0, kMarkerTagOffset, input.packet, 0, kMarkerTagOffset) !=
          0 ||
      packet.compare(126, 2, input.packet, 126, 2) != 0) {
    Broken("the new packet's first record is not the old one's");
  }

  CrcStore* table = TableForLoads();
  if (table == nullptr) return;
  CrcStore& saved = *table;
  LoadDetail detail;
  const LoadResult loaded =
      LoadTrackingFile(InScratch(kTrackingName), /*removeMode=*/false,
                       UINT32_MAX, &saved, &detail);
  CloseTrackingFile(&saved);
  if (loaded != LoadResult::kOk) {
    Broken("the saved tracking file does not load");
  }
  if (!detail.hashesLoaded) {
    Broken("the save left no hash file that belongs to the tracking file");
  }
  const size_t dates = saved.dateCount - 1u;
  if (tracking.size() != 6 + 6 * dates + 6 * size_t{saved.count}) {
    Broken("the saved tracking file's length is not 6 + 6N + 6M");
  }

  if (input.Has(kOptionNdx)) {
    IndexCheck check{&packet};
    ForEachFolderEntry(Scratch() + "/", CheckIndexFile, &check);
    if (check.broken) Broken("an index entry points wrongly");
  }
}

// The index files in the scratch folder, by name.
void CollectIndexFile(void* context, const char* name, EntryKind kind) {
  const size_t length = std::strlen(name);
  if (kind != EntryKind::kRegular || length < 4 ||
      std::strcmp(name + length - 4, ".NDX") != 0) {
    return;
  }
  auto* files =
      static_cast<std::vector<std::pair<std::string, std::string>>*>(context);
  files->emplace_back(name, std::string());
  ReadWholeFileBytes(InScratch(name), &files->back().second);
}

std::vector<std::pair<std::string, std::string>> IndexFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  ForEachFolderEntry(Scratch() + "/", CollectIndexFile, &files);
  std::sort(files.begin(), files.end());
  return files;
}

// A packet that a remove-mode run wrote, scanned again (with a fresh
// tracking file, or the clock guard would stop a run within the same
// second): the whole of it is the part scanned before, so the run judges
// nothing, ends with 0 and writes the packet again unchanged but for the
// scan time; the first packet becomes the backup, and the index files come
// out as the first run wrote them.
void CheckRescan(const RunInput& input) {
  std::string first;
  ReadWholeFileBytes(InScratch(kPacketName), &first);
  std::string firstCompanions[2];
  for (size_t i = 0; i < 2; ++i) {
    ReadWholeFileBytes(InScratch(kCompanionNames[i]), &firstCompanions[i]);
  }
  const auto firstIndexes = IndexFiles();
  RemovePath(InScratch(kTrackingName));

  const int code = RunInChild(input);
  if (code != 0) {
    std::fprintf(stderr, "fuzz: the second run ended with %d\n", code);
    Broken("a second run over a scanned packet judged something");
  }
  std::string second;
  std::string backup;
  ReadWholeFileBytes(InScratch(kPacketName), &second);
  ReadWholeFileBytes(InScratch("MESSAGES.BAK"), &backup);
  if (backup != first) {
    Broken("the second run's backup is not the first packet");
  }
  if (second.size() != first.size() ||
      second.compare(0, kMarkerTimeOffset, first, 0, kMarkerTimeOffset) != 0 ||
      second.compare(kMarkerTimeOffset + 4, std::string::npos, first,
                     kMarkerTimeOffset + 4, std::string::npos) != 0) {
    Broken("a second run changed more than the scan time");
  }
  if (input.Has(kOptionNdx) && IndexFiles() != firstIndexes) {
    Broken("a second run rebuilt other index files");
  }
  // A first run that judged from record 1 framed the records as the
  // second one frames the part scanned before: the companions stay. (One
  // that started at a damaged marker's length, inside a message, may have
  // framed otherwise.)
  FirstRecord original;
  std::memset(original.bytes, 0, sizeof original.bytes);
  std::memcpy(original.bytes, input.packet.data(),
              std::min(input.packet.size(), kRecordSize));
  if (input.CompanionsMade() && !HasScanMarker(original)) {
    for (size_t i = 0; i < 2; ++i) {
      std::string now;
      ReadWholeFileBytes(InScratch(kCompanionNames[i]), &now);
      if (now != firstCompanions[i]) {
        Broken("a second run rewrote a companion otherwise");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Packed inputs.

// Writes ID.QWK from the input's files, deflated, with DOOR.ID (stored) and
// an old 000.NDX beside them, and keeps its bytes in g_archive.
void PackFiles(const RunInput& input) {
  std::vector<std::pair<std::string, std::string>> members = {
      {kPacketName, std::string(input.packet)}};
  switch (input.ControlChoice()) {
    case kControlNone:
      break;
    case kControlFixed:
      members.emplace_back(kControlName, std::string(kFixedControlDat));
      break;
    default:
      members.emplace_back(kControlName, std::string(input.control));
      break;
  }
  if (input.CompanionsMade()) {
    for (unsigned i = 0; i < 2; ++i) {
      members.emplace_back(kCompanionNames[i], MakeCompanion(input.packet, i));
    }
  }
  members.emplace_back(kDoorMember, "DOOR = Fuzz\r\n");
  members.emplace_back(kOldIndexMember, std::string("\0\0\0\x82\0", 5));
  const std::string path = InScratch(kArchiveName);
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) Broken("cannot make the input's archive");
  for (const auto& [name, data] : members) {
    zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(zip, name.c_str(), source, 0);
    if (index < 0 ||
        (name == kDoorMember &&
         zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                                  ZIP_CM_STORE, 0) != 0)) {
      Broken("cannot add a member to the input's archive");
    }
  }
  if (zip_close(zip) != 0) Broken("cannot write the input's archive");
  if (!ReadWholeFileBytes(path, &g_archive)) Broken("the archive is gone");
}

struct ArchiveImage {
  bool readable = false;
  std::map<std::string, std::string> data;        // by name, unpacked
  std::map<std::string, std::string> compressed;  // as stored
};

// What libzip reads of the archive at path; readable only when every
// member unpacks.
ArchiveImage ReadArchiveImage(const std::string& path) {
  ArchiveImage image;
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return image;
  image.readable = true;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const std::string name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    for (const zip_flags_t flags :
         {zip_flags_t{0}, zip_flags_t{ZIP_FL_COMPRESSED}}) {
      std::string bytes;
      zip_file_t* file = zip_fopen_index(zip, index, flags);
      if (file == nullptr) {
        image.readable = false;
        continue;
      }
      char buffer[8192];
      zip_int64_t got;
      while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<size_t>(got));
      }
      if (got < 0 || zip_fclose(file) != 0) image.readable = false;
      (flags == 0 ? image.data : image.compressed)[name] = bytes;
    }
  }
  zip_discard(zip);
  return image;
}

bool EndsWithNdx(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".NDX") == 0;
}

// What a run on an archive must never leave in the folder: its work
// folder, its new archive (libzip's temporary file too), the backup's link
// name, or a packet file of its own beside the archive.
void FindArchiveLeftover(void* context, const char* name, EntryKind) {
  const std::string entry = name;
  const bool archiveName =
      entry.rfind(std::string(kArchiveName) + ".", 0) == 0 &&
      entry != kArchiveBackup;
  bool packetFile = EndsWithNdx(entry) || entry.rfind("MESSAGES.", 0) == 0 ||
                    entry == kControlName;
  for (const char* companion : kCompanionNames) {
    const std::string stem(companion, std::strchr(companion, '.') + 1);
    packetFile = packetFile || entry.rfind(stem, 0) == 0;
  }
  if (archiveName || packetFile) *static_cast<std::string*>(context) = entry;
}

void CheckNoArchiveLeftover() {
  std::string left;
  ForEachFolderEntry(Scratch() + "/", FindArchiveLeftover, &left);
  if (!left.empty()) {
    std::fprintf(stderr, "fuzz: %s was left beside the archive\n",
                 left.c_str());
    Broken("a run on an archive left a file beside it");
  }
}

// The packet files of the new archive and of its backup, unpacked beside
// them under the names a run on the folder leaves (MESSAGES.DAT and
// MESSAGES.BAK, HEADERS.DAT and HEADERS.BAK, the index files), and removed
// again by RemoveUnpacked.
void UnpackForChecks(const ArchiveImage& now, const ArchiveImage& old,
                     bool indexes) {
  for (const auto& [name, bytes] : now.data) {
    if (indexes && EndsWithNdx(name))
      WriteWholeFile(InScratch(name.c_str()), bytes);
  }
  const auto put = [](const ArchiveImage& image, const char* member,
                      const char* as) {
    auto it = image.data.find(member);
    if (it != image.data.end()) WriteWholeFile(InScratch(as), it->second);
  };
  put(now, kPacketName, kPacketName);
  put(old, kPacketName, "MESSAGES.BAK");
  for (size_t i = 0; i < 2; ++i) {
    put(now, kCompanionNames[i], kCompanionNames[i]);
    put(old, kCompanionNames[i], kCompanionBackups[i]);
  }
}

void NoteUnpacked(void* context, const char* name, EntryKind kind) {
  if (kind != EntryKind::kRegular) return;
  std::string left;
  FindArchiveLeftover(&left, name, kind);
  if (!left.empty())
    static_cast<std::vector<std::string>*>(context)->push_back(left);
}

void RemoveUnpacked() {
  std::vector<std::string> names;
  ForEachFolderEntry(Scratch() + "/", NoteUnpacked, &names);
  for (const std::string& name : names) RemovePath(InScratch(name.c_str()));
}

void CheckLeftBehind(const RunInput& input, int code);

// What a run on a packed input leaves (see the top of the file).
void CheckArchiveLeftBehind(const RunInput& input, int code) {
  CheckNoArchiveLeftover();
  std::string archive;
  std::string backup;
  const bool hasArchive = ReadWholeFileBytes(InScratch(kArchiveName), &archive);
  const bool hasBackup = ReadWholeFileBytes(InScratch(kArchiveBackup), &backup);
  if (code >= 2 || input.Has(kOptionKeep)) {
    if (!hasArchive || archive != g_archive) Broken("the archive changed");
    if (hasBackup) Broken("an archive's backup was made");
    std::string tracking;
    const bool hasTracking =
        ReadWholeFileBytes(InScratch(kTrackingName), &tracking);
    const bool trackingAsItWas = input.TrackingGiven()
                                     ? hasTracking && tracking == input.tracking
                                     : !hasTracking || tracking.empty();
    if (!trackingAsItWas) Broken("the tracking file changed");
    // Nothing was saved: no hash file (the input gives none), and no new
    // one (MSGSDUPE.CRX.NEW) or other file of a save left behind.
    std::string temporary;
    ForEachFolderEntry(Scratch() + "/", FindTemporary, &temporary);
    if (!temporary.empty()) {
      std::fprintf(stderr, "fuzz: %s was left behind\n", temporary.c_str());
      Broken("a temporary file was left behind");
    }
    std::string hashes;
    if (ReadWholeFileBytes(InScratch(kHashFileName), &hashes)) {
      Broken("a run on an archive that saved nothing wrote a hash file");
    }
    return;
  }
  if (!hasBackup || backup != g_archive) {
    Broken("the archive's backup is not the archive as it was");
  }
  const ArchiveImage now = ReadArchiveImage(InScratch(kArchiveName));
  const ArchiveImage old = ReadArchiveImage(InScratch(kArchiveBackup));
  if (!now.readable || !old.readable) Broken("an archive does not unpack");
  if (now.compressed.count(kDoorMember) == 0 ||
      now.compressed.at(kDoorMember) != old.compressed.at(kDoorMember)) {
    Broken("a member the run does not change was not copied as it was");
  }
  if (!input.Has(kOptionNdx) && now.data.count(kOldIndexMember) == 0) {
    Broken("an index member went without -NDX");
  }
  UnpackForChecks(now, old, input.Has(kOptionNdx));
  CheckLeftBehind(input, code);
  RemoveUnpacked();
}

void CheckArchiveRescan(const RunInput& input) {
  const ArchiveImage first = ReadArchiveImage(InScratch(kArchiveName));
  std::string firstBytes;
  ReadWholeFileBytes(InScratch(kArchiveName), &firstBytes);
  RemovePath(InScratch(kTrackingName));
  const int code = RunInChild(input);
  if (code != 0) {
    std::fprintf(stderr, "fuzz: the second run ended with %d\n", code);
    Broken("a second run over a scanned archive judged something");
  }
  CheckNoArchiveLeftover();
  // The first run's hash file, which no longer fits the fresh tracking
  // file, was replaced by one that belongs to the second run's.
  if (CrcStore* table = TableForLoads()) {
    LoadDetail detail;
    const LoadResult loaded =
        LoadTrackingFile(InScratch(kTrackingName), /*removeMode=*/false,
                         UINT32_MAX, table, &detail);
    CloseTrackingFile(table);
    if (loaded != LoadResult::kOk || !detail.hashesLoaded) {
      Broken(
          "the second run on an archive left no hash file that belongs "
          "to its tracking file");
    }
  }
  std::string backup;
  ReadWholeFileBytes(InScratch(kArchiveBackup), &backup);
  if (backup != firstBytes) {
    Broken("the second run's backup is not the first archive");
  }
  const ArchiveImage second = ReadArchiveImage(InScratch(kArchiveName));
  if (!second.readable || second.data.size() != first.data.size()) {
    Broken("the second run's archive is not the first one's members");
  }
  const std::string& a = first.data.at(kPacketName);
  const std::string& b = second.data.at(kPacketName);
  if (a.size() != b.size() ||
      a.compare(0, kMarkerTimeOffset, b, 0, kMarkerTimeOffset) != 0 ||
      a.compare(kMarkerTimeOffset + 4, std::string::npos, b,
                kMarkerTimeOffset + 4, std::string::npos) != 0) {
    Broken("a second run on an archive changed more than the scan time");
  }
  for (const auto& [name, bytes] : first.data) {
    if (EndsWithNdx(name) && input.Has(kOptionNdx) &&
        second.data.at(name) != bytes) {
      Broken("a second run on an archive rebuilt other index files");
    }
  }
}

void WriteFiles(const RunInput& input) {
  EmptyFolder(Scratch());
  if (input.TrackingGiven()) {
    WriteWholeFile(InScratch(kTrackingName), input.tracking);
  }
  if (input.Packed()) {
    PackFiles(input);
    return;
  }
  WriteWholeFile(InScratch(kPacketName), input.packet);
  switch (input.ControlChoice()) {
    case kControlNone:
      break;
    case kControlFixed:
      WriteWholeFile(InScratch(kControlName), kFixedControlDat);
      break;
    default:
      WriteWholeFile(InScratch(kControlName), input.control);
      break;
  }
  if (input.CompanionsMade()) {
    for (size_t i = 0; i < 2; ++i) {
      WriteWholeFile(InScratch(kCompanionNames[i]),
                     MakeCompanion(input.packet, static_cast<unsigned>(i)));
    }
  }
}

}  // namespace
}  // namespace twinsweep::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  twinsweep::fuzz::DiscardConsole();
  // A file caught in a save (version 00 00) is read again for ten seconds
  // of pauses before a keep-mode load refuses it; here they take no time.
  twinsweep::Hooks().sleepMillis = [](unsigned) {};
  twinsweep::fuzz::Scratch();
  twinsweep::fuzz::StartForkServer();
  std::atexit(twinsweep::fuzz::ShowOutcomes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace twinsweep::fuzz;
  const RunInput input = DecodeRunInput(data, size);
  WriteFiles(input);
  CheckKeyCrc(input.packet);
  const InProcessScan scan = ScanInProcess(input);

  const int code = RunInChild(input);
  ++g_exitCodes[code];
  if (input.Packed()) {
    CheckArchiveLeftBehind(input, code);
    if (!input.Has(kOptionKeep) && code <= 1) CheckArchiveRescan(input);
  } else {
    CheckLeftBehind(input, code);
    if (!input.Has(kOptionKeep) && code <= 1) CheckRescan(input);
  }
  if (!scan.comparable || (code != 0 && code != 1)) return 0;
  ++g_compared;
  if ((code == 1) != (scan.duplicatesFound > 0)) {
    std::fprintf(stderr,
                 "fuzz: the run ended with %d, the keep-mode scan found %u "
                 "duplicates\n",
                 code, scan.duplicatesFound);
    Broken("the run and the keep-mode scan judge differently");
  }
  return 0;
}
