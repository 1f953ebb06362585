// CRC-16/XMODEM over long runs by carry-less multiplication (x86-64 with
// PCLMULQDQ and SSSE3, found at run time). The key CRC feeds the runs of
// a body between the blanks it leaves out; for runs of a few hundred bytes
// and more this is several times faster than the table lookups.
//
// Folding: read as a polynomial over GF(2) with the first byte's top bit
// highest, the data M feeds a zero register to M * x^16 mod G, where
// G = x^16 + x^12 + x^5 + 1. Any X with X = M (mod G) gives the same
// register, so the data is folded 16 bytes at a time into a 128-bit X:
// X * x^128 + D = X_hi * (x^192 mod G) + X_lo * (x^128 mod G) + D, two
// 64-by-16-bit carry-less products. Four such accumulators run side by
// side over 64-byte strides and are folded into one at the end.
#ifndef TWINSWEEP_SCANNER_KEY_CRC_FOLD_H_
#define TWINSWEEP_SCANNER_KEY_CRC_FOLD_H_

#include <cstddef>
#include <cstdint>

namespace twinsweep {

// True when this CPU has the instructions FoldBlocks needs.
bool HaveFoldedCrc();

// Folds `blocks` 16-byte blocks at p (blocks >= 1), fed to a register
// holding crc, into 16 bytes `out` that feed a zero register to the same
// value. REQUIRES: HaveFoldedCrc().
void FoldBlocks(uint32_t crc, const uint8_t* p, size_t blocks, uint8_t out[16]);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_KEY_CRC_FOLD_H_
