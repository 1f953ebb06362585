#include "writer/ndx_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace twinsweep {
namespace {

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
    out += two;
  }
  return out;
}

// An old index file is replaced by the file the run writes, never
// appended to; the run's later entries, written after the file left the
// set of open files, are appended to its own.
TEST(NdxWriterTest, FirstWriteStartsAFileAfresh) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "twinsweep-ndx-afresh";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "007.NDX", std::ios::binary) << "old entries"; }

  NdxWriter writer;
  StartIndexes(&writer, dir.string() + "/", "TEST USER                ");
  MessageRecord message;
  std::memset(message.header, ' ', kRecordSize);
  message.header[kConferenceOffset] = 7;
  message.header[kConferenceOffset + 1] = 0;
  message.headerOffset = 128;
  ASSERT_TRUE(AddIndexEntries(&writer, message).ok());
  ASSERT_TRUE(FlushIndexes(&writer).ok());
  message.headerOffset = 1280;
  ASSERT_TRUE(AddIndexEntries(&writer, message).ok());
  ASSERT_TRUE(FlushIndexes(&writer).ok());
  CommitIndexes(&writer);

  std::ifstream in(dir / "007.NDX", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(Hex(bytes.data(), bytes.size()), "00 00 00 82 07 00 00 30 84 07");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace twinsweep
