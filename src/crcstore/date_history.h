// The date history: for every run that saved the store, when it began and
// how many table entries existed then. With it the store forgets messages
// by age, a whole run's worth at a time. Run times strictly increase along
// the history; the clock guard keeps it so.
#ifndef TWINSWEEP_CRCSTORE_DATE_HISTORY_H_
#define TWINSWEEP_CRCSTORE_DATE_HISTORY_H_

#include <cstdint>

#include "crcstore/crc_store.h"

namespace twinsweep {

// The start-of-run step: false (the clock guard) when the newest stored
// record is not older than startTime; otherwise appends the current run's
// record (startTime, count). Both unsigned 32-bit seconds.
bool BeginRun(CrcStore* store, uint32_t startTime);

// Walks from the newest record to the oldest; the first whose runTime is
// earlier than cutoffTime decides: DropOldest(its tableSize).
void Age(CrcStore* store, uint32_t cutoffTime);

}  // namespace twinsweep

#endif  // TWINSWEEP_CRCSTORE_DATE_HISTORY_H_
