#include "scanner/left_out_blanks.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#include "platform/cpu_features.h"
#endif

namespace twinsweep {

size_t CopyFedBytesBytewise(const uint8_t* bytes, size_t count, uint8_t* out) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] == kBlank && bytes[i + 1] == kLineEnd) continue;
    out[n++] = bytes[i];
  }
  return n;
}

#if defined(__x86_64__)

namespace {

// The bytes are taken a block of kWidth at a time. For each block a mask
// has a bit for every left-out blank in it (the byte after the block's last
// comes from the next load). A block with none or one, nearly every block
// of a text, costs no test of its own: it is stored whole, and then again
// from the byte after its left-out blank (or, with none, from its end, a
// store that the next block's overwrites) at the blank's place in the copy.
// A block with more is copied piece by piece, a whole-block store from each
// piece's start, every one starting where the one before ended. A store
// from a piece's start may read up to kWidth + 1 bytes beyond the block,
// so the main loop runs while more than 2 * kWidth bytes and the byte
// after them are there; the rest is copied with that byte into a zeroed
// buffer of 4 * kWidth bytes and taken from there the same way.
template <size_t kWidth, typename Ops>
inline size_t CopyFedBlocks(const uint8_t* bytes, size_t count, uint8_t* out) {
  uint8_t* const start = out;
  auto copyPieces = [&out](const uint8_t* p, uint32_t mask, size_t valid) {
    size_t from = 0;
    while (mask != 0) {
      const size_t blank = static_cast<size_t>(__builtin_ctz(mask));
      Ops::Copy(out, p + from);
      out += blank - from;
      from = blank + 1;
      mask &= mask - 1;
    }
    Ops::Copy(out, p + from);
    out += valid - from;
  };
  size_t i = 0;
  for (; count - i > 2 * kWidth; i += kWidth) {
    const uint8_t* p = bytes + i;
    const uint32_t mask = Ops::LeftOut(p);
    if ((mask & (mask - 1)) != 0) {
      copyPieces(p, mask, kWidth);
      continue;
    }
    // The one blank's place, or kWidth when there is none.
    const size_t blank =
        static_cast<size_t>(__builtin_ctzll(mask | (uint64_t{1} << kWidth)));
    Ops::Copy(out, p);
    Ops::Copy(out + blank, p + blank + 1);
    out += kWidth - (mask != 0 ? 1 : 0);
  }
  const size_t rest = count - i;
  alignas(32) uint8_t tail[4 * kWidth] = {};
  std::memcpy(tail, bytes + i, rest + 1);
  for (size_t j = 0; j < rest; j += kWidth) {
    const size_t valid = rest - j < kWidth ? rest - j : kWidth;
    const uint32_t inRange =
        valid == 32 ? ~uint32_t{0} : (uint32_t{1} << valid) - 1;
    copyPieces(tail + j, Ops::LeftOut(tail + j) & inRange, valid);
  }
  return static_cast<size_t>(out - start);
}

struct Sse2Ops {
  // Bit k for a blank at p[k] with 0xE3 at p[k + 1], k < 16.
  static uint32_t LeftOut(const uint8_t* p) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(
        _mm_cmpeq_epi8(here, _mm_set1_epi8(static_cast<char>(kBlank))),
        _mm_cmpeq_epi8(next, _mm_set1_epi8(static_cast<char>(kLineEnd))))));
  }
  static void Copy(uint8_t* to, const uint8_t* from) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  }
};

#define TWINSWEEP_WIDE_TARGET __attribute__((target("avx2")))

struct Avx2Ops {
  TWINSWEEP_WIDE_TARGET static uint32_t LeftOut(const uint8_t* p) {
    const __m256i here =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i next =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(here, _mm256_set1_epi8(static_cast<char>(kBlank))),
        _mm256_cmpeq_epi8(next,
                          _mm256_set1_epi8(static_cast<char>(kLineEnd))))));
  }
  TWINSWEEP_WIDE_TARGET static void Copy(uint8_t* to, const uint8_t* from) {
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(to),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
  }
};

// Flattened: the block loop and its 32-byte compares and stores are built
// into this function, whose target allows them.
TWINSWEEP_WIDE_TARGET __attribute__((flatten)) size_t CopyFedWide(
    const uint8_t* bytes, size_t count, uint8_t* out) {
  return CopyFedBlocks<32, Avx2Ops>(bytes, count, out);
}

#undef TWINSWEEP_WIDE_TARGET

#define TWINSWEEP_COMPRESS_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt")))

// 64 bytes at a time, each block's kept bytes packed together by one
// compress and stored whole; the last block is loaded under a mask, so it
// reads nothing past bytes[count].
TWINSWEEP_COMPRESS_TARGET size_t CopyFedCompressing(const uint8_t* bytes,
                                                    size_t count,
                                                    uint8_t* out) {
  uint8_t* const start = out;
  const __m512i blanks = _mm512_set1_epi8(static_cast<char>(kBlank));
  const __m512i lineEnds = _mm512_set1_epi8(static_cast<char>(kLineEnd));
  size_t i = 0;
  for (; count - i >= 64; i += 64) {
    const __m512i here = _mm512_loadu_si512(bytes + i);
    const __m512i next = _mm512_loadu_si512(bytes + i + 1);
    const __mmask64 kept = ~(_mm512_cmpeq_epi8_mask(here, blanks) &
                             _mm512_cmpeq_epi8_mask(next, lineEnds));
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, here));
    out += _mm_popcnt_u64(kept);
  }
  const size_t rest = count - i;
  if (rest > 0) {
    // rest < 64: the rest, and the byte after it as the last "next".
    const __mmask64 inRange = (uint64_t{1} << rest) - 1;
    const __m512i here = _mm512_maskz_loadu_epi8(inRange, bytes + i);
    const __m512i next = _mm512_maskz_loadu_epi8(inRange, bytes + i + 1);
    const __mmask64 kept = inRange & ~(_mm512_cmpeq_epi8_mask(here, blanks) &
                                       _mm512_cmpeq_epi8_mask(next, lineEnds));
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, here));
    out += _mm_popcnt_u64(kept);
  }
  return static_cast<size_t>(out - start);
}

#undef TWINSWEEP_COMPRESS_TARGET

}  // namespace

size_t CopyFedBytes(const uint8_t* bytes, size_t count, uint8_t* out) {
  if (Cpu().compress) return CopyFedCompressing(bytes, count, out);
  return Cpu().avx2 ? CopyFedWide(bytes, count, out)
                    : CopyFedBlocks<16, Sse2Ops>(bytes, count, out);
}

#else  // no vector path here: the definition itself

size_t CopyFedBytes(const uint8_t* bytes, size_t count, uint8_t* out) {
  return CopyFedBytesBytewise(bytes, count, out);
}

#endif

}  // namespace twinsweep
