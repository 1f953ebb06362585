#include "writer/offset_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures/packet_builder.h"

namespace twinsweep {
namespace {

struct Folder {
  std::string path = testkit::MakeTempDir("offset-map");
  ~Folder() { testkit::RemoveTree(path); }
};

struct Expected {
  uint32_t newOffset;
  uint16_t conference;
};

// A packet of 60 records after the first: block counts 1 to 5, every
// seventh dropped; the rest move up over the dropped ones.
struct Layout {
  std::map<uint32_t, Expected> kept;
  std::vector<uint32_t> dropped;
  std::vector<uint32_t> inBodies;
  uint32_t end = 0;
};

Layout MakeLayout() {
  Layout layout;
  uint32_t old = 128;
  uint32_t written = 128;
  for (int i = 0; i < 60; ++i) {
    const uint32_t blocks = 1 + static_cast<uint32_t>(i * 3 % 5);
    if (i % 7 == 3) {
      layout.dropped.push_back(old);
    } else {
      layout.kept[old] = {written, static_cast<uint16_t>(i * 1009)};
      written += blocks * 128;
    }
    if (blocks > 1) layout.inBodies.push_back(old + 128);
    old += blocks * 128;
  }
  layout.end = old;
  return layout;
}

void Fill(OffsetMap* map, const Layout& layout) {
  for (const auto& [old, record] : layout.kept) {
    AddHeaderRecord(map, old, record.newOffset, record.conference);
  }
}

void ExpectLookUp(OffsetMap* map, const Layout& layout, uint32_t old) {
  MappedRecord record;
  const LookUp result = LookUpOffset(map, old, &record);
  auto it = layout.kept.find(old);
  if (it == layout.kept.end()) {
    EXPECT_EQ(result, LookUp::kAbsent) << std::hex << old;
    return;
  }
  ASSERT_EQ(result, LookUp::kFound) << std::hex << old;
  EXPECT_EQ(record.newOffset, it->second.newOffset) << std::hex << old;
  EXPECT_EQ(record.conference, it->second.conference) << std::hex << old;
}

// Every offset a section could name, in rising order, falling order and
// shuffled, against maps held in memory and maps kept in a work file with
// windows of one entry up to more than a few.
TEST(OffsetMapTest, LooksUpEveryOffsetInAnyOrder) {
  const Layout layout = MakeLayout();
  std::vector<uint32_t> offsets = {
      0, 1, 127, layout.end, layout.end + 128, 0xFFFFFFFF};
  for (const auto& [old, record] : layout.kept) offsets.push_back(old);
  offsets.insert(offsets.end(), layout.dropped.begin(), layout.dropped.end());
  offsets.insert(offsets.end(), layout.inBodies.begin(), layout.inBodies.end());
  std::vector<uint32_t> rising = offsets;
  std::sort(rising.begin(), rising.end());
  std::vector<uint32_t> falling(rising.rbegin(), rising.rend());
  std::vector<uint32_t> shuffled = offsets;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(13));
  // Rising twice over: the second pass starts below the window.
  std::vector<uint32_t> twice = rising;
  twice.insert(twice.end(), rising.begin(), rising.end());

  for (size_t capacity : {kOffsetMapBufferEntries, size_t{1}, size_t{3},
                          size_t{8}, layout.kept.size()}) {
    for (const auto* order : {&rising, &falling, &shuffled, &twice}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + ", order " +
                   std::to_string(order - &rising));
      Folder folder;
      const std::string work = folder.path + "/MESSAGES.MAP";
      {
        OffsetMap map;
        StartOffsetMap(&map, work, capacity);
        Fill(&map, layout);
        ASSERT_TRUE(FinishOffsetMap(&map).ok());
        // Only a map that outgrew its buffer makes a work file.
        EXPECT_EQ(PathExists(work), capacity < layout.kept.size());
        for (uint32_t old : *order) ExpectLookUp(&map, layout, old);
      }
      EXPECT_FALSE(PathExists(work)) << "the work file outlived its map";
    }
  }
}

