#include "crcstore/date_history.h"

#include <cstring>

namespace twinsweep {

BeginResult BeginRun(CrcStore* store, int64_t startTime, int64_t (*readClock)(),
                     int64_t* clockReading) {
  // Stored as unsigned 32 bits, a time before 1970 would read as one near
  // 2106 and stop every later run until then.
  if (startTime < kEarliestStart) return BeginResult::kBefore1980;
  // Run times are compared unsigned (as 64-bit numbers), so the history
  // stays in order past 2038 and every stored time reads the same as before.
  if (store->dateCount > 0) {
    const int64_t newest = store->dates[store->dateCount - 1].runTime;
    if (newest >= startTime) {
      const int64_t now = readClock();
      if (clockReading != nullptr) *clockReading = now;
      if (newest > now) return BeginResult::kClockBack;
      // Strictly increasing run times leave no room for a record of this
      // run; the newest record's tableSize is at most count, so this run's
      // entries lie after it and the ageing treats them as that run's.
      return BeginResult::kJoined;
    }
  }
  // A loaded history always leaves room for the current record; should the
  // block ever be full, the oldest record gives way rather than the run.
  if (store->dateCount == kMaxDateRecords) {
    std::memmove(store->dates.get(), store->dates.get() + 1,
                 (kMaxDateRecords - 1) * sizeof(DateRecord));
    --store->dateCount;
  }
  store->dates[store->dateCount] = {static_cast<uint32_t>(startTime),
                                    store->count};
  ++store->dateCount;
  return BeginResult::kRecorded;
}

void Age(CrcStore* store, uint32_t cutoffTime) {
  for (uint16_t d = store->dateCount; d > 0; --d) {
    const DateRecord& record = store->dates[d - 1];
    if (record.runTime < cutoffTime) {
      // tableSize never exceeds count; the clamp only guards the block move.
      uint16_t n = record.tableSize;
      if (n > store->count) n = store->count;
      DropOldest(store, n);
      return;
    }
  }
}

}  // namespace twinsweep
