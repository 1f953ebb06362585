// The message loop in memory: a keep-mode scan of a 16 MiB packet held in
// the page cache, with the console output thrown away. Three packets, as
// the whole-run benchmark has them: generated messages, the same with a
// quarter of the lines ending in a blank, and the messages of the real
// Synchronet packet repeated (skipped when it is not there).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_packet.h"
#include "crcstore/crc_store.h"
#include "fixtures/packet_builder.h"
#include "platform/buffered_file.h"
#include "platform/console.h"
#include "platform/files.h"
#include "scanner/scan_loop.h"

namespace twinsweep {
namespace {

void Discard(const char*, size_t) {}

constexpr size_t kPacketBytes = 16 << 20;

void RunMessageLoop(benchmark::State& state, const std::string& packet) {
  std::string dir = testkit::MakeTempDir("bench-loop");
  std::string path = dir + "/MESSAGES.DAT";
  testkit::WriteFileBytes(path, packet);
  SetConsoleSinkForTesting(Discard);

  FileHandle file;
  OpenForReading(path, &file);
  BufferedReader reader;
  AttachReader(&reader, file, kFileBufferSize);
  CrcStore store;
  Allocate(&store, 32756);
  auto message = std::make_unique<MessageRecord>();
  MessageOutput output;
  output.keepMode = true;

  for (auto _ : state) {
    ClearTable(&store);  // every round starts from an empty table
    SeekReader(&reader, kRecordSize);
    ScanSettings settings;
    settings.keepMode = true;
    ScanInput input;
    input.reader = &reader;
    input.length = packet.size();
    Scan scan = MakeScan(settings, input, &store, &output, message.get());
    scan.lastProgressTime = INT64_MAX;  // no progress lines
    Status scanned = ScanMessages(&scan);
    benchmark::DoNotOptimize(scanned);
    benchmark::DoNotOptimize(scan.counters.duplicatesFound);
    state.counters["messages"] = scan.counters.messagesChecked;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(packet.size()));
  CloseFile(&file);
  SetConsoleSinkForTesting(nullptr);
  testkit::RemoveTree(dir);
}

void BM_MessageLoop(benchmark::State& state) {
  RunMessageLoop(state, bench::MakeBenchPacket(kPacketBytes, 1));
}
BENCHMARK(BM_MessageLoop)->Unit(benchmark::kMillisecond);

void BM_MessageLoopBlankEnded(benchmark::State& state) {
  RunMessageLoop(state, bench::MakeBenchPacket(kPacketBytes, 1, 25));
}
BENCHMARK(BM_MessageLoopBlankEnded)->Unit(benchmark::kMillisecond);

void BM_MessageLoopRealMessages(benchmark::State& state) {
  const std::string path = std::string(TWINSWEEP_REALDATA_DIR) +
                           "/synchronet321-hispamsx/extracted/MESSAGES.DAT";
  std::string real;
  if (!testkit::ReadFileBytes(path, &real)) {
    state.SkipWithError(("real packet not found: " + path).c_str());
    return;
  }
  RunMessageLoop(state, bench::MakeRepeatedPacket(real, kPacketBytes));
}
BENCHMARK(BM_MessageLoopRealMessages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace twinsweep
