// The bytes the key CRC leaves out: a blank standing directly before 0xE3,
// the QWK line end. The key's fast paths first copy the bytes it feeds, in
// one pass, then run the CRC over the copy as one unbroken stream: the
// stream is the same whatever the lines hold, so a text dense in blanks
// before line ends costs what any other does. Shared by the table and the
// folding key, and by the message hash, which reads the same copy.
#ifndef TWINSWEEP_SCANNER_LEFT_OUT_BLANKS_H_
#define TWINSWEEP_SCANNER_LEFT_OUT_BLANKS_H_

#include <cstddef>
#include <cstdint>

namespace twinsweep {

inline constexpr uint8_t kBlank = 0x20;
inline constexpr uint8_t kLineEnd = 0xE3;

// Room a copy needs beyond the bytes it holds: it is made in whole-block
// stores (of up to 64 bytes), the last of which may reach this far past its
// end.
inline constexpr size_t kFedSlack = 64;

// 0x80 in each byte of `word` that is 0, 0 in every other byte. Exact:
// no carry crosses a byte, so the byte order does not matter.
inline uint64_t ZeroBytes(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// Copies the bytes of [bytes, bytes + count) that the key CRC feeds, in
// order, to out (every byte but each blank followed by 0xE3, bytes[count]
// following the last), and returns how many it copied. The bytes of out
// after them, up to count + kFedSlack, may be overwritten. Compares 64
// bytes at a time where Cpu().compress allows, 32 where Cpu().avx2 does,
// 16 elsewhere on x86-64.
// REQUIRES: bytes[count] readable, room at out for count + kFedSlack
// bytes, out not overlapping the range.
size_t CopyFedBytes(const uint8_t* bytes, size_t count, uint8_t* out);

// The same, one byte at a time: the definition the fast paths keep to.
size_t CopyFedBytesBytewise(const uint8_t* bytes, size_t count, uint8_t* out);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_LEFT_OUT_BLANKS_H_
