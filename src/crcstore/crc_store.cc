/*
 * Keeps a bounded table of entries, oldest first, and finds them by body CRC without scanning. The
 * CRC and conference arrays are windows that slide along larger blocks, while hashes and key links
 * sit in a ring of slots that never move; SlotOf and IndexOf translate between the two. Allocate
 * must succeed before anything else is called. Append adds at the end and, once the table is full,
 * has DropOldest remove a batch from the front, which shifts every index down.
 */
#include "crcstore/crc_store.h"

#include <cstring>
#include <new>

namespace twinsweep {

namespace {

// Entries that go at once when an append fills the table.
constexpr uint16_t kDropOnFull = 32;

// One place for each 16-bit value, so a key indexes keyLast without a range check.
constexpr size_t kKeys = 65536;

template <typename T>
bool Reserve(std::unique_ptr<T[]>* block, size_t n) {
  // The trailing parentheses zero the block; nothrow turns a lack of memory into null, reported as
  // false.
  block->reset(new (std::nothrow) T[n]());
  return *block != nullptr;
}

uint16_t SlotOf(const CrcStore& store, uint16_t index) {
  // Added in 32 bits because the sum can pass 65535. With capacity 100 and ringBase 96, index 10
  // gives 106, so slot 6; IndexOf turns slot 6 back into 10.
  const uint32_t slot = uint32_t{store.ringBase} + index;
  return static_cast<uint16_t>(slot >= store.capacity ? slot - store.capacity
                                                      : slot);
}

// The index of the entry in slot (a slot of an entry, or kNoSlot: count).
uint16_t IndexOf(const CrcStore& store, uint16_t slot) {
  if (slot == kNoSlot) return store.count;
  return static_cast<uint16_t>(slot >= store.ringBase
                                   ? slot - store.ringBase
                                   : slot + store.capacity - store.ringBase);
}

// Links the entry at index, the newest with its key, into the index.
void Link(CrcStore* store, uint16_t index) {
  // The entries of a key form a circle from older to newer: keyLast names the newest, and the
  // newest links back to the oldest. One entry alone links to itself.
  const uint16_t key = store->bodyCrcs[index];
  const uint16_t slot = SlotOf(*store, index);
  const uint16_t last = store->keyLast[key];
  if (last == kNoSlot) {
    store->nextSlot[slot] = slot;
  } else {
    // The new entry must take over the link to the oldest before the former newest is pointed at
    // it.
    store->nextSlot[slot] = store->nextSlot[last];
    store->nextSlot[last] = slot;
  }
  store->keyLast[key] = slot;
}

}  // namespace

bool Allocate(CrcStore* store, uint16_t capacity) {
  store->capacity = capacity;
  // The extra room lets a window start up to kSlideRoom further on and still hold capacity
  // entries.
  const size_t block = size_t{capacity} + kSlideRoom;
  // Each block is tested as it comes, in the order the table names them.
  if (!(Reserve(&store->bodyBlock, block) && Reserve(&store->toBlock, block) &&
        Reserve(&store->conferenceBlock, block) &&
        Reserve(&store->hashes, capacity) && Reserve(&store->keyLast, kKeys) &&
        Reserve(&store->nextSlot, capacity) &&
        Reserve(&store->dates, kMaxDateRecords))) {
    return false;
  }
  ClearTable(store);
  return true;
}

void ClearTable(CrcStore* store) {
  store->count = 0;
  store->loadedCount = 0;
  store->dateCount = 0;
  store->droppedRunEntries = false;
  store->ringBase = 0;
  store->windowStart = 0;
  store->bodyCrcs = store->bodyBlock.get();
  store->toCrcs = store->toBlock.get();
  store->conferences = store->conferenceBlock.get();
  // With count already 0 this only empties keyLast; old array contents stay but can no longer be
  // reached.
  IndexKeys(store);
}

// Walks the key's entries from oldest to newest up to the first at or after start. Start must not
// exceed count, the index that means none, or the loop would step past the end.
FindResult FindFrom(const CrcStore& store, uint16_t bodyCrc, uint16_t start) {
  uint16_t i = FirstWithKey(store, bodyCrc);
  while (i < start) i = NextWithKey(store, i);
  return {i != store.count, i};
}

uint16_t FirstWithKey(const CrcStore& store, uint16_t bodyCrc) {
  const uint16_t last = store.keyLast[bodyCrc];
  if (last == kNoSlot) return store.count;
  return IndexOf(store, store.nextSlot[last]);
}

uint16_t NextWithKey(const CrcStore& store, uint16_t index) {
  const uint16_t slot = SlotOf(store, index);
  // The newest entry links back to the oldest, so the walk must stop here or it would go round
  // forever.
  if (slot == store.keyLast[store.bodyCrcs[index]]) return store.count;
  return IndexOf(store, store.nextSlot[slot]);
}

uint64_t HashAt(const CrcStore& store, uint16_t index) {
  return store.hashes[SlotOf(store, index)];
}

void SetHash(CrcStore* store, uint16_t index, uint64_t hash) {
  store->hashes[SlotOf(*store, index)] = hash;
}

// Rebuilds the links from bodyCrcs. Going from oldest to newest matters, as Link takes each entry
// for the newest of its key.
void IndexKeys(CrcStore* store) {
  std::memset(store->keyLast.get(), 0xFF, kKeys * sizeof(uint16_t));
  static_assert(kNoSlot == 0xFFFF);
  for (uint16_t i = 0; i < store->count; ++i) Link(store, i);
}

CrcEntry EntryAt(const CrcStore& store, uint16_t index) {
  return {store.bodyCrcs[index], store.toCrcs[index], store.conferences[index]};
}

// Needs a free place, which holds because a full table is cut at once: with capacity 1000, the
// append that reaches 1000 leaves 968. The body CRC is stored before Link, which reads it.
void Append(CrcStore* store, const CrcEntry& entry, uint64_t hash) {
  const uint16_t at = store->count;
  store->bodyCrcs[at] = entry.bodyCrc;
  store->toCrcs[at] = entry.toCrc;
  store->conferences[at] = entry.conference;
  SetHash(store, at, hash);
  Link(store, at);
  store->count = static_cast<uint16_t>(at + 1);
  if (store->count == store->capacity) {
    // Fewer loaded entries than the batch means it also takes some added since; tested before
    // DropOldest lowers loadedCount.
    if (store->loadedCount < kDropOnFull) store->droppedRunEntries = true;
    DropOldest(store, kDropOnFull);
  }
}

void DropOldest(CrcStore* store, uint16_t n) {
  if (n == 0) return;
  // The oldest entries are the oldest of their keys: each leaves its key's
  // ring just after the newest.
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t key = store->bodyCrcs[i];
    const uint16_t last = store->keyLast[key];
    const uint16_t oldest = store->nextSlot[last];
    if (oldest == last) {
      store->keyLast[key] = kNoSlot;
    } else {
      store->nextSlot[last] = store->nextSlot[oldest];
    }
  }
  const size_t kept = static_cast<size_t>(store->count - n);
  // Sliding costs no copying. If kSlideRoom were 64, two drops of 32 would slide and the third
  // would move the entries back to the start.
  if (size_t{store->windowStart} + n <= kSlideRoom) {
    store->windowStart = static_cast<uint16_t>(store->windowStart + n);
    store->bodyCrcs += n;
    store->toCrcs += n;
    store->conferences += n;
  } else {
    // One block move per array, downwards, to the block's start.
    std::memmove(store->bodyBlock.get(), store->bodyCrcs + n,
                 kept * sizeof(uint16_t));
    std::memmove(store->toBlock.get(), store->toCrcs + n,
                 kept * sizeof(uint16_t));
    std::memmove(store->conferenceBlock.get(), store->conferences + n,
                 kept * sizeof(uint16_t));
    store->windowStart = 0;
    store->bodyCrcs = store->bodyBlock.get();
    store->toCrcs = store->toBlock.get();
    store->conferences = store->conferenceBlock.get();
  }
  // The entry at index n becomes index 0 in the same slot, so hashes and links stay valid unmoved.
  store->ringBase = SlotOf(*store, n);
  store->count = static_cast<uint16_t>(kept);
  // Loaded entries are the oldest and go first, so the count falls by n, but not below 0.
  store->loadedCount = store->loadedCount > n
                           ? static_cast<uint16_t>(store->loadedCount - n)
                           : 0;

  // Every record keeps pointing at the same boundary between older and
  // newer entries; a boundary inside the removed run falls to 0.
  for (uint16_t d = 0; d < store->dateCount; ++d) {
    DateRecord& record = store->dates[d];
    // With n 32, a boundary at 50 becomes 18 and one at 20 becomes 0.
    record.tableSize =
        record.tableSize > n ? static_cast<uint16_t>(record.tableSize - n) : 0;
  }
}

}  // namespace twinsweep
