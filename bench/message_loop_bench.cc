// The message loop in memory: a keep-mode scan of a 16 MiB packet held in
// the page cache, with the console output thrown away.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_packet.h"
#include "crcstore/crc_table.h"
#include "fixtures/packet_builder.h"
#include "platform/buffered_file.h"
#include "platform/console.h"
#include "platform/files.h"
#include "scanner/duplicate_decision.h"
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
  auto earlier = std::make_unique<MessageRecord>();
  MessageOutput output;
  output.keepMode = true;

  for (auto _ : state) {
    store.count = 0;
    RecountKeys(&store);  // every round starts from an empty table
    SeekReader(&reader, kRecordSize);
    DuplicateJudge judge;
    judge.store = &store;
    judge.input = file;
    judge.earlier = earlier.get();
    Scan scan;
    scan.keepMode = true;
    scan.input = &reader;
    scan.inputLength = packet.size();
    scan.output = &output;
    scan.message = message.get();
    scan.judge = &judge;
    scan.lastProgressTime = INT64_MAX;  // no progress lines
    ScanMessages(&scan);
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
