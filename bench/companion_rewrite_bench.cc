// The rewrite of a real packet's HEADERS.DAT (1,880 sections, 1.6 MB) after
// every twentieth header record was dropped: the offset map filled as the
// scan fills it, then the rewrite through it, with the map in memory
// (Arg 8192, as a packet of this size has it) and in a work file read
// through a window of 64 entries. The files stay in the page cache.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fixtures/packet_builder.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "qwk/header_record.h"
#include "writer/companion_rewrite.h"
#include "writer/offset_map.h"

namespace twinsweep {
namespace {

struct Entry {
  uint64_t oldOffset;
  uint64_t newOffset;
  uint16_t conference;
};

// The header records of the packet, framed as the scan frames them, every
// twentieth one dropped and the rest moved up.
std::vector<Entry> Entries(const std::string& packet) {
  std::vector<Entry> entries;
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  uint64_t old = kRecordSize;
  uint64_t written = kRecordSize;
  for (int i = 0; packet.size() - old >= kRecordSize; ++i) {
    const int32_t blocks = ReadBlockCount(bytes + old);
    if (ClassifyRecord(blocks, old, packet.size()) == RecordKind::kNetstatus) {
      break;
    }
    if (i % 20 != 19) {
      entries.push_back(
          {old, written, DecodeLe16(bytes + old + kConferenceOffset)});
      written += static_cast<uint64_t>(blocks) * kRecordSize;
    }
    old += static_cast<uint64_t>(blocks) * kRecordSize;
  }
  return entries;
}

void BM_RewriteRealHeaders(benchmark::State& state) {
  const std::string folder =
      std::string(TWINSWEEP_REALDATA_DIR) + "/synchronet321-hispamsx/extracted";
  std::string packet;
  const std::string headers = folder + "/HEADERS.DAT";
  if (!testkit::ReadFileBytes(folder + "/MESSAGES.DAT", &packet) ||
      !IsRegularFile(headers)) {
    state.SkipWithError(("real packet not found: " + folder).c_str());
    return;
  }
  const std::vector<Entry> entries = Entries(packet);
  const int64_t length = [&] {
    FileHandle file;
    OpenForReading(headers, &file);
    const int64_t n = FileLength(file);
    CloseFile(&file);
    return n;
  }();
  const std::string dir = testkit::MakeTempDir("bench-companion");
  const size_t capacity = static_cast<size_t>(state.range(0));

  for (auto _ : state) {
    OffsetMap map;
    StartOffsetMap(&map, dir + "/MESSAGES.MAP", capacity);
    for (const Entry& e : entries) {
      AddHeaderRecord(&map, e.oldOffset, e.newOffset, e.conference);
    }
    Status finished = FinishOffsetMap(&map);
    CompanionFiles files;
    files.inputPath = headers;
    files.outputPath = dir + "/HEADERS.NEW";
    OpenForReading(headers, &files.input);
    CreateExclusive(files.outputPath, 0644, &files.output);
    Status rewritten = RewriteCompanion(files, &map);
    benchmark::DoNotOptimize(finished);
    benchmark::DoNotOptimize(rewritten);
    CloseFile(&files.input);
    CloseFile(&files.output);
    RemoveFile(files.outputPath);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  testkit::RemoveTree(dir);
}
// The floor: the same file read and written as it is, through buffers of
// the rewrite's size, into a file made the same way.
void BM_CopyRealHeaders(benchmark::State& state) {
  const std::string headers = std::string(TWINSWEEP_REALDATA_DIR) +
                              "/synchronet321-hispamsx/extracted/HEADERS.DAT";
  if (!IsRegularFile(headers)) {
    state.SkipWithError(("real packet not found: " + headers).c_str());
    return;
  }
  const std::string dir = testkit::MakeTempDir("bench-companion-copy");
  std::vector<uint8_t> buffer(kCompanionBufferSize);
  int64_t length = 0;
  for (auto _ : state) {
    FileHandle in;
    FileHandle out;
    const std::string outPath = dir + "/HEADERS.NEW";
    OpenForReading(headers, &in);
    CreateExclusive(outPath, 0644, &out);
    length = 0;
    for (;;) {
      const int64_t got = ReadAt(in, static_cast<uint64_t>(length),
                                 buffer.data(), buffer.size());
      if (got <= 0) break;
      WriteFull(out, buffer.data(), static_cast<size_t>(got));
      length += got;
    }
    CloseFile(&in);
    CloseFile(&out);
    RemoveFile(outPath);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  testkit::RemoveTree(dir);
}
BENCHMARK(BM_CopyRealHeaders)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RewriteRealHeaders)
    ->Arg(kOffsetMapBufferEntries)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace twinsweep
