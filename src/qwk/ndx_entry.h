// The index files offline readers use to find messages: one per conference
// ("%03d.NDX" of the signed conference number: 005.NDX, 1000.NDX, -01.NDX)
// and PERSONAL.NDX for the messages to the packet's user. Each is a plain
// sequence of 5-byte entries, no header or trailer:
//
//   offset  size  field
//   0       4     record number (header offset / 128 + 1) as an MBF single
//   4       1     conference number, low 8 bits
//
// MBF single, in file order: mantissa bits 7..0, 15..8, then the sign (bit
// 7, always 0 here) with mantissa bits 22..16, then the exponent; the value
// is (1 + mantissa / 2^23) * 2^(exponent - 129).
#ifndef TWINSWEEP_QWK_NDX_ENTRY_H_
#define TWINSWEEP_QWK_NDX_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace twinsweep {

inline constexpr size_t kNdxEntrySize = 5;
inline constexpr char kPersonalIndexName[] = "PERSONAL.NDX";

// The 4 MBF bytes of value (1 to 2^31 - 1); the mantissa is truncated, so
// every value up to 2^24 is exact.
void LongToMbf(uint32_t value, uint8_t out[4]);

// The entry of the message whose header record stands at headerOffset of
// the message file, in the given conference.
void EncodeNdxEntry(uint64_t headerOffset, uint16_t conference,
                    uint8_t out[kNdxEntrySize]);

// "%03d.NDX" of the conference number.
std::string ConferenceIndexName(int16_t conference);

// True for a folder entry that is an index file: a name ending in ".NDX" in
// any letter case that does not begin with '.'.
bool IsIndexFileName(const char* name);

}  // namespace twinsweep

#endif  // TWINSWEEP_QWK_NDX_ENTRY_H_
