#include "crcstore/tracking_file.h"

// The lock and full-disk tests need a second process and a file-size limit;
// these come from the system's own headers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "output/warning.h"
#include "platform/bytes.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/test_hooks.h"

namespace twinsweep {
namespace {

namespace fs = std::filesystem;

constexpr LoadResult kOk = LoadResult::kOk;
// A start time after 1980, as every run's must be: 2026-12-23 10:00:00 UTC.
constexpr uint32_t kT = 1798020000;

std::string Le16(uint16_t v) {
  uint8_t b[2];
  EncodeLe16(b, v);
  return std::string(reinterpret_cast<char*>(b), 2);
}

std::string Le32(uint32_t v) {
  uint8_t b[4];
  EncodeLe32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

// A tracking file's bytes: version, history, table.
std::string Image(const std::vector<DateRecord>& dates,
                  const std::vector<CrcEntry>& entries,
                  uint16_t version = kTrackingFileVersion) {
  std::string s = Le16(version) + Le16(static_cast<uint16_t>(dates.size()));
  for (const DateRecord& d : dates) s += Le32(d.runTime) + Le16(d.tableSize);
  s += Le16(static_cast<uint16_t>(entries.size()));
  for (const CrcEntry& e : entries) s += Le16(e.bodyCrc);
  for (const CrcEntry& e : entries) s += Le16(e.toCrc);
  for (const CrcEntry& e : entries) s += Le16(e.conference);
  return s;
}

// Entries i = 0..n-1 as (i, 1000 + i, 2000 + i).
std::vector<CrcEntry> Entries(size_t n) {
  std::vector<CrcEntry> v;
  for (size_t i = 0; i < n; ++i) {
    v.push_back({static_cast<uint16_t>(i), static_cast<uint16_t>(1000 + i),
                 static_cast<uint16_t>(2000 + i)});
  }
  return v;
}

std::string Le64(uint64_t v) {
  uint8_t b[8];
  EncodeLe64(b, v);
  return std::string(reinterpret_cast<char*>(b), 8);
}

// A hash file for the tracking file of the given bytes.
std::string HashFileFor(const std::string& tracking,
                        const std::vector<uint64_t>& hashes) {
  std::string s = "TWSXHASH" + Le16(1) + Le16(0) +
                  Le32(static_cast<uint32_t>(hashes.size())) +
                  Le64(XXH3_64bits(tracking.data(), tracking.size()));
  for (uint64_t hash : hashes) s += Le64(hash);
  return s;
}

int g_sleeps = 0;
unsigned g_firstSleepMillis = 0;
unsigned g_laterSleepMillis = 0;  // of the pauses after the first
void (*g_onSleep)() = nullptr;
void CountingSleep(unsigned millis) {
  (g_sleeps == 0 ? g_firstSleepMillis : g_laterSleepMillis) += millis;
  ++g_sleeps;
  if (g_onSleep != nullptr) g_onSleep();
}

// The clock as a load reads it for the clock guard's second reading.
int64_t g_now = 0;
int64_t TestNow() { return g_now; }

class TrackingFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    dir_ = fs::temp_directory_path() /
           ("twinsweep_crc_" + std::to_string(seed()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "MSGSDUPE.CRC").string();
    g_sleeps = 0;
    g_firstSleepMillis = g_laterSleepMillis = 0;
    g_onSleep = nullptr;
    Hooks().sleepMillis = CountingSleep;
    g_now = 0;
    Hooks().now = TestNow;
  }
  void TearDown() override {
    Hooks().sleepMillis = nullptr;
    Hooks().now = nullptr;
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  void Write(const std::string& bytes) { WriteAs(path_, bytes); }
  std::string Read() { return ReadOf(path_); }
  static void WriteAs(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string ReadOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string HashPath() const { return (dir_ / "MSGSDUPE.CRX").string(); }

  // Loads the file at capacity and closes it again; the store keeps what
  // was loaded.
  LoadResult LoadAndClose(CrcStore* store, bool removeMode, uint32_t start,
                          uint16_t capacity = 32756) {
    if (!Allocate(store, capacity)) return LoadResult::kDateMemory;
    LoadResult r = LoadTrackingFile(path_, removeMode, start, store);
    CloseTrackingFile(store);
    return r;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(TrackingFileTest, SaveWritesTheLayoutByteForByte) {
  Write(Image({{1000, 0}}, {{0x1234, 0xABCD, 0x0001}, {0x5678, 0, 0xFFFF}}));
  CrcStore store;
  ASSERT_TRUE(Allocate(&store, 32756));
  ASSERT_EQ(LoadTrackingFile(path_, true, 0x40000000, &store), LoadResult::kOk);
  EXPECT_TRUE(store.locked);
  Append(&store, {0x9ABC, 0x4321, 7}, 128);
  ASSERT_TRUE(SaveTrackingFile(&store, 0));
  EXPECT_FALSE(store.locked);
  CloseTrackingFile(&store);
  const std::string expected(
      "\x00\x01"                   // version 0x0100
      "\x02\x00"                   // N = 2
      "\xE8\x03\x00\x00\x00\x00"   // (1000, 0)
      "\x00\x00\x00\x40\x02\x00"   // (0x40000000, 2): this run
      "\x03\x00"                   // M = 3
      "\x34\x12\x78\x56\xBC\x9A"   // bodyCrcs
      "\xCD\xAB\x00\x00\x21\x43"   // toCrcs
      "\x01\x00\xFF\xFF\x07\x00",  // conferences
      36);
  EXPECT_EQ(Read(), expected);
  // The loaded entries' hashes are unknown: no hash file came with them.
  EXPECT_EQ(ReadOf(HashPath()), HashFileFor(expected, {0, 0, 128}));
  EXPECT_FALSE(fs::exists(HashPath() + ".NEW"));
}

TEST_F(TrackingFileTest, MissingFileIsCreatedEmpty) {
  for (bool removeMode : {false, true}) {
    const char* mode = removeMode ? "remove mode" : "keep mode";
    fs::remove(path_);
    CrcStore store;
    ASSERT_TRUE(Allocate(&store, 100));
    ASSERT_EQ(LoadTrackingFile(path_, removeMode, 0x40302010, &store),
              LoadResult::kOk)
        << mode;
    EXPECT_EQ(store.count, 0) << mode;
    ASSERT_EQ(store.dateCount, 1) << mode;
    EXPECT_EQ(store.dates[0].runTime, 0x40302010u) << mode;
    EXPECT_EQ(store.dates[0].tableSize, 0) << mode;
    EXPECT_EQ(Read(), "") << mode;
    if (removeMode) {
      ASSERT_TRUE(SaveTrackingFile(&store, 0));
      EXPECT_EQ(Read(), std::string("\x00\x01\x01\x00\x10\x20\x30\x40\x00\x00"
                                    "\x00\x00",
                                    12));
      EXPECT_EQ(ReadOf(HashPath()), HashFileFor(Read(), {}));
    } else {
      EXPECT_FALSE(fs::exists(HashPath())) << mode;
    }
    CloseTrackingFile(&store);
  }
}

// A file that is not there and cannot be made (its folder is missing, as
// a folder the user may not write to would do): keep mode goes on with an
// empty table and a warning, remove mode, which must save, fails.
TEST_F(TrackingFileTest, KeepModeGoesOnWhereNoFileCanBeMade) {
  const std::string path = (dir_ / "nodir" / "MSGSDUPE.CRC").string();
  constexpr uint32_t kStart = 1798020000;  // 2026-12-23 10:00:00 UTC
  SetErrorSinkForTesting([](const char*, size_t) {});
  ForgetWarnings();
  CrcStore store;
  ASSERT_TRUE(LoadCrcStore(path, false, 100, kStart, &store).ok());
  EXPECT_FALSE(store.file.IsOpen());
  EXPECT_EQ(store.count, 0);
  ASSERT_EQ(store.dateCount, 1);
  EXPECT_EQ(store.dates[0].runTime, kStart);
  EXPECT_EQ(WarningsGiven(),
            std::vector<std::string>{
                "tracking file '" + path +
                "' does not exist and cannot be created (No such file or "
                "directory); keep mode goes on with an empty table"});
  CloseTrackingFile(&store);
  ForgetWarnings();

  Status status = LoadCrcStore(path, true, 100, kStart, &store);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure().line,
            "System error occured trying to open CRC table file");
  EXPECT_TRUE(WarningsGiven().empty());
  // Something there that cannot be opened is no empty table either.
  status = LoadCrcStore(dir_.string(), false, 100, kStart, &store);
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(WarningsGiven().empty());
  SetErrorSinkForTesting(nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "nodir"));
}

TEST_F(TrackingFileTest, DamagedFilesAreRefused) {
  const std::string good = Image({{10, 0}, {20, 1}}, Entries(3));
  std::string manyDates = Le16(kTrackingFileVersion) + Le16(10918);
  manyDates.append(6 * 10918, '\0');
  manyDates += Le16(0);
  struct Case {
    const char* name;
    std::string bytes;
    LoadResult expected;
  } cases[] = {
      {"length 0", "", LoadResult::kOk},
      {"version 01 01", "\x01\x01" + good.substr(2), LoadResult::kBadVersion},
      {"text", "Hello, world\r\n", LoadResult::kBadVersion},
      {"save cut short (00 00)", std::string(2, '\0') + good.substr(2),
       LoadResult::kBadVersion},
      {"ends inside the date records", good.substr(0, 4 + 6 + 3),
       LoadResult::kReadFailed},
      {"third array one word short", good.substr(0, good.size() - 2),
       LoadResult::kReadFailed},
      {"10,918 date records", manyDates, LoadResult::kDateMemory},
  };
  for (const Case& c : cases) {
    for (bool removeMode : {false, true}) {
      Write(c.bytes);
      CrcStore store;
      EXPECT_EQ(LoadAndClose(&store, removeMode, kT), c.expected)
          << c.name << (removeMode ? " (remove mode)" : " (keep mode)");
      EXPECT_EQ(Read(), c.bytes) << c.name << " was changed";
    }
  }
}

TEST_F(TrackingFileTest, OversizedTablesAndSizesAreLowered) {
  struct Case {
    const char* name;
    uint16_t capacity;
    std::vector<DateRecord> dates;
    size_t entries;
    uint16_t firstKept;
    std::vector<uint16_t> sizes;  // loaded, the current run's last
  } cases[] = {
      {"M above capacity",
       32,
       {{1, 0}, {2, 10}, {3, 40}},
       40,
       9,
       {0, 1, 31, 31}},
      {"M equal to capacity", 32, {{1, 5}}, 32, 1, {4, 31}},
      {"M one below capacity", 32, {{1, 5}}, 31, 0, {5, 31}},
      {"tableSize above M",
       100,
       {{1, 2}, {2, 7}, {3, 900}},
       3,
       0,
       {2, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    Write(Image(c.dates, Entries(c.entries)));
    CrcStore store;
    ASSERT_EQ(LoadAndClose(&store, false, kT, c.capacity), LoadResult::kOk)
        << c.name;
    ASSERT_EQ(store.count, c.entries - c.firstKept) << c.name;
    for (uint16_t i = 0; i < store.count; ++i) {
      const CrcEntry e = EntryAt(store, i);
      ASSERT_EQ(e.bodyCrc, c.firstKept + i) << c.name << " entry " << i;
      ASSERT_EQ(e.toCrc, 1000 + c.firstKept + i) << c.name << " entry " << i;
      ASSERT_EQ(e.conference, 2000 + c.firstKept + i) << c.name;
      ASSERT_EQ(HashAt(store, i), kUnknownHash) << c.name;
    }
    ASSERT_EQ(store.dateCount, c.sizes.size()) << c.name;
    for (size_t d = 0; d < c.sizes.size(); ++d) {
      EXPECT_EQ(store.dates[d].tableSize, c.sizes[d]) << c.name << " " << d;
    }
  }
}

// Each prefix of a good file loads or is refused, never read past its end.
// A prefix ending at a count field loads what the counts before it state.
TEST_F(TrackingFileTest, EveryShorterFileLoadsOrIsRefused) {
  const std::string full = Image({{10, 0}, {20, 2}}, Entries(3));
  ASSERT_EQ(full.size(), 36u);
  for (size_t length = 0; length <= full.size() + 3; ++length) {
    std::string bytes = full.substr(0, length);
    if (length > full.size()) bytes.append(length - full.size(), 'x');
    Write(bytes);
    CrcStore store;
    const LoadResult r = LoadAndClose(&store, true, kT);
    const bool loads = length <= 2 || length == 16 || length >= full.size();
    ASSERT_EQ(r, loads ? LoadResult::kOk : LoadResult::kReadFailed)
        << "length " << length;
    if (length >= full.size()) {
      EXPECT_EQ(store.count, 3) << "length " << length;
      EXPECT_EQ(store.dateCount, 3) << "length " << length;
    }
  }
}

TEST_F(TrackingFileTest, SaveCutsTrailingBytesAndAgedEntries) {
  const uint32_t day = 86400;
  Write(Image({{kT, 0}, {kT + 3 * day, 2}}, Entries(5)) + "stale tail");
  CrcStore store;
  ASSERT_TRUE(Allocate(&store, 100));
  ASSERT_EQ(LoadTrackingFile(path_, true, kT + 12 * day, &store),
            LoadResult::kOk);
  ASSERT_TRUE(SaveTrackingFile(&store, kT + 5 * day));
  CloseTrackingFile(&store);
  std::vector<CrcEntry> kept = Entries(5);
  kept.erase(kept.begin(), kept.begin() + 2);
  EXPECT_EQ(Read(),
            Image({{kT, 0}, {kT + 3 * day, 0}, {kT + 12 * day, 3}}, kept));
}

TEST_F(TrackingFileTest, SaveWritesAtMostTheRecordsThatLoad) {
  std::vector<DateRecord> dates;
  for (uint32_t d = 0; d < kMaxSavedDateRecords; ++d) {
    dates.push_back({kT + d, 0});
  }
  Write(Image(dates, {}));
  CrcStore store;
  ASSERT_TRUE(Allocate(&store, 100));
  const uint32_t start = kT + kMaxSavedDateRecords;
  ASSERT_EQ(LoadTrackingFile(path_, true, start, &store), LoadResult::kOk);
  EXPECT_EQ(store.dateCount, kMaxDateRecords);
  ASSERT_TRUE(SaveTrackingFile(&store, 0));
  CloseTrackingFile(&store);

  std::vector<DateRecord> expected(dates.begin() + 1, dates.end());
  expected.push_back({start, 0});
  ASSERT_EQ(Read(), Image(expected, {}));
  CrcStore again;
  EXPECT_EQ(LoadAndClose(&again, true, start + 1), LoadResult::kOk);
}

TEST_F(TrackingFileTest, ClockGuardThroughTheFile) {
  const std::string bytes = Image({{0x80000000u, 0}}, Entries(2));
  struct Case {
    const char* name;
    uint32_t start;
    int64_t now;  // the clock when the guard reads it again
    LoadResult expected;
    uint16_t dateCount;  // of a store that loaded
  } cases[] = {
      {"same second: joins the newest run", 0x80000000u, 0x80000000, kOk, 1},
      {"the newest run saved while this one waited", 0x7FFFFFFEu, 0x80000001,
       kOk, 1},
      {"clock set back", 0x7FFFFFFFu, 0x7FFFFFFF, LoadResult::kClockGuard, 0},
      {"later, past 2038", 0x80000001u, 0, kOk, 2},
  };
  for (bool removeMode : {true, false}) {
    for (const Case& c : cases) {
      Write(bytes);
      g_now = c.now;
      CrcStore store;
      EXPECT_EQ(LoadAndClose(&store, removeMode, c.start), c.expected)
          << c.name;
      EXPECT_EQ(store.dateCount, c.dateCount) << c.name;
      EXPECT_EQ(Read(), bytes) << c.name;
    }
  }
}

// A run that joined the newest stored run saves no record of its own; its
// entries follow that run's.
TEST_F(TrackingFileTest, JoinedRunSavesNoRecordOfItsOwn) {
  Write(Image({{kT - 10, 0}, {kT, 1}}, Entries(3)));
  g_now = kT;
  CrcStore store;
  ASSERT_TRUE(Allocate(&store, 100));
  ASSERT_EQ(LoadTrackingFile(path_, true, kT, &store), LoadResult::kOk);
  Append(&store, {7, 8, 9}, 0);
  ASSERT_TRUE(SaveTrackingFile(&store, 0));
  CloseTrackingFile(&store);
  std::vector<CrcEntry> entries = Entries(3);
  entries.push_back({7, 8, 9});
  EXPECT_EQ(Read(), Image({{kT - 10, 0}, {kT, 1}}, entries));
}

TEST_F(TrackingFileTest, KeepModeLeavesTheFileAsItWas) {
  const std::string bytes = Image({{10, 0}, {20, 1}}, Entries(3));
  Write(bytes);
  CrcStore store;
  ASSERT_TRUE(Allocate(&store, 100));
  ASSERT_EQ(LoadTrackingFile(path_, false, kT, &store), LoadResult::kOk);
  EXPECT_FALSE(store.locked);
  Append(&store, {1, 2, 3}, 0);
  EXPECT_TRUE(SaveTrackingFile(&store, 25));
  CloseTrackingFile(&store);
  EXPECT_EQ(Read(), bytes);
  EXPECT_FALSE(fs::exists(HashPath()));
}

// The hashes come with the tracking file only from a hash file written for
// exactly its bytes; the entries the load skips skip their hashes.
TEST_F(TrackingFileTest, HashesLoadFromTheHashFileThatBelongs) {
  const std::string tracking = Image({{10, 0}}, Entries(6));
  const std::vector<uint64_t> hashes = {61, 62, 0, 64, 65, 66};
  std::string rewritten = tracking;
  rewritten.back() ^= 1;  // another program changed a conference
  struct Case {
    const char* name;
    std::string tracking;
    std::string hashFile;
    uint16_t capacity;
    std::vector<uint64_t> expected;  // the loaded entries' hashes
  } cases[] = {
      {"written for it", tracking, HashFileFor(tracking, hashes), 100, hashes},
      {"the oldest three skipped",
       tracking,
       HashFileFor(tracking, hashes),
       4,
       {64, 65, 66}},
      {"the tracking file rewritten since", rewritten,
       HashFileFor(tracking, hashes), 100, std::vector<uint64_t>(6, 0)},
      {"bytes after the table", tracking + "tail",
       HashFileFor(tracking, hashes), 100, std::vector<uint64_t>(6, 0)},
      {"no hash file", tracking, "", 100, std::vector<uint64_t>(6, 0)},
  };
  for (const Case& c : cases) {
    for (bool removeMode : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (removeMode ? ", remove mode" : ""));
      Write(c.tracking);
      fs::remove(HashPath());
      if (!c.hashFile.empty()) WriteAs(HashPath(), c.hashFile);
      CrcStore store;
      ASSERT_TRUE(Allocate(&store, c.capacity));
      LoadDetail detail;
      ASSERT_EQ(LoadTrackingFile(path_, removeMode, kT, &store, &detail), kOk);
      CloseTrackingFile(&store);
      EXPECT_EQ(detail.hashesLoaded, c.expected != std::vector<uint64_t>(6, 0));
      ASSERT_EQ(store.count, c.expected.size());
      for (uint16_t i = 0; i < store.count; ++i) {
        EXPECT_EQ(HashAt(store, i), c.expected[i]) << "entry " << i;
      }
      EXPECT_EQ(ReadOf(HashPath()), c.hashFile) << "the load changed it";
    }
  }
}

// A save writes the hashes of the table it saves, in its order: ageing and
// the full table's drops take the hashes with their entries; a reload
// gives them back.
TEST_F(TrackingFileTest, SaveCarriesTheHashesWithTheTable) {
  const uint32_t day = 86400;
  const std::string tracking = Image({{kT, 0}, {kT + 3 * day, 5}}, Entries(10));
  WriteAs(HashPath(), HashFileFor(tracking, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  Write(tracking);
  CrcStore store;
  ASSERT_TRUE(Allocate(&store, 40));
  ASSERT_EQ(LoadTrackingFile(path_, true, kT + 12 * day, &store), kOk);
  // 31 more fill the table: the 32 oldest go, 3 loaded ones among them.
  for (uint16_t i = 0; i < 31; ++i) {
    Append(&store, {static_cast<uint16_t>(500 + i), 0, 0}, 1000 + i);
  }
  ASSERT_EQ(store.count, 9);
  // The day-3 run decides, its tableSize lowered to 0: nothing more goes.
  ASSERT_TRUE(SaveTrackingFile(&store, kT + 5 * day));
  CloseTrackingFile(&store);
  std::vector<uint64_t> expected;
  for (uint16_t i = 0; i < 9; ++i) expected.push_back(1022 + i);
  EXPECT_EQ(ReadOf(HashPath()), HashFileFor(Read(), expected));

  CrcStore reloaded;
  ASSERT_TRUE(Allocate(&reloaded, 40));
  ASSERT_EQ(LoadTrackingFile(path_, false, kT + 13 * day, &reloaded), kOk);
  CloseTrackingFile(&reloaded);
  ASSERT_EQ(reloaded.count, 9);
  for (uint16_t i = 0; i < 9; ++i) {
    EXPECT_EQ(HashAt(reloaded, i), expected[i]) << "entry " << i;
  }
}

// A hash file that cannot be written costs a warning and the old hash file;
// the tracking file is saved as it would be without one.
TEST_F(TrackingFileTest, SaveWithoutTheHashFile) {
  const std::string tracking = Image({{10, 0}}, Entries(2));
  struct Case {
    const char* name;
    const char* folder;  // made under this name beside the tracking file
    const char* reason;
    bool oldRemoved;
  } cases[] = {
      {"a folder under the new hash file's name", "MSGSDUPE.CRX.NEW",
       "File exists", true},
      {"a folder under the hash file's name", "MSGSDUPE.CRX", "Is a directory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetErrorSinkForTesting([](const char*, size_t) {});
    ForgetWarnings();
    fs::remove_all(HashPath());
    fs::remove_all(HashPath() + ".NEW");
    Write(tracking);
    WriteAs(HashPath(), HashFileFor(tracking, {1, 2}));
    if (std::string(c.folder) == "MSGSDUPE.CRX") fs::remove(HashPath());
    fs::create_directory(dir_ / c.folder);
    fs::create_directory(dir_ / c.folder / "inside");
    CrcStore store;
    ASSERT_TRUE(LoadCrcStore(path_, true, 100, kT, &store).ok());
    Append(&store, {7, 8, 9}, 77);
    ASSERT_TRUE(SaveCrcStore(&store, 0).ok());
    CloseTrackingFile(&store);
    std::vector<CrcEntry> entries = Entries(2);
    entries.push_back({7, 8, 9});
    EXPECT_EQ(Read(), Image({{10, 0}, {kT, 2}}, entries));
    EXPECT_EQ(WarningsGiven(),
              std::vector<std::string>{
                  "hash file '" + HashPath() + "' cannot be written (" +
                  c.reason + "); the tracking file is saved without one"});
    if (c.oldRemoved) {
      EXPECT_FALSE(fs::exists(HashPath()));
    }
    EXPECT_TRUE(fs::is_directory(dir_ / c.folder));
    if (std::string(c.folder) == "MSGSDUPE.CRX") {
      EXPECT_FALSE(fs::exists(HashPath() + ".NEW"));
    }
    ForgetWarnings();
    SetErrorSinkForTesting(nullptr);
  }
}

// A tracking file named like its own hash file has none, and says so.
TEST_F(TrackingFileTest, TrackingFileWithTheHashFilesName) {
  SetErrorSinkForTesting([](const char*, size_t) {});
  ForgetWarnings();
  const std::string path = HashPath();
  const std::string tracking = Image({{10, 0}}, Entries(2));
  WriteAs(path, tracking);
  CrcStore store;
  ASSERT_TRUE(LoadCrcStore(path, true, 100, kT, &store).ok());
  EXPECT_EQ(store.hashPath, "");
  EXPECT_EQ(store.count, 2);
  EXPECT_EQ(WarningsGiven(),
            std::vector<std::string>{
                "tracking file '" + path +
                "' has the hash file's extension, .CRX: no hash file is "
                "kept beside it"});
  CloseTrackingFile(&store);
  ForgetWarnings();
  SetErrorSinkForTesting(nullptr);
  EXPECT_EQ(ReadOf(path), tracking);
}

TEST_F(TrackingFileTest, KeepModeReadsAReadOnlyFile) {
  const std::string bytes = Image({{10, 0}}, Entries(2));
  Write(bytes);
  fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read |
                             fs::perms::others_read);
  if (std::ofstream(path_, std::ios::binary | std::ios::app)) {
    GTEST_SKIP() << "permission bits do not bind this user";
  }
  CrcStore store;
  EXPECT_EQ(LoadAndClose(&store, false, kT), LoadResult::kOk);
  EXPECT_EQ(store.count, 2);
  EXPECT_EQ(LoadAndClose(&store, true, kT), LoadResult::kOpenFailed);
  EXPECT_EQ(Read(), bytes);
}

TEST_F(TrackingFileTest, LoadFailuresAreTheirMessages) {
  const std::string good = Image({{kT + 500, 0}}, Entries(2));
  std::string manyDates = Le16(kTrackingFileVersion) + Le16(10918);
  manyDates.append(6 * 10918 + 2, '\0');
  const std::string quoted = " '" + path_ + "': ";
  struct Case {
    const char* name;
    std::string bytes;
    ExitCode code;
    std::string line;
    std::string line2;
    std::string diagnostic;
    int64_t start = kT + 499;
  } cases[] = {
      {"version", "\x01\x01", ExitCode::kFileError,
       "Incorrect CRC file version", "",
       "twnsweep: cannot load tracking file" + quoted +
           "its version word reads 01 01, not 00 01"},
      {"short array", good.substr(0, good.size() - 1), ExitCode::kFileError,
       "System error occured trying to read in CRC table file", "",
       "twnsweep: cannot read tracking file" + quoted +
           "the file ends before its counts say"},
      {"date memory", manyDates, ExitCode::kNoMemory,
       "Insufficient memory for date array.", "",
       "twnsweep: cannot load tracking file" + quoted +
           "its history holds 10918 run dates, more than fit"},
      {"clock", good, ExitCode::kFileError,
       "Your clock is not functioning properly. This must be corrected for "
       "this",
       "software to run.",
       "twnsweep: refusing tracking file" + quoted +
           "its newest run started 2026-12-23 10:08:20 UTC, later than the "
           "clock reads, 2026-12-23 10:08:19 UTC (is the clock set back?)"},
      {"clock before 1970", "", ExitCode::kFileError,
       "Your clock is not functioning properly. This must be corrected for "
       "this",
       "software to run.",
       "twnsweep: refusing tracking file" + quoted +
           "the clock reads 1969-12-31 23:59:59 UTC, before 1980 (is the "
           "clock set?)",
       -1},
  };
  for (const Case& c : cases) {
    Write(c.bytes);
    g_now = c.start;
    CrcStore store;
    Status status = LoadCrcStore(path_, true, 100, c.start, &store);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.failure().code, c.code) << c.name;
    EXPECT_EQ(status.failure().line, c.line) << c.name;
    EXPECT_EQ(status.failure().line2, c.line2) << c.name;
    EXPECT_EQ(DiagnosticLine(status.failure()), c.diagnostic) << c.name;
    EXPECT_EQ(Read(), c.bytes) << c.name;
  }
  CrcStore store;
  Status status = LoadCrcStore(dir_.string(), false, 100, kT, &store);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure().code, ExitCode::kFileError);
  EXPECT_EQ(status.failure().line,
            "System error occured trying to open CRC table file");
  EXPECT_EQ(DiagnosticLine(status.failure()),
            "twnsweep: cannot open tracking file '" + dir_.string() +
                "': Is a directory");
}

std::string g_errors;

// Loads, appends and saves with the file size limited to limit bytes; the
// exit code and the message line are the save's, after the warnings.
void SaveGrownStoreWithinLimit(const std::string& path, size_t limit) {
  std::signal(SIGXFSZ, SIG_IGN);
  // The captured error stream is a file too: what goes there waits until
  // the limit is lifted.
  SetErrorSinkForTesting(
      [](const char* bytes, size_t n) { g_errors.append(bytes, n); });
  CrcStore store;
  if (!LoadCrcStore(path, true, 100, kT, &store).ok()) std::exit(98);
  for (uint16_t i = 0; i < 50; ++i) Append(&store, {i, i, i}, i);
  struct rlimit size;
  size.rlim_cur = limit;
  size.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_FSIZE, &size) != 0) std::exit(99);
  Status saved = SaveCrcStore(&store, 0);
  size.rlim_cur = RLIM_INFINITY;
  setrlimit(RLIMIT_FSIZE, &size);
  std::fputs(g_errors.c_str(), stderr);
  if (saved.ok()) std::exit(0);
  std::fprintf(stderr, "%s\n", saved.failure().line.c_str());
  std::exit(static_cast<int>(saved.failure().code));
}

// A disk too full for the new contents: the save reports it and leaves the
// old file whole. A file-size limit stands in for the full disk. The hash
// file, larger than the tracking file, meets it first: it goes, with a
// warning, and a tracking file that fits is saved without it.
TEST_F(TrackingFileTest, SaveWithoutSpaceLeavesTheFileAsItWas) {
  const std::string bytes = Image({{10, 0}}, Entries(2));
  const std::string warning =
      "twnsweep: warning: hash file '" + HashPath() +
      "' cannot be written \\(File too large\\); the tracking file is "
      "saved without one\n";
  // 2 records and 52 entries: the tracking file's 330 bytes fit, the hash
  // file's 440 do not.
  Write(bytes);
  WriteAs(HashPath(), HashFileFor(bytes, {1, 2}));
  EXPECT_EXIT(SaveGrownStoreWithinLimit(path_, 400), testing::ExitedWithCode(0),
              "^" + warning + "$");
  EXPECT_EQ(Read().size(), 330u);
  EXPECT_FALSE(fs::exists(HashPath()));
  EXPECT_FALSE(fs::exists(HashPath() + ".NEW"));

  Write(bytes);
  EXPECT_EXIT(
      SaveGrownStoreWithinLimit(path_, bytes.size()),
      testing::ExitedWithCode(4),
      "^" + warning + "System error occured trying to write CRC table file\n$");
  EXPECT_EQ(Read(), bytes);
  EXPECT_FALSE(fs::exists(HashPath() + ".NEW"));
}

// Pipes between the test and a child process that holds the lock.
struct Pipe {
  int fds[2] = {-1, -1};
  bool Open() { return pipe(fds) == 0; }
  void Send() {
    char c = 'x';
    if (write(fds[1], &c, 1) != 1) _exit(90);
  }
  bool Receive() {
    char c;
    return read(fds[0], &c, 1) == 1;
  }
};

Pipe g_release;
Pipe g_released;

// The sleep hook that lets the child go after this many waits.
int g_releaseAfter = 0;
void ReleaseAfterSomeSleeps() {
  if (g_sleeps != g_releaseAfter) return;
  g_release.Send();
  g_released.Receive();
}

// The second of two remove-mode runs waits at the lock, one attempt every
// 10 ms; it gives up after ten seconds of pauses (the first attempt and
// 1,000 more), or loads what the first one saved once that one lets go.
TEST_F(TrackingFileTest, ContendedLockWaitsThenLoadsOrGivesUp) {
  Write(Image({{10, 0}}, Entries(1)));
  struct Case {
    const char* name;
    bool classicLock;  // the holder takes a plain fcntl lock, not a run
    int releaseAfter;  // sleeps before the holder lets go; 0: never
    LoadResult expected;
    int sleeps;
  } cases[] = {
      {"other run saves after 3 waits", false, 3, LoadResult::kOk, 3},
      {"classic lock never released", true, 0, LoadResult::kLockFailed, 1000},
  };
  for (const Case& c : cases) {
    Pipe ready;
    ASSERT_TRUE(ready.Open() && g_release.Open() && g_released.Open());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CrcStore first;
      if (c.classicLock) {
        const int fd = open(path_.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 2;
        lock.l_len = 2;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(91);
      } else {
        if (!Allocate(&first, 100) ||
            LoadTrackingFile(path_, true, kT, &first) != LoadResult::kOk) {
          _exit(92);
        }
        Append(&first, {0x4444, 0x5555, 0x6666}, 0);
      }
      ready.Send();
      g_release.Receive();
      if (!c.classicLock && !SaveTrackingFile(&first, 0)) _exit(93);
      g_released.Send();
      _exit(0);
    }
    ASSERT_TRUE(ready.Receive()) << c.name;

    g_sleeps = 0;
    g_firstSleepMillis = g_laterSleepMillis = 0;
    g_releaseAfter = c.releaseAfter;
    g_onSleep = ReleaseAfterSomeSleeps;
    CrcStore second;
    ASSERT_TRUE(Allocate(&second, 100));
    const LoadResult r = LoadTrackingFile(path_, true, kT + 10, &second);
    g_onSleep = nullptr;
    EXPECT_EQ(r, c.expected) << c.name;
    EXPECT_EQ(g_sleeps, c.sleeps) << c.name;
    // The first pause, 1 to 10 ms by the process's number, keeps runs
    // started together from trying in step; every later one is 10 ms.
    EXPECT_EQ(g_firstSleepMillis, 1 + ProcessNumber() % 10) << c.name;
    EXPECT_EQ(g_laterSleepMillis, 10u * static_cast<unsigned>(c.sleeps - 1))
        << c.name;
    if (r == LoadResult::kOk) {
      ASSERT_EQ(second.count, 2) << c.name;
      EXPECT_EQ(second.bodyCrcs[1], 0x4444) << c.name;
      ASSERT_EQ(second.dateCount, 3) << c.name;
      EXPECT_EQ(second.dates[1].runTime, kT) << c.name;
      EXPECT_EQ(second.dates[2].tableSize, 2) << c.name;
    }
    CloseTrackingFile(&second);

    if (c.releaseAfter == 0) {
      // A keep-mode run takes no lock and waits for none.
      g_sleeps = 0;
      CrcStore reader;
      EXPECT_EQ(LoadAndClose(&reader, false, kT + 10), LoadResult::kOk)
          << c.name;
      EXPECT_EQ(g_sleeps, 0) << c.name;
      g_release.Send();
      g_released.Receive();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child) << c.name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.name << ": holder status " << status;
    for (Pipe* p : {&ready, &g_release, &g_released}) {
      close(p->fds[0]);
      close(p->fds[1]);
    }
  }
}

// A file caught in a save reads 00 00 until the save is done. A remove-mode
// run waits at the lock the saving run holds; a keep-mode run reads again
// every 10 ms, for up to ten seconds. Only a file left at 00 00 is
// refused.
std::string g_completed;
std::string g_completedPath;
void CompleteTheSave() {
  if (g_sleeps != g_releaseAfter) return;
  std::ofstream(g_completedPath, std::ios::binary | std::ios::trunc)
      << g_completed;
}

TEST_F(TrackingFileTest, SaveInProgressIsWaitedFor) {
  std::string saving = Image({{10, 0}}, Entries(1));
  saving[0] = saving[1] = '\0';
  g_completed = Image({{10, 0}, {20, 1}}, Entries(2));
  g_completedPath = path_;
  struct Case {
    const char* name;
    bool removeMode;
    bool lockHeld;      // another process holds the lock while it saves
    int completeAfter;  // pauses before the save is done; 0: never
    LoadResult expected;
    int sleeps;
  } cases[] = {
      {"keep mode, save done after 3 pauses", false, false, 3, kOk, 3},
      {"keep mode, save cut off", false, false, 0, LoadResult::kBadVersion,
       1000},
      {"remove mode, waits at the saving run's lock", true, true, 3, kOk, 3},
      {"remove mode, save cut off", true, false, 0, LoadResult::kBadVersion, 0},
  };
  for (const Case& c : cases) {
    Write(saving);
    pid_t child = -1;
    Pipe ready;
    if (c.lockHeld) {
      ASSERT_TRUE(ready.Open() && g_release.Open() && g_released.Open());
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const int fd = open(path_.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 2;
        lock.l_len = 2;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(91);
        ready.Send();
        g_release.Receive();
        if (pwrite(fd, g_completed.data(), g_completed.size(), 0) !=
            static_cast<ssize_t>(g_completed.size())) {
          _exit(92);
        }
        close(fd);
        g_released.Send();
        _exit(0);
      }
      ASSERT_TRUE(ready.Receive()) << c.name;
    }
    g_sleeps = 0;
    g_releaseAfter = c.completeAfter;
    g_onSleep = c.lockHeld ? ReleaseAfterSomeSleeps : CompleteTheSave;
    CrcStore store;
    ASSERT_TRUE(Allocate(&store, 100));
    LoadDetail detail;
    const LoadResult r =
        LoadTrackingFile(path_, c.removeMode, kT, &store, &detail);
    g_onSleep = nullptr;
    CloseTrackingFile(&store);
    EXPECT_EQ(r, c.expected) << c.name;
    EXPECT_EQ(g_sleeps, c.sleeps) << c.name;
    if (r == kOk) {
      // The finished save's table and history, not the one it replaced.
      EXPECT_EQ(store.count, 2) << c.name;
      EXPECT_EQ(store.dateCount, 3) << c.name;
    } else {
      EXPECT_EQ(detail.version, 0) << c.name;
      EXPECT_EQ(Read(), saving) << c.name;
    }
    if (child > 0) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child) << c.name;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << c.name << ": holder status " << status;
      for (Pipe* p : {&ready, &g_release, &g_released}) {
        close(p->fds[0]);
        close(p->fds[1]);
      }
    }
  }
}

}  // namespace
}  // namespace twinsweep