TEST(OffsetMapTest, EntriesThatCannotBeMappedAreLeftOut) {
  Folder folder;
  OffsetMap map;
  StartOffsetMap(&map, folder.path + "/MESSAGES.MAP", 2);
  AddHeaderRecord(&map, 0x100, 0x80, 1);
  AddHeaderRecord(&map, 0x100, 0x100, 2);  // the same offset again
  AddHeaderRecord(&map, 0x80, 0x80, 3);    // below the last one
  AddHeaderRecord(&map, 0x180, 0x100, 4);
  AddHeaderRecord(&map, 0x200, 0x100000000, 5);  // new offset past 32 bits
  AddHeaderRecord(&map, 0x100000000, 0x180, 6);  // old offset past 32 bits
  AddHeaderRecord(&map, 0x280, 0x180, 7);
  ASSERT_TRUE(FinishOffsetMap(&map).ok());
  struct Case {
    uint32_t old;
    LookUp result;
    uint32_t newOffset;
    uint16_t conference;
  } cases[] = {
      {0x80, LookUp::kAbsent, 0, 0},     {0x100, LookUp::kFound, 0x80, 1},
      {0x180, LookUp::kFound, 0x100, 4}, {0x200, LookUp::kAbsent, 0, 0},
      {0x280, LookUp::kFound, 0x180, 7}, {0, LookUp::kAbsent, 0, 0},
  };
  for (const Case& c : cases) {
    MappedRecord record;
    ASSERT_EQ(LookUpOffset(&map, c.old, &record), c.result)
        << std::hex << c.old;
    if (c.result == LookUp::kFound) {
      EXPECT_EQ(record.newOffset, c.newOffset) << std::hex << c.old;
      EXPECT_EQ(record.conference, c.conference) << std::hex << c.old;
    }
  }
}

