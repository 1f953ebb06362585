#include "run/driver.h"

#include <memory>

#include "crcstore/tracking_file.h"
#include "output/output_channel.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/serial.h"
#include "report/run_summary.h"
#include "run/options.h"
#include "run/startup_display.h"
#include "scanner/control_file.h"
#include "scanner/duplicate_decision.h"
#include "scanner/packet_files.h"
#include "scanner/scan_loop.h"
#include "scanner/scan_marker.h"
#include "writer/index_preparation.h"
#include "writer/message_output.h"
#include "writer/ndx_writer.h"

namespace twinsweep {

namespace {

// Everything the run holds, reserved once at start-up; the exit cleanup
// reaches it through this pointer.
struct RunState {
  RunOptions options;
  uint32_t startTime = 0;
  PacketFiles packet;
  ControlFile control;
  CrcStore store;
  MessageRecord message;
  MessageRecord earlier;  // a message read back to confirm a key match
  DuplicateJudge judge;
  FirstRecord firstRecord;
  NdxWriter indexes;
  MessageOutput output;
  Scan scan;
};

RunState* g_run = nullptr;

// On a failure in remove mode nothing of this run's output may stand
// beside a packet that keeps its old contents: the temporary file and the
// index files that point into it go. Keep mode's index files point into the
// unchanged packet and stay, written out.
void CleanUp(bool failure) {
  if (!failure || g_run == nullptr) return;
  RunState& run = *g_run;
  if (run.options.KeepMode() || run.packet.renamed) {
    FlushIndexes(&run.indexes);
  } else {
    RemoveWrittenIndexes(&run.indexes);
  }
  AbandonPacket(&run.packet);
}

// Comm ports 1 to 4 and base addresses must name a serial device; a FOSSIL
// port is taken as given.
void ResolveCommPort(RunOptions* options) {
  if (options->fossilFlag == 'Y') return;
  uint16_t resolved = options->commPort;
  if (!SerialResolveDirect(options->commPort, &resolved)) {
    WriteConsoleOnly("Specified comm. port does not exist\n");
    Finish(ExitCode::kBadInvocation);
  }
  options->commPort = resolved;
}

}  // namespace

void RunTwinsweep(int argc, const char* const* argv,
                  const char* environmentOptions) {
  auto run = std::make_unique<RunState>();
  g_run = run.get();
  SetExitCleanup(CleanUp);
  RunOptions& options = run->options;

  ReadEnvironmentOptions(environmentOptions, &options);
  int nonOptions = ReadCommandLine(argc, argv, &options);
  options.doorNameLength = static_cast<int>(options.doorName.size());

  ResolveCommPort(&options);
  OpenOutputChannel(options.fossilFlag == 'Y', options.commPort);
  ShowMemoryLine(AvailableMemoryKiB());
  run->startTime = static_cast<uint32_t>(NowSeconds());

  // An empty argument names no packet either.
  if (nonOptions == 0 || options.packetPath.empty()) {
    ShowUsage();
    Finish(ExitCode::kBadInvocation);
  }
  ShowSettings(options);
  SettingsCheck check = ValidateSettings(run->startTime, &options);
  if (check != SettingsCheck::kOk) {
    Fail(ExitCode::kBadInvocation, SettingsCheckMessage(check));
  }

  bool keepMode = options.KeepMode();
  LoadCrcStore(options.crcFilePath, !keepMode, options.mc, run->startTime,
               &run->store);

  OpenPacket(options.packetPath, keepMode, &run->packet);
  std::string controlPath;
  ReadControlFile(run->packet.folderPrefix, &run->control, &controlPath);

  run->output.keepMode = keepMode;
  run->output.newFile = keepMode ? nullptr : &run->packet.writer;
  if (options.ndxFlag == 'Y') {
    PrepareIndexes(run->packet.folderPrefix, run->control);
    StartIndexes(&run->indexes, run->packet.folderPrefix,
                 run->control.hasUserName ? run->control.userName : nullptr);
    run->output.indexes = &run->indexes;
  }

  CheckScanMarker(&run->packet, &run->output, &run->firstRecord, &run->message);

  Scan& scan = run->scan;
  scan.keepMode = keepMode;
  scan.doorName = options.doorName;
  scan.control = &run->control;
  scan.input = &run->packet.reader;
  scan.inputLength = run->packet.inputLength;
  scan.output = &run->output;
  scan.message = &run->message;
  DuplicateJudge& judge = run->judge;
  judge.store = &run->store;
  judge.nc = options.nc;
  judge.dc = options.dc;
  judge.input = run->packet.input;
  judge.earlier = &run->earlier;
  scan.judge = &judge;
  ScanMessages(&scan);

  // Index entries are on disk before the new packet takes its name.
  if (!FlushIndexes(&run->indexes)) FailDiskFull();
  if (!keepMode) WriteScanMarker(&run->packet, &run->firstRecord);
  ClosePacket(&run->packet);

  if (!keepMode) SaveCrcStore(&run->store, options.cutoffTime);
  CloseTrackingFile(&run->store);

  RunTotals totals;
  totals.messagesChecked = scan.counters.messagesChecked;
  totals.duplicatesFound = scan.counters.duplicatesFound;
  totals.startTime = run->startTime;
  totals.keepMode = keepMode;
  totals.packetShown = UpperCased(options.packetPath);
  totals.logPath = options.logPath;
  ReportTotals(totals);
}

}  // namespace twinsweep
