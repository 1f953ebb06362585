#include "run/driver.h"

#include <memory>

#include "output/output_channel.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/serial.h"
#include "run/options.h"
#include "run/startup_display.h"
#include "scanner/control_file.h"
#include "scanner/packet_files.h"
#include "scanner/scan_loop.h"
#include "scanner/scan_marker.h"
#include "writer/message_output.h"

namespace twinsweep {

namespace {

// Everything the run holds, reserved once at start-up; the exit cleanup
// reaches it through this pointer.
struct RunState {
  RunOptions options;
  uint32_t startTime = 0;
  PacketFiles packet;
  ControlFile control;
  MessageRecord message;
  FirstRecord firstRecord;
  MessageOutput output;
  Scan scan;
};

RunState* g_run = nullptr;

void CleanUp(bool failure) {
  if (failure && g_run != nullptr) AbandonPacket(&g_run->packet);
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
  OpenPacket(options.packetPath, keepMode, &run->packet);
  std::string controlPath;
  ReadControlFile(run->packet.folderPrefix, &run->control, &controlPath);

  run->output.keepMode = keepMode;
  run->output.newFile = keepMode ? nullptr : &run->packet.writer;
  CheckScanMarker(&run->packet, &run->output, &run->firstRecord);

  Scan& scan = run->scan;
  scan.keepMode = keepMode;
  scan.doorName = options.doorName;
  scan.control = &run->control;
  scan.input = &run->packet.reader;
  scan.inputLength = run->packet.inputLength;
  scan.output = &run->output;
  scan.message = &run->message;
  ScanMessages(&scan);

  ClosePacket(&run->packet);
  Finish(ExitCode::kNoDuplicates);
}

}  // namespace twinsweep