// Records after a netstatus record move by one distance; their conference
// words are the ones the copied records hold.
TEST(OffsetMapTest, NetstatusRemainder) {
  Folder folder;
  // The input: record 0, a message of 2 blocks at 0x80, a dropped one at
  // 0x180, the netstatus record at 0x280, then 4 whole records and a piece.
  std::string input(0x280 + 5 * 128 + 50, ' ');
  for (int k = 0; k < 4; ++k) {
    const size_t at = 0x300 + 128 * static_cast<size_t>(k) + 123;
    input[at] = static_cast<char>(0x10 + k);
    input[at + 1] = static_cast<char>(0x0F);
  }
  const std::string inputPath = folder.path + "/MESSAGES.BAK";
  ASSERT_TRUE(testkit::WriteFileBytes(inputPath, input));
  FileHandle source;
  ASSERT_TRUE(OpenForReading(inputPath, &source));

  for (size_t capacity : {kOffsetMapBufferEntries, size_t{1}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    OffsetMap map;
    StartOffsetMap(&map, folder.path + "/MESSAGES.MAP", capacity);
    AddHeaderRecord(&map, 0x80, 0x80, 7);
    AddHeaderRecord(&map, 0x280, 0x180, 2049);
    Remainder remainder;
    remainder.oldStart = 0x300;
    // Where the copy stopped: the end of the input, after a piece that is
    // no record.
    remainder.oldEnd = input.size();
    remainder.newStart = 0x200;
    remainder.source = source;
    remainder.sourceStart = 0x300;
    remainder.sourcePath = inputPath;
    ASSERT_TRUE(AddRemainder(&map, remainder));
    ASSERT_TRUE(FinishOffsetMap(&map).ok());
    struct Case {
      uint32_t old;
      LookUp result;
      uint32_t newOffset;
      uint16_t conference;
    } cases[] = {
        {0x80, LookUp::kFound, 0x80, 7},
        {0x180, LookUp::kAbsent, 0, 0},
        {0x280, LookUp::kFound, 0x180, 2049},
        {0x300, LookUp::kFound, 0x200, 0x0F10},
        {0x380, LookUp::kFound, 0x280, 0x0F11},
        {0x480, LookUp::kFound, 0x380, 0x0F13},
        {0x310, LookUp::kAbsent, 0, 0},  // inside a record
        {0x3FF, LookUp::kAbsent, 0, 0},
        {0x500, LookUp::kAbsent, 0, 0},  // the piece
        {0x580, LookUp::kAbsent, 0, 0},
    };
    for (const Case& c : cases) {
      MappedRecord record;
      ASSERT_EQ(LookUpOffset(&map, c.old, &record), c.result)
          << std::hex << c.old;
      if (c.result == LookUp::kFound) {
        EXPECT_EQ(record.newOffset, c.newOffset) << std::hex << c.old;
        EXPECT_EQ(record.conference, c.conference) << std::hex << c.old;
      }
    }
  }

  // A source that cannot be read fails the look-up, saying which file.
  OffsetMap map;
  StartOffsetMap(&map, folder.path + "/MESSAGES.MAP");
  Remainder unreadable;
  unreadable.oldStart = 0x300;
  unreadable.oldEnd = 0x500;
  unreadable.sourcePath = "closed/MESSAGES.BAK";  // never opened
  ASSERT_TRUE(AddRemainder(&map, unreadable));
  Remainder beyond = unreadable;
  beyond.oldStart = 0x800;
  beyond.oldEnd = 0x900;
  beyond.source = source;
  beyond.sourceStart = input.size();  // the source ends before its records
  beyond.sourcePath = inputPath;
  ASSERT_TRUE(AddRemainder(&map, beyond));
  ASSERT_TRUE(FinishOffsetMap(&map).ok());
  MappedRecord record;
  ASSERT_EQ(LookUpOffset(&map, 0x380, &record), LookUp::kFailed);
  EXPECT_EQ(DiagnosticLine(map.lookUpFailure),
            "twnsweep: cannot read copied record 'closed/MESSAGES.BAK': " +
                ErrorText(EBADF));
  ASSERT_EQ(LookUpOffset(&map, 0x880, &record), LookUp::kFailed);
  EXPECT_EQ(DiagnosticLine(map.lookUpFailure),
            "twnsweep: cannot read copied record '" + inputPath +
                "': the file ends too soon");
  CloseFile(&source);
}

TEST(OffsetMapTest, WorkFileFailures) {
  Folder folder;
  {
    // The work file's folder is missing: the map fails when it first
    // fills, and says so when finished.
    OffsetMap map;
    const std::string work = folder.path + "/gone/MESSAGES.MAP";
    StartOffsetMap(&map, work, 1);
    AddHeaderRecord(&map, 0x80, 0x80, 1);
    AddHeaderRecord(&map, 0x100, 0x100, 1);
    AddHeaderRecord(&map, 0x180, 0x180, 1);
    const Status finished = FinishOffsetMap(&map);
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.failure().code, ExitCode::kFileError);
    EXPECT_EQ(finished.failure().line,
              "System error occured trying to create MESSAGES.MAP");
    EXPECT_EQ(DiagnosticLine(finished.failure()),
              "twnsweep: cannot create offset map '" + work +
                  "': " + ErrorText(ENOENT));
    MappedRecord record;
    EXPECT_EQ(LookUpOffset(&map, 0x80, &record), LookUp::kFailed);
  }
  {
    // A file already under the work file's name is not the map's: it is
    // neither written over nor removed.
    const std::string work = folder.path + "/MESSAGES.MAP";
    ASSERT_TRUE(testkit::WriteFileBytes(work, "someone else's"));
    {
      OffsetMap map;
      StartOffsetMap(&map, work, 1);
      AddHeaderRecord(&map, 0x80, 0x80, 1);
      AddHeaderRecord(&map, 0x100, 0x100, 1);
      EXPECT_FALSE(FinishOffsetMap(&map).ok());
    }
    EXPECT_EQ(testkit::ReadFileOrEmpty(work), "someone else's");
    std::filesystem::remove(work);
  }
  {
    // A work file cut short behind the map's back fails the look-up.
    const std::string work = folder.path + "/MESSAGES.MAP";
    OffsetMap map;
    StartOffsetMap(&map, work, 2);
    for (uint32_t k = 1; k <= 6; ++k) AddHeaderRecord(&map, k * 128, k, 1);
    ASSERT_TRUE(FinishOffsetMap(&map).ok());
    std::filesystem::resize_file(work, 3 * kOffsetMapEntrySize);
    MappedRecord record;
    EXPECT_EQ(LookUpOffset(&map, 5 * 128, &record), LookUp::kFailed);
    EXPECT_EQ(DiagnosticLine(map.lookUpFailure),
              "twnsweep: cannot read offset map '" + work +
                  "': the file ends too soon");
  }
}

}  // namespace
}  // namespace twinsweep
