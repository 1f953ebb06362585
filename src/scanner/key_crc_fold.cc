#include "scanner/key_crc_fold.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace twinsweep {

#if defined(__x86_64__)

namespace {

// x^n mod G, a polynomial of degree below 16.
constexpr uint64_t XPowerModG(int n) {
  uint32_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if ((r & 0x10000) != 0) r ^= 0x11021;
  }
  return r;
}

// Multipliers for the high and low halves of a 128-bit accumulator that
// moves 128 bits (one block) or 512 bits (four blocks) further on.
constexpr uint64_t kFold128High = XPowerModG(192);
constexpr uint64_t kFold128Low = XPowerModG(128);
constexpr uint64_t kFold512High = XPowerModG(576);
constexpr uint64_t kFold512Low = XPowerModG(512);

static_assert(XPowerModG(16) == 0x1021);

#define TWINSWEEP_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

// The block at p as a 128-bit polynomial: p[0] in the top byte.
TWINSWEEP_FOLD_TARGET inline __m128i LoadBlock(const uint8_t* p,
                                               __m128i reverse) {
  return _mm_shuffle_epi8(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// x * x^k mod G up to congruence, k being the multipliers' distance:
// high half times the high multiplier plus low half times the low one.
TWINSWEEP_FOLD_TARGET inline __m128i Fold(__m128i x, __m128i multipliers) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, multipliers, 0x11),
                       _mm_clmulepi64_si128(x, multipliers, 0x00));
}

TWINSWEEP_FOLD_TARGET void FoldBlocksClmul(uint32_t crc, const uint8_t* p,
                                           size_t blocks, uint8_t out[16]) {
  const __m128i reverse =
      _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128High),
                                       static_cast<long long>(kFold128Low));
  // A register that is not 0 adds to the first two bytes of the data.
  const __m128i start =
      _mm_set_epi64x(static_cast<long long>(static_cast<uint64_t>(crc) << 48), 0);

  __m128i x = _mm_xor_si128(LoadBlock(p, reverse), start);
  p += 16;
  --blocks;
  if (blocks >= 7) {
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kFold512High),
                                         static_cast<long long>(kFold512Low));
    __m128i x1 = LoadBlock(p, reverse);
    __m128i x2 = LoadBlock(p + 16, reverse);
    __m128i x3 = LoadBlock(p + 32, reverse);
    p += 48;
    blocks -= 3;
    for (; blocks >= 4; blocks -= 4, p += 64) {
      x = _mm_xor_si128(Fold(x, by512), LoadBlock(p, reverse));
      x1 = _mm_xor_si128(Fold(x1, by512), LoadBlock(p + 16, reverse));
      x2 = _mm_xor_si128(Fold(x2, by512), LoadBlock(p + 32, reverse));
      x3 = _mm_xor_si128(Fold(x3, by512), LoadBlock(p + 48, reverse));
    }
    x = _mm_xor_si128(Fold(x, by128), x1);
    x = _mm_xor_si128(Fold(x, by128), x2);
    x = _mm_xor_si128(Fold(x, by128), x3);
  }
  for (; blocks > 0; --blocks, p += 16) {
    x = _mm_xor_si128(Fold(x, by128), LoadBlock(p, reverse));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_shuffle_epi8(x, reverse));
}

#undef TWINSWEEP_FOLD_TARGET

}  // namespace

bool HaveFoldedCrc() {
  static const bool have =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return have;
}

void FoldBlocks(uint32_t crc, const uint8_t* p, size_t blocks,
                uint8_t out[16]) {
  FoldBlocksClmul(crc, p, blocks, out);
}

#else  // no carry-less multiply here: the table path is used

bool HaveFoldedCrc() { return false; }

void FoldBlocks(uint32_t, const uint8_t*, size_t, uint8_t*) {}

#endif

}  // namespace twinsweep
