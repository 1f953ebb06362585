/*
 * Checks the index encoding against worked byte values and against index files from real packets,
 * and checks how index names are built and recognised. Byte comparisons go through a hex text
 * form, so a failure shows both sides readably. The real-data test needs a folder of fixtures and
 * is skipped without it.
 */
#include "qwk/ndx_entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/real_data.h"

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

// 10 is 1.25 * 2^3, so its exponent byte is 129 + 3 = 0x84 and the fraction .25 puts 0x20 in the
// third byte. Above 2^24 the lowest bit is lost: 2^24 + 1 gives the bytes of 2^24.
TEST(NdxEntryTest, LongToMbfWorkedValues) {
  struct Case {
    uint32_t value;
    const char* bytes;
  } cases[] = {
      {1, "00 00 00 81"},
      {2, "00 00 00 82"},
      {3, "00 00 40 82"},
      {10, "00 00 20 84"},
      {11, "00 00 30 84"},
      {100, "00 00 48 87"},
      {1001, "00 40 7A 8A"},
      {65535, "00 FF 7F 90"},
      {(1u << 24), "00 00 00 99"},
      {(1u << 24) + 1, "00 00 00 99"},
      {(1u << 24) + 2, "01 00 00 99"},
      {0x7FFFFFFF, "FF FF 7F 9F"},
  };
  for (const Case& c : cases) {
    uint8_t out[4];
    LongToMbf(c.value, out);
    EXPECT_EQ(Hex(out, 4), c.bytes) << c.value;
  }
}

TEST(NdxEntryTest, IndexFileNames) {
  EXPECT_EQ(ConferenceIndexName(5), "005.NDX");
  EXPECT_EQ(ConferenceIndexName(300), "300.NDX");
  EXPECT_EQ(ConferenceIndexName(1000), "1000.NDX");
  // The minus sign counts towards the width of three, so one zero is added, not two.
  EXPECT_EQ(ConferenceIndexName(-1), "-01.NDX");
  EXPECT_EQ(ConferenceIndexName(-32768), "-32768.NDX");

  struct Case {
    const char* name;
    bool index;
  } cases[] = {{"001.NDX", true}, {"personal.ndx", true}, {"X.NdX", true},
               {".NDX", false},   {".hidden.NDX", false}, {"001.NDXX", false},
               {"001NDX", false}, {"001.DAT", false},     {"NDX", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsIndexFileName(c.name), c.index) << c.name;
  }
}

// Index files made by other software hold exact record numbers: decoding
// each entry and encoding it again must give the same four bytes.
TEST(NdxEntryTest, RealIndexFilesRoundTrip) {
  const std::filesystem::path realdata =
      testkit::RealDataDir() + "synchronet317-abutre2-ndxonly";
  if (!std::filesystem::exists(realdata)) {
    GTEST_SKIP() << "real packet not found: " << realdata;
  }
  size_t entries = 0;
  for (const auto& file :
       std::filesystem::recursive_directory_iterator(realdata)) {
    if (!IsIndexFileName(file.path().filename().c_str())) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // The bound leaves out a trailing piece shorter than an entry.
    for (size_t i = 0; i + kNdxEntrySize <= bytes.size(); i += kNdxEntrySize) {
      const uint8_t* e = &bytes[i];
      // Puts the implied leading 1 back at bit 23, above the 23 stored mantissa bits.
      uint32_t mantissa =
          static_cast<uint32_t>(e[0] | (e[1] << 8) | ((e[2] & 0x7F) << 16)) |
          0x800000u;
      // Exponent 129 stands for 2^0 and the mantissa carries 23 fraction bits. For 10 the exponent
      // byte is 132, the shift -20, and 0xA00000 >> 20 is 10.
      int shift = e[3] - 129 - 23;
      uint32_t value = shift >= 0 ? mantissa << shift : mantissa >> -shift;
      uint8_t again[4];
      LongToMbf(value, again);
      // A right shift discards fraction bits, so an entry that held no whole number would differ
      // here.
      ASSERT_EQ(Hex(again, 4), Hex(e, 4)) << file.path() << " entry " << i / 5;
      ++entries;
    }
  }
  // Keeps the test from passing when few or no entries were read.
  EXPECT_GT(entries, 60000u);
}

}  // namespace
}  // namespace twinsweep
