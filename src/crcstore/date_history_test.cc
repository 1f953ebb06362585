#include "crcstore/date_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace twinsweep {
namespace {

constexpr uint32_t kDay = 86400;
// A start time after 1980, as every run's must be: 2026-12-23 10:00:00 UTC.
constexpr uint32_t kT = 1798020000;

// A store of count entries (body key of entry i is i) with the given
// history.
void MakeStore(CrcStore* store, uint16_t count,
               const std::vector<DateRecord>& history) {
  ASSERT_TRUE(Allocate(store, 32756));
  for (uint16_t i = 0; i < count; ++i) store->bodyCrcs[i] = i;
  store->count = count;
  IndexKeys(store);
  for (size_t d = 0; d < history.size(); ++d) store->dates[d] = history[d];
  store->dateCount = static_cast<uint16_t>(history.size());
}

TEST(DateHistoryTest, AgeRemovesWhatTheNewestOldRecordCovers) {
  struct Case {
    const char* name;
    std::vector<DateRecord> history;  // the current run's record last
    uint16_t count;
    uint32_t cutoff;
    std::vector<uint16_t> sizes;  // afterwards
    uint16_t dropped;
  } cases[] = {
      {"MD 7, days 0 3 9, now day 12",
       {{0, 0}, {3 * kDay, 100}, {9 * kDay, 250}, {12 * kDay, 400}},
       400,
       12 * kDay - 7 * kDay,
       {0, 0, 150, 300},
       100},
      {"a record at the cut-off is not old",
       {{3 * kDay, 50}, {5 * kDay, 100}, {12 * kDay, 400}},
       400,
       5 * kDay,
       {0, 50, 350},
       50},
      {"nothing older than the cut-off",
       {{3 * kDay, 50}, {12 * kDay, 400}},
       400,
       0,
       {50, 400},
       0},
      {"deciding record already at 0",
       {{0, 0}, {3 * kDay, 0}, {12 * kDay, 40}},
       40,
       5 * kDay,
       {0, 0, 40},
       0},
      // Signed, the cut-off and the current run would lie before 1970 and
      // the record of 2038 after both: nothing would go.
      {"times past 2^31 compare unsigned",
       {{0x7FFFFF00u, 10}, {0x80100000u, 30}},
       30,
       0x80000200u,
       {0, 20},
       10},
  };
  for (const Case& c : cases) {
    CrcStore store;
    MakeStore(&store, c.count, c.history);
    Age(&store, c.cutoff);
    ASSERT_EQ(store.count, c.count - c.dropped) << c.name;
    if (store.count > 0) {
      EXPECT_EQ(store.bodyCrcs[0], c.dropped) << c.name;
    }
    ASSERT_EQ(store.dateCount, c.history.size()) << c.name;
    for (size_t d = 0; d < c.sizes.size(); ++d) {
      EXPECT_EQ(store.dates[d].tableSize, c.sizes[d]) << c.name << " " << d;
      EXPECT_EQ(store.dates[d].runTime, c.history[d].runTime) << c.name;
    }
  }
}

// The clock's second reading, and how often it was taken.
int64_t g_clock = 0;
int g_clockReadings = 0;
int64_t ReadClock() {
  ++g_clockReadings;
  return g_clock;
}

TEST(DateHistoryTest, ClockGuard) {
  constexpr BeginResult kRecorded = BeginResult::kRecorded;
  constexpr BeginResult kJoined = BeginResult::kJoined;
  constexpr BeginResult kBack = BeginResult::kClockBack;
  constexpr BeginResult kEarly = BeginResult::kBefore1980;
  struct Case {
    const char* name;
    std::vector<DateRecord> stored;
    int64_t start;
    int64_t clock;  // the second reading, when one is taken
    BeginResult result;
  } cases[] = {
      {"new store, no comparison", {}, kT, 0, kRecorded},
      {"later second", {{kT, 0}}, kT + 1, 0, kRecorded},
      {"only the newest record counts",
       {{kT + 4000, 0}, {kT, 0}},
       kT + 1000,
       0,
       kRecorded},
      {"across 2038", {{0x7FFFFFFFu, 0}}, 0x80000000u, 0, kRecorded},
      {"near 2106", {{0xFFFFFFFEu, 0}}, 0xFFFFFFFFu, 0, kRecorded},
      // Another run saved in the same second, or while this one waited.
      {"same second", {{kT, 0}}, kT, kT, kJoined},
      {"saved while this run waited", {{kT + 3, 0}}, kT, kT + 4, kJoined},
      {"saved in the second now read", {{kT + 3, 0}}, kT, kT + 3, kJoined},
      {"past 2038, unsigned",
       {{0x80000005u, 0}},
       0x80000000u,
       0x80000006,
       kJoined},
      // Later than the clock reads even now.
      {"clock set back a second", {{kT, 0}}, kT - 1, kT - 1, kBack},
      {"clock set back an hour", {{kT + 3600, 0}}, kT, kT + 1, kBack},
      {"a run started later than the second reading",
       {{kT + 3, 0}},
       kT,
       kT + 2,
       kBack},
      {"back across 2038", {{0x80000000u, 0}}, 0x7FFFFFFFu, 0x7FFFFFFF, kBack},
      // A clock that lost its time: refused whatever the store holds.
      {"1980-01-01 00:00:00 goes on", {}, kEarliestStart, 0, kRecorded},
      {"a second before 1980", {}, kEarliestStart - 1, 0, kEarly},
      {"before 1970", {}, -1, 0, kEarly},
      {"before 1970, a stored run", {{kT, 0}}, -86400, 0, kEarly},
      {"the earliest reading", {{kT, 0}}, INT64_MIN, 0, kEarly},
  };
  for (const Case& c : cases) {
    CrcStore store;
    MakeStore(&store, 7, c.stored);
    g_clock = c.clock;
    g_clockReadings = 0;
    int64_t reading = -1;
    ASSERT_EQ(BeginRun(&store, c.start, ReadClock, &reading), c.result)
        << c.name;
    // The clock is read again only to judge a newest run not older than the
    // start.
    const bool readAgain = c.result == kJoined || c.result == kBack;
    EXPECT_EQ(g_clockReadings, readAgain ? 1 : 0) << c.name;
    if (readAgain) {
      EXPECT_EQ(reading, c.clock) << c.name;
    }
    if (c.result != kRecorded) {
      // No record of its own; the stored ones as they were.
      ASSERT_EQ(store.dateCount, c.stored.size()) << c.name;
      for (size_t d = 0; d < c.stored.size(); ++d) {
        EXPECT_EQ(store.dates[d].runTime, c.stored[d].runTime) << c.name;
      }
      continue;
    }
    ASSERT_EQ(store.dateCount, c.stored.size() + 1) << c.name;
    EXPECT_EQ(int64_t{store.dates[c.stored.size()].runTime}, c.start) << c.name;
    EXPECT_EQ(store.dates[c.stored.size()].tableSize, 7) << c.name;
  }
}

// A run that joined the newest stored run appends its entries after that
// run's, and they age with them: the history keeps rising run times and
// table sizes no larger than the table.
TEST(DateHistoryTest, JoinedRunsEntriesAgeWithTheNewestRun) {
  CrcStore store;
  MakeStore(&store, 10,
            {{kT + 1 * kDay, 0}, {kT + 3 * kDay, 4}, {kT + 10 * kDay, 10}});
  g_clock = kT + 10 * kDay;
  ASSERT_EQ(BeginRun(&store, kT + 10 * kDay, ReadClock), BeginResult::kJoined);
  for (uint16_t i = 0; i < 5; ++i) {
    Append(&store, {static_cast<uint16_t>(100 + i), 0, 0}, i);
  }
  // MD 5: the cut-off (day 5) comes from this run's start; the day-3 record
  // decides, and what this run appended stays.
  Age(&store, kT + 10 * kDay - 5 * kDay);
  ASSERT_EQ(store.count, 11);
  EXPECT_EQ(store.bodyCrcs[0], 4);
  EXPECT_EQ(store.bodyCrcs[6], 100);
  ASSERT_EQ(store.dateCount, 3);
  const uint16_t sizes[] = {0, 0, 6};
  for (uint16_t d = 0; d < 3; ++d) {
    EXPECT_EQ(store.dates[d].tableSize, sizes[d]) << d;
  }
}

}  // namespace
}  // namespace twinsweep
