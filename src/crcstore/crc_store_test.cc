#include "crcstore/crc_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/cpu_features.h"

namespace twinsweep {
namespace {

// A store whose table holds the given body keys; toCrc and conference of
// entry i are i + 1000 and i + 2000, its hash i.
void Fill(CrcStore* store, uint16_t capacity,
          const std::vector<uint16_t>& bodies) {
  ASSERT_TRUE(Allocate(store, capacity));
  for (size_t i = 0; i < bodies.size(); ++i) {
    store->bodyCrcs[i] = bodies[i];
    store->toCrcs[i] = static_cast<uint16_t>(i + 1000);
    store->conferences[i] = static_cast<uint16_t>(i + 2000);
    SetHash(store, static_cast<uint16_t>(i), i);
  }
  store->count = static_cast<uint16_t>(bodies.size());
  IndexKeys(store);
}

FindResult PlainScan(const CrcStore& store, uint16_t key, uint16_t start) {
  for (uint16_t i = start; i < store.count; ++i) {
    if (store.bodyCrcs[i] == key) return {true, i};
  }
  return {false, store.count};
}

TEST(CrcTableTest, FindFromEdgeCases) {
  std::vector<uint16_t> keys(12, 0x1111);
  keys[2] = keys[5] = keys[9] = 0xBEEF;
  CrcStore store;
  Fill(&store, 100, keys);
  CrcStore empty;
  ASSERT_TRUE(Allocate(&empty, 100));

  struct Case {
    const char* name;
    const CrcStore* store;
    uint16_t key;
    uint16_t start;
    bool found;
    uint16_t index;
  } cases[] = {
      {"empty table", &empty, 0, 0, false, 0},
      {"start == count", &store, 0x1111, 12, false, 12},
      {"walk from 0", &store, 0xBEEF, 0, true, 2},
      {"walk from 3", &store, 0xBEEF, 3, true, 5},
      {"walk from 6", &store, 0xBEEF, 6, true, 9},
      {"walk from 10", &store, 0xBEEF, 10, false, 12},
      {"match at start", &store, 0xBEEF, 5, true, 5},
      {"absent key", &store, 0x2222, 0, false, 12},
  };
  for (const Case& c : cases) {
    FindResult r = FindFrom(*c.store, c.key, c.start);
    EXPECT_EQ(r.found, c.found) << c.name;
    EXPECT_EQ(r.index, c.index) << c.name;
  }
}

// The blocked scan against a plain first-match scan: tables of many sizes
// around the block length, keys from a small alphabet so that matches fall
// everywhere, every start in small tables and every start near a block
// boundary in a full one.
TEST(CrcTableTest, FindFromAgreesWithPlainScan) {
  std::mt19937 random(12345);
  const int sizes[] = {1, 2, 63, 64, 65, 127, 128, 129, 191, 200, 300, 32755};
  for (int size : sizes) {
    for (int alphabet : {2, 40, 5000}) {
      std::vector<uint16_t> keys(static_cast<size_t>(size));
      for (uint16_t& key : keys) {
        key = static_cast<uint16_t>(random() % static_cast<unsigned>(alphabet));
      }
      CrcStore store;
      Fill(&store, 32756, keys);
      std::vector<uint16_t> starts;
      for (int s = 0; s <= size; ++s) {
        if (size <= 300 || s % 64 <= 2 || s % 64 >= 62 || s == size) {
          starts.push_back(static_cast<uint16_t>(s));
        }
      }
      for (uint16_t start : starts) {
        for (int k = 0; k < 4; ++k) {
          // The last key of each start is one that no entry holds.
          const uint16_t key = static_cast<uint16_t>(
              k == 3 ? alphabet : random() % static_cast<unsigned>(alphabet));
          FindResult want = PlainScan(store, key, start);
          // With the 32-byte compares where the CPU has them, and without.
          for (bool wide : {true, false}) {
            LimitCpuFeaturesForTesting({true, wide});
            FindResult got = FindFrom(store, key, start);
            RestoreCpuFeaturesForTesting();
            ASSERT_EQ(got.found, want.found)
                << "size " << size << " start " << start << " key " << key
                << (wide ? " wide" : "");
            ASSERT_EQ(got.index, want.index)
                << "size " << size << " start " << start << " key " << key
                << (wide ? " wide" : "");
          }
        }
      }
    }
  }
}

// The table through appends that fill it over and over, drops of other
// sizes and rebuilds of the index, far enough for the arrays to move down
// in their blocks many times, against a plain list of what it should hold:
// every entry with its hash, and for every key the entries the index walks,
// those a scan from the start meets in that order, with FindFrom from any
// start agreeing with the scan.
TEST(CrcTableTest, TableAndKeyIndexFollowAppendsAndDrops) {
  std::mt19937 random(2024);
  for (uint16_t capacity : {uint16_t{32}, uint16_t{40}, uint16_t{100}}) {
    for (unsigned alphabet : {3u, 50u}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + " alphabet " +
                   std::to_string(alphabet));
      CrcStore store;
      ASSERT_TRUE(Allocate(&store, capacity));
      std::deque<std::pair<CrcEntry, uint64_t>> held;
      for (int op = 0; op < 10000; ++op) {
        const auto what = random() % 40;
        if (what == 0) {
          const auto n = static_cast<uint16_t>(random() % (store.count + 1));
          DropOldest(&store, n);
          held.erase(held.begin(), held.begin() + n);
        } else if (what == 1) {
          IndexKeys(&store);
        } else {
          const CrcEntry entry = {static_cast<uint16_t>(random() % alphabet),
                                  static_cast<uint16_t>(op), 7};
          Append(&store, entry, static_cast<uint64_t>(op) + 1);
          held.push_back({entry, static_cast<uint64_t>(op) + 1});
          if (held.size() == capacity)
            held.erase(held.begin(), held.begin() + 32);
        }
        ASSERT_EQ(store.count, held.size()) << "op " << op;
        for (uint16_t i = 0; i < store.count; ++i) {
          const CrcEntry e = EntryAt(store, i);
          ASSERT_EQ(e.bodyCrc, held[i].first.bodyCrc) << "op " << op;
          ASSERT_EQ(e.toCrc, held[i].first.toCrc) << "op " << op;
          ASSERT_EQ(e.conference, 7) << "op " << op;
          ASSERT_EQ(HashAt(store, i), held[i].second) << "op " << op;
        }
        // Every key of the alphabet and one no entry holds.
        for (uint16_t key = 0; key <= alphabet; ++key) {
          std::vector<uint16_t> walked;
          for (uint16_t i = FirstWithKey(store, key); i != store.count;
               i = NextWithKey(store, i)) {
            ASSERT_LT(i, store.count);
            walked.push_back(i);
            ASSERT_LE(walked.size(), store.count);
          }
          std::vector<uint16_t> scanned;
          for (FindResult r = PlainScan(store, key, 0); r.found;
               r = PlainScan(store, key, static_cast<uint16_t>(r.index + 1))) {
            scanned.push_back(r.index);
          }
          ASSERT_EQ(walked, scanned) << "op " << op << " key " << key;
          const uint16_t start =
              static_cast<uint16_t>(random() % (store.count + 1));
          const FindResult got = FindFrom(store, key, start);
          const FindResult want = PlainScan(store, key, start);
          ASSERT_EQ(got.found, want.found) << "op " << op << " key " << key;
          ASSERT_EQ(got.index, want.index) << "op " << op << " key " << key;
        }
      }
    }
  }
}

TEST(CrcTableTest, AppendDropsOldest32WhenFull) {
  struct Case {
    const char* name;
    uint16_t capacity;
    uint16_t before;
    uint16_t after;
  } cases[] = {
      {"capacity 32 empties", 32, 31, 0},
      {"capacity 100", 100, 99, 68},
      {"capacity 32756", 32756, 32755, 32724},
      {"not yet full", 100, 98, 99},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> keys(c.before);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint16_t>(i);
    CrcStore store;
    Fill(&store, c.capacity, keys);
    Append(&store, {0xAAAA, 0xBBBB, 0xCCCC}, 777);
    ASSERT_EQ(store.count, c.after) << c.name;
    if (c.after == 0) continue;
    const uint16_t dropped = static_cast<uint16_t>(c.before + 1 - c.after);
    for (uint16_t i = 0; i + 1 < c.after; ++i) {
      const uint16_t former = static_cast<uint16_t>(i + dropped);
      ASSERT_EQ(store.bodyCrcs[i], former) << c.name << " entry " << i;
      ASSERT_EQ(store.toCrcs[i], former + 1000) << c.name << " entry " << i;
      ASSERT_EQ(store.conferences[i], former + 2000)
          << c.name << " entry " << i;
      ASSERT_EQ(HashAt(store, i), former) << c.name << " entry " << i;
    }
    const uint16_t last = static_cast<uint16_t>(c.after - 1);
    EXPECT_EQ(store.bodyCrcs[last], 0xAAAA) << c.name;
    EXPECT_EQ(store.toCrcs[last], 0xBBBB) << c.name;
    EXPECT_EQ(store.conferences[last], 0xCCCC) << c.name;
    EXPECT_EQ(HashAt(store, last), 777u) << c.name;
  }
}

// Whether a full table pushed out an entry of this run: only the 32 that
// go count, and loaded entries are not this run's.
TEST(CrcTableTest, FullTableTellsWhenThisRunsEntriesGo) {
  struct Case {
    const char* name;
    uint16_t loaded;        // entries 0 to loaded-1 came from the file
    uint16_t droppedFirst;  // a drop of the oldest before the appends
    bool expected;
  } cases[] = {
      {"all 32 that go loaded", 32, 0, false},
      {"the 32nd that goes this run's", 31, 0, true},
      {"none loaded", 0, 0, true},
      {"loaded ones dropped before", 40, 10, true},
  };
  for (const Case& c : cases) {
    CrcStore store;
    Fill(&store, 100, std::vector<uint16_t>(98, 5));
    store.loadedCount = c.loaded;
    DropOldest(&store, c.droppedFirst);
    while (store.count < 99) Append(&store, {1, 2, 3}, 1);
    EXPECT_FALSE(store.droppedRunEntries) << c.name << ": not yet full";
    Append(&store, {1, 2, 3}, 2);
    EXPECT_EQ(store.droppedRunEntries, c.expected) << c.name;
  }
}

TEST(CrcTableTest, HashesFollowTheirEntriesThroughManyDrops) {
  // Appends that fill the table again and again, and drops of other sizes
  // between them, with the hashes kept apart from the moved arrays.
  CrcStore store;
  Fill(&store, 40, {7, 8, 9});
  SetHash(&store, 1, kUnknownHash);
  uint64_t next = 100;
  for (int round = 0; round < 300; ++round) {
    Append(&store, {static_cast<uint16_t>(next), 0, 0}, next * 128);
    ++next;
    if (round % 37 == 36)
      DropOldest(&store, static_cast<uint16_t>(store.count / 3));
    for (uint16_t i = 0; i < store.count; ++i) {
      uint16_t key = store.bodyCrcs[i];
      uint64_t expected = key >= 100 ? uint64_t{key} * 128
                          : key == 8 ? kUnknownHash
                                     : uint64_t{key} - 7;
      ASSERT_EQ(HashAt(store, i), expected)
          << "round " << round << " entry " << i;
    }
  }
}

TEST(CrcTableTest, DropOldestLowersTheDateHistory) {
  struct Case {
    const char* name;
    uint16_t n;
    std::vector<uint16_t> sizes;
    std::vector<uint16_t> expected;
  } cases[] = {
      {"n = 0 changes nothing", 0, {0, 3, 10}, {0, 3, 10}},
      {"sizes below n go to 0", 5, {0, 3, 5, 7, 10}, {0, 0, 0, 2, 5}},
      {"everything", 10, {4, 10}, {0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> keys(10);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint16_t>(i);
    CrcStore store;
    Fill(&store, 100, keys);
    for (size_t d = 0; d < c.sizes.size(); ++d) {
      store.dates[d] = {static_cast<uint32_t>(d + 1), c.sizes[d]};
    }
    store.dateCount = static_cast<uint16_t>(c.sizes.size());

    DropOldest(&store, c.n);
    ASSERT_EQ(store.count, 10 - c.n) << c.name;
    for (uint16_t i = 0; i < store.count; ++i) {
      const CrcEntry e = EntryAt(store, i);
      EXPECT_EQ(e.bodyCrc, i + c.n) << c.name << " entry " << i;
      EXPECT_EQ(e.toCrc, i + c.n + 1000) << c.name << " entry " << i;
      EXPECT_EQ(e.conference, i + c.n + 2000) << c.name << " entry " << i;
      EXPECT_EQ(HashAt(store, i), i + c.n) << c.name << " entry " << i;
    }
    for (size_t d = 0; d < c.expected.size(); ++d) {
      EXPECT_EQ(store.dates[d].tableSize, c.expected[d])
          << c.name << " record " << d;
      EXPECT_EQ(store.dates[d].runTime, d + 1) << c.name << " record " << d;
    }
  }
}

}  // namespace
}  // namespace twinsweep
