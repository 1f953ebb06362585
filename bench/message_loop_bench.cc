// The message loop in memory: a keep-mode scan of a 16 MiB packet held in
// the page cache, with the console output thrown away.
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

void BM_MessageLoop(benchmark::State& state) {
  std::string dir = testkit::MakeTempDir("bench-loop");
  std::string path = dir + "/MESSAGES.DAT";
  std::string packet = bench::MakeBenchPacket(16 << 20, 1);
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
    store.count = 0;
    RecountKeys(&store);  // every round starts from an empty table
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
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(packet.size()));
  CloseFile(&file);
  SetConsoleSinkForTesting(nullptr);
  testkit::RemoveTree(dir);
}
BENCHMARK(BM_MessageLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace twinsweep
