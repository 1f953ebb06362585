// The date history: for every run that saved the store, when it began and
// how many table entries existed then. With it the store forgets messages
// by age, a whole run's worth at a time. Run times strictly increase along
// the history and table sizes never decrease along it; the clock guard
// keeps it so.
//
// Runs on many nodes share one tracking file and often start in the same
// second. A run that finds the newest stored run not older than its own
// start is told apart from a clock set back by a second reading of the
// clock: when the newest run is not later than that reading, it is a run
// that saved while this one waited or in the same second, and this run
// joins it: it adds no record of its own, and the entries it appends belong
// to that run's record and are forgotten with them.
#ifndef TWINSWEEP_CRCSTORE_DATE_HISTORY_H_
#define TWINSWEEP_CRCSTORE_DATE_HISTORY_H_

#include <cstdint>

#include "crcstore/crc_store.h"

namespace twinsweep {

// No store can hold a run from before this instant, 1980-01-01 00:00:00
// UTC, in seconds since 1970: a clock that reads earlier has lost its time.
inline constexpr int64_t kEarliestStart = 315532800;

enum class BeginResult {
  kRecorded,    // the run's record (startTime, count) was appended
  kJoined,      // no record of its own: the newest stored run's is its
  kClockBack,   // the newest stored run is later than the clock reads
  kBefore1980,  // the start time is earlier than kEarliestStart
};

// The start-of-run step, after the load. Seconds since 1970, the start
// time as the clock read it (before 1970 negative). readClock is read
// once, and only when the newest stored record is not older than
// startTime; *clockReading (when given) gets that reading. On kClockBack
// and kBefore1980 the store is unchanged.
BeginResult BeginRun(CrcStore* store, int64_t startTime, int64_t (*readClock)(),
                     int64_t* clockReading = nullptr);

// Walks from the newest record to the oldest; the first whose runTime is
// earlier than cutoffTime decides: DropOldest(its tableSize).
void Age(CrcStore* store, uint32_t cutoffTime);

}  // namespace twinsweep

#endif  // TWINSWEEP_CRCSTORE_DATE_HISTORY_H_
