#include "run/driver.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crcstore/tracking_file.h"
#include "output/failure.h"
#include "output/output_channel.h"
#include "output/warning.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/serial.h"
#include "platform/signals.h"
#include "qwk/first_record.h"
#include "report/run_summary.h"
#include "run/options.h"
#include "run/startup_display.h"
#include "scanner/archive_packet.h"
#include "scanner/companion_files.h"
#include "scanner/control_file.h"
#include "scanner/packet_files.h"
#include "scanner/scan_loop.h"
#include "scanner/scan_marker.h"
#include "writer/index_preparation.h"
#include "writer/message_output.h"
#include "writer/ndx_writer.h"

namespace twinsweep {

namespace {

// Everything the run holds, reserved once at start-up. The packet's files
// and the index writer own what this run writes beside the packet: when
// the state goes at the end of a failed run, they remove whatever the run
// did not commit.
struct RunState {
  RunOptions options;
  int64_t startTime = 0;  // the clock's one reading, before 1970 negative
  ControlFile control;
  CrcStore store;
  MessageRecord message;
  FirstRecord firstRecord;
  MessageOutput output;
  // A packet that is an archive: its work folder goes after the files the
  // run writes in it (declared before them).
  ArchivePacket archive;
  PacketFiles packet;
  // Removes its new files before the packet's goes (declared after it).
  PacketCompanions companions;
  NdxWriter indexes;
  ExitCode exitCode = ExitCode::kNoDuplicates;
};

// Comm ports 1 to 4 and base addresses must name a serial device; a FOSSIL
// port is taken as given.
Status ResolveCommPort(RunOptions* options) {
  if (options->fossilFlag == 'Y') return Status();
  uint16_t resolved = options->commPort;
  if (!SerialResolveDirect(options->commPort, &resolved)) {
    Failure failure = ReasonFailure(
        ExitCode::kBadInvocation, "Specified comm. port does not exist",
        "cannot use comm port", std::to_string(options->commPort),
        "no serial device answers to it");
    failure.consoleOnly = true;
    return failure;
  }
  options->commPort = resolved;
  return Status();
}

Status SettingsFailure(SettingsCheck check, const RunOptions& options) {
  std::string action;
  std::string reason;
  switch (check) {
    case SettingsCheck::kOk:
      return Status();
    case SettingsCheck::kBadMc:
      action = "invalid -MC";
      reason = std::to_string(options.mc) + " is outside 32 to 32756";
      break;
    case SettingsCheck::kBadMd:
      action = "invalid -MD";
      reason = std::to_string(static_cast<uint32_t>(options.md)) +
               " is outside 1 to 24855";
      break;
    case SettingsCheck::kPathTooLong:
      action = "invalid path";
      reason = "a path is longer than 259 characters";
      break;
    case SettingsCheck::kDoorTooLong:
      action = "invalid -DN";
      reason = "the door name is longer than 19 characters";
      break;
  }
  return ReasonFailure(ExitCode::kBadInvocation, SettingsCheckMessage(check),
                       action, "", reason);
}

Status InvocationFailure(InvocationCheck check, const RunOptions& options,
                         const ValuelessOption& valueless) {
  const std::string line = InvocationCheckMessage(check, valueless);
  switch (check) {
    case InvocationCheck::kOk:
      return Status();
    case InvocationCheck::kValueless:
      return ReasonFailure(ExitCode::kBadInvocation, line,
                           "invalid " + valueless.option, "",
                           "it has no value, and '" + valueless.next +
                               "' after it is an argument of its own");
    case InvocationCheck::kPacketIsTrackingFile:
      return ReasonFailure(ExitCode::kBadInvocation, line, "refusing packet",
                           options.packetPath,
                           "it is the same file as the tracking file '" +
                               options.crcFilePath + "'");
    case InvocationCheck::kPacketIsLogFile:
      return ReasonFailure(
          ExitCode::kBadInvocation, line, "refusing packet", options.packetPath,
          "it is the same file as the log file '" + options.logPath + "'");
  }
  return Status();
}

// A stop signal noted so far ends the run before its commit.
Status CheckStop() {
  if (StopSignal() != 0) return StopFailure(StopSignal(), false);
  return Status();
}

// Holds the stop signals off for as long as it lives.
class StopSignalsHeld {
 public:
  StopSignalsHeld() { HoldStopSignals(); }
  ~StopSignalsHeld() { ReleaseStopSignals(); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
};

Status RunPhases(RunState* run, int argc, const char* const* argv,
                 const char* environmentOptions) {
  RunOptions& options = run->options;
  ReadEnvironmentOptions(environmentOptions, &options);
  ValuelessOption valueless;
  const int nonOptions = ReadCommandLine(argc, argv, &options, &valueless);

  TWINSWEEP_RETURN_IF_FAILED(ResolveCommPort(&options));
  OpenOutputChannel(options.fossilFlag == 'Y', options.commPort);
  ShowMemoryLine(AvailableMemoryKiB());
  run->startTime = NowSeconds();

  // An empty argument names no packet either.
  if (nonOptions == 0 || options.packetPath.empty()) {
    ShowUsage();
    return ReasonFailure(ExitCode::kBadInvocation, "", "no QWK packet named",
                         "", "");
  }
  ShowSettings(options);
  // The cut-off counts in the tracking file's unsigned seconds. A start
  // before 1980 is refused at the load, before its cut-off is used.
  const uint32_t cutoffBase =
      static_cast<uint32_t>(std::clamp<int64_t>(run->startTime, 0, UINT32_MAX));
  TWINSWEEP_RETURN_IF_FAILED(
      SettingsFailure(ValidateSettings(cutoffBase, &options), options));
  // Before any file is touched: "-Log MSGS.LOG" would take MSGS.LOG for the
  // packet and rewrite it.
  TWINSWEEP_RETURN_IF_FAILED(InvocationFailure(
      CheckInvocation(options, valueless), options, valueless));

  const bool keepMode = options.KeepMode();
  TWINSWEEP_RETURN_IF_FAILED(LoadCrcStore(
      options.crcFilePath, !keepMode, options.mc, run->startTime, &run->store));
  TWINSWEEP_RETURN_IF_FAILED(CheckStop());

  PacketFiles& packet = run->packet;
  PacketCompanions& companions = run->companions;
  // What a run cut off after its commit left is put in place first, so
  // that the companions read below point into the packet as it stands.
  if (!keepMode) {
    TWINSWEEP_RETURN_IF_FAILED(RollCompanionsForward(options.packetPath));
  }
  TWINSWEEP_RETURN_IF_FAILED(OpenPacket(options.packetPath, keepMode, &packet));
  // An archive: the run goes on with its files unpacked in a work folder,
  // as it would in a folder holding them. Keep mode writes nothing beside
  // it, index files included.
  ArchivePacket& archive = run->archive;
  bool indexing = options.ndxFlag == 'Y';
  if (packet.archive) {
    if (keepMode && indexing) {
      Warn("keep mode only reads the QWK archive, so -NDX is ignored");
      indexing = false;
    }
    TWINSWEEP_RETURN_IF_FAILED(
        OpenArchivePacket(&packet, indexing && !keepMode, &archive));
  }
  if (!keepMode) {
    TWINSWEEP_RETURN_IF_FAILED(OpenCompanions(packet, &companions));
  }
  ReadControlFile(packet.folderPrefix, &run->control);
  if (options.dc != -1 && run->control.found &&
      !run->control.ListsConference(static_cast<uint16_t>(options.dc))) {
    Warn("conference " + std::to_string(options.dc) +
         " of -DC is not listed in CONTROL.DAT, so readers may not show the "
         "duplicates moved there");
  }

  MessageOutput& output = run->output;
  output.keepMode = keepMode;
  if (!keepMode) {
    output.newFile = &packet.writer;
    output.newFilePath = packet.tempName;
    if (companions.active) output.map = &companions.map;
  }
  if (indexing) {
    if (archive.active && !run->control.found) {
      return ArchiveWithoutControl(archive);
    }
    std::vector<std::string> oldIndexes;
    TWINSWEEP_RETURN_IF_FAILED(
        PrepareIndexes(packet.folderPrefix, run->control.found, &oldIndexes));
    StartIndexes(&run->indexes, packet.folderPrefix,
                 run->control.hasUserName ? run->control.userName : nullptr,
                 std::move(oldIndexes));
    run->indexes.syncFiles = !archive.active;
    output.indexes = &run->indexes;
  }

  TWINSWEEP_RETURN_IF_FAILED(CheckStop());
  TWINSWEEP_RETURN_IF_FAILED(
      CheckScanMarker(&packet, &output, &run->firstRecord, &run->message));

  ScanSettings settings;
  settings.keepMode = keepMode;
  settings.doorName = options.doorName;
  settings.nc = options.nc;
  settings.dc = options.dc;
  settings.control = &run->control;
  ScanInput input;
  input.reader = &packet.reader;
  input.file = packet.input;
  input.length = packet.inputLength;
  input.path = packet.inputPath;
  Scan scan = MakeScan(settings, input, &run->store, &output, &run->message);
  TWINSWEEP_RETURN_IF_FAILED(ScanMessages(&scan));
  if (run->store.droppedRunEntries) {
    // A repeat of a message whose entry went is no longer recognised.
    Warn("the table holds " + std::to_string(options.mc) +
         " entries (-MC); this packet has more new messages");
  }

  // The new index files are on disk before the new packet takes its name,
  // and take their own names after it: until then the old ones stand.
  TWINSWEEP_RETURN_IF_FAILED(FlushIndexes(&run->indexes));
  if (!keepMode) {
    TWINSWEEP_RETURN_IF_FAILED(WriteScanMarker(&packet, &run->firstRecord));
  }
  // The companions are rewritten while the device takes the new packet.
  TWINSWEEP_RETURN_IF_FAILED(FlushNewPacket(&packet));
  TWINSWEEP_RETURN_IF_FAILED(WriteCompanions(&companions));
  TWINSWEEP_RETURN_IF_FAILED(SyncNewPacket(&packet));
  TWINSWEEP_RETURN_IF_FAILED(SyncCompanions(&companions));
  if (archive.active && !keepMode) {
    // The index files take their names in the work folder, which is the
    // run's own, and the new archive is written from there.
    CommitIndexes(&run->indexes);
    TWINSWEEP_RETURN_IF_FAILED(
        WriteNewArchive(&archive, packet, companions, indexing,
                        WrittenIndexNames(run->indexes), run->startTime));
  }

  // The commit: the renames and the save, short and bounded, go through
  // whole. A stop signal noted before them ends the run with nothing
  // changed; one that comes during them waits until they are done.
  {
    StopSignalsHeld held;
    TWINSWEEP_RETURN_IF_FAILED(CheckStop());
    TWINSWEEP_RETURN_IF_FAILED(ClosePacket(&packet));
    if (archive.active) {
      if (!keepMode) TWINSWEEP_RETURN_IF_FAILED(CommitArchive(&archive));
    } else {
      CommitCompanions(&companions);
      CommitIndexes(&run->indexes);
      if (!keepMode || indexing) SyncPacketFolder(packet);
    }
    if (!keepMode) {
      TWINSWEEP_RETURN_IF_FAILED(SaveCrcStore(&run->store, options.cutoffTime));
    }
  }
  if (StopSignal() != 0) return StopFailure(StopSignal(), true);
  CloseTrackingFile(&run->store);
  if (scan.counters.duplicatesFound > 0) WarnCompanionsLeftAlone(companions);
  if (!keepMode && options.ndxFlag != 'Y' &&
      scan.counters.duplicatesFound > 0 &&
      (archive.active ? ArchiveHasIndexFiles(archive)
                      : HasIndexFiles(packet.folderPrefix))) {
    // A dropped message moves every later one; a moved one changes its
    // conference.
    Warn(
        "index files left as they were now point at the wrong messages; use "
        "-NDX");
  }

  RunTotals totals;
  totals.messagesChecked = scan.counters.messagesChecked;
  totals.duplicatesFound = scan.counters.duplicatesFound;
  totals.startTime = run->startTime;
  totals.keepMode = keepMode;
  totals.packetShown = UpperCased(options.packetPath);
  totals.logPath = options.logPath;
  TWINSWEEP_RETURN_IF_FAILED(ReportTotals(totals));
  run->exitCode = TotalsExitCode(totals);
  return Status();
}

// The diagnostic first, on stderr, then the fixed line or lines.
void ReportFailure(const Failure& failure) {
  ConsoleFlush();
  WriteErrorLine(DiagnosticLine(failure));
  if (failure.consoleOnly) {
    WriteConsoleOnly(failure.line + "\n");
    return;
  }
  if (!failure.line.empty()) WriteLine(failure.line);
  if (!failure.line2.empty()) WriteLine(failure.line2);
}

}  // namespace

int RunTwinsweep(int argc, const char* const* argv,
                 const char* environmentOptions) {
  // Asked for help or the version, and nothing else: no run, TWNSWEEP not
  // read, nothing on a serial port.
  if (argc == 1 && argv[0] != nullptr) {
    const std::string_view only = argv[0];
    if (only == "--help" || only == "-h" || only == "-?") {
      ShowHelp();
      return 0;
    }
    if (only == "--version") {
      ShowVersion();
      return 0;
    }
  }
  CatchStopSignals();
  auto run = std::make_unique<RunState>();
  const Status status = RunPhases(run.get(), argc, argv, environmentOptions);
  ExitCode code = run->exitCode;
  if (!status.ok()) {
    ReportFailure(status.failure());
    code = status.failure().code;
  }
  ConsoleFlush();
  // The owners remove what this run left unfinished.
  run.reset();
  CloseOutputChannel();
  return static_cast<int>(code);
}

}  // namespace twinsweep
