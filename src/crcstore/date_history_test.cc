#include "crcstore/date_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace twinsweep {
namespace {

constexpr uint32_t kDay = 86400;

// A store of count entries (body key of entry i is i) with the given
// history.
void MakeStore(CrcStore* store, uint16_t count,
               const std::vector<DateRecord>& history) {
  ASSERT_TRUE(Allocate(store, 32756));
  for (uint16_t i = 0; i < count; ++i) store->bodyCrcs[i] = i;
  store->count = count;
  RecountKeys(store);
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

TEST(DateHistoryTest, ClockGuard) {
  struct Case {
    const char* name;
    std::vector<DateRecord> stored;
    uint32_t start;
    bool ok;
  } cases[] = {
      {"new store, no comparison", {}, 0, true},
      {"later second", {{1000, 0}}, 1001, true},
      {"same second", {{1000, 0}}, 1000, false},
      {"earlier clock", {{1000, 0}}, 999, false},
      {"only the newest record counts", {{5000, 0}, {1000, 0}}, 2000, true},
      {"across 2038", {{0x7FFFFFFFu, 0}}, 0x80000000u, true},
      {"back across 2038", {{0x80000000u, 0}}, 0x7FFFFFFFu, false},
      {"near 2106", {{0xFFFFFFFEu, 0}}, 0xFFFFFFFFu, true},
  };
  for (const Case& c : cases) {
    CrcStore store;
    MakeStore(&store, 7, c.stored);
    ASSERT_EQ(BeginRun(&store, c.start), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(store.dateCount, c.stored.size()) << c.name;
      continue;
    }
    ASSERT_EQ(store.dateCount, c.stored.size() + 1) << c.name;
    EXPECT_EQ(store.dates[c.stored.size()].runTime, c.start) << c.name;
    EXPECT_EQ(store.dates[c.stored.size()].tableSize, 7) << c.name;
  }
}

}  // namespace
}  // namespace twinsweep
