#include "crcstore/date_history.h"

#include <cstring>

namespace twinsweep {

bool BeginRun(CrcStore* store, uint32_t startTime) {
  // Run times are compared unsigned, so the history stays in order past
  // 2038 and every stored time reads the same as before.
  if (store->dateCount > 0 &&
      store->dates[store->dateCount - 1].runTime >= startTime) {
    return false;
  }
  // A loaded history always leaves room for the current record; should the
  // block ever be full, the oldest record gives way rather than the run.
  if (store->dateCount == kMaxDateRecords) {
    std::memmove(store->dates.get(), store->dates.get() + 1,
                 (kMaxDateRecords - 1) * sizeof(DateRecord));
    --store->dateCount;
  }
  store->dates[store->dateCount] = {startTime, store->count};
  ++store->dateCount;
  return true;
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
