#include "scanner/left_out_blanks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/cpu_features.h"

namespace twinsweep {
namespace {

// Text of blanks and line ends with a few other bytes: left-out blanks
// next to each other, at every offset in a block, and at the range's end.
std::vector<uint8_t> BlankDense(std::mt19937* random, size_t size) {
  static const uint8_t kAlphabet[] = {' ', ' ', ' ', 0xE3, 0xE3, 'a', 0};
  std::vector<uint8_t> text(size);
  for (uint8_t& b : text) b = kAlphabet[(*random)() % sizeof kAlphabet];
  return text;
}

// Every length to past four 64-byte blocks, every alignment of the range
// and of the copy, at each width the CPU has: the same bytes as the definition,
// the byte after the range deciding for its last blank, nothing written past
// count + kFedSlack. The range is copied into a buffer of exactly its
// bytes and the one after it, so that a read beyond shows under the
// address sanitizer.
TEST(LeftOutBlanksTest, CopyMatchesDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 random(99);
  for (int round = 0; round < 6; ++round) {
    // Later rounds: sparser left-out blanks, long runs between them.
    std::vector<uint8_t> text = BlankDense(&random, 300);
    if (round >= 3) {
      for (uint8_t& b : text) {
        if (b == ' ' && random() % 8 != 0) b = 'e';
      }
    }
    for (int width : {16, 32, 64}) {
      LimitCpuFeaturesForTesting({true, width >= 32, false, width == 64});
      for (size_t length = 0; length + 9 < text.size(); ++length) {
        for (size_t align = 0; align < 8; ++align) {
          SCOPED_TRACE(testing::Message()
                       << "round " << round << " length " << length << " align "
                       << align << " width " << width);
          const uint8_t* source = text.data() + align;
          std::vector<uint8_t> range(source, source + length + 1);
          std::vector<uint8_t> expected(length);
          const size_t n =
              CopyFedBytesBytewise(range.data(), length, expected.data());
          std::vector<uint8_t> out(align + length + kFedSlack + 16, 0x5A);
          ASSERT_EQ(CopyFedBytes(range.data(), length, out.data() + align), n);
          ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + n,
                                 out.begin() + align));
          for (size_t i = 0; i < align; ++i) ASSERT_EQ(out[i], 0x5A);
          for (size_t i = align + length + kFedSlack; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0x5A) << "written at " << i;
          }
        }
      }
      RestoreCpuFeaturesForTesting();
    }
  }
}

}  // namespace
}  // namespace twinsweep
