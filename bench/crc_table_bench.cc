// The table at its fullest, 32,755 entries: FindFrom from the start for a
// key that no entry holds and for one that only the last entry holds, and
// appends to the full table, which drop the 32 oldest entries every 32nd
// time.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "crcstore/crc_store.h"

namespace twinsweep {
namespace {

constexpr uint16_t kCapacity = 32756;
constexpr uint16_t kTarget = 0xBEEF;

// Keys that all differ from kTarget; the last one equals it when hitAtEnd.
void FillFullTable(CrcStore* store, bool hitAtEnd) {
  Allocate(store, kCapacity);
  uint32_t state = 12345;
  for (uint16_t i = 0; i < kCapacity - 1; ++i) {
    state = state * 1103515245u + 12345u;
    uint16_t key = static_cast<uint16_t>(state >> 16);
    if (key == kTarget) key = static_cast<uint16_t>(key + 1);
    store->bodyCrcs[i] = key;
  }
  store->count = kCapacity - 1;
  if (hitAtEnd) store->bodyCrcs[store->count - 1] = kTarget;
  IndexKeys(store);
}

void BM_FindFromMiss(benchmark::State& state) {
  CrcStore store;
  FillFullTable(&store, false);
  for (auto _ : state) {
    FindResult r = FindFrom(store, kTarget, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * store.count);
}
BENCHMARK(BM_FindFromMiss);

void BM_FindFromHitAtEnd(benchmark::State& state) {
  CrcStore store;
  FillFullTable(&store, true);
  for (auto _ : state) {
    FindResult r = FindFrom(store, kTarget, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * store.count);
}
BENCHMARK(BM_FindFromHitAtEnd);

void BM_AppendToFullTable(benchmark::State& state) {
  CrcStore store;
  FillFullTable(&store, false);
  uint16_t key = 0;
  for (auto _ : state) {
    Append(&store, {key, 1, 2}, 3);
    key = static_cast<uint16_t>(key + 40503);
  }
  benchmark::DoNotOptimize(store.count);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendToFullTable);

}  // namespace
}  // namespace twinsweep
