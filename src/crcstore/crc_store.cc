#include "crcstore/crc_store.h"

#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/cpu_features.h"

namespace twinsweep {

namespace {

// Entries that go at once when an append fills the table.
constexpr uint16_t kDropOnFull = 32;

// Keys compared per block of FindFrom's scan. Within a block every key is
// compared and the results OR-ed together with no early exit, which lets the
// compiler turn the block into a few wide compares; only a block that holds
// a match is searched again for its first one.
constexpr size_t kScanBlock = 64;

// Whether any of the kScanBlock keys at block is key.
inline bool BlockHolds(const uint16_t* block, uint16_t key) {
#if defined(__SSE2__)
  // Eight compares of eight keys each, OR-ed, and one test of the result.
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(key));
  const auto* v = reinterpret_cast<const __m128i*>(block);
  __m128i hits = _mm_setzero_si128();
  for (size_t j = 0; j < kScanBlock / 8; ++j) {
    hits = _mm_or_si128(hits, _mm_cmpeq_epi16(_mm_loadu_si128(v + j), wanted));
  }
  return _mm_movemask_epi8(hits) != 0;
#else
  // A 16-bit accumulator, not bool: the OR of 16-bit lanes is what the
  // vectoriser maps onto packed compares.
  uint16_t any = 0;
  for (size_t j = 0; j < kScanBlock; ++j) {
    any = static_cast<uint16_t>(any | (block[j] == key));
  }
  return any != 0;
#endif
}

// From the block boundary i on: the first whole block that holds key, or
// where the whole blocks end.
size_t ScanBlocks(const uint16_t* keys, size_t i, size_t count, uint16_t key) {
  for (; count - i >= kScanBlock; i += kScanBlock) {
    if (BlockHolds(keys + i, key)) return i;
  }
  return i;
}

#if defined(__x86_64__)
// ScanBlocks with four compares of sixteen keys per block.
__attribute__((target("avx2"))) size_t ScanBlocksWide(const uint16_t* keys,
                                                      size_t i, size_t count,
                                                      uint16_t key) {
  const __m256i wanted = _mm256_set1_epi16(static_cast<short>(key));
  for (; count - i >= kScanBlock; i += kScanBlock) {
    const auto* v = reinterpret_cast<const __m256i*>(keys + i);
    __m256i hits = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_loadu_si256(v), wanted),
                        _mm256_cmpeq_epi16(_mm256_loadu_si256(v + 1), wanted)),
        _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_loadu_si256(v + 2), wanted),
                        _mm256_cmpeq_epi16(_mm256_loadu_si256(v + 3), wanted)));
    if (_mm256_testz_si256(hits, hits) == 0) return i;
  }
  return i;
}
#else
size_t ScanBlocksWide(const uint16_t* keys, size_t i, size_t count,
                      uint16_t key) {
  return ScanBlocks(keys, i, count, key);
}
#endif

static_assert(kScanBlock == 64, "ScanBlocksWide compares 64 keys per block");

template <typename T>
bool Reserve(std::unique_ptr<T[]>* block, size_t n) {
  block->reset(new (std::nothrow) T[n]());
  return *block != nullptr;
}

}  // namespace

bool Allocate(CrcStore* store, uint16_t capacity) {
  store->capacity = capacity;
  store->count = 0;
  store->hashBase = 0;
  store->loadedCount = 0;
  store->dateCount = 0;
  store->droppedRunEntries = false;
  // Each block is tested as it comes, in the order the table names them.
  return Reserve(&store->bodyCrcs, capacity) &&
         Reserve(&store->toCrcs, capacity) &&
         Reserve(&store->conferences, capacity) &&
         Reserve(&store->hashes, capacity) &&
         Reserve(&store->keyCounts, size_t{65536}) &&
         Reserve(&store->dates, kMaxDateRecords);
}

