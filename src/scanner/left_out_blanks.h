// Finding the bytes the key CRC leaves out: a blank standing directly
// before 0xE3, the QWK line end. Shared by the table and the folding key.
#ifndef TWINSWEEP_SCANNER_LEFT_OUT_BLANKS_H_
#define TWINSWEEP_SCANNER_LEFT_OUT_BLANKS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace twinsweep {

inline constexpr uint8_t kBlank = 0x20;
inline constexpr uint8_t kLineEnd = 0xE3;

// 0x80 in each byte of `word` that is 0, 0 in every other byte. Exact:
// no carry crosses a byte, so the byte order does not matter.
inline uint64_t ZeroBytes(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// The index of the first blank at or after from that KeyCrc leaves out (one
// followed by 0xE3, bytes[count] following the last), or count.
// REQUIRES: from <= count, bytes[count] readable.
inline size_t FindBlankBeforeLineEnd(const uint8_t* bytes, size_t from,
                                     size_t count) {
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen candidates at a time; the byte after each is in the second
  // load, which reaches bytes[count] at most.
  const __m128i blanks = _mm_set1_epi8(static_cast<char>(kBlank));
  const __m128i lineEnds = _mm_set1_epi8(static_cast<char>(kLineEnd));
  for (; count - i >= 16; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    __m128i next =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
    int hits = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, blanks),
                                               _mm_cmpeq_epi8(next, lineEnds)));
    if (hits != 0) {
      return i +
             static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
  }
#endif
  // Eight candidates at a time, the same way.
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  constexpr uint64_t kLineEnds = 0xE3E3E3E3E3E3E3E3ull;
  for (; count - i >= 8; i += 8) {
    uint64_t here;
    uint64_t next;
    std::memcpy(&here, bytes + i, sizeof here);
    std::memcpy(&next, bytes + i + 1, sizeof next);
    if ((ZeroBytes(here ^ kBlanks) & ZeroBytes(next ^ kLineEnds)) != 0) break;
  }
  for (; i < count; ++i) {
    if (bytes[i] == kBlank && bytes[i + 1] == kLineEnd) return i;
  }
  return count;
}

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_LEFT_OUT_BLANKS_H_
