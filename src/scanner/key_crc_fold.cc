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

// r * x^n mod G, for r a polynomial of degree below 16.
constexpr uint64_t TimesXPowerModG(uint64_t r, int n) {
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if ((r & 0x10000) != 0) r ^= 0x11021;
  }
  return r;
}

// x^n mod G, a polynomial of degree below 16.
constexpr uint64_t XPowerModG(int n) { return TimesXPowerModG(1, n); }

static_assert(XPowerModG(16) == 0x1021);

// Multiplier pairs that move a 128-bit accumulator on by t bytes, for t up
// to kMaxShift: [t][0] for its low half, x^(8t) mod G, and [t][1] for its
// high half, x^(64 + 8t) mod G, laid out as one 128-bit load.
constexpr size_t kMaxShift = 240;

struct ShiftTable {
  alignas(16) uint64_t byBytes[kMaxShift + 1][2];
};

constexpr ShiftTable MakeShiftTable() {
  // Each pair from the one before, eight steps on, so that the table
  // stays within a compiler's budget of constant-evaluation steps.
  ShiftTable table{};
  uint64_t low = XPowerModG(0);
  uint64_t high = XPowerModG(64);
  for (size_t t = 0; t <= kMaxShift; ++t) {
    table.byBytes[t][0] = low;
    table.byBytes[t][1] = high;
    low = TimesXPowerModG(low, 8);
    high = TimesXPowerModG(high, 8);
  }
  return table;
}

constexpr ShiftTable kShift = MakeShiftTable();

// Bytes 0 to t - 1 all ones at kLowBytes + 16 - t.
alignas(16) constexpr uint8_t kLowBytes[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

#define TWINSWEEP_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

TWINSWEEP_FOLD_TARGET inline __m128i By(size_t bytes) {
  return _mm_load_si128(
      reinterpret_cast<const __m128i*>(kShift.byBytes[bytes]));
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

// The n < 128 bytes at p as a polynomial up to congruence: each whole
// block moved on by the bytes after it, all at once, then the last n % 16
// bytes as they are. p[n] need not be readable.
TWINSWEEP_FOLD_TARGET inline __m128i Tail(const uint8_t* p, size_t n,
                                          __m128i reverse) {
  const size_t blocks = n / 16;
  const size_t rest = n % 16;
  __m128i sum = _mm_setzero_si128();
  for (size_t k = 0; k < blocks; ++k) {
    sum = _mm_xor_si128(
        sum, Shift(LoadBlock(p + 16 * k, reverse), By(n - 16 * (k + 1))));
  }
  if (rest == 0) return sum;
  // The last bytes as the low bytes of a polynomial: from the 16 bytes that
  // end with them when there are that many, else from a copy.
  __m128i last;
  if (n >= 16) {
    last = _mm_and_si128(LoadBlock(p + n - 16, reverse),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                             kLowBytes + 16 - rest)));
  } else {
    alignas(16) uint8_t copy[16] = {};
    std::memcpy(copy + 16 - rest, p, rest);
    last = LoadBlock(copy, reverse);
  }
  return _mm_xor_si128(sum, last);
}

// Folds the n bytes at p into x. p[n] need not be readable. Long runs go
// through four accumulators 64 bytes apart, whose latency chains run side
// by side; at the end each accumulator and each block of the tail is moved
// on by what follows it, in parallel, and the terms added.
TWINSWEEP_FOLD_TARGET inline __m128i FoldRun(__m128i x, const uint8_t* p,
                                             size_t n, __m128i reverse) {
  if (n < 128) {
    return _mm_xor_si128(Shift(x, By(n)), Tail(p, n, reverse));
  }
  const __m128i byFourBlocks = By(64);
  __m128i x0 = _mm_xor_si128(Shift(x, By(16)), LoadBlock(p, reverse));
  __m128i x1 = LoadBlock(p + 16, reverse);
  __m128i x2 = LoadBlock(p + 32, reverse);
  __m128i x3 = LoadBlock(p + 48, reverse);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x0 = _mm_xor_si128(Shift(x0, byFourBlocks), LoadBlock(p, reverse));
    x1 = _mm_xor_si128(Shift(x1, byFourBlocks), LoadBlock(p + 16, reverse));
    x2 = _mm_xor_si128(Shift(x2, byFourBlocks), LoadBlock(p + 32, reverse));
    x3 = _mm_xor_si128(Shift(x3, byFourBlocks), LoadBlock(p + 48, reverse));
  }
  return _mm_xor_si128(
      _mm_xor_si128(_mm_xor_si128(Shift(x0, By(48 + n)), Shift(x1, By(32 + n))),
                    _mm_xor_si128(Shift(x2, By(16 + n)), Shift(x3, By(n)))),
      Tail(p, n, reverse));
}

#define TWINSWEEP_FOLD_WIDE_TARGET \
  __attribute__((target("pclmul,ssse3,avx2,vpclmulqdq")))

// Streams from this length on are folded 128 bytes at a time where the CPU
// multiplies in 256-bit registers.
constexpr size_t kWideFrom = 256;

TWINSWEEP_FOLD_WIDE_TARGET inline __m256i LoadTwoBlocks(const uint8_t* p,
                                                        __m256i reverse) {
  return _mm256_shuffle_epi8(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), reverse);
}

