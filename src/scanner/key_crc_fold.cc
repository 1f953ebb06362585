#include "scanner/key_crc_fold.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "platform/cpu_features.h"
#include "scanner/left_out_blanks.h"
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

static_assert(XPowerModG(16) == 0x1021);

// Multiplier pairs (for the high and the low half of an accumulator) that
// move it on by 8t bits: kShift[t] for t = 1 to 15 bytes, kShift[16] one
// block, and kShiftFourBlocks 64 bytes.
struct Multipliers {
  uint64_t high;
  uint64_t low;
};

struct ShiftTable {
  Multipliers byBytes[17];
};

constexpr ShiftTable MakeShiftTable() {
  ShiftTable table{};
  for (int t = 0; t <= 16; ++t) {
    table.byBytes[t] = {XPowerModG(64 + 8 * t), XPowerModG(8 * t)};
  }
  return table;
}

constexpr ShiftTable kShift = MakeShiftTable();
constexpr Multipliers kShiftFourBlocks = {XPowerModG(576), XPowerModG(512)};

// Bytes 0 to t - 1 all ones at kLowBytes + 16 - t.
alignas(16) constexpr uint8_t kLowBytes[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

#define TWINSWEEP_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

TWINSWEEP_FOLD_TARGET inline __m128i Pair(const Multipliers& m) {
  return _mm_set_epi64x(static_cast<long long>(m.high),
                        static_cast<long long>(m.low));
}

// The 16 bytes at p as a 128-bit polynomial: p[0] in the top byte.
TWINSWEEP_FOLD_TARGET inline __m128i LoadBlock(const uint8_t* p,
                                               __m128i reverse) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                          reverse);
}

// x moved on by the multipliers' distance, up to congruence.
TWINSWEEP_FOLD_TARGET inline __m128i Shift(__m128i x, __m128i multipliers) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, multipliers, 0x11),
                       _mm_clmulepi64_si128(x, multipliers, 0x00));
}

// Folds the n bytes at p into x. p[n] need not be readable.
TWINSWEEP_FOLD_TARGET inline __m128i FoldRun(__m128i x, const uint8_t* p,
                                             size_t n, __m128i reverse,
                                             __m128i byBlock) {
  size_t blocks = n / 16;
  const size_t tail = n % 16;
  if (blocks >= 8) {
    const __m128i byFourBlocks = Pair(kShiftFourBlocks);
    __m128i x0 = _mm_xor_si128(Shift(x, byBlock), LoadBlock(p, reverse));
    __m128i x1 = LoadBlock(p + 16, reverse);
    __m128i x2 = LoadBlock(p + 32, reverse);
    __m128i x3 = LoadBlock(p + 48, reverse);
    p += 64;
    blocks -= 4;
    for (; blocks >= 4; blocks -= 4, p += 64) {
      x0 = _mm_xor_si128(Shift(x0, byFourBlocks), LoadBlock(p, reverse));
      x1 = _mm_xor_si128(Shift(x1, byFourBlocks), LoadBlock(p + 16, reverse));
      x2 = _mm_xor_si128(Shift(x2, byFourBlocks), LoadBlock(p + 32, reverse));
      x3 = _mm_xor_si128(Shift(x3, byFourBlocks), LoadBlock(p + 48, reverse));
    }
    x = _mm_xor_si128(Shift(x0, byBlock), x1);
    x = _mm_xor_si128(Shift(x, byBlock), x2);
    x = _mm_xor_si128(Shift(x, byBlock), x3);
  }
  for (; blocks > 0; --blocks, p += 16) {
    x = _mm_xor_si128(Shift(x, byBlock), LoadBlock(p, reverse));
  }
  if (tail == 0) return x;
  // The last t bytes as the low t bytes of a polynomial: from the 16 bytes
  // that end with them when the run is that long, else from a copy.
  __m128i last;
  if (n >= 16) {
    last = _mm_and_si128(LoadBlock(p + tail - 16, reverse),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                             kLowBytes + 16 - tail)));
  } else {
    alignas(16) uint8_t copy[16] = {};
    std::memcpy(copy + 16 - tail, p, tail);
    last = LoadBlock(copy, reverse);
  }
  return _mm_xor_si128(Shift(x, Pair(kShift.byBytes[tail])), last);
}

#define TWINSWEEP_FOLD_WIDE_TARGET __attribute__((target("pclmul,avx2")))

// FindBlankBeforeLineEnd with 32 candidates at a time.
TWINSWEEP_FOLD_WIDE_TARGET inline size_t FindBlankWide(const uint8_t* bytes,
                                                       size_t from,
                                                       size_t count) {
  const __m256i blanks = _mm256_set1_epi8(static_cast<char>(kBlank));
  const __m256i lineEnds = _mm256_set1_epi8(static_cast<char>(kLineEnd));
  size_t i = from;
  for (; count - i >= 32; i += 32) {
    __m256i here =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    __m256i next =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 1));
    unsigned hits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(here, blanks), _mm256_cmpeq_epi8(next, lineEnds))));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(hits));
  }
  return FindBlankBeforeLineEnd(bytes, i, count);
}

// The stream as the runs between left-out blanks, found by find; each run
// is copied to fed, where there is one, while it is in the cache.
#define TWINSWEEP_FOLD_STREAM(find)                                       \
  const __m128i reverse =                                                 \
      _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); \
  const __m128i byBlock = Pair(kShift.byBytes[16]);                       \
  __m128i x = _mm_setzero_si128();                                        \
  size_t start = 0;                                                       \
  for (;;) {                                                              \
    size_t blank = find(bytes, start, count);                             \
    x = FoldRun(x, bytes + start, blank - start, reverse, byBlock);       \
    if (fed != nullptr) {                                                 \
      std::memcpy(fed, bytes + start, blank - start);                     \
      fed += blank - start;                                               \
    }                                                                     \
    if (blank == count) break;                                            \
    start = blank + 1;                                                    \
  }                                                                       \
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),                       \
                   _mm_shuffle_epi8(x, reverse));                         \
  return fed

TWINSWEEP_FOLD_TARGET uint8_t* FoldKeyStreamClmul(const uint8_t* bytes,
                                                  size_t count, uint8_t out[16],
                                                  uint8_t* fed) {
  TWINSWEEP_FOLD_STREAM(FindBlankBeforeLineEnd);
}

TWINSWEEP_FOLD_WIDE_TARGET uint8_t* FoldKeyStreamWide(const uint8_t* bytes,
                                                      size_t count,
                                                      uint8_t out[16],
                                                      uint8_t* fed) {
  TWINSWEEP_FOLD_STREAM(FindBlankWide);
}

#undef TWINSWEEP_FOLD_STREAM
#undef TWINSWEEP_FOLD_WIDE_TARGET
#undef TWINSWEEP_FOLD_TARGET

}  // namespace

uint8_t* FoldKeyStream(const uint8_t* bytes, size_t count, uint8_t out[16],
                       uint8_t* fed) {
  return Cpu().avx2 ? FoldKeyStreamWide(bytes, count, out, fed)
                    : FoldKeyStreamClmul(bytes, count, out, fed);
}

#else  // no carry-less multiply here: KeyCrc keeps to its tables

uint8_t* FoldKeyStream(const uint8_t*, size_t, uint8_t*, uint8_t* fed) {
  return fed;
}

#endif

}  // namespace twinsweep