FindResult FindFrom(const CrcStore& store, uint16_t bodyCrc, uint16_t start) {
  const uint16_t* keys = store.bodyCrcs.get();
  const size_t count = store.count;
  size_t i = start;
  if (store.keyCounts[bodyCrc] == 0) return {false, store.count};

  // Up to the first block boundary at or after start, one key at a time.
  size_t headEnd = (i + kScanBlock - 1) / kScanBlock * kScanBlock;
  if (headEnd > count) headEnd = count;
  for (; i < headEnd; ++i) {
    if (keys[i] == bodyCrc) return {true, static_cast<uint16_t>(i)};
  }

  i = Cpu().avx2 ? ScanBlocksWide(keys, i, count, bodyCrc)
                 : ScanBlocks(keys, i, count, bodyCrc);
  if (count - i >= kScanBlock) {
    for (;; ++i) {
      if (keys[i] == bodyCrc) return {true, static_cast<uint16_t>(i)};
    }
  }

  for (; i < count; ++i) {
    if (keys[i] == bodyCrc) return {true, static_cast<uint16_t>(i)};
  }
  return {false, store.count};
}

namespace {

size_t HashSlot(const CrcStore& store, uint16_t index) {
  size_t slot = size_t{store.hashBase} + index;
  return slot >= store.capacity ? slot - store.capacity : slot;
}

}  // namespace

uint64_t HashAt(const CrcStore& store, uint16_t index) {
  return store.hashes[HashSlot(store, index)];
}

void SetHash(CrcStore* store, uint16_t index, uint64_t hash) {
  store->hashes[HashSlot(*store, index)] = hash;
}

void RecountKeys(CrcStore* store) {
  std::memset(store->keyCounts.get(), 0, 65536 * sizeof(uint16_t));
  for (uint16_t i = 0; i < store->count; ++i)
    ++store->keyCounts[store->bodyCrcs[i]];
}

CrcEntry EntryAt(const CrcStore& store, uint16_t index) {
  return {store.bodyCrcs[index], store.toCrcs[index], store.conferences[index]};
}

void Append(CrcStore* store, const CrcEntry& entry, uint64_t hash) {
  const uint16_t at = store->count;
  store->bodyCrcs[at] = entry.bodyCrc;
  store->toCrcs[at] = entry.toCrc;
  store->conferences[at] = entry.conference;
  SetHash(store, at, hash);
  ++store->keyCounts[entry.bodyCrc];
  store->count = static_cast<uint16_t>(at + 1);
  if (store->count == store->capacity) {
    if (store->loadedCount < kDropOnFull) store->droppedRunEntries = true;
    DropOldest(store, kDropOnFull);
  }
}

void DropOldest(CrcStore* store, uint16_t n) {
  if (n == 0) return;
  for (uint16_t i = 0; i < n; ++i) --store->keyCounts[store->bodyCrcs[i]];
  const size_t kept = static_cast<size_t>(store->count - n);
  std::memmove(store->bodyCrcs.get(), store->bodyCrcs.get() + n,
               kept * sizeof(uint16_t));
  std::memmove(store->toCrcs.get(), store->toCrcs.get() + n,
               kept * sizeof(uint16_t));
  std::memmove(store->conferences.get(), store->conferences.get() + n,
               kept * sizeof(uint16_t));
  store->hashBase = static_cast<uint16_t>(HashSlot(*store, n));
  store->count = static_cast<uint16_t>(kept);
  store->loadedCount = store->loadedCount > n
                           ? static_cast<uint16_t>(store->loadedCount - n)
                           : 0;

  // Every record keeps pointing at the same boundary between older and
  // newer entries; a boundary inside the removed run falls to 0.
  for (uint16_t d = 0; d < store->dateCount; ++d) {
    DateRecord& record = store->dates[d];
    record.tableSize =
        record.tableSize > n ? static_cast<uint16_t>(record.tableSize - n) : 0;
  }
}

}  // namespace twinsweep
