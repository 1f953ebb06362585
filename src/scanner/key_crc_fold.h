// The key CRC by carry-less multiplication (x86-64 with PCLMULQDQ and
// SSSE3, see platform/cpu_features.h): several times faster than table lookups
// on bodies of a few hundred bytes and more.
//
// Folding: read as a polynomial over GF(2) with the first byte's top bit
// highest, a byte stream M feeds a zero CRC-16/XMODEM register to
// M * x^16 mod G, where G = x^16 + x^12 + x^5 + 1. Any X with X = M (mod G)
// gives the same register, so the stream is folded into a 128-bit X as it
// comes: 16 more bytes D make X * x^128 + D, which is congruent to
// X_hi * (x^192 mod G) + X_lo * (x^128 mod G) + D, two 64-by-16-bit
// carry-less products; t < 16 more bytes use x^(64 + 8t) and x^(8t) the
// same way. Four accumulators run side by side over long streams.
#ifndef TWINSWEEP_SCANNER_KEY_CRC_FOLD_H_
#define TWINSWEEP_SCANNER_KEY_CRC_FOLD_H_

#include <cstddef>
#include <cstdint>

namespace twinsweep {

// Folds the bytes KeyCrc feeds from [bytes, bytes + count) (all but each
// blank directly before 0xE3, bytes[count] following the last) into 16
// bytes `out` that feed a zero register to the same value. The fed bytes
// are first copied (scanner/left_out_blanks.h), to fed where there is one
// (room for count + kFedSlack bytes), the end of the copy being returned,
// else a chunk at a time to a buffer of its own (fed, null, is returned);
// the copy is then folded as one stream.
// REQUIRES: Cpu().clmul, bytes[count] readable.
uint8_t* FoldKeyStream(const uint8_t* bytes, size_t count, uint8_t out[16],
                       uint8_t* fed = nullptr);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_KEY_CRC_FOLD_H_