TWINSWEEP_FOLD_WIDE_TARGET inline __m256i ShiftTwo(__m256i x,
                                                   __m256i multipliers) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, multipliers, 0x11),
                          _mm256_clmulepi64_epi128(x, multipliers, 0x00));
}

// Multipliers for the two lanes of a register: the low lane moved on by
// low bytes, the high one by high bytes.
TWINSWEEP_FOLD_WIDE_TARGET inline __m256i ByTwo(size_t low, size_t high) {
  return _mm256_set_m128i(By(high), By(low));
}

// Folds the n bytes at p (n >= kWideFrom) into a zero accumulator: eight
// streams of blocks side by side, a 128-bit lane of four 256-bit registers
// each, every lane moved on by 128 bytes per step; then each lane and each
// block of the last n % 128 bytes moved on by what follows it, and the
// terms added.
TWINSWEEP_FOLD_WIDE_TARGET __m128i FoldStreamWide(const uint8_t* p, size_t n,
                                                  __m128i reverse) {
  const __m256i reverse2 = _mm256_broadcastsi128_si256(reverse);
  const __m256i by128Bytes = _mm256_broadcastsi128_si256(By(128));
  __m256i a0 = LoadTwoBlocks(p, reverse2);
  __m256i a1 = LoadTwoBlocks(p + 32, reverse2);
  __m256i a2 = LoadTwoBlocks(p + 64, reverse2);
  __m256i a3 = LoadTwoBlocks(p + 96, reverse2);
  p += 128;
  n -= 128;
  for (; n >= 128; n -= 128, p += 128) {
    a0 = _mm256_xor_si256(ShiftTwo(a0, by128Bytes), LoadTwoBlocks(p, reverse2));
    a1 = _mm256_xor_si256(ShiftTwo(a1, by128Bytes),
                          LoadTwoBlocks(p + 32, reverse2));
    a2 = _mm256_xor_si256(ShiftTwo(a2, by128Bytes),
                          LoadTwoBlocks(p + 64, reverse2));
    a3 = _mm256_xor_si256(ShiftTwo(a3, by128Bytes),
                          LoadTwoBlocks(p + 96, reverse2));
  }
  // Lane k (a[k / 2], low lane for even k) holds the block 16 * (7 - k)
  // bytes before the last 128 bytes' end, and n more bytes follow.
  const __m256i sum =
      _mm256_xor_si256(_mm256_xor_si256(ShiftTwo(a0, ByTwo(112 + n, 96 + n)),
                                        ShiftTwo(a1, ByTwo(80 + n, 64 + n))),
                       _mm256_xor_si256(ShiftTwo(a2, ByTwo(48 + n, 32 + n)),
                                        ShiftTwo(a3, ByTwo(16 + n, n))));
  return _mm_xor_si128(_mm_xor_si128(_mm256_castsi256_si128(sum),
                                     _mm256_extracti128_si256(sum, 1)),
                       Tail(p, n, reverse));
}

// Folds the n bytes at p into a zero accumulator.
TWINSWEEP_FOLD_TARGET inline __m128i FoldStream(const uint8_t* p, size_t n,
                                                __m128i reverse) {
  if (n >= kWideFrom && Cpu().vpclmul) return FoldStreamWide(p, n, reverse);
  return FoldRun(_mm_setzero_si128(), p, n, reverse);
}

// Chunks a range is copied in when the caller wants no copy of its own.
constexpr size_t kChunk = 2048;

TWINSWEEP_FOLD_TARGET uint8_t* FoldKeyStreamClmul(const uint8_t* bytes,
                                                  size_t count, uint8_t out[16],
                                                  uint8_t* fed) {
  const __m128i reverse =
      _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i x = _mm_setzero_si128();
  if (fed != nullptr) {
    const size_t n = CopyFedBytes(bytes, count, fed);
    x = FoldStream(fed, n, reverse);
    fed += n;
  } else {
    // Each chunk's last byte is followed by the next chunk's first, or by
    // bytes[count], as the blank rule wants. The chunks' folds add up: the
    // one so far moves on by the next chunk's length.
    alignas(64) uint8_t chunk[kChunk + kFedSlack];
    for (size_t at = 0; at < count; at += kChunk) {
      const size_t length = count - at < kChunk ? count - at : kChunk;
      const size_t n = CopyFedBytes(bytes + at, length, chunk);
      if (at == 0) {
        x = FoldStream(chunk, n, reverse);
      } else {
        x = FoldRun(x, chunk, n, reverse);
      }
    }
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_shuffle_epi8(x, reverse));
  return fed;
}

#undef TWINSWEEP_FOLD_WIDE_TARGET
#undef TWINSWEEP_FOLD_TARGET

}  // namespace

uint8_t* FoldKeyStream(const uint8_t* bytes, size_t count, uint8_t out[16],
                       uint8_t* fed) {
  return FoldKeyStreamClmul(bytes, count, out, fed);
}

#else  // no carry-less multiply here: KeyCrc keeps to its tables

uint8_t* FoldKeyStream(const uint8_t*, size_t, uint8_t*, uint8_t* fed) {
  return fed;
}

#endif

}  // namespace twinsweep
